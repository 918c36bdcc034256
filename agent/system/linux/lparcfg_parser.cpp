/*
 * Picks the partition identity out of two texts, line by line, keeping no state between calls. In
 * the partition file a repeated key overwrites the earlier value, while the partition name is
 * taken from the first line that carries its label.
 */
#include "agent/system/linux/lparcfg_parser.h"

#include <cstddef>
#include <utility>

#include "agent/utils/strings.h"

namespace vestro {

namespace {

constexpr std::string_view kSystemTypeKey = "system_type=";
constexpr std::string_view kSerialNumberKey = "serial_number=";
constexpr std::string_view kPartitionIdKey = "partition_id=";
constexpr std::string_view kPartitionNameLabel = "Partition Name";
constexpr std::size_t kSerialLength = 7;

// Drops every "IBM," and every blank.
std::string StripVendor(std::string_view value) { return RemoveAll(RemoveAll(value, "IBM,"), " "); }

}  // namespace

std::optional<LinuxPowerIdentity> ParseLparcfg(std::string_view text) {
  LinuxPowerIdentity id;
  for (std::string_view raw : Split(text, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (line.starts_with(kSystemTypeKey)) {
      std::string_view value = line.substr(kSystemTypeKey.size());
      // A type containing "IBM pSeries" is reported as "Linux"; "IBM,9009-42A" becomes "9009-42A".
      id.Model = value.find("IBM pSeries") != std::string_view::npos ? std::string("Linux")
                                                                     : StripVendor(value);
    } else if (line.starts_with(kSerialNumberKey)) {
      std::string serial = StripVendor(line.substr(kSerialNumberKey.size()));
      // A serial without a dash keeps its last seven characters: "IBM,0278ABCDE" is stripped to
      // "0278ABCDE" and ends as "78ABCDE". One with a dash is kept whole.
      if (serial.find('-') == std::string::npos && serial.size() > kSerialLength) {
        serial = serial.substr(serial.size() - kSerialLength);
      }
      id.Serial = std::move(serial);
    } else if (line.starts_with(kPartitionIdKey)) {
      id.LparID = std::string(TrimSpace(line.substr(kPartitionIdKey.size())));
    }
  }
  if (id.Model.empty() && id.Serial.empty() && id.LparID.empty()) return std::nullopt;
  return id;
}

std::string ParsePartitionName(std::string_view lparstat_output) {
  for (std::string_view line : Split(lparstat_output, '\n')) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The label must match entirely, not just as a prefix. The split is at the first colon, so a
    // name that contains colons is not cut short.
    if (TrimSpace(line.substr(0, colon)) != kPartitionNameLabel) continue;
    return std::string(TrimSpace(line.substr(colon + 1)));
  }
  return {};
}

}  // namespace vestro
