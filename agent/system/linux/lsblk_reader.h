// The block-device lister's listings, made in process from what the kernel
// shows in /sys (and the mount table, the swap table and the udev records):
// the same records the parsers of lsblk_parser.h give for the output of
//   /bin/lsblk -P -o NAME,KNAME,TYPE,MOUNTPOINT       (ReadLsblkLvmDevices)
//   /bin/lsblk -P -o NAME,KNAME,TYPE,MOUNTPOINT,WWN   (ReadLsblkWwnDisks)
//   lsblk -b -o NAME,SIZE -dn                         (ReadLsblkDisks)
//   lsblk -d                                          (ReadPhysicalDisks)
//
// The rules are lsblk's (util-linux 2.38):
// - Rows: every device of /sys/block that has no slaves is a root; RAM disks
//   (major 1) are left out, and so are hidden devices, devices of size zero
//   that are unbound loop devices, devices whose "dev" cannot be read, and
//   device-mapper devices without a name or a /dev/mapper node. Under each
//   device come its partitions and its holders, recursively; a device with
//   several parents (an LVM volume over two disks, a multipath map over its
//   paths) is listed under each of them. Roots and the children of each row
//   are ordered by device number (glibc's makedev() value). With -d only the
//   roots are listed.
// - NAME is the device-mapper name for dm-N devices, else the kernel name
//   with "!" written "/"; KNAME the kernel name so written; SIZE 512 × the
//   "size" file; TYPE "part" for a partition, the device-mapper uuid's prefix
//   before its first "-" in lower case ("lvm", "mpath", "crypt"; "part" for
//   kpartx's "partN-"; "dm" without a uuid), "loop" for loopN, the md level
//   ("raid1", "md" when unknown) for mdN, else the SCSI peripheral type of
//   device/type ("rom", "tape", ...) or "disk".
// - MOUNTPOINT is the target of the last mount-table entry of the device
//   (same device number, or the device's node as source), preferring one
//   whose root is "/"; "[SWAP]" for an active swap device; MOUNTPOINTS of
//   `lsblk -d` lists all of them, last mounted first.
// - WWN is the udev property ID_WWN_WITH_EXTENSION, else ID_WWN.
// - The records carry the values as they are (repaired where they are not
//   UTF-8, as the command runner repairs text): what the parsers give for
//   lsblk's text, whose escapes they decode. `LsblkPairValue` and
//   `LsblkCellValue` write a value as lsblk does: in the KEY="value" form
//   with `"`, `\`, `` ` ``, `$` and every byte that is not printable ASCII
//   as \xNN; in the table forms with control bytes (and a backslash before
//   an "x") as \xNN and bytes above 0x7f as \xNN (the C locale), blanks
//   kept.
//
// Input is a plain description of the files (`BlockDeviceFacts`, filled by
// the collector layer, block_device_source.h); no I/O, no clock, no
// logging. Garbage in any text gives what lsblk gives for it (an unreadable
// number is an unreadable file) and never fails; a device loop in a
// made-up holders graph is cut where it closes. Every function is safe to
// call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/system/linux/lsblk_parser.h"
#include "agent/utils/error.h"

namespace vestro {

// One device directory: an entry of /sys/block or a partition directory
// inside one. Texts are the files' contents as read (nothing when the file
// could not be read or was not needed).
struct SysBlockEntry {
  std::string name;                             // directory name
  std::optional<std::string> dev;               // "dev", e.g. "8:0\n"
  std::optional<std::string> size;              // "size", 512-byte sectors
  std::optional<std::string> hidden;            // "hidden"
  std::optional<std::string> dm_name;           // "dm/name"
  std::optional<std::string> dm_uuid;           // "dm/uuid"
  std::optional<std::string> md_level;          // "md/level"
  std::optional<std::string> scsi_type;         // "device/type"
  std::optional<std::string> loop_backing_file; // "loop/backing_file"
  bool mapper_node = false;       // /dev/mapper/<DmMapperName(dm_name)> exists
  size_t slaves = 0;              // entries of "slaves"
  std::vector<std::string> holders;         // entry names of "holders"
  std::vector<SysBlockEntry> partitions;    // partition subdirectories
  std::optional<std::string> udev;          // /run/udev/data/b<MAJ>:<MIN>

  bool operator==(const SysBlockEntry&) const = default;
};

// What the listings are made from.
struct BlockDeviceFacts {
  std::vector<SysBlockEntry> devices;  // the entries of /sys/block, any order
  std::string mountinfo;               // the mount table (/proc/self/mountinfo)
  std::string swaps;                   // /proc/swaps, empty when absent

  bool operator==(const BlockDeviceFacts&) const = default;
};

// Which files of a device directory the listings need, for the reader of
// the files: a device-mapper device's dm/name and dm/uuid, an md device's
// md/level, a loop device's backing file, the SCSI type and udev record of
// any other whole device.
bool IsDeviceMapperName(std::string_view name);
bool IsLoopName(std::string_view name);
bool IsMdName(std::string_view name);

// A subdirectory `entry` of the device directory of `parent` is a partition
// of it: "<parent><digit>..." or "<parent>p<digit>...".
bool IsPartitionName(std::string_view parent, std::string_view entry);

// The name lsblk looks for under /dev/mapper: the first line of dm/name
// without its last character (the newline); nothing when that leaves
// nothing.
std::optional<std::string> DmMapperName(std::string_view dm_name_text);

// "MAJ:MIN" of a "dev" file; nothing when it does not start with two
// decimal numbers joined by ':'.
struct DevNumber {
  unsigned major = 0;
  unsigned minor = 0;
  bool operator==(const DevNumber&) const = default;
};
std::optional<DevNumber> ParseDevNumber(std::string_view text);

// One listed row, values unescaped.
struct LsblkRow {
  std::string name;
  std::string kname;
  std::string type;
  std::string mountpoint;                // MOUNTPOINT, empty when none
  std::vector<std::string> mountpoints;  // MOUNTPOINTS, last mounted first
  std::string wwn;
  DevNumber devno;
  uint64_t size = 0;  // bytes
  int depth = 0;      // 0 for a root

  bool operator==(const LsblkRow&) const = default;
};

// The rows of `lsblk` (with `nodeps`: of `lsblk -d`) in lsblk's order.
std::vector<LsblkRow> ListBlockDevices(const BlockDeviceFacts& facts, bool nodeps);

// A value as `lsblk -P` writes it between the quotes.
std::string LsblkPairValue(std::string_view value);
// A cell as lsblk's table forms write it (`newline_safe`: a newline is kept,
// as in the MOUNTPOINTS column, where it starts a continuation line).
std::string LsblkCellValue(std::string_view value, bool newline_safe = false);

// What ParseLsblkLvmDevices gives for `/bin/lsblk -P -o
// NAME,KNAME,TYPE,MOUNTPOINT` on this host (the same error when lsblk would
// print nothing).
[[nodiscard]] Result<std::vector<LsblkLvmDevice>> ReadLsblkLvmDevices(
    const BlockDeviceFacts& facts);
// What ParseLsblkWwnDisks gives for `/bin/lsblk -P -o
// NAME,KNAME,TYPE,MOUNTPOINT,WWN`.
std::vector<LsblkWwnDisk> ReadLsblkWwnDisks(const BlockDeviceFacts& facts);
// What ParseLsblkDisks gives for `lsblk -b -o NAME,SIZE -dn`.
std::vector<LsblkDisk> ReadLsblkDisks(const BlockDeviceFacts& facts,
                                      const std::set<std::string, std::less<>>& members);
// What ParsePhysicalDisks gives for `lsblk -d`.
std::set<std::string> ReadPhysicalDisks(const BlockDeviceFacts& facts);

}  // namespace vestro
