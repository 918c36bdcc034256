// Pure parsers for the CPU collector: the `vmstat 60 2` report, the `nproc`
// count and the /proc/loadavg text, and the arithmetic that turns them into
// the host's CPU metrics.
//
// Text in, values out: no I/O, no clock, no logging. Problems that do not
// stop a pass (a value that does not parse, a missing column) are handed back
// as ready-worded log lines in `problems`, for the caller to write at ERROR.
//
// Thread safety: every function is pure and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/utils/error.h"

namespace vestro {

// `vmstat` column heading -> metric key.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kCpuMetricLabelMap = {
    {
        {"us", "cpu_usr"},
        {"sy", "cpu_sys"},
        {"id", "cpu_idle"},
        {"wa", "cpu_wait"},
        {"st", "st_cpu"},
        {"b", "blocked_processes"},
    }};

// The metric key of a `vmstat` heading; empty when the column is not used.
std::string_view CpuMetricKeyOf(std::string_view heading);

// Integer metrics by key, in ascending key order.
using CpuIntMetrics = std::map<std::string, int64_t, std::less<>>;

struct VmstatStats {
  CpuIntMetrics values;               // mapped columns that parsed
  std::vector<std::string> problems;  // "Failed to parse stat <value>: <error>"
};

// Reads the report for the sampling interval of `vmstat <delay> 2`: the
// headings are the fields of the second line, the values the fields of the
// fourth; the first line (group titles) and the third (averages since boot)
// are not used. A mapped value that is not a decimal integer in the signed
// 32-bit range is left out with a problem line; a heading without a value
// (a short value line) is left out silently.
// Fails with "unexpected vmstat output: <text>" when the text has fewer than
// four lines (pieces between newlines) or the fourth is blank.
[[nodiscard]] Result<VmstatStats> ParseVmstat(std::string_view text);

struct CoreCount {
  std::optional<int32_t> count;  // empty when the text does not parse
  std::string problem;           // "Failed to parse core count <text>: <error>"
};

// The trimmed `nproc` output as a decimal integer in the signed 32-bit range.
CoreCount ParseCoreCount(std::string_view text);

struct LoadAverage {
  std::optional<float> load;  // the one-minute load, in single precision
  std::string problem;        // "Unexpected loadavg output: ..." or
                              // "Failed to parse load avg <field>: <error>"
};

// The first field of /proc/loadavg as a single-precision number. A value
// that is not finite or whose integer part does not fit 64 bits counts as
// out of range.
LoadAverage ParseLoadAverage(std::string_view text);

struct CpuMetrics {
  CpuIntMetrics values;  // every "%d" metric by key
  double cpu_util = 0;   // usr + sys, for publishing
  std::string cpu_core;  // "%.2f" text of (util + wait) x cores / 100
};

// Combines the three readings:
//   logical_processors  the core count, when it parsed;
//   load_avrg           the load truncated toward zero;
//   load_avrg_perc      load / cores x 100 (double precision from the
//                       single-precision load), truncated; left out when the
//                       core count did not parse or is not positive;
//   cpu_idle            100 - usr - sys - wait (the steal share is not
//                       subtracted; a missing column counts as 0);
//   cpu_util            usr + sys;
//   cpu_core            (util + wait) x cores / 100 (cores 0 when unknown).
// cpu_idle, cpu_util and cpu_core are always present.
CpuMetrics ComputeCpuMetrics(const VmstatStats& vmstat, const CoreCount& cores,
                             const LoadAverage& load);

// "map[key:value ...]" with the keys in ascending order.
std::string FormatCpuMetricMap(const CpuIntMetrics& values);

}  // namespace vestro
