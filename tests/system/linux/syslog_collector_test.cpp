#include "agent/system/linux/syslog_collector.h"

#include <gtest/gtest.h>

#include "agent/collector/collector_manager.h"
#include "fakes/fake_command_runner.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using namespace std::chrono;
using testing::FakeCommandRunner;
using testing::Fixture;
using testing::LogCapture;

constexpr char kHost[] = "Linux_h1";
constexpr char kProbe[] = "dmesg --time-format=iso --level=err";

std::string Gather(const std::string& level) { return "dmesg --time-format=iso --level=" + level; }

// 2026-12-15 05:30:00 UTC (06:30:00 at +01:00).
TimePoint Start() { return TimePoint(sys_days{2026y / 12 / 15} + 5h + 30min); }

struct Env {
  FakeCommandRunner runner;
  FakeClock clock{Start()};
  HostPaths paths;
  LogCapture logs;

  Env() {
    runner.Set(Gather("alert"), "");
    runner.Set(Gather("crit"), Fixture("syslog/dmesg_crit.txt"));
    runner.Set(Gather("err"), Fixture("syslog/dmesg_err.txt"));
    runner.Set(Gather("warn"), Fixture("syslog/dmesg_warn.txt"));
    runner.Set(Gather("emerg"), "");
  }
  std::unique_ptr<LinuxSyslogCollector> Make() {
    return NewLinuxSyslogCollector(HostContext{&runner, &clock, &paths}, kHost,
                                   logs.Get("linux_syslog"));
  }
  int Gatherings() { return runner.CountCalls(Gather("alert")); }
};

struct Want {
  int64_t timestamp;
  std::string level;
  std::string message;
};

void ExpectEntries(const std::vector<SyslogEntry>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Timestamp, want[i].timestamp);
    EXPECT_EQ(got[i].Level, want[i].level);
    EXPECT_EQ(got[i].Message, want[i].message);
    EXPECT_EQ(got[i].ItemId, kHost);
    EXPECT_EQ(got[i].Metadata, "");
  }
}

TEST(SyslogCollectorTest, NothingBeforeTheFirstHourThenTheLastHourPerLevel) {
  Env env;
  auto c = env.Make();
  EXPECT_TRUE(c->IsAvailable());
  EXPECT_EQ(env.runner.calls(), (std::vector<std::string>{kProbe}));

  for (auto at : {0min, 1min, 30min, 59min}) {
    env.clock.Set(Start() + at);
    auto early = c->Collect();
    ASSERT_TRUE(early);
    EXPECT_TRUE(early->empty());
  }
  env.clock.Set(Start() + 59min + 59s);
  ASSERT_TRUE(c->Collect());
  EXPECT_EQ(env.Gatherings(), 0);

  // 06:30:00 UTC: the window starts at 05:30:00 UTC = 06:30:00+01:00.
  env.clock.Set(Start() + 1h);
  auto entries = c->Collect();
  ASSERT_TRUE(entries);
  ExpectEntries(
      *entries,
      {
          {1797315600, "crit", "mce: [Hardware Error]: Machine check events logged"},
          {1797314462, "err", "Buffer I/O error on dev sdb1, logical block 0, async page read"},
          {1797312600, "err",
           "blk_update_request: I/O error, dev sdb, sector 2048 op 0x0:(READ) flags "
           "0x80700 phys_seg 1 prio class 0"},
          {1797315333, "warn",
           "perf: interrupt took too long (2503 > 2500), lowering "
           "kernel.perf_event_max_sample_rate to 79750"},
          {1797313510, "warn",
           "TCP: request_sock_TCP: Possible SYN flooding on port 443. Sending cookies.  "
           "Check SNMP counters."},
      });
  EXPECT_TRUE(c->IsAvailable());
  EXPECT_EQ(env.runner.calls(),
            (std::vector<std::string>{kProbe, Gather("alert"), Gather("crit"), Gather("err"),
                                      Gather("warn"), Gather("emerg")}));
  EXPECT_EQ(env.logs.All(), "");

  // The next gathering is due one hour after this one.
  env.clock.Set(Start() + 1h + 59min);
  auto later = c->Collect();
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->empty());
  EXPECT_EQ(env.Gatherings(), 1);
  env.clock.Set(Start() + 2h);
  ASSERT_TRUE(c->Collect());
  EXPECT_EQ(env.Gatherings(), 2);
}

TEST(SyslogCollectorTest, DmesgWithoutIsoTimestampsIsUnavailable) {
  Env env;
  const std::string cause = "exit status 1";
  for (const char* level : {"alert", "crit", "err", "warn", "emerg"}) {
    env.runner.SetFailure(Gather(level), cause);
  }
  auto c = env.Make();
  EXPECT_FALSE(c->IsAvailable());
  EXPECT_EQ(env.logs.Err(),
            "[WARN] [linux_syslog] dmesg probe failed, syslog collection unavailable: command "
            "execution failed: exit status 1\n");

  env.clock.Set(Start() + 1h);
  auto entries = c->Collect();
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message, "command execution failed: exit status 1");
  EXPECT_FALSE(c->IsAvailable());
  EXPECT_NE(env.logs.Err().find("[ERROR] [linux_syslog] Failed to execute dmesg command: command "
                                "execution failed: exit status 1 ()\n"),
            std::string::npos)
      << env.logs.Err();
  EXPECT_EQ(env.Gatherings(), 1);
  EXPECT_EQ(env.runner.CountCalls(Gather("crit")), 0);

  // The registry publishes the host property "syslog" = "false".
  CollectorManager registry(kHost, env.logs.Get("application"));
  registry.SetSyslogCollector(std::shared_ptr<LinuxSyslogCollector>(c.release()));
  env.clock.Set(Start() + 2h);
  auto pass = registry.CollectAll();
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->configurations.GetValue(kHost, "syslog"), "false");
  EXPECT_TRUE(pass->syslogs.empty());
  EXPECT_EQ(env.Gatherings(), 2);
}

TEST(SyslogCollectorTest, FailedGatheringTurnsUnavailableUntilOneSucceeds) {
  Env env;
  auto c = env.Make();
  ASSERT_TRUE(c->IsAvailable());

  env.runner.SetFailure(Gather("err"), "signal: killed");
  env.clock.Set(Start() + 1h);
  auto failed = c->Collect();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "command execution failed: signal: killed");
  EXPECT_FALSE(c->IsAvailable());
  EXPECT_EQ(env.runner.CountCalls(Gather("warn")), 0);

  // Not retried before another hour has passed.
  env.runner.Set(Gather("err"), Fixture("syslog/dmesg_err.txt"));
  env.clock.Set(Start() + 1h + 30min);
  ASSERT_TRUE(c->Collect());
  EXPECT_FALSE(c->IsAvailable());

  env.clock.Set(Start() + 2h);
  auto entries = c->Collect();
  ASSERT_TRUE(entries);
  // Window from 06:30 UTC: every fixture line is older.
  EXPECT_TRUE(entries->empty());
  EXPECT_TRUE(c->IsAvailable());
}

TEST(SyslogCollectorTest, LinesWithBrokenTimestampsAreLoggedAndSkipped) {
  Env env;
  env.runner.Set(Gather("warn"), Fixture("syslog/dmesg_malformed.txt"));
  auto c = env.Make();
  env.clock.Set(Start() + 1h);
  auto entries = c->Collect();
  ASSERT_TRUE(entries);
  std::vector<std::string> warn;
  for (const auto& e : *entries) {
    if (e.Level == "warn") warn.push_back(e.Message);
  }
  EXPECT_EQ(warn, (std::vector<std::string>{"good line after the broken ones",
                                            "good line before the broken ones"}));
  std::string err = env.logs.Err();
  EXPECT_NE(err.find("[ERROR] [linux_syslog] Failed to parse timestamp "
                     "2026-12-15T06:43:00,123456Z: parsing time "
                     "\"2026-12-15T06:43:00,123456Z\": "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[ERROR] [linux_syslog] Failed to parse timestamp [: parsing time \"[\": "),
            std::string::npos)
      << err;
  EXPECT_TRUE(c->IsAvailable());
}

TEST(SyslogCollectorTest, ClockSetBackDoesNotGather) {
  Env env;
  auto c = env.Make();
  env.clock.Set(Start() - 3h);
  auto entries = c->Collect();
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  EXPECT_EQ(env.Gatherings(), 0);
}

}  // namespace
}  // namespace vestro
