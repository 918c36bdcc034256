// In-process stand-in for `nfsiostat <interval> 2`: from two reads of
// /proc/self/mountstats it builds, byte for byte, the text the tool prints
// for them. The collector hands that text to the same parser as the tool's
// output (`ParseNfsiostat`), so both paths share every rule of the parser
// (which lines pair up, which figures a counter that went backwards hides)
// and the tool's own output over the same two files is the reference the
// text is checked against.
//
// What nfsiostat does, and this code with it:
// - The file is cut into blocks, one per mount, each keyed by its mount
//   point as written in the file (escapes such as "\040" kept); a later
//   block with the same mount point replaces the earlier one in its place.
//   Words are split where Python splits them (any Unicode white space).
// - Only blocks of fstype "nfs" and "nfs4" are reported, in file order.
// - The first report divides the counters by the mount's age (1 when the
//   age is 0); the second report divides the difference of the two reads by
//   the interval. A mount of the second read that the first lacked stops the
//   tool; one whose first-read block was an autofs trigger is left out; one
//   that went away is not reported. With no NFS mount in a read the report
//   is "No NFS mount points were found".
// - A mount that appears between the two reads (where nfsiostat stops with
//   a Python error and every mount is lost) is left out of the interval.
// - Each mount gets its heading, the ops/s and RPC backlog figures, and a
//   "read:" and a "write:" section (when the READ and WRITE calls are
//   counted) with Python's rounding of every figure; a ninth per-call
//   counter (errors) adds the errors column.
//
// Failures: where nfsiostat stops with a Python error (bytes that are not
// UTF-8, a line before the first mount, a short or non-numeric counter line,
// a missing age, transport or event line), these functions fail with a message naming the mount or line; the
// tool's output is then lost as a whole. Beyond the tool's reach, numbers of
// more than 36 digits, digits outside ASCII and per-call names that clash
// with the tool's own field names ("rpcsends:", "backlogutil:", "ops:") are
// refused too.
//
// Pure: no I/O, no clock, no logging; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/utils/error.h"

namespace vestro {

// Counters are unsigned 64-bit in the kernel; differences need the sign.
__extension__ typedef __int128 NfsCounter;

inline constexpr std::string_view kNoNfsMountsText = "No NFS mount points were found\n";

// What nfsiostat keeps of one mount's block.
struct NfsMountBlock {
  std::string key;  // the mount point word that keys the block
  std::string export_name;
  std::string mount_point;
  std::string fstype;
  std::optional<NfsCounter> age;
  std::optional<NfsCounter> rpc_sends;
  std::optional<NfsCounter> backlog;
  bool events = false;  // an "events:" line was read
  bool bytes = false;   // a "bytes:" line was read
  std::optional<std::vector<NfsCounter>> read;   // the READ counters
  std::optional<std::vector<NfsCounter>> write;  // the WRITE counters
  bool autofs = false;  // a line of the block holds "fstype autofs"

  bool IsNfs() const { return fstype == "nfs" || fstype == "nfs4"; }
};

// One read of mountstats: its blocks in file order.
struct MountstatsSample {
  std::vector<NfsMountBlock> blocks;

  bool HasNfsMounts() const;
  const NfsMountBlock* Find(std::string_view key) const;
};

[[nodiscard]] Result<MountstatsSample> ParseMountstats(std::string_view text);

// What `nfsiostat` prints with no interval, which is also the first report
// of `nfsiostat <interval> <count>`: the figures since each mount.
[[nodiscard]] Result<std::string> NfsiostatFirstReport(const MountstatsSample& sample);

// The report over `interval_seconds` between `before` and `after`.
[[nodiscard]] Result<std::string> NfsiostatIntervalReport(const MountstatsSample& before,
                                                          const MountstatsSample& after,
                                                          int interval_seconds);

// The whole output of `nfsiostat <interval_seconds> 2` over two mountstats
// texts (the second is not looked at when the first has no NFS mount).
[[nodiscard]] Result<std::string> NfsiostatOutput(std::string_view first, std::string_view second,
                                                  int interval_seconds);

}  // namespace vestro
