// Pure parsers of the block-device lister `lsblk`, in its three forms the
// collectors run: the KEY="value" pairs of `lsblk -P` (devices with their
// WWNs for the multipath collector, LVM devices for the volume-group
// collector), the name and size columns of `lsblk -b -o NAME,SIZE -dn` (the
// multipath collector's disk table) and the MAJ:MIN column of `lsblk -d` (the
// container collector's physical disks). Text in, records out; no I/O, no
// clock, no logging; every function is safe to call from any thread.
//
// Names are whole. In the pairs form a value stands between quotes with
// every byte that could be misread (quotes, backslashes, control characters,
// bytes past ASCII) written \xHH, so it reads back exactly. The table forms
// write control characters (and a backslash before an "x") as \xHH but keep
// blanks: a line is read from the right where its last columns have a fixed
// shape. What stays ambiguous there: a name that ends in blanks loses them
// (the column is padded), and in `lsblk -d` a name that itself holds a
// "MAJ:MIN RM" pair of fields. Decoded values that are not UTF-8 are
// repaired as the command runner repairs text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/utils/error.h"

namespace vestro {

// One `lsblk -P` line: every KEY="value" pair, the value's \xHH escapes
// decoded; a repeated key keeps the last value. Text between pairs is
// ignored.
std::map<std::string, std::string, std::less<>> ParseLsblkPLine(std::string_view line);

// An LVM device of `lsblk -P -o NAME,KNAME,TYPE,MOUNTPOINT`.
struct LsblkLvmDevice {
  std::string kname;
  std::string mountpoint;

  bool operator==(const LsblkLvmDevice&) const = default;
};

// The lines whose TYPE is exactly "lvm" and whose KNAME is not empty, in
// order. Fails with "no output from lsblk command" when the text is blank.
[[nodiscard]] Result<std::vector<LsblkLvmDevice>> ParseLsblkLvmDevices(std::string_view output);

// A whole disk of `lsblk -b -o NAME,SIZE -dn` with its line number.
struct LsblkDisk {
  size_t line = 0;  // counting every line from 0
  std::string name;
  uint64_t size = 0;

  bool operator==(const LsblkDisk&) const = default;
};
// Lines of at least two fields whose last field, the size, is an unsigned
// decimal number; the name is the text before it without the padding, its
// \xHH escapes decoded. ZFS volumes and optical drives ("zd" or "sr"
// followed by a number) and the names in `members` are left out. Other
// lines are skipped silently.
std::vector<LsblkDisk> ParseLsblkDisks(std::string_view output,
                                       const std::set<std::string, std::less<>>& members);

// A disk of `lsblk -P -o NAME,KNAME,TYPE,MOUNTPOINT,WWN` (TYPE "disk",
// KNAME not empty): WWN lower case without "0x" ("-" when empty), mount
// point "-" when empty.
struct LsblkWwnDisk {
  std::string kname;
  std::string wwn;
  std::string filesystem;

  bool operator==(const LsblkWwnDisk&) const = default;
};
std::vector<LsblkWwnDisk> ParseLsblkWwnDisks(std::string_view output);

// The MAJ:MIN column of `lsblk -d`: in every line, the first field after
// the first that reads "<number>:<number>" and is followed by the RM column
// ("0" or "1"), else the first such field without it; lines without one
// (the header, continuation lines of MOUNTPOINTS) give nothing.
std::set<std::string> ParsePhysicalDisks(std::string_view lsblk_output);

// "<number>:<number>", as lsblk writes a device number.
bool IsDeviceNumber(std::string_view field);

}  // namespace vestro
