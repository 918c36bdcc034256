// Pure reader of /proc/diskstats for the disk I/O collector: the file's text
// and the names /sys/block lists in, the records `FormatVmStatCmd` makes of
// `vmstat -d` out, record for record.
//
// What `vmstat -d` shows of the file, and so what this reader keeps:
// - every line must scan as "major minor name" and eleven counters (later
//   fields of newer kernels are ignored); a line that does not, an empty one
//   included, makes `vmstat -d` fail, and this reader fails the same way;
// - a device is a disk when /sys/block has an entry of its name; when
//   /sys/block cannot be listed, every device is a disk (partitions too);
// - devices keep the file's order; a name seen again updates the first
//   record in place;
// - counters are unsigned 64-bit numbers ("-1" wraps, too large saturates).
// The parser's own filter (`IsPhysicalDisk`) then applies as it does to the
// command's output.
//
// No I/O, no clock, no logging; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/system/linux/iostat_parser.h"
#include "agent/utils/error.h"

namespace vestro {

// `block_devices`: the entry names of /sys/block, or nullopt when it could
// not be listed. Fails with "/proc/diskstats line <n> does not scan: <line>"
// (the line quoted) on a line `vmstat -d` would refuse.
[[nodiscard]] Result<std::vector<ParsedIOStat>> ReadDiskstats(
    std::string_view diskstats, std::optional<std::vector<std::string>> block_devices);

}  // namespace vestro
