// Pure parsers and arithmetic of the container collector: the physical-disk
// list of `lsblk -d` (lsblk_parser.h), cgroup v2 "io.stat" files, the cgroup v2 line of
// "/proc/<pid>/cgroup", and the per-container figures computed from the
// engine's statistics. Text in, values out: no I/O, no clock reads (times
// are handed in), no logging.
//
// Rates are counter differences over the time that passed between the two
// readings of a container: the engine's own read times ("read" of each
// stats answer) when both answers carry a usable one and the later is after
// the earlier, else the agent's clock at the two readings. The engine's
// "preread" is not that time: it belongs to the engine's own earlier sample
// (about a second before "read" in a single answer, or the zero time), so it
// is never used.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/system/linux/docker/docker_json.h"
#include "agent/system/linux/lsblk_parser.h"
#include "agent/utils/clock.h"

namespace vestro {

// Block-device counters keyed by "major:minor".
using DeviceCounters = std::map<std::string, int64_t>;

// One line of a cgroup v2 "io.stat" file.
struct IoStatEntry {
  int64_t rbytes = 0;
  int64_t wbytes = 0;
  int64_t rios = 0;
  int64_t wios = 0;
  bool operator==(const IoStatEntry&) const = default;
};

// "8:0 rbytes=4096 wbytes=0 rios=1 wios=0 dbytes=0 dios=0" lines keyed by
// their first field. Lines with fewer than two fields are skipped; unknown
// names and values that are not base-10 integers are ignored; a later line
// with the same key replaces an earlier one.
std::map<std::string, IoStatEntry> ParseIOStat(std::string_view text);

// The cgroup v2 directory named by a "/proc/<pid>/cgroup" text: the rest of
// the first line starting with "0::", joined to `cgroup_root` and cleaned.
// Empty when there is no such line, or when the path would leave
// `cgroup_root` (".." components).
std::optional<std::string> CgroupV2Directory(std::string_view proc_cgroup_text,
                                             std::string_view cgroup_root = "/sys/fs/cgroup");

// True when `id` is safe as one component of a file name (letters, digits,
// '-', '_' and '.', but not "." or "..").
bool IsPlainContainerId(std::string_view id);

// Memory figures of a running container, bytes and percent.
struct MemoryFigures {
  int64_t used = 0;
  int64_t available = 0;  // the limit
  int64_t free = 0;
  int64_t usage_percent = 0;  // rounded up
};

// used = usage - page cache ("cache", or "inactive_file" when "cache" is 0
// or missing), or usage itself when that would be negative. `limit` must
// not be 0.
MemoryFigures ComputeMemory(const MemoryStats& memory);

struct CpuFigures {
  int64_t cpus = 0;   // online CPUs, 1 when the engine reports 0
  int64_t usage = 0;  // percent, rounded down
  std::string cores;  // CPUs in use: usage / 100, "%.2f" (usage already spans the CPUs)
};

// CPU figures over the interval since the previous reading. A system delta
// of 0 or less gives usage 0. Empty when the container's own counter went
// down since then (a restarted container): that interval has no figure.
std::optional<CpuFigures> ComputeCpu(const CPUStats& now, int64_t prev_total_usage,
                                     int64_t prev_system_usage);

struct BlockCounters {
  DeviceCounters read_bytes;
  DeviceCounters write_bytes;
  DeviceCounters read_io;
  DeviceCounters write_io;
};

// The engine's "read"/"write" entries (any case) of the two lists, for the
// devices in `disks` only. Later entries replace earlier ones.
BlockCounters BlockCountersFrom(const BlkioStats& blkio, const std::set<std::string>& disks);

// Sum over keys present in both maps of current - previous, counting only
// keys whose counter did not go down.
int64_t CounterDelta(const DeviceCounters& previous, const DeviceCounters& current);

// The engine's read time of a stats answer, RFC 3339 as the engine writes
// it: "2024-01-10T09:00:00.123456789Z" (fraction of 0 to 9 digits optional,
// zone "Z" or "+hh:mm"/"-hh:mm"). Empty for an empty text, one that does not
// parse, or a time before 1970 (the engine's zero time
// "0001-01-01T00:00:00Z" means it has none).
std::optional<TimePoint> ParseEngineTime(std::string_view text);

// The time between two readings of a container: `now_engine -
// prev_engine` when both are present and the later is after the earlier,
// else `now_clock - prev_clock` (which may be zero or negative).
std::chrono::nanoseconds ReadingInterval(std::optional<TimePoint> prev_engine,
                                         std::optional<TimePoint> now_engine, TimePoint prev_clock,
                                         TimePoint now_clock);

// A counter difference as a per-second rate over `interval`, rounded up.
// Empty when `interval` is zero or negative: no rate for that interval.
std::optional<int64_t> PerSecondOver(int64_t delta, std::chrono::nanoseconds interval);

}  // namespace vestro
