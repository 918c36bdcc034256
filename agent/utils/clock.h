// The agent's view of time. Everything that waits for the wall clock (the
// minute loop, hourly and daily gates, sampling ticks) goes through a `Clock`,
// so tests can drive hours of agent time in milliseconds with `FakeClock`.
//
// Thread safety: both clocks may be used from any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace vestro {

using WallClock = std::chrono::system_clock;
using TimePoint = WallClock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Blocks until `when` or until `stop` is requested. Returns false when
  // woken by the stop request, true when the time has come.
  virtual bool SleepUntil(TimePoint when, std::stop_token stop = {}) = 0;
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) {
    return SleepUntil(Now() + std::chrono::duration_cast<WallClock::duration>(d), stop);
  }
};

// The real clock.
class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return WallClock::now(); }
  bool SleepUntil(TimePoint when, std::stop_token stop = {}) override;
};

Clock& DefaultClock();

// The civil date (proleptic Gregorian) of `days` since 1970-01-01, for
// years past what std::chrono's calendar holds: `month` 1 to 12, `day` 1 to
// 31.
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day);

// A clock that only moves when told to. Sleepers wake when `Advance` or
// `Set` moves the time to or past their wake-up time. With auto-advance on,
// a sleeper moves the time to its own wake-up time at once (handy for
// single-threaded tests of code that samples at intervals).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start, bool auto_advance = false)
      : now_(start), auto_advance_(auto_advance) {}

  TimePoint Now() const override;
  bool SleepUntil(TimePoint when, std::stop_token stop = {}) override;

  void Set(TimePoint t);
  void Advance(std::chrono::nanoseconds d);
  // Number of threads currently blocked in SleepUntil.
  int Sleepers() const;
  // Waits (really) until at least `n` threads sleep on this clock.
  void WaitForSleepers(int n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  TimePoint now_;
  bool auto_advance_;
  int sleepers_ = 0;
};

// Converts "YYYY-MM-DD hh:mm:ss" in local time to a time point (test helper
// and parser helper). Returns the epoch on bad input.
TimePoint LocalTime(int year, int month, int day, int hour, int minute, int second);

// Local date and time as "YYYY-MM-DD hh:mm:ss".
std::string FormatLocalTime(TimePoint t);

}  // namespace vestro
