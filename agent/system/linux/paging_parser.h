// Pure parsers and arithmetic for the memory, paging and swap device
// collectors: text of /proc/meminfo, /proc/vmstat and `swapon --show --bytes
// --noheadings` in, values out. No I/O, no clock, no logging; every function
// is safe to call from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/utils/error.h"

namespace vestro {

// Metric values by metric key, in the unit the function states.
using MemoryValues = std::map<std::string, double, std::less<>>;

// The /proc/meminfo keys (colon included) the memory collector reads, with
// the metric key each one is filed under.
const std::map<std::string, std::string, std::less<>>& MemoryMetricLabelMap();

// The /proc/vmstat counters the paging collector reads: "pswpin" -> "pgs1",
// "pswpout" -> "pgs2".
const std::map<std::string, std::string, std::less<>>& PagingMetricLabelMap();

// Reads every line of /proc/meminfo whose first field is in
// `MemoryMetricLabelMap` and stores its second field (kilobytes) under the
// mapped metric key. Lines with fewer than two fields, and values that do
// not parse as finite numbers, are skipped.
MemoryValues ParseMeminfo(std::string_view text);

// Turns the raw kilobyte values of `ParseMeminfo` into the memory metrics,
// in place: "mem2", "mem_used", "mem_fs_cache", "mem_total" and "mem_free"
// in bytes and "mem_util" in percent (absent source values count as 0;
// "mem_util" is 0 when the total is not positive, so it never becomes NaN).
// "mem_available", "mem_shared" and the swap values stay in kilobytes;
// "mem_buffer" and "mem_cached" stay too (the caller removes them).
void ComputeMemoryMetrics(MemoryValues& values);

// The swap metrics derived from SwapTotal (S) and SwapFree (R), kilobytes.
struct SwapMetrics {
  double pgs3 = 0;        // S / 1024: swap size in megabytes
  bool has_pgs4 = false;  // false when no swap is configured (S is 0)
  double pgs4 = 0;        // 100 * (S - R) / S: percentage in use
  double pg_used = 0;     // S - R: kilobytes in use
};
SwapMetrics ComputeSwapMetrics(double total_swap_kb, double free_swap_kb);

// The two cumulative swap counters of /proc/vmstat, in pages.
struct PgsCounter {
  double Pgs1 = 0;  // pages swapped in ("pswpin")
  double Pgs2 = 0;  // pages swapped out ("pswpout")

  // This minus `prev`, field by field.
  PgsCounter Diff(const PgsCounter& prev) const;
  // True when either field is smaller than in `prev` (the counters restarted).
  bool DidCounterReset(const PgsCounter& prev) const;
  bool operator==(const PgsCounter&) const = default;
};

// One counter line of /proc/vmstat as it was found, in file order.
struct PagingStat {
  std::string name;      // "pgs1" or "pgs2"
  std::string text;      // the value as written
  Result<double> value;  // the parsed value, or the parse error
};

struct PagingParse {
  PgsCounter counters;            // counters that did not parse stay 0
  std::vector<PagingStat> stats;  // every "pswpin"/"pswpout" line, in order
};

// Reads "pswpin" and "pswpout" from /proc/vmstat. A later line of the same
// name replaces an earlier one.
PagingParse ParseVmstatPaging(std::string_view text);

// The rate of a page counter difference in bytes per second.
double PagingRate(double page_diff, double interval_seconds, double page_size);

// One active swap device of `swapon --show --bytes --noheadings`.
struct SwapDevice {
  std::string path;
  double size_bytes = 0;
  double used_bytes = 0;
  double usage_percent = 0;  // used / size * 100, 0 when negative
};

// Lines with more than three fields (name, type, size, used, priority) whose
// size and used parse as finite numbers and whose size is not 0, in line
// order. The name is everything before the last four columns, so a swap
// file whose path holds blanks keeps its whole path.
std::vector<SwapDevice> ParseSwapon(std::string_view text);

// The item id of a swap device: "<host uuid>_<hash>" where the hash is the
// lower-cased `CreateHashKey` of "Linux" followed by the device path.
std::string SwapDeviceItemId(std::string_view host_uuid, std::string_view device_path);

}  // namespace vestro
