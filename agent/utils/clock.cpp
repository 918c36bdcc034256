/*
 * Implements waiting on real time and on a time that tests move by hand, plus conversions to and
 * from local time. In the fake clock one condition variable serves both sides: sleepers wait for
 * the time to change, and WaitForSleepers waits for their count to change, so a change to either
 * notifies all waiters.
 */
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

}  // namespace vestro
