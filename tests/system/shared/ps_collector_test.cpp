/*
 * Drives the ps collector through simulated minutes with a fake clock and a fake ps, and checks
 * when it captures a process list and when it hands one over. CPU readings enter a window of five;
 * once that is full, an average at or above the threshold triggers a capture. Self-monitoring mode
 * returns the snapshot at once and then stays quiet for four passes. Normal mode keeps it, and a
 * pass in minute zero returns the latest one kept or, without one, a fresh "hourly" list.
 */
#include "agent/system/shared/ps_collector.h"

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/system/shared/serverstats.h"
#include "fakes/fake_command_runner.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::vestro::testing::FakeCommandRunner;
using ::vestro::testing::Fixture;
using ::vestro::testing::LogCapture;
using std::chrono::minutes;
using std::chrono::seconds;

// Spelled out here so that the tests pin the exact command line: the fake's output and the call
// counts are both keyed by this text.
constexpr char kPs[] =
    "ps -eo pid,ppid,user,pcpu,pmem,vsz,rss,tty,stat,etimes,time,args --no-headers";
constexpr char kHost[] = "Linux_abc";

int64_t Unix(TimePoint t) {
  return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
}

// The middle field, the memory threshold, stays unset; one test further down builds its own
// PsConfig to set it.
std::shared_ptr<const PsConfig> Section(std::optional<double> cpu, bool always = false) {
  return std::make_shared<const PsConfig>(PsConfig{cpu, std::nullopt, always});
}

class PsCollectorTest : public ::testing::Test {
 protected:
  // Starts at 10:01, outside minute zero, so that a first pass does not count as an hourly one.
  PsCollectorTest() : clock_(LocalTime(2024, 3, 8, 10, 1, 0)) {
    host_.runner = &runner_;
    host_.clock = &clock_;
    runner_.Set(kPs, Fixture("ps/ps_snapshot.txt"));
  }

  // A collector reading the CPU utilisation from `cpu_`.
  std::unique_ptr<LinuxPsCollector> Make(std::shared_ptr<const PsConfig> cfg, bool self_monitoring) {
    PsCollectorOptions opts = LinuxPsCollectorOptions();
    // The lambda reads cpu_ and cpu_present_ anew at each call, so a test can change them between
    // passes. It holds this, so the collector must not outlive the fixture.
    opts.CpuUtilFunc = [this](const ServerStats&) { return ServerStat{cpu_, cpu_present_}; };
    opts.MemUtilFunc = nullptr;
    return NewPsCollector(host_, kHost, std::move(cfg), self_monitoring, opts, logs_.Get("linux_ps"));
  }
  std::vector<ProcessSnapshot> Collect(LinuxPsCollector& c) {
    // Expects success, so tests of a failing ps call the collector's own Collect() instead.
    auto r = c.Collect(pass_);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? std::move(*r) : std::vector<ProcessSnapshot>{};
  }
  // One pass a minute at `cpu` percent.
  std::vector<ProcessSnapshot> Pass(LinuxPsCollector& c, double cpu) {
    // The clock moves before the reading is taken, so the first pass of a fresh fixture runs at
    // 10:02.
    clock_.Advance(minutes(1));
    cpu_ = cpu;
    return Collect(c);
  }

  LogCapture logs_;
  HostState state_;  // what the CPU and memory collectors publish
  // Built from state_, which therefore has to be declared before it.
  PassContext pass_{state_};
  FakeCommandRunner runner_;
  FakeClock clock_;
  HostContext host_;
  double cpu_ = 0;
  bool cpu_present_ = true;
};

// The Linux instance reads the utilisation the CPU collector publishes.
TEST_F(PsCollectorTest, NoSectionMeansThresholdEightyOnPublishedCpu) {
  auto c = NewLinuxPsCollector(host_, kHost, nullptr, true, logs_.Get("linux_ps"));
  ASSERT_TRUE(c->config().cpu.has_value());
  EXPECT_EQ(*c->config().cpu, 80);
  EXPECT_FALSE(c->config().mem.has_value());
  EXPECT_FALSE(c->config().always);

  // Nothing published yet: nothing is pushed.
  EXPECT_THAT(Collect(*c), IsEmpty());
  // These four average 81.25, already above 80, yet nothing is captured because the window is not
  // full. The fifth value, 90, makes it 415 / 5 = 83.
  const std::vector<double> values = {70, 80, 90, 85};
  for (double v : values) {
    state_.Stats().SetServerCpuUtil(v);
    EXPECT_THAT(Collect(*c), IsEmpty());
  }
  EXPECT_EQ(runner_.CountCalls(kPs), 0);
  state_.Stats().SetServerCpuUtil(90);
  const TimePoint now = clock_.Now();
  auto out = Collect(*c);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Reason, "CPU 83%");
  EXPECT_EQ(out[0].ItemId, kHost);
  EXPECT_EQ(out[0].Timestamp, Unix(now));
  EXPECT_EQ(out[0].Processes.size(), 5u);
  EXPECT_EQ(out[0].Processes[1].Pid, 812);
  EXPECT_THAT(logs_.Out(), HasSubstr("[INFO] [linux_ps] Capturing process snapshot (5 processes), "
                                     "reason: \"CPU 83%\"\n"));
}

TEST_F(PsCollectorTest, BelowThresholdNeverTriggers) {
  auto c = Make(nullptr, true);
  for (double v : {79.0, 80.0, 80.0, 80.0, 80.0}) EXPECT_THAT(Pass(*c, v), IsEmpty());
  EXPECT_EQ(runner_.CountCalls(kPs), 0);  // average 79.8
  // The 85 pushes the 79 out of the window: (4 * 80 + 85) / 5 = 81.
  EXPECT_EQ(Pass(*c, 85).size(), 1u);   // now 81
}

TEST_F(PsCollectorTest, SelfMonitoringCapturesEveryFifthPassUnderLoad) {
  auto c = Make(Section(90), true);
  for (int i = 0; i < 4; ++i) EXPECT_THAT(Pass(*c, 95), IsEmpty());  // window filling
  std::vector<int> captured;
  for (int pass = 0; pass < 15; ++pass) {
    if (!Pass(*c, 95).empty()) captured.push_back(pass);
  }
  // Pass 0 here is the fifth reading overall, the first with a full window. The load stays at 95,
  // so the gaps come from the cool-down after each capture and not from the average.
  EXPECT_THAT(captured, ElementsAre(0, 5, 10));
  EXPECT_EQ(runner_.CountCalls(kPs), 3);
}

TEST_F(PsCollectorTest, SectionWithoutCpuNeverTriggers) {
  for (bool self : {true, false}) {
    SCOPED_TRACE(self);
    // The first round leaves the clock at 12:11; without this reset the second would miss 11:00
    // and 12:00.
    clock_.Set(LocalTime(2024, 3, 8, 10, 1, 0));
    // The section has no CPU threshold but sets always, which must not cause a capture in either
    // mode. Normal mode still sends its hourly lists.
    auto c = Make(Section(std::nullopt, true), self);
    std::vector<std::string> reasons;
    for (int pass = 0; pass < 130; ++pass) {  // 10:02 .. 12:11
      for (const auto& s : Pass(*c, 100)) reasons.push_back(s.Reason);
    }
    if (self) {
      EXPECT_THAT(reasons, IsEmpty());
    } else {
      EXPECT_THAT(reasons, ElementsAre("hourly", "hourly"));  // 11:00 and 12:00
    }
  }
}

TEST_F(PsCollectorTest, NormalModeDeliversLatestTriggerAtTheHourThenHourly) {
  auto c = Make(Section(80), false);
  std::vector<std::pair<TimePoint, ProcessSnapshot>> delivered;
  // Passes from 10:02 to 12:30. CPU 60, with a spike at 10:12 (average 80)
  // and one at 10:40 (average 88), each followed by a dip to 0.
  for (int pass = 0; pass < 149; ++pass) {
    clock_.Advance(minutes(1));
    const TimePoint now = clock_.Now();
    const int minute_of_day = static_cast<int>((Unix(now) - Unix(LocalTime(2024, 3, 8, 0, 0, 0))) / 60);
    // Four readings of 60 and one of 160 average exactly 80, which is enough to trigger. The 0 a
    // minute later lowers the average to 340 / 5 = 68; another 60 would have left it at 80. In the
    // same way 200 gives 440 / 5 = 88, and the dip after it 76.
    double cpu = 60;
    if (minute_of_day == 10 * 60 + 12) cpu = 160;
    if (minute_of_day == 10 * 60 + 13 || minute_of_day == 10 * 60 + 41) cpu = 0;
    if (minute_of_day == 10 * 60 + 40) {
      cpu = 200;
      // The two-process list is served for the 10:40 capture alone and swapped back a minute
      // later. Finding two processes in the 11:00 delivery thus proves that the kept snapshot was
      // sent and ps was not run again.
      runner_.Set(kPs, Fixture("ps/ps_busy.txt"));
    }
    if (minute_of_day == 10 * 60 + 41) runner_.Set(kPs, Fixture("ps/ps_snapshot.txt"));
    cpu_ = cpu;
    for (auto& s : Collect(*c)) delivered.emplace_back(now, std::move(s));
  }
  // Two captures for 10:xx, one ps run for 12:00.
  EXPECT_EQ(runner_.CountCalls(kPs), 3);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].first, LocalTime(2024, 3, 8, 11, 0, 0));
  EXPECT_EQ(delivered[0].second.Reason, "CPU 88%");
  EXPECT_EQ(delivered[0].second.Timestamp, Unix(LocalTime(2024, 3, 8, 10, 40, 0)));
  EXPECT_EQ(delivered[0].second.Processes.size(), 2u);  // the 10:40 list
  EXPECT_EQ(delivered[1].first, LocalTime(2024, 3, 8, 12, 0, 0));
  EXPECT_EQ(delivered[1].second.Reason, "hourly");
  // With no trigger since 11:00, the list is taken at the delivery itself, so both times are
  // 12:00. At 11:00 the timestamp was still that of the capture, 10:40.
  EXPECT_EQ(delivered[1].second.Timestamp, Unix(LocalTime(2024, 3, 8, 12, 0, 0)));
  EXPECT_EQ(delivered[1].second.ItemId, kHost);

  const std::string out = logs_.Out();
  EXPECT_THAT(out, HasSubstr("[INFO] [linux_ps] Captured process snapshot for this hour "
                             "(5 processes), reason: \"CPU 80%\"\n"));
  EXPECT_THAT(out, HasSubstr("[INFO] [linux_ps] Sending hourly process snapshot (2 processes), "
                             "reason: \"CPU 88%\"\n"));
  EXPECT_THAT(out, HasSubstr("[INFO] [linux_ps] Sending hourly process snapshot (5 processes), "
                             "reason: \"hourly\"\n"));
}

TEST_F(PsCollectorTest, OneDeliveryPerHourEvenWithTwoPassesInMinuteZero) {
  auto c = Make(Section(std::nullopt), false);
  clock_.Set(LocalTime(2024, 3, 8, 11, 0, 0));
  EXPECT_EQ(Collect(*c).size(), 1u);
  clock_.Set(LocalTime(2024, 3, 8, 11, 0, 40));
  EXPECT_THAT(Collect(*c), IsEmpty());
  // Thirty seconds past the hour still counts: the minute has to be zero, the seconds do not.
  clock_.Set(LocalTime(2024, 3, 8, 12, 0, 30));
  EXPECT_EQ(Collect(*c).size(), 1u);
  EXPECT_EQ(runner_.CountCalls(kPs), 2);
}

TEST_F(PsCollectorTest, FailingPsIsReturnedAndLogged) {
  runner_.SetFailure(kPs, "exit status 1");
  // Self-monitoring: the error is returned; no cool-down starts.
  auto self = Make(Section(50), true);
  // Fills four of the five places, so both passes of the next loop reach the threshold and run ps.
  // A cool-down after the first failure would make the second return an empty success instead of
  // an error.
  for (int i = 0; i < 4; ++i) Pass(*self, 90);
  for (int i = 0; i < 2; ++i) {
    clock_.Advance(minutes(1));
    auto r = self->Collect();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "command execution failed: exit status 1");
  }
  EXPECT_THAT(logs_.Err(), HasSubstr("[ERROR] [linux_ps] Failed to read processes: command "
                                     "execution failed: exit status 1\n"));

  // Normal mode at the top of the hour: that hour's delivery is lost.
  auto hourly = Make(Section(std::nullopt), false);
  clock_.Set(LocalTime(2024, 3, 8, 11, 0, 0));
  EXPECT_FALSE(hourly->Collect().has_value());
  runner_.Set(kPs, Fixture("ps/ps_snapshot.txt"));
  // ps works again, but minute zero has passed and the lost delivery is not made up for; the next
  // one comes at 12:00.
  clock_.Set(LocalTime(2024, 3, 8, 11, 1, 0));
  EXPECT_THAT(Collect(*hourly), IsEmpty());
  clock_.Set(LocalTime(2024, 3, 8, 12, 0, 0));
  EXPECT_EQ(Collect(*hourly).size(), 1u);
}

TEST_F(PsCollectorTest, AbsentReadingsAreNotPushed) {
  auto c = Make(Section(50), true);
  cpu_present_ = false;
  // The value is 100 but marked absent. Had these readings been pushed, the window would be full
  // and a capture would follow; instead five present readings are still needed afterwards.
  for (int i = 0; i < 10; ++i) EXPECT_THAT(Pass(*c, 100), IsEmpty());
  cpu_present_ = true;
  for (int i = 0; i < 4; ++i) EXPECT_THAT(Pass(*c, 100), IsEmpty());
  EXPECT_EQ(Pass(*c, 100).size(), 1u);
}

TEST_F(PsCollectorTest, MemSettingsAreCarriedWithoutEffect) {
  auto cfg = std::make_shared<const PsConfig>(PsConfig{std::nullopt, 1.0, true});
  PsCollectorOptions opts = LinuxPsCollectorOptions();
  opts.CpuUtilFunc = nullptr;
  // Memory reads 99 against a threshold of 1 with always set, and still ps is not run. The null
  // CpuUtilFunc must be tolerated as well.
  opts.MemUtilFunc = [](const ServerStats&) { return ServerStat{99, true}; };
  auto c = NewPsCollector(host_, kHost, cfg, true, opts, logs_.Get("linux_ps"));
  EXPECT_EQ(c->config().mem, 1.0);
  EXPECT_TRUE(c->config().always);
  EXPECT_TRUE(c->self_monitoring());
  for (int i = 0; i < 10; ++i) EXPECT_THAT(Pass(*c, 0), IsEmpty());
  EXPECT_EQ(runner_.CountCalls(kPs), 0);
}

}  // namespace
}  // namespace vestro
