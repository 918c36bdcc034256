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

// The areas of one reading, and the lines that do not read as one (for the
// caller's WARN; lines left out by design, such as an area of size 0, the
// heading, comments and empty lines, are not among them).
struct SwapRead {
  std::vector<SwapDevice> devices;
  std::vector<std::string> unreadable;
};

// An area's figures as swapon prints them, into `device`: size and used in
// bytes, the use in percent (0 when used is negative). False, and `device`
// untouched, for a size that is 0 or a figure that is not finite: such an
// area is left out.
bool SwapFigures(double size, double used, SwapDevice& device);

// The areas in the output of `swapon --show --bytes --noheadings`, read from
// the right: priority, used, size and type fix the columns, the name is all
// the text before the type, blanks included (a line of four fields has no
// room for a priority and is read from the left), with swapon's \xHH
// escapes decoded and repaired to UTF-8. Lines of three fields or fewer, or
// whose size or used is not a finite number, are `unreadable`; an area of
// size 0 is left out by design.
SwapRead ReadSwapon(std::string_view text);

// The devices of `ReadSwapon`, in line order.
std::vector<SwapDevice> ParseSwapon(std::string_view text);

// The item id of a swap device: "<host uuid>_<hash>" where the hash is the
// lower-cased `CreateHashKey` of "Linux" followed by the device path.
std::string SwapDeviceItemId(std::string_view host_uuid, std::string_view device_path);

}  // namespace vestro
