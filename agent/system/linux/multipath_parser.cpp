/*
 * Parses the text of a multipath topology into devices with their paths, and derives the reported
 * records from them. `ParseMultipathOutput` reads line by line, collecting attributes, groups and
 * paths under the latest header. `SplitPathStatus` and `ClassifyPathStatus` reduce a path to one
 * class; `MultipathDeviceStatus` combines the classes of a device, and the property and health
 * builders rest on these results. Helpers at the end split the daemon's output from its exit
 * status and format records for the log.
 */
#include "agent/system/linux/multipath_parser.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/system/linux/lvm_parser.h"
#include "agent/utils/numbers.h"
#include "agent/utils/strings.h"

namespace vestro {
namespace {

RE2::Options QuietOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// Compiled on first use and shared read-only (RE2 matching is thread-safe).
struct Patterns {
  // Matches "mpatha (3600a0b8) dm-2 ..." as alias, wwid and device. A leading word with a colon,
  // as in "reload: ", is skipped.
  RE2 header{R"(^(?:[a-z]+:\s+)?(\S+)\s+\(([0-9A-Za-z]+)\)\s+(dm-\d+))", QuietOptions()};
  // For maps without an alias, "3600a0b8 dm-2 ...": the wwid stands first and no parentheses
  // follow.
  RE2 header_no_alias{R"(^(?:[a-z]+:\s+)?([0-9A-Za-z]+)\s+(dm-\d+))", QuietOptions()};
  // Not anchored at the start, since tree-drawing characters come before the address. "|- 1:0:0:0
  // sdb 8:16 active ready running" gives "sdb" and "active ready running"; the status may be
  // missing.
  RE2 path{R"(\d+:\d+:\d+:\d+\s+(\S+)\s+\d+:\d+(?:\s+(.*))?$)", QuietOptions()};
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

re2::StringPiece Piece(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }

// Cuts from both ends only, so the same characters inside the text stay. Text made up of them
// alone gives an empty view.
std::string_view TrimChars(std::string_view text, std::string_view chars) {
  size_t begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(chars);
  return text.substr(begin, end - begin + 1);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

bool IsMultipathHeader(std::string_view line) {
  return RE2::PartialMatch(Piece(line), P().header) ||
         RE2::PartialMatch(Piece(line), P().header_no_alias);
}

std::string StripStrayTopologyLine(std::string_view out) {
  size_t nl = out.find('\n');
  if (nl == std::string_view::npos) return std::string(out);
  // Drops at most one line, and only a first line that is neither blank nor a header. Output
  // without a line break is returned whole.
  std::string_view first = TrimSpace(out.substr(0, nl));
  if (!first.empty() && !IsMultipathHeader(first)) return std::string(out.substr(nl + 1));
  return std::string(out);
}

// `current` is the device being filled. A header closes it and starts the next, and lines before
// the first header are ignored.
std::vector<MultipathDevice> ParseMultipathOutput(std::string_view output) {
  std::vector<MultipathDevice> devices;
  std::optional<MultipathDevice> current;
  auto close = [&] {
    if (current) devices.push_back(std::move(*current));
    current.reset();
  };
  for (std::string_view raw : Split(output, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    std::string a, b, c;
    if (RE2::PartialMatch(Piece(line), P().header, &a, &b, &c)) {
      close();
      current.emplace();
      current->alias = a;
      current->wwid = b;
      current->dmDevice = c;
      continue;
    }
    if (RE2::PartialMatch(Piece(line), P().header_no_alias, &a, &b)) {
      close();
      current.emplace();
      current->alias = a;
      // Without an alias the wwid serves as both, so later users find a name in `alias`.
      current->wwid = a;
      current->dmDevice = b;
      continue;
    }
    if (!current) continue;
    if (line.starts_with("size=")) {
      current->attributes = std::string(line);
    } else if (line.find("policy=") != std::string_view::npos) {
      // "`-+- policy='service-time 0' prio=50" is stored as "policy='service-time 0' prio=50".
      current->groupLines.emplace_back(TrimChars(line, "|`-+ \t"));
    } else {
      std::string disk;
      re2::StringPiece status;
      // Lines with no four-number address, such as one showing "#:#:#:#", add neither a path nor a
      // member disk.
      if (!RE2::PartialMatch(Piece(line), P().path, &disk, &status)) continue;
      current->groupLines.emplace_back(TrimChars(line, "|`- \t"));
      current->memberDisks.push_back(disk);
      // `status` is a view into the line, so it is split into owned strings before the next line
      // is read.
      PathStatusWords words = SplitPathStatus(std::string_view(status.data(), status.size()));
      current->paths.push_back(
          {disk, std::move(words.dmState), std::move(words.checker), std::move(words.offlineState)});
    }
  }
  // No header follows the last device, so it has to be closed here or it would be lost.
  close();
  return devices;
}

// The first word is the dm state, the last the offline state, and whatever lies between is the
// checker: "active i/o pending running" gives "i/o pending". With two words the checker stays
// empty, which `ClassifyPathStatus` counts as unknown.
PathStatusWords SplitPathStatus(std::string_view status) {
  std::vector<std::string_view> f = Fields(status);
  PathStatusWords words;
  if (f.empty()) return words;
  words.dmState = std::string(f.front());
  if (f.size() == 1) return words;
  words.offlineState = std::string(f.back());
  for (size_t i = 1; i + 1 < f.size(); ++i) {
    if (i > 1) words.checker += ' ';
    words.checker += f[i];
  }
  return words;
}

std::string_view ClassifyPathStatus(std::string_view dmState, std::string_view checker,
                                    std::string_view offlineState) {
  const std::string dm = ToLower(TrimSpace(dmState));
  const std::string ck = ToLower(TrimSpace(checker));
  const std::string off = ToLower(TrimSpace(offlineState));
  // Signs of failure are tested before the unknown ones, so "failed undef running" is an error. An
  // offline path is an error even when its checker says "ready".
  if (off == "offline") return kPathError;
  if (dm == "failed") return kPathError;
  if (ck == "faulty" || ck == "shaky" || ck == "i/o timeout" || ck == "delayed") return kPathError;
  if (ck == "i/o pending" || ck == "undef" || ck.empty()) return kPathUnknown;
  // Being usable takes all three words; "undef ready running" falls through to unknown.
  if (dm == "active" && off == "running") {
    if (ck == "ready") return kPathOkActive;
    if (ck == "ghost") return kPathOkStandby;
  }
  return kPathUnknown;
}

// One active path and one failed give a warning, one active and one standby give ok. Standby paths
// alone are critical, as is an empty list, because nothing is active.
std::string_view MultipathDeviceStatus(const std::vector<PathState>& paths) {
  bool any_active = false;
  bool all_ok = true;
  for (const PathState& p : paths) {
    std::string_view cls = ClassifyPathStatus(p.dmState, p.checker, p.offlineState);
    if (cls == kPathOkActive) any_active = true;
    if (cls != kPathOkActive && cls != kPathOkStandby) all_ok = false;
  }
  if (!any_active) return kDeviceCritical;
  return all_ok ? kDeviceOk : kDeviceWarning;
}

void to_json(nlohmann::json& j, const MultipathEntry& entry) {
  j = nlohmann::json{{"wwid", entry.WWID},
                     {"alias", entry.Alias},
                     {"attributes", entry.Attributes},
                     {"paths", entry.Paths},
                     {"status", entry.Status}};
}

MultipathData BuildMultipathData(const std::vector<MultipathDevice>& devices) {
  MultipathData data;
  for (const MultipathDevice& d : devices) {
    MultipathEntry entry;
    entry.WWID = d.wwid;
    entry.Alias = d.alias;
    entry.Attributes = d.attributes;
    // Each line ends in a slash, the last included: two lines "a" and "b" give "a/b/".
    if (!d.groupLines.empty()) entry.Paths = Join(d.groupLines, "/") + "/";
    entry.Status = std::string(MultipathDeviceStatus(d.paths));
    // Two devices with the same key leave one entry, the later one, though the member disks of
    // both are collected.
    data.entries[d.wwid.empty() ? d.dmDevice : d.wwid] = std::move(entry);
    data.members.insert(d.memberDisks.begin(), d.memberDisks.end());
  }
  return data;
}

void to_json(nlohmann::json& j, const MpathInfo& info) {
  j = nlohmann::json{
      {"mpath_wwn", info.MpathWWN}, {"mpath_name", info.MpathName}, {"path_info", info.PathInfo}};
}

std::map<std::string, MpathInfo, std::less<>> BuildDiskMpathInfo(
    const std::vector<MultipathDevice>& devices) {
  std::map<std::string, MpathInfo, std::less<>> out;
  for (const MultipathDevice& d : devices) {
    for (const PathState& p : d.paths) {
      std::string_view cls = ClassifyPathStatus(p.dmState, p.checker, p.offlineState);
      // Active and standby both become the device's ok word; error and unknown keep their path
      // class.
      if (cls == kPathOkActive || cls == kPathOkStandby) cls = kDeviceOk;
      out[p.disk] = MpathInfo{d.wwid.empty() ? d.dmDevice : d.wwid, d.alias, std::string(cls)};
    }
  }
  return out;
}

HealthComponent BuildMultipathHealth(const std::vector<MultipathDevice>& devices, bool readable) {
  if (!readable) return {std::string(kHealthUnknown), "cannot read multipath topology"};
  std::vector<std::string> warning;
  std::vector<std::string> critical;
  int taken = 0;
  for (const MultipathDevice& d : devices) {
    // Maps without paths are left out of the health, although `BuildMultipathData` lists them with
    // a critical status.
    if (d.paths.empty()) continue;
    ++taken;
    const std::string& name = d.alias.empty() ? d.wwid : d.alias;
    std::string_view status = MultipathDeviceStatus(d.paths);
    if (status == kDeviceCritical) critical.push_back(name);
    if (status == kDeviceWarning) warning.push_back(name);
  }
  if (taken == 0) return {std::string(kHealthOk), "no multipath devices"};
  if (critical.empty() && warning.empty()) {
    return {std::string(kHealthOk), fmt::format("all {} disks OK", taken)};
  }
  // Sorted so that the reason text does not change with the order of the topology output.
  std::sort(critical.begin(), critical.end());
  std::sort(warning.begin(), warning.end());
  std::vector<std::string> parts;
  if (!critical.empty()) parts.push_back("Critical: " + Join(critical, ", "));
  if (!warning.empty()) parts.push_back("Warning: " + Join(warning, ", "));
  // With mpathb critical and mpatha degraded, the status is `kHealthError` and the reason
  // "Critical: mpathb; Warning: mpatha". One critical map outweighs any number of warnings.
  return {std::string(critical.empty() ? kHealthWarning : kHealthError), Join(parts, "; ")};
}

void to_json(nlohmann::json& j, const DiskInfo& info) {
  j = nlohmann::json{{"disk_space", info.DiskSpace}, {"path_disk", info.PathDisk}};
}

void to_json(nlohmann::json& j, const DiskWWNEntry& entry) {
  j = nlohmann::json{{"filesystem", entry.Filesystem}, {"wwn", entry.WWN}};
  // The key is left out, not written as null, for a disk that no map holds.
  if (entry.Mpath) j["mpath"] = *entry.Mpath;
}

CombinedOutput SplitCombinedOutput(std::string_view text) {
  constexpr std::string_view kMark = "#status ";
  CombinedOutput result;
  // Searches from the end, so the same words earlier in the output are not taken for the status
  // line; the mark must also start a line. "refused\n\n#status 1\n" gives the output "refused" and
  // status 1.
  size_t at = text.rfind(kMark);
  if (at == std::string_view::npos || (at > 0 && text[at - 1] != '\n')) {
    result.output = std::string(TrimSpace(text));
    return result;
  }
  auto status = ParseInt32(TrimSpace(text.substr(at + kMark.size())));
  result.output = std::string(TrimSpace(text.substr(0, at)));
  // A status that is not a number leaves the default of `CombinedOutput` in place.
  if (status) result.status = *status;
  return result;
}

std::string FormatDiskTable(const std::map<std::string, DiskInfo>& table) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, info] : table) {
    if (!first) out += ' ';
    first = false;
    // Doubled braces print as single ones, so an entry reads "0:{500 sda}".
    out += fmt::format("{}:{{{} {}}}", key, info.DiskSpace, info.PathDisk);
  }
  return out + "]";
}

std::string FormatMultipathEntries(const std::map<std::string, MultipathEntry>& entries) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, e] : entries) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}:{{{} {} {} {} {}}}", key, e.WWID, e.Alias, e.Attributes, e.Paths,
                       e.Status);
  }
  return out + "]";
}

std::string FormatHealthStatus(const HealthStatusProperty& doc) {
  std::string components = "map[";
  bool first = true;
  for (const auto& [name, c] : doc.Components) {
    if (!first) components += ' ';
    first = false;
    components += fmt::format("{}:{{Status:{} Reason:{}}}", name, c.Status, c.Reason);
  }
  components += "]";
  return fmt::format("{{Status:{} Data:{} Components:{}}}", doc.Status, doc.Data, components);
}

}  // namespace vestro
