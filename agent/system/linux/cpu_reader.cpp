#include "agent/system/linux/cpu_reader.h"

#include <fmt/printf.h>

#include <limits>
#include <string>

#include "agent/utils/numbers.h"

namespace vestro {
namespace {

enum Tic { kUser, kNice, kSystem, kIdle, kIowait, kIrq, kSoftirq, kSteal, kGuest, kGuestNice };
constexpr size_t kMinTics = 8;
constexpr std::string_view kBlockedLabel = "procs_blocked ";

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One unsigned decimal the way scanf's %llu takes it: white space skipped,
// an optional sign (a minus wraps around), digits; a value beyond 64 bits
// saturates. False, with `pos` unchanged, when there is no digit.
bool ScanU64(std::string_view s, size_t& pos, uint64_t& out) {
  size_t i = pos;
  while (i < s.size() && IsCSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const size_t digits = i;
  uint64_t v = 0;
  bool overflow = false;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (v > (kMax - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (i == digits) return false;
  out = overflow ? kMax : (negative ? 0 - v : v);
  pos = i;
  return true;
}

// vmstat does its sums in signed 64 bits; these wrap instead of overflowing.
int64_t Add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// (100 x part + half) / total, cast to the unsigned int vmstat prints.
uint32_t Share(int64_t part, int64_t total, int64_t half) {
  const auto scaled = static_cast<int64_t>(static_cast<uint64_t>(part) * 100 +
                                           static_cast<uint64_t>(half));
  const int64_t q = total == -1 ? static_cast<int64_t>(0 - static_cast<uint64_t>(scaled))
                                : scaled / total;
  return static_cast<uint32_t>(q);
}

struct Derived {
  uint64_t usr, sys, idl, tot, bsy;
};

Derived Derive(const std::array<uint64_t, 10>& t) {
  Derived d{};
  d.usr = t[kUser] + t[kNice];
  d.sys = t[kSystem] + t[kIrq] + t[kSoftirq];
  d.idl = t[kIdle] + t[kIowait];
  d.tot = d.usr + d.sys + d.idl + t[kSteal] + t[kGuest] + t[kGuestNice];
  d.bsy = d.tot - d.idl;
  return d;
}

// Files one printed column the way `ParseVmstat` reads it back.
void Put(VmstatStats& stats, std::string_view heading, uint64_t printed) {
  const std::string text = std::to_string(printed);
  auto value = ParseInt32(text);
  if (!value) {
    stats.problems.push_back(
        fmt::sprintf("Failed to parse stat %s: %s", text, value.error().message));
    return;
  }
  stats.values.insert_or_assign(std::string(CpuMetricKeyOf(heading)), int64_t{*value});
}

}  // namespace

Result<ProcStatSample> ParseProcStat(std::string_view text, const ProcStatSample* previous) {
  // vmstat reads the file as a C string.
  text = text.substr(0, text.find('\0'));
  const size_t newline = text.find('\n');
  auto fail = [&] {
    return Fail(fmt::sprintf("unexpected /proc/stat content: %s",
                             std::string(text.substr(0, newline))));
  };

  ProcStatSample sample;
  if (previous != nullptr) sample.tics = previous->tics;
  if (!text.starts_with("cpu")) return fail();
  size_t pos = 3;
  size_t read = 0;
  for (; read < sample.tics.size(); ++read) {
    if (!ScanU64(text, pos, sample.tics[read])) break;
  }
  // Without a line after the summary vmstat cannot go on either.
  if (read < kMinTics || newline == std::string_view::npos) return fail();

  const size_t blocked = text.find(kBlockedLabel, newline + 1);
  if (blocked != std::string_view::npos) {
    size_t at = blocked + kBlockedLabel.size();
    uint64_t count = 0;
    if (ScanU64(text, at, count)) sample.procs_blocked = count;
  }
  return sample;
}

VmstatStats VmstatFromSamples(const ProcStatSample& first, const ProcStatSample& second) {
  const Derived a = Derive(first.tics);
  const Derived b = Derive(second.tics);
  // Any derived sum going backwards means CPUs went away: an empty interval.
  const bool restart =
      b.usr < a.usr || b.sys < a.sys || b.idl < a.idl || b.bsy < a.bsy || b.tot < a.tot;

  std::array<int64_t, 10> d{};
  for (size_t i = 0; i < d.size(); ++i) {
    const auto delta = static_cast<int64_t>(second.tics[i] - first.tics[i]);
    d[i] = restart || delta < 0 ? 0 : delta;
  }

  int64_t use = Add(d[kUser], d[kNice]);
  const int64_t sys = Add(Add(d[kSystem], d[kIrq]), d[kSoftirq]);
  int64_t idl = d[kIdle];
  const int64_t iow = d[kIowait];
  const int64_t sto = d[kSteal];
  const auto gue = static_cast<int64_t>(static_cast<uint64_t>(d[kGuest]) +
                                        static_cast<uint64_t>(d[kGuestNice]));
  if (static_cast<int32_t>(idl) < 0) idl = 0;

  int64_t total = Add(Add(Add(Add(use, sys), idl), iow), sto);
  if (total == 0) {
    total = 1;
    idl = 1;
  }
  const auto half = static_cast<int64_t>(static_cast<uint64_t>(total) / 2);
  // User time already holds guest time.
  use = use >= gue ? static_cast<int64_t>(static_cast<uint64_t>(use) - static_cast<uint64_t>(gue))
                   : 0;

  // In the order of vmstat's headings, so that problems come in the order
  // the parser writes them.
  VmstatStats stats;
  Put(stats, "b", second.procs_blocked);
  Put(stats, "us", Share(use, total, half));
  Put(stats, "sy", Share(sys, total, half));
  Put(stats, "id", Share(idl, total, half));
  Put(stats, "wa", Share(iow, total, half));
  Put(stats, "st", Share(sto, total, half));
  return stats;
}

Result<VmstatStats> VmstatFromProcStat(std::string_view first, std::string_view second) {
  auto a = ParseProcStat(first);
  if (!a) return Fail(a.error());
  auto b = ParseProcStat(second, &*a);
  if (!b) return Fail(b.error());
  return VmstatFromSamples(*a, *b);
}

CoreCount CoreCountFromAffinity(std::optional<long> affinity, long online) {
  long count = 1;
  if (affinity && *affinity > 0) {
    count = *affinity;
  } else if (online > 0) {
    count = online;
  }
  return ParseCoreCount(std::to_string(count));
}

}  // namespace vestro
