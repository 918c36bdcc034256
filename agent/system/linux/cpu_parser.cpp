/*
 * Turns the vmstat report, the core count and the load average into one set of CPU metrics. The
 * three Parse functions run independently and hand their results to ComputeCpuMetrics, which joins
 * them. A bad single value becomes a problem text beside an absent value, so the other metrics can
 * still be computed; only a vmstat text without an interval line is an error. TruncateToInt64
 * guards the conversions from floating point to integer.
 */
#include "agent/system/linux/cpu_parser.h"

#include <cmath>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "agent/utils/numbers.h"
#include "agent/utils/strings.h"

namespace vestro {
namespace {

constexpr size_t kVmstatMinLines = 4;
// Line indexes count from zero, so the interval line at index 3 depends on the four-line minimum
// above.
constexpr size_t kVmstatHeadingLine = 1;
constexpr size_t kVmstatIntervalLine = 3;

// -2^63 and 2^63: a double in [kInt64Low, kInt64High) truncates into int64.
constexpr double kInt64Low = -9223372036854775808.0;
// 2^63 is exact as a double, while the largest int64 is not and would round up to it; hence the
// upper bound is exclusive.
constexpr double kInt64High = 9223372036854775808.0;

// `v` truncated toward zero; empty when it is not finite or does not fit.
std::optional<int64_t> TruncateToInt64(double v) {
  // The range is tested before the cast because converting a double that does not fit is undefined
  // behaviour.
  if (!std::isfinite(v) || v < kInt64Low || v >= kInt64High) return std::nullopt;
  return static_cast<int64_t>(v);
}

int64_t ValueOr0(const CpuIntMetrics& values, std::string_view key) {
  auto it = values.find(key);
  return it == values.end() ? 0 : it->second;
}

}  // namespace

std::string_view CpuMetricKeyOf(std::string_view heading) {
  for (const auto& [h, key] : kCpuMetricLabelMap) {
    if (h == heading) return key;
  }
  return {};
}

Result<VmstatStats> ParseVmstat(std::string_view text) {
  std::vector<std::string_view> lines = Split(text, '\n');
  // A blank fourth line (the text ends after the report since boot) holds no
  // report for the interval either.
  if (lines.size() < kVmstatMinLines || TrimSpace(lines[kVmstatIntervalLine]).empty()) {
    return Fail(fmt::sprintf("unexpected vmstat output: %s", std::string(text)));
  }
  std::vector<std::string_view> headings = Fields(lines[kVmstatHeadingLine]);
  std::vector<std::string_view> values = Fields(lines[kVmstatIntervalLine]);

  VmstatStats stats;
  for (size_t i = 0; i < headings.size(); ++i) {
    std::string_view key = CpuMetricKeyOf(headings[i]);
    // Columns pair up by position, so an unused heading is skipped but still takes up its index.
    if (key.empty()) continue;
    // A report line shorter than the headings: the column has no value.
    if (i >= values.size()) continue;
    auto value = ParseInt32(values[i]);
    if (!value) {
      stats.problems.push_back(fmt::sprintf("Failed to parse stat %s: %s", std::string(values[i]),
                                            value.error().message));
      continue;
    }
    stats.values.insert_or_assign(std::string(key), int64_t{*value});
  }
  return stats;
}

CoreCount ParseCoreCount(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  auto count = ParseInt32(trimmed);
  if (!count) {
    return CoreCount{std::nullopt, fmt::sprintf("Failed to parse core count %s: %s",
                                                std::string(trimmed), count.error().message)};
  }
  return CoreCount{*count, {}};
}

LoadAverage ParseLoadAverage(std::string_view text) {
  std::vector<std::string_view> fields = Fields(text);
  if (fields.empty()) {
    return LoadAverage{std::nullopt,
                       fmt::sprintf("Unexpected loadavg output: %s", std::string(text))};
  }
  std::string field(fields[0]);
  auto load = ParseFloat32(field);
  if (!load) {
    return LoadAverage{
        std::nullopt, fmt::sprintf("Failed to parse load avg %s: %s", field, load.error().message)};
  }
  // "inf", "nan" and values beyond 64-bit integers have no integer load.
  if (!TruncateToInt64(*load)) {
    return LoadAverage{std::nullopt, fmt::sprintf("Failed to parse load avg %s: parsing %s: "
                                                  "value out of range",
                                                  field, Quote(field))};
  }
  return LoadAverage{*load, {}};
}

CpuMetrics ComputeCpuMetrics(const VmstatStats& vmstat, const CoreCount& cores,
                             const LoadAverage& load) {
  CpuMetrics out;
  // The copy brings in vmstat's own `cpu_idle`, if it parsed, which is replaced below by the
  // computed one.
  out.values = vmstat.values;

  int64_t core_count = 0;
  if (cores.count) {
    core_count = *cores.count;
    out.values.insert_or_assign("logical_processors", core_count);
  }

  if (load.load) {
    double value = static_cast<double>(*load.load);
    if (auto truncated = TruncateToInt64(value)) {
      out.values.insert_or_assign("load_avrg", *truncated);
      // Without a usable core count the share has no meaning.
      if (core_count > 0) {
        // A second range check is needed since multiplying by 100 can push a load that fitted by
        // itself out of range. A load of 1.5 on 8 cores gives 18.75, stored as 18.
        if (auto perc = TruncateToInt64(value / static_cast<double>(core_count) * 100)) {
          out.values.insert_or_assign("load_avrg_perc", *perc);
        }
      }
    }
  }

  int64_t usr = ValueOr0(vmstat.values, "cpu_usr");
  int64_t sys = ValueOr0(vmstat.values, "cpu_sys");
  int64_t wait = ValueOr0(vmstat.values, "cpu_wait");
  // With usr 12, sys 5 and wait 3 on 8 cores, util is 17, idle is 80 and cpu_core is (17 + 3) x 8
  // / 100, written `1.60`. Wait counts towards cpu_core but not towards util.
  int64_t util = usr + sys;
  out.values.insert_or_assign("cpu_idle", 100 - usr - sys - wait);
  out.values.insert_or_assign("cpu_util", util);
  out.cpu_util = static_cast<double>(util);

  double core = static_cast<double>(util + wait) * static_cast<double>(core_count) / 100;
  out.cpu_core = fmt::sprintf("%.2f", core);
  return out;
}

std::string FormatCpuMetricMap(const CpuIntMetrics& values) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : values) {
    // The separator goes before each entry but the first: two entries print as `map[a:1 b:2]`,
    // none as `map[]`.
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}:{}", key, value);
  }
  out += ']';
  return out;
}

}  // namespace vestro
