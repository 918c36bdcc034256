// Pure parsers and judgements of the multipath collector: the topology text
// of `multipathd show maps topology` / `multipath -ll`, the disk list of
// `lsblk -b -o NAME,SIZE -dn` and the pairs of `lsblk -P` in, tables and a
// health component out. No I/O, no clock, no logging; every function is
// safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/system/shared/health.h"

namespace vestro {

// One path of a multipath map.
struct PathState {
  std::string disk;          // kernel name, e.g. sdb
  std::string dmState;       // "active", "failed", ...
  std::string checker;       // "ready", "ghost", "faulty", "i/o pending", ...
  std::string offlineState;  // "running" or "offline"

  bool operator==(const PathState&) const = default;
};

// One multipath map of the topology text.
struct MultipathDevice {
  std::string alias;
  std::string wwid;
  std::string dmDevice;                 // e.g. dm-3
  std::string attributes;               // the line beginning with "size="
  std::vector<std::string> groupLines;  // path-group and path lines, tree marks trimmed
  std::vector<std::string> memberDisks;
  std::vector<PathState> paths;

  bool operator==(const MultipathDevice&) const = default;
};

// Class of one path.
inline constexpr std::string_view kPathOkActive = "OK_ACTIVE";
inline constexpr std::string_view kPathOkStandby = "OK_STANDBY";
inline constexpr std::string_view kPathError = "ERROR";
inline constexpr std::string_view kPathUnknown = "UNKNOWN";

// Status of one map.
inline constexpr std::string_view kDeviceOk = "OK";
inline constexpr std::string_view kDeviceWarning = "Warning";
inline constexpr std::string_view kDeviceCritical = "Critical";

// True when the (trimmed) line is a map header, with or without alias.
bool IsMultipathHeader(std::string_view line);

// Drops a first line that is neither blank nor a map header (a warning or a
// time stamp the daemon printed first) when more lines follow.
std::string StripStrayTopologyLine(std::string_view out);

// The maps of a topology text, in text order.
std::vector<MultipathDevice> ParseMultipathOutput(std::string_view output);

struct PathStatusWords {
  std::string dmState;
  std::string checker;
  std::string offlineState;

  bool operator==(const PathStatusWords&) const = default;
};
// "active ready running" -> (active, ready, running); two words are (dm
// state, offline state); middle words form the checker ("i/o pending").
PathStatusWords SplitPathStatus(std::string_view status);

// One of the four path classes (first matching rule wins): offline, failed
// or a faulty/shaky/i/o timeout/delayed checker is "ERROR"; an i/o pending,
// undef or empty checker is "UNKNOWN"; active/ready/running is "OK_ACTIVE";
// active/ghost/running is "OK_STANDBY"; anything else "UNKNOWN".
std::string_view ClassifyPathStatus(std::string_view dmState, std::string_view checker,
                                    std::string_view offlineState);

// "Critical" when no path is OK_ACTIVE (also with no paths), "OK" when every
// path is OK_ACTIVE or OK_STANDBY, else "Warning".
std::string_view MultipathDeviceStatus(const std::vector<PathState>& paths);

// An entry of the host property "MULTILIN".
struct MultipathEntry {
  std::string WWID;
  std::string Alias;
  std::string Attributes;
  std::string Paths;  // group lines joined with "/" plus a final "/"; empty without any
  std::string Status;

  bool operator==(const MultipathEntry&) const = default;
};
void to_json(nlohmann::json& j, const MultipathEntry& entry);

struct MultipathData {
  std::map<std::string, MultipathEntry> entries;  // by wwid (dm device when no wwid)
  std::set<std::string, std::less<>> members;     // kernel names of all paths
};
MultipathData BuildMultipathData(const std::vector<MultipathDevice>& devices);

// The multipath map of one disk.
struct MpathInfo {
  std::string MpathWWN;
  std::string MpathName;
  std::string PathInfo;  // "OK", "ERROR", "UNKNOWN" or empty

  bool operator==(const MpathInfo&) const = default;
};
void to_json(nlohmann::json& j, const MpathInfo& info);

// Path disk -> its map, with the path's class ("OK_ACTIVE"/"OK_STANDBY"
// written "OK"); a disk on several paths keeps the last.
std::map<std::string, MpathInfo, std::less<>> BuildDiskMpathInfo(
    const std::vector<MultipathDevice>& devices);

// The "Multipath" health component: "unknown" when the topology could not be
// read; otherwise over the maps that have paths: "ok" / "no multipath
// devices", "error" / "warning" naming the Critical and Warning maps, or
// "ok" / "all N disks OK".
HealthComponent BuildMultipathHealth(const std::vector<MultipathDevice>& devices, bool readable);

// One row of the host property "disk_table".
struct DiskInfo {
  uint64_t DiskSpace = 0;
  std::string PathDisk;

  bool operator==(const DiskInfo&) const = default;
};
void to_json(nlohmann::json& j, const DiskInfo& info);

// An entry of the host property "disk_wwn_topo".
struct DiskWWNEntry {
  std::string Filesystem;
  std::string WWN;
  std::optional<MpathInfo> Mpath;  // left out of JSON when absent

  bool operator==(const DiskWWNEntry&) const = default;
};
void to_json(nlohmann::json& j, const DiskWWNEntry& entry);

// The answer of the daemon's shell line, which folds standard error into
// standard output and appends the exit status as a last line
// "#status <n>": the output before that line and the status (-1 when the
// line is missing or malformed).
struct CombinedOutput {
  std::string output;
  int status = -1;
};
CombinedOutput SplitCombinedOutput(std::string_view text);

// Go-style default renderings for debug lines: "map[k:{...} ...]".
std::string FormatDiskTable(const std::map<std::string, DiskInfo>& table);
std::string FormatMultipathEntries(const std::map<std::string, MultipathEntry>& entries);
// "{Status:.. Data:.. Components:map[name:{Status:.. Reason:..}]}".
std::string FormatHealthStatus(const HealthStatusProperty& doc);

}  // namespace vestro
