#include "agent/system/shared/ps_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "agent/utils/numbers.h"

namespace vestro {
namespace {

constexpr size_t kMinFields = 12;
// The columns before the command.
constexpr size_t kLeadingFields = kMinFields - 1;
// A century: more than any process has run.
constexpr int64_t kMaxElapsedSeconds = int64_t{100} * 366 * 86400;
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The white space that separates the columns of a line, as a table: the
// tokenizer looks at every byte of the listing.
constexpr std::array<bool, 256> kBlank = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\r', '\v', '\f'}) t[c] = true;
  return t;
}();

bool IsBlank(char c) { return kBlank[static_cast<unsigned char>(c)]; }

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

// `value` as "{:02}" writes it; broken-down times are always in 0..99.
void AppendTwoDigits(std::string& out, int value) {
  if (value < 0 || value > 99) {
    fmt::format_to(std::back_inserter(out), "{:02}", value);
    return;
  }
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

// Writes the START column of a process that started at `start`, given the
// broken-down local time of `start`; `now_year` yields the local year of
// "now" (asked only for processes older than a day).
template <typename NowYear>
void WriteStart(std::string& out, const std::tm& tm, bool within_day, NowYear&& now_year) {
  if (within_day) {
    AppendTwoDigits(out, tm.tm_hour);
    out += ':';
    AppendTwoDigits(out, tm.tm_min);
    out += ':';
    AppendTwoDigits(out, tm.tm_sec);
  } else if (tm.tm_year == now_year()) {
    out.append(kMonths[tm.tm_mon % 12]);
    out += ' ';
    AppendTwoDigits(out, tm.tm_mday);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}", tm.tm_year + 1900);
  }
}

// Cuts one line into its leading columns and the command, without copying.
class LineFields {
 public:
  // False when the line has fewer than kMinFields fields.
  bool Read(std::string_view line) {
    size_t i = 0;
    for (size_t n = 0; n < kLeadingFields; ++n) {
      while (i < line.size() && IsBlank(line[i])) ++i;
      const size_t start = i;
      while (i < line.size() && !IsBlank(line[i])) ++i;
      if (i == start) return false;
      fields_[n] = line.substr(start, i - start);
    }
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t end = line.size();
    while (end > i && IsBlank(line[end - 1])) --end;
    command_ = line.substr(i, end - i);
    return !command_.empty();
  }

  std::string_view operator[](size_t n) const { return fields_[n]; }

  // The command's fields joined with single blanks.
  void AppendCommand(std::string& out) const {
    out.reserve(out.size() + command_.size());
    size_t i = 0;
    while (i < command_.size()) {
      const size_t start = i;
      while (i < command_.size() && !IsBlank(command_[i])) ++i;
      out.append(command_.substr(start, i - start));
      if (i == command_.size()) break;
      out += ' ';
      while (IsBlank(command_[i])) ++i;  // the text ends with a non-blank
    }
  }

 private:
  std::array<std::string_view, kLeadingFields> fields_{};
  std::string_view command_;
};

}  // namespace

std::string FormatProcessStart(TimePoint start, TimePoint now) {
  std::string out;
  WriteStart(out, Local(start), now - start < std::chrono::hours(24),
             [&] { return Local(now).tm_year; });
  return out;
}

std::vector<ProcessInfo> ParsePsSnapshot(
    std::string_view text, bool has_header, TimePoint now,
    const std::function<int64_t(std::string_view)>& parse_elapsed) {
  std::vector<ProcessInfo> processes;
  processes.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  // The local year of `now`, computed once per listing when first needed.
  std::optional<int> now_year;
  auto year_of_now = [&] {
    if (!now_year) now_year = Local(now).tm_year;
    return *now_year;
  };
  LineFields f;
  size_t pos = 0;
  bool skip = has_header;
  while (pos <= text.size()) {
    const char* nl =
        static_cast<const char*>(std::memchr(text.data() + pos, '\n', text.size() - pos));
    const size_t end = nl != nullptr ? static_cast<size_t>(nl - text.data()) : text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (skip) {
      skip = false;
      continue;
    }
    if (!f.Read(line)) continue;

    auto pid = ParseInt32(f[0]);
    if (pid && *pid == 1) continue;
    auto ppid = ParseInt32(f[1]);
    ProcessInfo& p = processes.emplace_back();
    p.Pid = pid ? *pid : 0;
    p.Ppid = ppid ? *ppid : 0;
    if (p.Ppid == 1) p.Ppid = 0;
    p.User = f[2];
    p.Cpu = FloatOrZero(f[3]);
    p.Mem = FloatOrZero(f[4]);
    p.Vsz = IntOrZero(f[5]);
    p.Rss = IntOrZero(f[6]);
    p.Tty = f[7];
    p.Stat = f[8];
    int64_t elapsed = parse_elapsed ? parse_elapsed(f[9]) : IntOrZero(f[9]);
    // Keeps the time arithmetic in range whatever the column holds.
    elapsed = std::clamp<int64_t>(elapsed, 0, kMaxElapsedSeconds);
    const TimePoint start = now - std::chrono::seconds(elapsed);
    WriteStart(p.Start, Local(start), now - start < std::chrono::hours(24), year_of_now);
    p.Time = f[10];
    f.AppendCommand(p.Command);
  }
  return processes;
}

}  // namespace vestro
