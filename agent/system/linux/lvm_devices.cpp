/*
 * Reads block device facts from directory entries, symlinks and small text files under the host's
 * /sys and /dev trees. The public operations check the name they are given, build paths with
 * `Block` and read through `List` and `Read`, which turn failures into an empty optional.
 * `ResolveParents` walks down from a mapped device to its disks and asks `GetWWN` about them,
 * while `ResolveDiskMpath` walks up from a disk to the map above it. The link map filled by
 * `ByIdWwns` is the state kept between calls.
 */
#include "agent/system/linux/lvm_devices.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "agent/system/linux/lvm_parser.h"
#include "agent/utils/file.h"
#include "agent/utils/strings.h"

namespace vestro {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMpathUuidPrefix = "mpath-";

// Matches by prefix, so a partition such as "sda1" passes as well as "sda".
bool IsDiskName(std::string_view name) {
  return name.starts_with("sd") || name.starts_with("nvme") || name.starts_with("vd");
}

// Turns "/dev/sdb" into "sdb". "/dev/mapper/x" becomes "mapper/x", which `IsKernelName` must still
// reject for its slash.
std::string_view KernelName(std::string_view dev) {
  if (dev.starts_with("/dev/")) dev.remove_prefix(5);
  return dev;
}

}  // namespace

std::optional<std::vector<std::string>> BlockDevices::List(const std::string& path) const {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // A failed increment makes the iterator equal to the end, so the loop may stop without reaching
  // its own check. Testing again here keeps a partial listing from passing as a whole one.
  if (ec) return std::nullopt;
  // The filesystem gives no fixed order. Sorting compares bytes, so "dm-10" comes before "dm-2".
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> BlockDevices::Read(const std::string& path) const {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Joins without checking: `kname` must have passed `IsKernelName` or come from `List`, whose
// entries are single path components.
std::string BlockDevices::Block(std::string_view kname, std::string_view rel) const {
  std::string sub = "block/";
  sub += kname;
  sub += '/';
  sub += rel;
  return paths_.Sys(sub);
}

const std::map<std::string, std::string, std::less<>>& BlockDevices::ByIdWwns() {
  if (by_id_) return *by_id_;
  // Set before the listing, so an unlistable directory is remembered as an empty map and not tried
  // again.
  by_id_.emplace();
  const std::string dir = paths_.Dev("disk/by-id");
  for (const std::string& name : List(dir).value_or(std::vector<std::string>{})) {
    std::optional<std::string> wwn = WwnFromByIdName(name);
    if (!wwn) continue;
    std::error_code ec;
    fs::path target = fs::read_symlink(fs::path(dir) / name, ec);
    if (ec) continue;
    std::string_view rest = target.native();
    // The link text "../../sdb" becomes the key "sdb", the form `GetWWN` looks up.
    if (rest.starts_with("../../")) rest.remove_prefix(6);
    by_id_->emplace(std::string(rest), std::move(*wwn));  // the first link in name order wins
  }
  return *by_id_;
}

std::string BlockDevices::GetWWN(std::string_view dev) {
  std::string_view name = KernelName(dev);
  if (!IsKernelName(name)) return "-";
  const auto& links = ByIdWwns();
  if (auto it = links.find(name); it != links.end()) return it->second;
  if (name.starts_with("sd")) {
    if (auto text = Read(Block(name, "device/wwid"))) {
      std::string wwid = NormalizeWwid(*text);
      if (!wwid.empty()) return wwid;
    }
  }
  return "-";
}

DeviceParents BlockDevices::ResolveParents(std::string_view dm) {
  DeviceParents parents;
  std::optional<std::vector<std::string>> slaves;
  if (IsKernelName(dm)) slaves = List(Block(dm, "slaves"));
  // An empty listing is not a failure: a device with no slaves gets two empty lists, without the
  // "unknown" entry.
  if (!slaves) {
    parents.paths.push_back("/dev/" + std::string(dm));
    parents.wwns.push_back("unknown");
    return parents;
  }
  for (const std::string& slave : *slaves) {
    if (IsDiskName(slave)) {
      parents.paths.push_back("/dev/" + slave);
      parents.wwns.push_back(GetWWN(slave));
      continue;
    }
    if (!slave.starts_with("dm-")) continue;
    std::string uuid = Read(Block(slave, "dm/uuid")).value_or("");
    if (!uuid.starts_with(kMpathUuidPrefix)) continue;  // another layer, e.g. encryption
    std::string map = "/dev/mapper/" +
                      std::string(TrimSpace(Read(Block(slave, "dm/name")).value_or("")));
    bool any = false;
    // A map over sdb and sdc adds its own path twice, once with each disk's WWN, which keeps the
    // two lists equally long.
    for (const std::string& path : List(Block(slave, "slaves")).value_or(std::vector<std::string>{})) {
      if (!IsDiskName(path)) continue;
      parents.paths.push_back(map);
      parents.wwns.push_back(GetWWN(path));
      any = true;
    }
    if (!any) {
      parents.paths.push_back(map);
      parents.wwns.push_back("unknown");
    }
  }
  return parents;
}

std::optional<std::string> BlockDevices::DmName(std::string_view kname) {
  if (!IsKernelName(kname)) return std::nullopt;
  auto text = Read(Block(kname, "dm/name"));
  if (!text) return std::nullopt;
  return std::string(TrimSpace(*text));
}

std::optional<DiskMultipathMap> BlockDevices::ResolveDiskMpath(std::string_view kname) {
  if (!IsKernelName(kname)) return std::nullopt;
  auto holders = List(Block(kname, "holders"));
  if (!holders) return std::nullopt;
  for (const std::string& holder : *holders) {
    if (!holder.starts_with("dm-")) continue;
    auto uuid_text = Read(Block(holder, "dm/uuid"));
    if (!uuid_text) continue;
    std::string_view uuid = TrimSpace(*uuid_text);
    // A uuid that is just the prefix carries no WWN, so the search goes on with the next holder.
    if (!uuid.starts_with(kMpathUuidPrefix) || uuid.size() == kMpathUuidPrefix.size()) continue;
    std::string name(TrimSpace(Read(Block(holder, "dm/name")).value_or("")));
    DiskMultipathMap map;
    map.wwn = ToLower(uuid.substr(kMpathUuidPrefix.size()));
    if (!name.empty()) map.name = "/dev/mapper/" + name;
    return map;
  }
  return std::nullopt;
}

}  // namespace vestro
