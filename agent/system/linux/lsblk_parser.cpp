/*
 * Turns text printed by lsblk into records, one line at a time. The pair forms go through one
 * regular expression into a map that is then queried by key; the column forms are split on white
 * space. A line that lacks what its record needs is dropped, and only the LVM parser reports a
 * failure, for blank text.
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
  // The number decides: "zd16" matches the prefix "zd", but a disk called "zdata" does not and
  // stays in the list.
  return ParseInt64(name.substr(prefix.size())).has_value();
}

RE2::Options QuietOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// Compiled on first use and shared read-only (RE2 matching is thread-safe).
const RE2& PairPattern() {
  // A value runs to the next double quote. lsblk writes a quote inside a value as \x22, so it
  // cannot end the value early; such escapes are left undecoded.
  static const RE2 pattern{R"re((\w+)="([^"]*)")re", QuietOptions()};
  return pattern;
}

}  // namespace

std::map<std::string, std::string, std::less<>> ParseLsblkPLine(std::string_view line) {
  std::map<std::string, std::string, std::less<>> pairs;
  re2::StringPiece input(line.data(), line.size());
  std::string key;
  std::string value;
  // Each match moves input past itself, so the loop ends when no further pair is found.
  while (RE2::FindAndConsume(&input, PairPattern(), &key, &value)) {
    pairs[key] = value;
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
  return devices;
}

std::vector<LsblkDisk> ParseLsblkDisks(std::string_view output,
                                       const std::set<std::string, std::less<>>& members) {
  std::vector<LsblkDisk> disks;
  std::vector<std::string_view> lines = Split(TrimSpace(output), '\n');
  // The index also counts the lines that are skipped below. With "sr0 1024" first and "sda 512"
  // second, sda is the only record and its line is 1.
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string_view> f = Fields(lines[i]);
    if (f.size() != 2) continue;
    auto size = ParseUint64(f[1]);
    if (!size) continue;
    std::string_view name = f[0];
    if (IsNumbered(name, "zd") || IsNumbered(name, "sr")) continue;
    if (members.contains(name)) continue;
    disks.push_back({i, std::string(name), *size});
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
    // Lower-casing comes first so that an upper-case "0X" is removed too: "0X5000C500" becomes
    // "5000c500".
    if (disk.wwn.starts_with("0x")) disk.wwn.erase(0, 2);
    if (disk.wwn.empty()) disk.wwn = "-";
    auto mount = pairs.find("MOUNTPOINT");
    disk.filesystem = mount == pairs.end() || mount->second.empty() ? "-" : mount->second;
    disks.push_back(std::move(disk));
  }
  return disks;
}

std::set<std::string> ParsePhysicalDisks(std::string_view lsblk_output) {
  std::set<std::string> disks;
  for (std::string_view line : Split(lsblk_output, '\n')) {
    auto fields = Fields(line);
    if (fields.size() < 2 || fields[0] == "NAME") continue;
    // The set merges a device that is listed more than once.
    disks.emplace(fields[1]);
  }
  return disks;
}

}  // namespace vestro
