/*
 * Gathers the raw facts about block devices into one structure and leaves their interpretation to
 * the caller. ReadBlockDeviceFacts lists the block directory and reads the mount table first,
 * since a failure of either ends the call, then has ReadEntry fill one entry per name. ReadEntry
 * chooses the files by the kind of device and calls itself for each partition. Attributes are
 * optional: Read turns a failure into an empty value, so only the two required sources produce
 * errors.
 */
#include "agent/system/linux/block_device_source.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/utils/file.h"
#include "agent/utils/strings.h"

namespace vestro {
namespace {

struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The entries of a directory in the order the file system gives them; an
// error when it cannot be opened.
Result<std::vector<Entry>> ListDir(const std::string& path) {
  // The deleter closes the directory on each way out, including an exception while the vector
  // grows.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
  if (!dir) return Fail("open " + path + ": " + ToLower(std::strerror(errno)));
  std::vector<Entry> entries;
  while (dirent* d = readdir(dir.get())) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), d->d_type});
  }
  return entries;
}

std::optional<std::string> Read(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Reads what the listings use of one device directory (`partition`: a
// partition directory inside a whole device's).
SysBlockEntry ReadEntry(const HostPaths& paths, const std::string& dir, std::string name,
                        bool partition) {
  SysBlockEntry e;
  e.name = std::move(name);
  e.dev = Read(dir + "/dev");
  e.size = Read(dir + "/size");
  if (auto holders = ListDir(dir + "/holders")) {
    for (Entry& h : *holders) e.holders.push_back(std::move(h.name));
  }
  // A partition stops here, which also keeps the recursion one level deep.
  if (partition) return e;

  e.hidden = Read(dir + "/hidden");
  if (auto slaves = ListDir(dir + "/slaves")) e.slaves = slaves->size();
  if (IsDeviceMapperName(e.name)) {
    e.dm_name = Read(dir + "/dm/name");
    e.dm_uuid = Read(dir + "/dm/uuid");
    // The name becomes a path below /dev/mapper, so one that holds a slash, or equals `.` or `..`,
    // is not looked up and mapper_node keeps its default.
    if (auto mapper = e.dm_name ? DmMapperName(*e.dm_name) : std::nullopt;
        mapper && mapper->find('/') == std::string::npos && *mapper != "." && *mapper != "..") {
      e.mapper_node = access(paths.Dev("mapper/" + *mapper).c_str(), F_OK) == 0;
    }
    return e;  // device-mapper devices have no kernel partitions
  }
  if (IsLoopName(e.name)) {
    e.loop_backing_file = Read(dir + "/loop/backing_file");
  } else if (IsMdName(e.name)) {
    e.md_level = Read(dir + "/md/level");
  } else {
    e.scsi_type = Read(dir + "/device/type");
    if (e.dev) {
      // The dev file ends in a newline that must not reach the path: `8:0` plus a newline gives
      // udev/data/b8:0.
      std::string_view devno = TrimSpace(*e.dev);
      if (!devno.empty() && devno.find('/') == std::string_view::npos) {
        e.udev = Read(paths.Run("udev/data/b" + std::string(devno)));
      }
    }
  }
  if (auto entries = ListDir(dir)) {
    for (Entry& sub : *entries) {
      // Some file systems report no entry type, so DT_UNKNOWN passes and the name check decides.
      if (sub.type != DT_DIR && sub.type != DT_LNK && sub.type != DT_UNKNOWN) continue;
      if (!IsPartitionName(e.name, sub.name)) continue;
      // The path is built before the call because the name is moved into it.
      std::string sub_dir = dir + "/" + sub.name;
      e.partitions.push_back(ReadEntry(paths, sub_dir, std::move(sub.name), true));
    }
  }
  return e;
}

}  // namespace

Result<BlockDeviceFacts> ReadBlockDeviceFacts(const HostPaths& paths) {
  const std::string block = paths.Sys("block");
  auto names = ListDir(block);
  if (!names) return Fail(names.error());

  const std::string mountinfo_path =
      paths.Proc() == "/proc" ? std::string("/proc/self/mountinfo") : paths.Proc("1/mountinfo");
  auto mountinfo = ReadFile(mountinfo_path);
  if (!mountinfo) return Fail(mountinfo.error());

  BlockDeviceFacts facts;
  facts.mountinfo = std::move(*mountinfo);
  facts.swaps = Read(paths.Proc("swaps")).value_or("");
  facts.devices.reserve(names->size());
  for (Entry& name : *names) {
    std::string dir = block + "/" + name.name;
    facts.devices.push_back(ReadEntry(paths, dir, std::move(name.name), false));
  }
  return facts;
}

}  // namespace vestro
