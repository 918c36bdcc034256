// Pure part of the in-process filesystem reader: the mount table
// (/proc/<pid>/mountinfo text) and the stat(2)/statvfs(2) figures of its
// mount points in, the listing `df -kP` (`local_only` false) or `df -klP`
// (true) prints for that host state out, as text and as the records
// `ParseDf` makes of it. The collector thus applies its skip rules and row
// numbers to the same lines either way. The records carry the mounts' own
// names, whole: blanks, tabs, newlines and backslashes as the kernel has
// them (the table writes them as \040, \011, \012 and \134), where df's
// text writes control characters as "?" and leaves a reader of it to guess
// where a name holding blanks ends (filesystem_parser.h); bytes that are not
// UTF-8 are repaired as the command runner repairs df's text.
//
// The listing follows coreutils' df: which mounts it shows (pseudo file
// systems such as proc, sysfs, devpts, autofs hidden; remote ones hidden by
// -l; one line per device, the winner among repeated mounts of a device
// chosen as df chooses it; no line for a filesystem of 0 blocks or one whose
// mount point is gone or may not be read), the device name (a name ending in
// a UUID shown as the device it links to), sizes in 1-KiB blocks rounded up,
// the use percentage rounded up, and the column alignment.
//
// Failures: a mount point whose statvfs fails otherwise (EIO, ENOTCONN, ...)
// or a table with no line to show make df exit non-zero; `DfListing::errors`
// carries those messages and the caller treats the listing as failed. No
// I/O, no clock, no logging; safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/system/linux/filesystem_parser.h"

namespace vestro {

// One line of a mountinfo file, its fields unescaped (\040 and the like).
struct MountEntry {
  std::string source;  // the mount source (the device df shows)
  std::string target;  // the mount point
  std::string root;    // the root of the mount within its filesystem
  std::string fstype;
  uint64_t dev = 0;     // major:minor as a dev_t
  bool dummy = false;   // a pseudo filesystem df leaves out
  bool remote = false;  // a network filesystem, left out by -l
  bool operator==(const MountEntry&) const = default;
};

// Parses mountinfo text. Lines df could not read (missing fields, no " - "
// separator, no number pair) are skipped, as df skips them; `unreadable`,
// when given, receives them (empty lines aside).
std::vector<MountEntry> ParseMountinfo(std::string_view text,
                                       std::vector<std::string>* unreadable = nullptr);

// The names of the mounts with an absolute mount point, as they are and as
// df writes them, for reading df's output (`ParseDf`).
std::vector<DfMountName> DfMountNames(const std::vector<MountEntry>& mounts);

// Whether df looks at the mount at all (stats it): not a pseudo filesystem,
// and with `local_only` not a remote one.
bool DfConsiders(const MountEntry& mount, bool local_only);

// True when `name` ends in something shaped like a 36-character UUID; df
// shows such a device by the name its symbolic link resolves to.
bool HasUuidSuffix(std::string_view name);

// What stat(2) and statvfs(2) said about one mount point. An error is an
// errno value, 0 when the call succeeded.
struct MountProbe {
  int stat_error = 0;
  uint64_t dev = 0;  // st_dev
  int statvfs_error = 0;
  uint64_t frsize = 0;  // f_frsize (0: use f_bsize)
  uint64_t bsize = 0;
  uint64_t blocks = 0;
  uint64_t bfree = 0;
  uint64_t bavail = 0;
  bool operator==(const MountProbe&) const = default;
};

struct DfListing {
  std::string text;                 // what df prints, header first
  std::vector<std::string> errors;  // why df would exit non-zero; empty when it would not
  // One record per line of `text` after the header, as `ParseDf` makes it
  // of that line (its row number, line, figures and skip decision), but
  // with the mount's own device and mount point.
  std::vector<DfRow> rows;
};

// The df listing for `mounts` (in mountinfo order). `probes` holds the
// figures of each considered mount point by its target; a considered mount
// missing from it (its call has not returned) is left out as if it were not
// mounted. `resolved` maps a device name with a UUID suffix to the name its
// link resolves to; a name missing there is shown as it is.
DfListing RenderDf(const std::vector<MountEntry>& mounts,
                   const std::map<std::string, MountProbe>& probes, bool local_only,
                   const std::map<std::string, std::string>& resolved = {});

// One size cell: `blocks` of `block_size` bytes in 1-KiB blocks, rounded up
// ("-" for an unknown value, a leading "-" when `negative`).
std::string DfBlocks(uint64_t blocks, uint64_t block_size, bool negative = false);

}  // namespace vestro
