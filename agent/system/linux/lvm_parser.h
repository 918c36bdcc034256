// Pure parsers and records of the volume-group collector: the LVM devices
// of `lsblk -P` (agent/system/linux/lsblk_parser.h) in, volume groups out.
// Also the device helpers the multipath collector shares (the WWN link name
// and wwid rules). No I/O, no clock, no logging; every function is safe to call
// from any thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/utils/error.h"

namespace vestro {

// Splits a device-mapper name into (volume group, logical volume).
// Device-mapper doubles every hyphen inside both names and joins them with a
// single hyphen; the separator is the first hyphen that is not part of a
// doubled pair ("vg--data-lv--home" -> ("vg-data", "lv-home"); a group name
// ending in a hyphen, "vg---lv", gives ("vg-", "lv")). ("?", "?") when there
// is no separator strictly inside the name.
std::pair<std::string, std::string> ParseVGLV(std::string_view dm_name);

// The WWN of a whole-device link name of /dev/disk/by-id ("wwn-0x5000C5..."
// or "wwn-5000c5..."), in lower case; nothing for any other name (partition
// links end in "-partN" and never match).
std::optional<std::string> WwnFromByIdName(std::string_view name);

// A /sys/block/NAME/device/wwid text as a WWN: trimmed, lower case, a
// leading "naa." removed. Empty when the text is blank.
std::string NormalizeWwid(std::string_view text);

// True for a plain kernel device name that is safe to put into a /sys or
// /dev path: not empty, not "." or "..", no "/" and no NUL.
bool IsKernelName(std::string_view name);

// One logical volume.
struct LVDetail {
  std::string Filesystem = "-";    // mount point, "-" when not mounted
  std::vector<std::string> Disks;  // parent device paths, sorted, no repeats

  bool operator==(const LVDetail&) const = default;
};

// One volume group.
struct LVInfo {
  std::map<std::string, std::string> Disks;         // parent path -> WWN ("-" when unknown)
  std::map<std::string, LVDetail> LogicalVolumes;  // by logical volume name

  bool operator==(const LVInfo&) const = default;
};

// Volume groups by name: the value of the host property "linux_volgroup_list".
using VolumeGroups = std::map<std::string, LVInfo>;

void to_json(nlohmann::json& j, const LVDetail& detail);
void to_json(nlohmann::json& j, const LVInfo& info);

// Collects the logical volumes one by one and yields the volume groups.
class VolumeGroupBuilder {
 public:
  // Files one logical volume with its mount point (empty: not mounted) and
  // its parents with their WWNs (equal lengths; "" and "unknown" are written
  // "-"). A later call for the same volume replaces its mount point and adds
  // parents; a later WWN for the same parent replaces the earlier one.
  void Add(const std::string& vg, const std::string& lv, std::string_view mountpoint,
           const std::vector<std::string>& parents, const std::vector<std::string>& wwns);
  // The groups, each volume's parents sorted without repeats.
  VolumeGroups Finish() &&;

 private:
  VolumeGroups groups_;
  std::map<std::pair<std::string, std::string>, std::set<std::string>> lv_disks_;
};

// Every WWN of every group's disk map that is not "", "-" or "unknown", in
// group and path order; repeats stay.
std::vector<std::string> VolumeGroupWWNs(const VolumeGroups& groups);

}  // namespace vestro
