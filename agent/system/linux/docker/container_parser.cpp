/*
 * Turns text and counters that the caller has already read into the figures of one container. Disk
 * traffic goes through BlockCountersFrom, whose maps hold running totals; CounterDelta compares
 * two such readings and PerSecondOver divides the difference by the span that ReadingInterval
 * picks. That span prefers times parsed by ParseEngineTime. ComputeCpu likewise needs the totals
 * of the previous reading, while ComputeMemory works from a single one. Nothing is kept between
 * calls, so the caller must store the earlier readings.
 */
#include "agent/system/linux/docker/container_parser.h"

#include <cmath>
#include <vector>

#include <fmt/printf.h>

#include "agent/utils/numbers.h"
#include "agent/utils/strings.h"

namespace vestro {

std::map<std::string, IoStatEntry> ParseIOStat(std::string_view text) {
  std::map<std::string, IoStatEntry> entries;
  for (std::string_view line : Split(text, '\n')) {
    auto fields = Fields(line);
    if (fields.size() < 2) continue;
    IoStatEntry entry;
    for (size_t i = 1; i < fields.size(); ++i) {
      const size_t eq = fields[i].find('=');
      if (eq == std::string_view::npos) continue;
      auto value = ParseInt64(fields[i].substr(eq + 1));
      // A malformed value drops just this field; the rest of the line still counts.
      if (!value) continue;
      const std::string_view name = fields[i].substr(0, eq);
      if (name == "rbytes") {
        entry.rbytes = *value;
      } else if (name == "wbytes") {
        entry.wbytes = *value;
      } else if (name == "rios") {
        entry.rios = *value;
      } else if (name == "wios") {
        entry.wios = *value;
      }
    }
    // The whole entry is replaced, not merged: after "8:0 rbytes=5" a second line "8:0 wbytes=7"
    // leaves rbytes at 0. A line with only unknown names still produces an entry of zeros.
    entries[std::string(fields[0])] = entry;
  }
  return entries;
}

std::optional<std::string> CgroupV2Directory(std::string_view proc_cgroup_text,
                                             std::string_view cgroup_root) {
  for (std::string_view raw : Split(proc_cgroup_text, '\n')) {
    std::string_view line = TrimSpace(raw);
    // Other lines belong to cgroup v1 hierarchies. substr from position 0 cannot throw, so short
    // and empty lines are fine here.
    if (line.substr(0, 3) != "0::") continue;
    std::vector<std::string_view> parts;
    // The path is resolved as text, component by component: "0::/a/./b/../c" collects a and b,
    // drops b at "..", then adds c, which gives "/sys/fs/cgroup/a/c". Symbolic links play no part.
    for (std::string_view part : Split(line.substr(3), '/')) {
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (parts.empty()) return std::nullopt;  // would leave the cgroup tree
        parts.pop_back();
        continue;
      }
      parts.push_back(part);
    }
    // Trailing slashes of the root go first, so that "/sys/fs/cgroup/" and "/sys/fs/cgroup" give
    // the same result. For "0::/" no parts remain and the root itself is returned.
    std::string dir(cgroup_root);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    for (std::string_view part : parts) {
      dir += '/';
      dir += part;
    }
    return dir;
  }
  return std::nullopt;
}

bool IsPlainContainerId(std::string_view id) {
  // Both dot names would pass the character test below, so they need a test of their own.
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

MemoryFigures ComputeMemory(const MemoryStats& memory) {
  // A missing counter reads as 0, so "not reported" and "reported as 0" take the same fallback
  // below.
  auto counter = [&](const char* name) -> int64_t {
    auto it = memory.Stats.find(name);
    return it == memory.Stats.end() ? 0 : it->second;
  };
  int64_t cache = counter("cache");
  // The memory statistics of cgroup v2 have no "cache" counter, so on such hosts this is the value
  // that gets subtracted.
  if (cache == 0) cache = counter("inactive_file");
  int64_t used = memory.Usage - cache;
  if (used < 0) used = memory.Usage;

  MemoryFigures f;
  f.used = used;
  f.available = memory.Limit;
  f.free = memory.Limit - used;
  // With a limit of 0 the division would give infinity or NaN, whose conversion to an integer is
  // undefined; the percentage stays 0 instead. Rounding up means 1 byte of 300 shows as 1 percent.
  if (memory.Limit != 0) {
    f.usage_percent = static_cast<int64_t>(
        std::ceil(static_cast<double>(used) / static_cast<double>(memory.Limit) * 100.0));
  }
  return f;
}

std::optional<CpuFigures> ComputeCpu(const CPUStats& now, int64_t prev_total_usage,
                                     int64_t prev_system_usage) {
  const int64_t cpu_delta = now.CpuUsage.TotalUsage - prev_total_usage;
  if (cpu_delta < 0) return std::nullopt;
  const int64_t system_delta = now.SystemCpuUsage - prev_system_usage;
  CpuFigures f;
  f.cpus = now.OnlineCpus == 0 ? 1 : now.OnlineCpus;
  if (system_delta > 0) {
    // The system delta covers the time of all CPUs, so the quotient is a share of the whole host
    // and is scaled by the CPU count. With a container delta of 300, a system delta of 800 and 4
    // CPUs: 0.375 * 4 * 100 = 150, and cores becomes "1.50".
    f.usage = static_cast<int64_t>(
        std::floor(static_cast<double>(cpu_delta) / static_cast<double>(system_delta) *
                   static_cast<double>(f.cpus) * 100.0));
  }
  // usage is already summed over the CPUs (150 = one and a half CPUs).
  f.cores = fmt::sprintf("%.2f", static_cast<double>(f.usage) / 100.0);
  return f;
}

namespace {

void AddEntries(const std::vector<BlkioEntry>& entries, const std::set<std::string>& disks,
                DeviceCounters& reads, DeviceCounters& writes) {
  for (const BlkioEntry& e : entries) {
    // The key must have the same "major:minor" form as the entries of `disks`, or the device is
    // silently left out.
    std::string key = fmt::sprintf("%d:%d", e.Major, e.Minor);
    if (!disks.contains(key)) continue;
    // Operations other than these two, such as a total, are ignored, so no traffic is counted
    // twice.
    const std::string op = ToLower(e.Op);
    if (op == "read") {
      reads[key] = e.Value;
    } else if (op == "write") {
      writes[key] = e.Value;
    }
  }
}

}  // namespace

BlockCounters BlockCountersFrom(const BlkioStats& blkio, const std::set<std::string>& disks) {
  BlockCounters c;
  // Both lists have the same shape; the first counts bytes, the second operations.
  AddEntries(blkio.IoServiceBytesRecursive, disks, c.read_bytes, c.write_bytes);
  AddEntries(blkio.IoServicedRecursive, disks, c.read_io, c.write_io);
  return c;
}

int64_t CounterDelta(const DeviceCounters& previous, const DeviceCounters& current) {
  int64_t delta = 0;
  for (const auto& [key, value] : current) {
    auto it = previous.find(key);
    // A new device has no baseline, and a counter that fell was reset, so neither adds anything.
    // From {8:0: 100, 8:16: 50} to {8:0: 130, 8:16: 20, 8:32: 900} the result is 30.
    if (it == previous.end() || value < it->second) continue;
    delta += value - it->second;
  }
  return delta;
}

namespace {

// `n` decimal digits at the front of `text`, consumed.
std::optional<int> Digits(std::string_view& text, size_t n) {
  if (text.size() < n) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Reached only when all `n` characters were digits; on failure `text` is left untouched.
  text.remove_prefix(n);
  return value;
}

// Consumes `c` only on a match, which lets callers try alternatives in a row, as with 'T' and 't'.
bool Take(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<TimePoint> ParseEngineTime(std::string_view text) {
  using namespace std::chrono;
  auto year = Digits(text, 4);
  if (!year || !Take(text, '-')) return std::nullopt;
  auto month = Digits(text, 2);
  if (!month || !Take(text, '-')) return std::nullopt;
  auto day = Digits(text, 2);
  if (!day || !(Take(text, 'T') || Take(text, 't'))) return std::nullopt;
  auto hour = Digits(text, 2);
  if (!hour || !Take(text, ':')) return std::nullopt;
  auto minute = Digits(text, 2);
  if (!minute || !Take(text, ':')) return std::nullopt;
  auto second = Digits(text, 2);
  if (!second) return std::nullopt;
  int64_t nanos = 0;
  if (Take(text, '.')) {
    int digits = 0;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction is cut rather than rounded
      // and `nanos` cannot overflow.
      if (digits < 9) nanos = nanos * 10 + (text.front() - '0');
      ++digits;
      text.remove_prefix(1);
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".123" gives 123, then six more factors of ten make
    // 123000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (Take(text, 'Z') || Take(text, 'z')) {
  } else if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    const int sign = text.front() == '-' ? -1 : 1;
    text.remove_prefix(1);
    auto oh = Digits(text, 2);
    if (!oh || !Take(text, ':')) return std::nullopt;
    auto om = Digits(text, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = sign * (*oh * 60 + *om);
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text invalid.
  if (!text.empty()) return std::nullopt;
  // Before 1970 (the zero time above all) is no read time; after 2200 the
  // clock's nanosecond range would end.
  if (*year < 1970 || *year > 2200 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                            std::chrono::day(*day)};
  // Catches what the range checks above do not, such as month 13 or 30 February.
  if (!date.ok()) return std::nullopt;
  // The offset is subtracted because local time is ahead of UTC for "+": 12:00:00+02:00 becomes
  // 10:00 UTC. A leap second of 60 carries into the next minute.
  const auto utc = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) +
                   nanoseconds(nanos) - minutes(offset_minutes);
  // The year check alone is not enough, since the offset can move the time back:
  // 1970-01-01T00:30:00+01:00 is still 1969 in UTC.
  if (utc < sys_days(year_month_day{std::chrono::year(1970), January, std::chrono::day(1)})) {
    return std::nullopt;
  }
  return time_point_cast<TimePoint::duration>(utc);
}

std::chrono::nanoseconds ReadingInterval(std::optional<TimePoint> prev_engine,
                                         std::optional<TimePoint> now_engine, TimePoint prev_clock,
                                         TimePoint now_clock) {
  // Both ends come from the same clock, so a difference between the engine's clock and the agent's
  // never enters the interval. Equal engine times also fall through to the agent's clock.
  if (prev_engine && now_engine && *now_engine > *prev_engine) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*now_engine - *prev_engine);
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now_clock - prev_clock);
}

std::optional<int64_t> PerSecondOver(int64_t delta, std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) return std::nullopt;
  const double seconds = std::chrono::duration<double>(interval).count();
  // 1000 over 2.5 s gives 400. Because of the rounding up, a small positive delta does not vanish:
  // 1 over 10 s gives 1.
  return static_cast<int64_t>(std::ceil(static_cast<double>(delta) / seconds));
}

}  // namespace vestro
