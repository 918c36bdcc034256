// The IBM POWER partition identity, read from the partition file
// (/proc/ppc64/lparcfg) and the output of `lparstat -i`.
//
// Pure parsers: text in, values out; no I/O, no clock, no logging.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vestro {

// The partition identity of a Linux LPAR on IBM POWER hardware.
struct LinuxPowerIdentity {
  std::string Model;     // machine type and model, e.g. 9009-42A
  std::string Serial;    // machine serial
  std::string PartName;  // partition name
  std::string LparID;    // partition number

  bool operator==(const LinuxPowerIdentity&) const = default;
};

// Reads the keys "system_type=", "serial_number=" and "partition_id=" of an
// lparcfg text. Nothing when all three values come out empty. `PartName` is
// left empty.
std::optional<LinuxPowerIdentity> ParseLparcfg(std::string_view text);

// The "Partition Name" of `lparstat -i` output; empty when absent.
std::string ParsePartitionName(std::string_view lparstat_output);

}  // namespace vestro
