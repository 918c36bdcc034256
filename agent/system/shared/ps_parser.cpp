#include "agent/system/shared/ps_parser.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "agent/utils/numbers.h"
#include "agent/utils/strings.h"

namespace vestro {
namespace {

constexpr size_t kMinFields = 12;
// A century: more than any process has run.
constexpr int64_t kMaxElapsedSeconds = int64_t{100} * 366 * 86400;
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm Local(TimePoint t) {
  const std::time_t secs = WallClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

int64_t IntOrZero(std::string_view text) {
  auto value = ParseInt64(text);
  return value ? *value : 0;
}

double FloatOrZero(std::string_view text) {
  auto value = ParseFloat64(text);
  return value ? *value : 0;
}

}  // namespace

std::string FormatProcessStart(TimePoint start, TimePoint now) {
  const std::tm tm = Local(start);
  if (now - start < std::chrono::hours(24)) {
    return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  if (tm.tm_year == Local(now).tm_year) {
    return fmt::format("{} {:02}", kMonths[tm.tm_mon % 12], tm.tm_mday);
  }
  return fmt::format("{:04}", tm.tm_year + 1900);
}

std::vector<ProcessInfo> ParsePsSnapshot(
    std::string_view text, bool has_header, TimePoint now,
    const std::function<int64_t(std::string_view)>& parse_elapsed) {
  std::vector<ProcessInfo> processes;
  bool skip = has_header;
  for (std::string_view line : Split(text, '\n')) {
    if (skip) {
      skip = false;
      continue;
    }
    const std::vector<std::string_view> f = Fields(line);
    if (f.size() < kMinFields) continue;

    auto pid = ParseInt32(f[0]);
    auto ppid = ParseInt32(f[1]);
    ProcessInfo p;
    p.Pid = pid ? *pid : 0;
    if (p.Pid == 1) continue;
    p.Ppid = ppid ? *ppid : 0;
    if (p.Ppid == 1) p.Ppid = 0;
    p.User = std::string(f[2]);
    p.Cpu = FloatOrZero(f[3]);
    p.Mem = FloatOrZero(f[4]);
    p.Vsz = IntOrZero(f[5]);
    p.Rss = IntOrZero(f[6]);
    p.Tty = std::string(f[7]);
    p.Stat = std::string(f[8]);
    int64_t elapsed = parse_elapsed ? parse_elapsed(f[9]) : IntOrZero(f[9]);
    // Keeps the time arithmetic in range whatever the column holds.
    elapsed = std::clamp<int64_t>(elapsed, 0, kMaxElapsedSeconds);
    p.Start = FormatProcessStart(now - std::chrono::seconds(elapsed), now);
    p.Time = std::string(f[10]);
    for (size_t i = 11; i < f.size(); ++i) {
      if (i > 11) p.Command += ' ';
      p.Command.append(f[i]);
    }
    processes.push_back(std::move(p));
  }
  return processes;
}

}  // namespace vestro
