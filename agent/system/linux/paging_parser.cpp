/*
 * Turns the text of /proc/meminfo, /proc/vmstat and `swapon` into numbers, and those numbers into
 * memory, swap and paging metrics. The two /proc parsers split each line into fields and look the
 * first one up in a label map, which both selects the line and gives its metric key. Arithmetic is
 * kept apart from parsing: `ComputeMemoryMetrics` rewrites the map that `ParseMeminfo` filled,
 * while counter differences and rates need two readings and an interval from the caller.
 */
#include "agent/system/linux/paging_parser.h"

#include <cmath>
#include <string>

#include "agent/utils/numbers.h"
#include "agent/utils/strings.h"
#include "agent/utils/units.h"

namespace vestro {

const std::map<std::string, std::string, std::less<>>& MemoryMetricLabelMap() {
  // Built once on the first call, with thread-safe initialisation; `std::less<>` lets a
  // string_view be looked up without building a string.
  static const std::map<std::string, std::string, std::less<>> map = {
      {"MemTotal:", "mem_total"},   {"MemFree:", "mem_free"},   {"MemAvailable:", "mem_available"},
      {"Buffers:", "mem_buffer"},   {"Cached:", "mem_cached"},  {"Shmem:", "mem_shared"},
      {"SwapTotal:", "total_swap"}, {"SwapFree:", "free_swap"},
  };
  return map;
}

const std::map<std::string, std::string, std::less<>>& PagingMetricLabelMap() {
  static const std::map<std::string, std::string, std::less<>> map = {
      {"pswpin", "pgs1"},
      {"pswpout", "pgs2"},
  };
  return map;
}

MemoryValues ParseMeminfo(std::string_view text) {
  MemoryValues values;
  const auto& labels = MemoryMetricLabelMap();
  for (std::string_view line : Lines(text)) {
    auto fields = Fields(line);
    if (fields.size() < 2) continue;
    // The whole field must match, so "SwapCached:" is not mistaken for "Cached:".
    auto it = labels.find(fields[0]);
    if (it == labels.end()) continue;
    auto value = ParseFloat64(fields[1]);
    if (!value || !std::isfinite(*value)) continue;
    values[it->second] = *value;
  }
  return values;
}

namespace {

double ValueOr0(const MemoryValues& values, std::string_view key) {
  auto it = values.find(key);
  return it == values.end() ? 0 : it->second;
}

}  // namespace

// Call it once per parsed map: a second call would scale "mem_total" and "mem_free" by 1024 again.
// The sources are copied to locals first because those two keys are overwritten. Total 1000, free
// 200, cached 300 and buffers 100 give 400 kB used, so "mem_util" is 40.
void ComputeMemoryMetrics(MemoryValues& values) {
  const double cached = ValueOr0(values, "mem_cached");
  const double buffers = ValueOr0(values, "mem_buffer");
  const double total = ValueOr0(values, "mem_total");
  const double free = ValueOr0(values, "mem_free");

  const double used_bytes = (total - free - (cached + buffers)) * 1024;
  const double total_bytes = total * 1024;
  values["mem2"] = (total - free) * 1024;
  values["mem_used"] = used_bytes;
  values["mem_fs_cache"] = (cached + buffers) * 1024;
  values["mem_total"] = total_bytes;
  values["mem_free"] = free * 1024;
  values["mem_util"] = total_bytes > 0 ? used_bytes / total_bytes * 100 : 0;
}

SwapMetrics ComputeSwapMetrics(double total_swap_kb, double free_swap_kb) {
  SwapMetrics m;
  m.pgs3 = total_swap_kb * 0.0009765625;
  m.pg_used = total_swap_kb - free_swap_kb;
  if (total_swap_kb != 0) {
    m.has_pgs4 = true;
    m.pgs4 = 100 * (total_swap_kb - free_swap_kb) / total_swap_kb;
  }
  return m;
}

PgsCounter PgsCounter::Diff(const PgsCounter& prev) const {
  return PgsCounter{Pgs1 - prev.Pgs1, Pgs2 - prev.Pgs2};
}

// Check this before using `Diff`, which would give a negative difference after a restart. Equal
// counters are no reset.
bool PgsCounter::DidCounterReset(const PgsCounter& prev) const {
  return Pgs1 < prev.Pgs1 || Pgs2 < prev.Pgs2;
}

PagingParse ParseVmstatPaging(std::string_view text) {
  PagingParse out;
  const auto& labels = PagingMetricLabelMap();
  for (std::string_view line : Lines(text)) {
    auto fields = Fields(line);
    if (fields.size() < 2) continue;
    auto it = labels.find(fields[0]);
    if (it == labels.end()) continue;
    PagingStat stat{it->second, std::string(fields[1]), ParseFloat64(fields[1])};
    // A value that fails to parse leaves the counter as an earlier line set it; the stat still
    // carries the text and the error.
    if (stat.value) {
      (stat.name == "pgs1" ? out.counters.Pgs1 : out.counters.Pgs2) = *stat.value;
    }
    out.stats.push_back(std::move(stat));
  }
  return out;
}

// `interval_seconds` must not be 0. 50 pages in 10 seconds at 4096 bytes give 20480.
double PagingRate(double page_diff, double interval_seconds, double page_size) {
  return page_diff / interval_seconds * page_size;
}

bool SwapFigures(double size, double used, SwapDevice& device) {
  if (!std::isfinite(size) || !std::isfinite(used) || size == 0) return false;
  device.size_bytes = size;
  device.used_bytes = used;
  device.usage_percent = used / size * 100;
  if (device.usage_percent < 0) device.usage_percent = 0;
  return true;
}

SwapRead ReadSwapon(std::string_view text) {
  SwapRead read;
  for (std::string_view line : Lines(text)) {
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.empty()) continue;
    if (fields.size() <= 3) {
      read.unreadable.emplace_back(line);
      continue;
    }
    // NAME TYPE SIZE USED PRIO: the name is what stands before the last
    // four columns. A line of four fields has no room for a priority and is
    // read from the left.
    const size_t size_at = fields.size() >= 5 ? fields.size() - 3 : 2;
    // For "/my swap file 2048 1024 -2" there are six fields, so `size_at` is 3.
    auto size = ParseFloat64(fields[size_at]);
    auto used = ParseFloat64(fields[size_at + 1]);
    // Testing finiteness here leaves size 0 as the only reason `SwapFigures` can refuse below, and
    // that line is dropped unreported.
    if (!size || !used || !std::isfinite(*size) || !std::isfinite(*used)) {
      read.unreadable.emplace_back(line);
      continue;
    }
    SwapDevice device;
    if (!SwapFigures(*size, *used, device)) continue;
    std::string_view name = fields[0];
    if (fields.size() >= 5) {
      // The fields are views into `line`, so the pointer difference is the type's offset; cutting
      // there keeps the name's inner blanks.
      const char* type = fields[fields.size() - 4].data();
      name = TrimSpace(line.substr(0, static_cast<size_t>(type - line.data())));
    }
    // Decoding comes first because the decoded bytes may themselves be invalid UTF-8.
    device.path = ToValidUtf8(DecodeHexEscapes(name));
    read.devices.push_back(std::move(device));
  }
  return read;
}

std::vector<SwapDevice> ParseSwapon(std::string_view text) { return ReadSwapon(text).devices; }

std::string SwapDeviceItemId(std::string_view host_uuid, std::string_view device_path) {
  std::string key = "Linux";
  key += device_path;
  std::string id(host_uuid);
  id += "_";
  id += ToLower(CreateHashKey(key));
  return id;
}

}  // namespace vestro
