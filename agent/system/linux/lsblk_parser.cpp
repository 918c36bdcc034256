/*
 * Turns lsblk text into records. The two readers of the pairs form go through ParseLsblkPLine,
 * which splits a line into a key map with decoded values, and then filter on TYPE and KNAME. The
 * two table readers split on blanks instead and locate their column by its shape, since a name may
 * hold blanks. No state is kept between calls apart from the compiled pattern.
 */
#include "agent/system/linux/lsblk_parser.h"

#include <re2/re2.h>

#include "agent/utils/numbers.h"
#include "agent/utils/strings.h"

namespace vestro {
namespace {

// `name` is `prefix` followed by a decimal number.
bool IsNumbered(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  return ParseInt64(name.substr(prefix.size())).has_value();
}

// RE2 logs pattern errors on its own by default; turning that off keeps these parsers free of
// logging.
RE2::Options QuietOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// Compiled on first use and shared read-only (RE2 matching is thread-safe).
const RE2& PairPattern() {
  // A value ends at the next quote. That is enough because a quote inside a value arrives as \x22,
  // and an empty value still matches.
  static const RE2 pattern{R"re((\w+)="([^"]*)")re", QuietOptions()};
  return pattern;
}

}  // namespace

std::map<std::string, std::string, std::less<>> ParseLsblkPLine(std::string_view line) {
  std::map<std::string, std::string, std::less<>> pairs;
  re2::StringPiece input(line.data(), line.size());
  std::string key;
  std::string value;
  while (RE2::FindAndConsume(&input, PairPattern(), &key, &value)) {
    // Decoding must follow matching: a \x22 decoded earlier would end its value too soon.
    pairs[key] = ToValidUtf8(DecodeHexEscapes(value));
  }
  return pairs;
}

Result<std::vector<LsblkLvmDevice>> ParseLsblkLvmDevices(std::string_view output) {
  std::string_view text = TrimSpace(output);
  if (text.empty()) return Fail("no output from lsblk command");
  std::vector<LsblkLvmDevice> devices;
  for (std::string_view line : Split(text, '\n')) {
    auto pairs = ParseLsblkPLine(line);
    auto type = pairs.find("TYPE");
    auto kname = pairs.find("KNAME");
    if (type == pairs.end() || type->second != "lvm") continue;
    if (kname == pairs.end() || kname->second.empty()) continue;
    auto mount = pairs.find("MOUNTPOINT");
    devices.push_back({kname->second, mount == pairs.end() ? std::string() : mount->second});
  }
  // An empty list is a success here: there was output, but no usable LVM line in it.
  return devices;
}

std::vector<LsblkDisk> ParseLsblkDisks(std::string_view output,
                                       const std::set<std::string, std::less<>>& members) {
  std::vector<LsblkDisk> disks;
  std::vector<std::string_view> lines = Split(TrimSpace(output), '\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string_view> f = Fields(lines[i]);
    if (f.size() < 2) continue;
    // This also drops a header line, whose last field is not a number.
    auto size = ParseUint64(f.back());
    if (!size) continue;
    // NAME is everything before SIZE, blanks included; the padding goes.
    const size_t size_at = static_cast<size_t>(f.back().data() - lines[i].data());
    const std::string name = ToValidUtf8(DecodeHexEscapes(TrimSpace(lines[i].substr(0, size_at))));
    if (IsNumbered(name, "zd") || IsNumbered(name, "sr")) continue;
    // The name is compared after decoding, so `members` must hold decoded names.
    if (members.contains(name)) continue;
    disks.push_back({i, name, *size});
  }
  return disks;
}

std::vector<LsblkWwnDisk> ParseLsblkWwnDisks(std::string_view output) {
  std::vector<LsblkWwnDisk> disks;
  for (std::string_view line : Split(TrimSpace(output), '\n')) {
    auto pairs = ParseLsblkPLine(line);
    auto type = pairs.find("TYPE");
    auto kname = pairs.find("KNAME");
    if (type == pairs.end() || type->second != "disk") continue;
    if (kname == pairs.end() || kname->second.empty()) continue;
    LsblkWwnDisk disk;
    disk.kname = kname->second;
    auto wwn = pairs.find("WWN");
    disk.wwn = ToLower(wwn == pairs.end() ? std::string_view() : std::string_view(wwn->second));
    // Lower-casing came first, so "0X5000C5" also loses its prefix and becomes "5000c5".
    if (disk.wwn.starts_with("0x")) disk.wwn.erase(0, 2);
    if (disk.wwn.empty()) disk.wwn = "-";
    auto mount = pairs.find("MOUNTPOINT");
    disk.filesystem = mount == pairs.end() || mount->second.empty() ? "-" : mount->second;
    disks.push_back(std::move(disk));
  }
  return disks;
}

bool IsDeviceNumber(std::string_view field) {
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view major = field.substr(0, colon);
  const std::string_view minor = field.substr(colon + 1);
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return digits(major) && digits(minor);
}

std::set<std::string> ParsePhysicalDisks(std::string_view lsblk_output) {
  std::set<std::string> disks;
  for (std::string_view line : Split(lsblk_output, '\n')) {
    auto fields = Fields(line);
    // NAME may hold blanks: MAJ:MIN is the first field of its shape that
    // the RM column follows.
    size_t found = 0;
    // Field 0 is part of NAME, so the search starts at 1 and 0 can stand for "nothing found".
    for (size_t i = 1; i < fields.size(); ++i) {
      if (!IsDeviceNumber(fields[i])) continue;
      if (i + 1 < fields.size() && (fields[i + 1] == "0" || fields[i + 1] == "1")) {
        found = i;
        break;
      }
      // A fallback that a later, better match replaces: in "my 1:2 x 8:0 0" field 1 is noted
      // first, then 8:0 wins because "0" follows it.
      if (found == 0) found = i;
    }
    if (found != 0) disks.emplace(fields[found]);
  }
  return disks;
}

}  // namespace vestro
