// The host's block devices as /sys/block and /dev/disk/by-id show them:
// WWNs of devices, the parents of a device-mapper device, and the multipath
// map that holds a disk. Shared by the volume-group and multipath
// collectors.
//
// Every path goes through `HostPaths`; links are read with readlink and
// directories are listed with the filesystem API, never through a process.
// Kernel names that could leave /sys/block or /dev (empty, ".", "..", or
// holding "/") are never put into a path: they have no WWN, no parents and
// no holders. Unreadable entries never fail: they give "-", "unknown" or
// "not found" as each operation says.
//
// One object serves one collection pass: the /dev/disk/by-id links are read
// once, on first use, and kept. Not thread-safe; the paths must outlive it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/utils/host_paths.h"

namespace vestro {

// The parents of a device-mapper device and their WWNs (equal lengths).
struct DeviceParents {
  std::vector<std::string> paths;
  std::vector<std::string> wwns;

  bool operator==(const DeviceParents&) const = default;
};

// The multipath map holding a disk.
struct DiskMultipathMap {
  std::string wwn;   // the map's uuid after "mpath-", lower case
  std::string name;  // "/dev/mapper/" + map name, empty when the name is unknown
};

class BlockDevices {
 public:
  explicit BlockDevices(const HostPaths& paths) : paths_(paths) {}

  // The WWN of `dev` ("/dev/sdb" or "sdb"): the first "wwn-" link of
  // /dev/disk/by-id (in name order) pointing at the device, else for an "sd"
  // device its /sys/block/NAME/device/wwid; "-" when neither is known.
  std::string GetWWN(std::string_view dev);

  // The disks under the device-mapper device `dm` (e.g. "dm-3"), from
  // /sys/block/DM/slaves in name order: "sd", "nvme" and "vd" entries as
  // "/dev/NAME" with their WWN; a multipath layer as "/dev/mapper/MAP" once
  // per path (WWN of that path) or once with "unknown" when it has no path;
  // other layers add nothing. An unlistable slaves directory gives
  // (["/dev/" + dm], ["unknown"]).
  DeviceParents ResolveParents(std::string_view dm);

  // The trimmed /sys/block/KNAME/dm/name; nothing when unreadable.
  std::optional<std::string> DmName(std::string_view kname);

  // The multipath map among the "dm-" holders of `kname`; nothing when the
  // disk has none (or /sys/block/KNAME/holders cannot be listed).
  std::optional<DiskMultipathMap> ResolveDiskMpath(std::string_view kname);

 private:
  // Entry names of a directory in name order; nothing when unlistable.
  std::optional<std::vector<std::string>> List(const std::string& path) const;
  // The file's text; nothing when unreadable.
  std::optional<std::string> Read(const std::string& path) const;
  std::string Block(std::string_view kname, std::string_view rel) const;
  const std::map<std::string, std::string, std::less<>>& ByIdWwns();

  const HostPaths& paths_;
  // Kernel name -> WWN of its first "wwn-" link in name order.
  std::optional<std::map<std::string, std::string, std::less<>>> by_id_;
};

}  // namespace vestro
