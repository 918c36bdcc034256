/*
 * Turns the text of one dmesg run into entries for one level. ParseDmesgLevel feeds the lines,
 * last one first, to a DmesgLevelWalk, whose Line reads the stamp and passes on to Stamped or
 * BadStamp. The results gather inside the walk until Take moves them out, so Take comes last.
 * Stopping at the first line that is too old relies on the output being in time order.
 */
#include "agent/system/linux/syslog_parser.h"

#include <chrono>

#include "agent/utils/strings.h"

namespace vestro {

namespace {

// Reads exactly `n` digits at `pos`; advances `pos`.
bool Digits(std::string_view text, size_t& pos, size_t n, int& out) {
  // pos and out change only on success. Callers ask for six digits at most, so value stays within
  // an int.
  if (pos + n > text.size()) return false;
  int value = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += n;
  out = value;
  return true;
}

// Steps over c if it comes next and otherwise leaves pos where it was, so calls can be chained
// with Digits to spell out a format.
bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Result<int64_t> ParseDmesgTimestamp(std::string_view text) {
  // The copy lets the comma become a point, while error messages still quote the text as it came
  // in.
  std::string stamp(text);
  if (size_t comma = stamp.find(','); comma != std::string::npos) stamp[comma] = '.';
  auto bad = [&](std::string_view reason) {
    return Fail("parsing time " + Quote(text) + ": " + std::string(reason));
  };

  std::string_view s = stamp;
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
  if (!Digits(s, pos, 4, year) || !Expect(s, pos, '-') || !Digits(s, pos, 2, month) ||
      !Expect(s, pos, '-') || !Digits(s, pos, 2, day) || !Expect(s, pos, 'T') ||
      !Digits(s, pos, 2, hour) || !Expect(s, pos, ':') || !Digits(s, pos, 2, minute) ||
      !Expect(s, pos, ':') || !Digits(s, pos, 2, second)) {
    return bad("not a date and time in the form 2006-01-02T15:04:05");
  }
  // The fraction is checked but not used. Exactly six digits are taken, so a seventh fails at the
  // next step as a missing zone offset.
  if (!Expect(s, pos, '.') || !Digits(s, pos, 6, fraction)) {
    return bad("missing six-digit fraction of a second");
  }
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return bad("missing zone offset");
  int sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  int off_hours = 0, off_minutes = 0;
  if (!Digits(s, pos, 2, off_hours) || !Expect(s, pos, ':') || !Digits(s, pos, 2, off_minutes)) {
    return bad("zone offset not in the form +07:00");
  }
  if (pos != s.size()) return bad("extra text after the zone offset");

  using namespace std::chrono;
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  // Rejects days the calendar lacks, such as 2023-02-29, before the conversion to a day count,
  // which needs a valid date.
  if (!date.ok()) return bad("day or month out of range");
  if (hour > 23 || minute > 59 || second > 59) return bad("time of day out of range");
  if (off_hours > 23 || off_minutes > 59) return bad("zone offset out of range");

  int64_t days = sys_days(date).time_since_epoch().count();
  int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  // Local time is UTC plus the offset, so the offset is taken away.
  // 2024-01-15T10:23:45,123456+01:00 is day 19737, giving local 1705314225 and a result of
  // 1705310625.
  return local - sign * (off_hours * 3600 + off_minutes * 60);
}

bool DmesgLevelWalk::Line(std::string_view line) {
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return true;
  std::string_view stamp = line.substr(0, blank);
  auto seconds = ParseDmesgTimestamp(stamp);
  if (!seconds) {
    BadStamp(stamp, seconds.error());
    // Without a time the line cannot show that the window has ended, so the walk goes on.
    return true;
  }
  return Stamped(*seconds, line.substr(blank + 1));
}

bool DmesgLevelWalk::Stamped(int64_t seconds, std::string_view message) {
  if (!message.empty() && message.back() == '\r') message.remove_suffix(1);
  // The start itself is inside: with a window start of 1000, a line at 1000 is kept and one at 999
  // ends the walk.
  if (seconds < window_start_) return false;
  SyslogEntry entry;
  entry.Timestamp = seconds;
  // The walk holds only views of the item id and level, so each entry takes its own copies. The
  // strings behind those views must outlive the walk.
  entry.ItemId = std::string(item_id_);
  entry.Level = std::string(level_);
  entry.Message = std::string(message);
  result_.entries.push_back(std::move(entry));
  return true;
}

void DmesgLevelWalk::BadStamp(std::string_view stamp, Error error) {
  result_.bad_timestamps.push_back({std::string(stamp), std::move(error)});
}

DmesgLevelEntries ParseDmesgLevel(std::string_view output, std::string_view level,
                                  std::string_view item_id, int64_t window_start) {
  DmesgLevelWalk walk(level, item_id, window_start);
  std::vector<std::string_view> lines = Split(output, '\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!walk.Line(*it)) break;
  }
  return walk.Take();
}

}  // namespace vestro
