// Pure parsers for the texts of the pool administration command
// (`zpool status`, `zpool list -Hp`, `zpool list -H`, `zpool list -vHp`,
// `zpool iostat -Hp` and `zpool iostat -vHp`), shared by the ZFS pool,
// volume and disk collectors. Text in, records out; no I/O, no clock, no
// logging. Every value stays the text the command printed.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/utils/clock.h"

namespace vestro {

// The measuring interval used when none (or one of 0 seconds or less) is
// configured.
inline constexpr int kDefaultZfsStepSeconds = 60;

// The interval the collectors use for a configured value: the value itself
// when it is greater than 0, otherwise `kDefaultZfsStepSeconds`.
int EffectiveZfsStep(int configured_seconds);

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// pool -> vdev -> disks under the vdev, in the order of the status text.
using ZfsTable = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// What `zpool status` says.
struct ZFSMapping {
  ZfsTable Table;
  // Names (pool, vdev or disk) whose row has the state FAULTED.
  std::set<std::string> FaultedDisks;
};

// One pool of the interval report of `zpool iostat -Hp`.
struct PoolIOStatEntry {
  std::string ReadOps;  // operations per second
  std::string WriteOps;
  std::string ReadBW;  // bytes per second
  std::string WriteBW;
  bool operator==(const PoolIOStatEntry&) const = default;
};

// One row of the interval report of `zpool iostat -vHp`.
struct VdevIOStatEntry {
  std::string Name;
  std::string Alloc;  // bytes
  std::string Free;
  std::string ReadOps;  // operations per second
  std::string WriteOps;
  std::string ReadBW;  // bytes per second
  std::string WriteBW;
  bool operator==(const VdevIOStatEntry&) const = default;
};

// One pool of `zpool list -Hp`.
struct PoolListEntry {
  std::string Name;
  std::string Size;  // bytes
  std::string Alloc;
  std::string Free;
  std::string Frag;    // percent
  std::string Cap;     // percent of the size in use
  std::string Health;  // ONLINE, DEGRADED, ...
  bool operator==(const PoolListEntry&) const = default;
};

// (pool, vdev or disk name): names of vdevs repeat across pools (every
// mirrored pool has a "mirror-0"), so rows are told apart by their pool.
using PoolItemKey = std::pair<std::string, std::string>;

// ---------------------------------------------------------------------------
// Parsers
// ---------------------------------------------------------------------------

// True when the status text says that there are no pools ("no", white
// space, "pools" anywhere in the text).
bool SaysNoPools(std::string_view status);

// Reads the faulted devices and the pool -> vdev -> disk tree of
// `zpool status`. A row directly under the pool's own row is a vdev; deeper
// rows are disks of the last vdev. The section rows "logs", "cache" and
// "spares" sit at vdev level and so become vdevs holding their devices; a
// pool of plain disks gives one vdev per disk with no disks under it.
ZFSMapping ParseZPoolStatus(std::string_view output);

// The interval figures per pool of `zpool iostat -Hp <step> 2`: of the
// non-blank lines only the last `pool_count` are read (the second report),
// or all when there are fewer. Lines of 6 fields or less are skipped; a
// repeated name keeps its last line.
std::map<std::string, PoolIOStatEntry> ParsePoolIOStatOutput(std::string_view output,
                                                             size_t pool_count);

// The rows of the second report of `zpool iostat -vHp <step> 2` (the second
// half of the non-blank lines, or all of them when there are fewer than
// two), in report order. Lines of 6 fields or less are dropped. Names repeat
// when pools have vdevs of the same name.
std::vector<VdevIOStatEntry> ParseVdevIOStatOutput(std::string_view output);

// Files the rows of `ParseVdevIOStatOutput` under their pool: a row named
// after one of `pools` starts that pool's rows (the report lists each pool's
// row first, then its vdevs and disks); rows before any pool row fall under
// the pool "". Within one pool a repeated name keeps its last row.
std::map<PoolItemKey, VdevIOStatEntry> IndexVdevRowsByPool(const std::vector<VdevIOStatEntry>& rows,
                                                           const std::set<std::string>& pools);

// The pools of `zpool list -Hp`: lines of more than 9 fields, in order.
std::vector<PoolListEntry> ParsePoolList(std::string_view output);

// The first field of every non-blank line of `zpool list -H`.
std::set<std::string> ParsePoolNames(std::string_view output);

// One vdev or disk row of `zpool list -vHp` with its size.
struct ZfsSizeRow {
  std::string pool;  // the pool row above it ("" when none)
  std::string name;
  std::string gib;  // the size in GiB, "%.1f"
};

// The vdev and disk rows of `zpool list -vHp` (lines that begin with a tab
// or a blank) whose second field is a size in bytes, in order. A line that
// begins with one of `pools` is that pool's row and sets the pool of the
// rows below it; other lines at the left margin (section rows such as
// "logs" or "cache") leave the pool as it is.
std::vector<ZfsSizeRow> ParseZfsSizes(std::string_view output, const std::set<std::string>& pools);

// The rows of `ParseZfsSizes` keyed by (pool, name); a repeated key keeps
// its last row.
std::map<PoolItemKey, std::string> IndexZfsSizes(const std::vector<ZfsSizeRow>& rows);

// Bytes as GiB with one decimal ("1073741824" -> "1.0"); none when the text
// is not a finite number.
std::optional<std::string> BytesToGiB(std::string_view bytes);

// The host timestamp property of a pass: Unix seconds as "%d".
std::string ZfsTimestamp(TimePoint t);

// The host property "ZFS": {"<pool>":{"vdevs":{"<vdev>":["<disk>",...]}}}
// as compact JSON with the keys in ascending order.
std::string ZfsTableDocument(const ZfsTable& table);

}  // namespace vestro
