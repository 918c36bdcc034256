#include "agent/utils/clock.h"

#include <ctime>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace vestro {

bool SystemClock::SleepUntil(TimePoint when, std::stop_token stop) {
  // Nothing notifies this private pair; the predicate stays false, so only the deadline or a stop
  // request ends the wait.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // wait_until returns the predicate: true when stop was requested.
  bool stopped = cv.wait_until(lock, stop, when, [] { return false; });
  (void)stopped;
  return !stop.stop_requested();
}

Clock& DefaultClock() {
  static SystemClock clock;
  return clock;
}

TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::SleepUntil(TimePoint when, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (auto_advance_) {
    // Moves forward only: a wake-up time already past leaves the clock alone.
    if (when > now_) now_ = when;
    cv_.notify_all();
    return !stop.stop_requested();
  }
  ++sleepers_;
  cv_.notify_all();
  // Returns the predicate, so a sleeper whose time has come reports true even if stop was
  // requested too.
  bool reached = cv_.wait(lock, stop, [&] { return now_ >= when; });
  --sleepers_;
  cv_.notify_all();
  return reached;
}

void FakeClock::Set(TimePoint t) {
  std::lock_guard lock(mu_);
  now_ = t;
  cv_.notify_all();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<WallClock::duration>(d);
  cv_.notify_all();
}

int FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

void FakeClock::WaitForSleepers(int n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return sleepers_ >= n; });
}

TimePoint LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime work out itself whether daylight saving time applies.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return TimePoint{};
  return WallClock::from_time_t(t);
}

std::string FormatLocalTime(TimePoint t) {
  std::time_t tt = WallClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Howard Hinnant's algorithm from days to the civil date.
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  year = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
}

}  // namespace vestro
