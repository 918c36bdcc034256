#include "agent/system/linux/syslog_collector.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "agent/collector/collector_manager.h"
#include "agent/system/linux/kmsg_reader.h"
#include "agent/system/linux/kmsg_source.h"
#include "agent/utils/strings.h"
#include "fakes/fake_command_runner.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using namespace std::chrono;
using testing::FakeCommandRunner;
using testing::Fixture;
using testing::FixturePath;
using testing::LogCapture;
using testing::TempDir;

constexpr char kHost[] = "Linux_h1";
// This is the same text as Gather("err"), so a result set for that level also answers the probe,
// and counting calls of that level would count the probe too.
constexpr char kProbe[] = "dmesg --time-format=iso --level=err";

std::string Gather(const std::string& level) { return "dmesg --time-format=iso --level=" + level; }

// 2026-12-15 05:30:00 UTC (06:30:00 at +01:00).
TimePoint Start() { return TimePoint(sys_days{2026y / 12 / 15} + 5h + 30min); }

// The collector gets pointers to these members, so an Env has to outlive what Make returns. The
// tests declare it first for that reason, and may go on changing the clock and the scripted
// outputs after the collector exists.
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
  // "alert" is the first level asked for, so it is run once per gathering even when a later level
  // fails, and its command differs from the probe's.
  int Gatherings() { return runner.CountCalls(Gather("alert")); }
};

struct Want {
  int64_t timestamp;
  std::string level;
  std::string message;
};

void ExpectEntries(const std::vector<SyslogEntry>& got, const std::vector<Want>& want) {
  // Fatal, since the loop indexes got by the size of want. It leaves only this helper, not the
  // calling test.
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
  // One second short of the hour: the pass succeeds with nothing and runs no command.
  env.clock.Set(Start() + 59min + 59s);
  ASSERT_TRUE(c->Collect());
  EXPECT_EQ(env.Gatherings(), 0);

  // 06:30:00 UTC: the window starts at 05:30:00 UTC = 06:30:00+01:00.
  env.clock.Set(Start() + 1h);
  auto entries = c->Collect();
  ASSERT_TRUE(entries);
  // Sorted within a level, not across levels: the warn entry of 06:15:33 UTC comes after the err
  // entry of 05:30:00 UTC. That err entry, 1797312600, lies exactly on the start of the window and
  // is still taken.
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
  // The probe is not repeated by later passes; after it there is one run per level, with emerg
  // last.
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
    // Failing "err" here makes the probe fail as well, because both are the same command.
    env.runner.SetFailure(Gather(level), cause);
  }
  auto c = env.Make();
  EXPECT_FALSE(c->IsAvailable());
  EXPECT_EQ(env.logs.Err(),
            "[WARN] [linux_syslog] dmesg probe failed, syslog collection unavailable: command "
            "execution failed: exit status 1\n");

  env.clock.Set(Start() + 1h);
  auto entries = c->Collect();
  // An unavailable collector still tries when a gathering is due, and reports the failure as an
  // error instead of an empty list.
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message, "command execution failed: exit status 1");
  EXPECT_FALSE(c->IsAvailable());
  EXPECT_NE(env.logs.Err().find("[ERROR] [linux_syslog] Failed to execute dmesg command: command "
                                "execution failed: exit status 1 ()\n"),
            std::string::npos)
      << env.logs.Err();
  // The first failing level ends the gathering, so alert was run and crit was not.
  EXPECT_EQ(env.Gatherings(), 1);
  EXPECT_EQ(env.runner.CountCalls(Gather("crit")), 0);

  // The registry publishes the host property "syslog" = "false".
  CollectorManager registry(kHost, env.logs.Get("application"));
  // Ownership passes to the shared pointer; c is null from here on and must not be used again.
  registry.SetSyslogCollector(std::shared_ptr<LinuxSyslogCollector>(c.release()));
  env.clock.Set(Start() + 2h);
  auto pass = registry.CollectAll();
  // A failing syslog gathering does not fail the whole pass: it leaves the list empty and shows up
  // in the property.
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->configurations.GetValue(kHost, "syslog"), "false");
  EXPECT_TRUE(pass->syslogs.empty());
  EXPECT_EQ(env.Gatherings(), 2);
}

TEST(SyslogCollectorTest, FailedGatheringTurnsUnavailableUntilOneSucceeds) {
  Env env;
  auto c = env.Make();
  ASSERT_TRUE(c->IsAvailable());

  // Set after Make on purpose of order: the probe runs the same command, and failing it earlier
  // would make the collector unavailable from the start.
  env.runner.SetFailure(Gather("err"), "signal: killed");
  env.clock.Set(Start() + 1h);
  auto failed = c->Collect();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "command execution failed: signal: killed");
  EXPECT_FALSE(c->IsAvailable());
  // warn comes after err, so it was not reached.
  EXPECT_EQ(env.runner.CountCalls(Gather("warn")), 0);

  // Not retried before another hour has passed.
  env.runner.Set(Gather("err"), Fixture("syslog/dmesg_err.txt"));
  env.clock.Set(Start() + 1h + 30min);
  // A pass that is not due returns an empty success, which must not be taken for recovery:
  // availability stays false until a gathering has really succeeded.
  ASSERT_TRUE(c->Collect());
  EXPECT_FALSE(c->IsAvailable());

  // The failed attempt counts for the schedule, so the next one is due an hour after it, at 07:30
  // UTC.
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
    // The other levels still return their usual fixture entries, so only the level with the broken
    // lines is compared.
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
  // Bad lines cost only themselves; the gathering counts as successful.
  EXPECT_TRUE(c->IsAvailable());
}

TEST(SyslogCollectorTest, ClockSetBackDoesNotGather) {
  Env env;
  auto c = env.Make();
  // The time since the collector was made is now minus three hours, which is less than the hour
  // needed.
  env.clock.Set(Start() - 3h);
  auto entries = c->Collect();
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  EXPECT_EQ(env.Gatherings(), 0);
}

// The hand-made records of syslog/native/handmade, read through the fixture
// directory standing for /dev (its "kmsg" is a regular file), against the
// command path over the dmesg outputs written for them.
constexpr int64_t kHandmadeBoot = 1765000000;
// The order in which the collector asks for the levels.
constexpr std::array<const char*, 5> kCollected = {"alert", "crit", "err", "warn", "emerg"};

// Like Env, but with a chosen directory in place of /dev and a clock that starts at the boot
// second. An offset added to the clock is therefore also the time since boot.
struct KmsgEnv {
  FakeCommandRunner runner;
  FakeClock clock{TimePoint(seconds(kHandmadeBoot))};
  HostPaths paths;
  LogCapture logs;

  explicit KmsgEnv(const std::string& dev_root) { paths.With(HostPaths::kDev, dev_root); }
  HostContext Context(bool use_commands) {
    HostContext ctx{&runner, &clock, &paths};
    ctx.use_commands = use_commands;
    return ctx;
  }
  std::unique_ptr<LinuxSyslogCollector> Make(bool use_commands) {
    // Built directly, so that a fixed boot second can be passed in. Record times count from boot,
    // and the expected timestamps would otherwise depend on the host running the test.
    return std::make_unique<LinuxSyslogCollector>(Context(use_commands), kHost,
                                                  logs.Get("linux_syslog"),
                                                  [] { return kHandmadeBoot; });
  }
};

std::vector<std::string> ErrorLines(const std::string& err) {
  std::vector<std::string> out;
  for (std::string_view line : Split(err, '\n')) {
    // Whatever stands before the tag is cut off, so lines logged by two collectors can be compared
    // by their content. Lines without the tag, such as warnings, are left out.
    const size_t at = line.find("[ERROR]");
    if (at != std::string_view::npos) out.emplace_back(line.substr(at));
  }
  return out;
}

TEST(SyslogCollectorTest, KmsgReaderGivesWhatTheDmesgRunsGive) {
  // The command's locale decides how it escapes; the fixtures hold both.
  const std::string outputs = std::string("syslog/native/handmade/") +
                              (CommandKmsgView(0).utf8 ? "utf8" : "c") + "/dmesg_";
  // Two separate environments, so that each path has its own call list and its own log to compare
  // at the end.
  KmsgEnv reader(FixturePath("syslog/native/handmade"));
  KmsgEnv command(FixturePath("syslog/native/handmade"));
  for (const char* level : kCollected) {
    command.runner.Set(Gather(level), Fixture(outputs + level + ".txt"));
  }
  auto by_reader = reader.Make(false);
  auto by_command = command.Make(true);
  EXPECT_TRUE(by_reader->IsAvailable());
  // With kmsg readable, availability is settled without running the probe.
  EXPECT_TRUE(reader.runner.calls().empty());

  // Whole log (the records are an hour old), then a window that cuts it.
  for (auto at : {1h + 0s, 2h + 10s}) {
    // Adding 0s to the first offset gives both list elements the same type, seconds, so the traces
    // read 3600 and 7210.
    SCOPED_TRACE(at.count());
    reader.clock.Set(TimePoint(seconds(kHandmadeBoot)) + at);
    command.clock.Set(TimePoint(seconds(kHandmadeBoot)) + at);
    auto r = by_reader->Collect();
    auto c = by_command->Collect();
    ASSERT_TRUE(r);
    ASSERT_TRUE(c);
    // Fatal, because the loop below indexes both lists with one counter.
    ASSERT_EQ(r->size(), c->size());
    for (size_t i = 0; i < c->size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ((*r)[i].Timestamp, (*c)[i].Timestamp);
      EXPECT_EQ((*r)[i].Level, (*c)[i].Level);
      EXPECT_EQ((*r)[i].Message, (*c)[i].Message);
      EXPECT_EQ((*r)[i].ItemId, kHost);
    }
  }
  // Covers both passes at once: the two paths must report the same unreadable times, in the same
  // order and as often.
  EXPECT_EQ(ErrorLines(reader.logs.Err()), ErrorLines(command.logs.Err()));
  EXPECT_TRUE(reader.runner.calls().empty());
  EXPECT_TRUE(by_reader->IsAvailable());
}

TEST(SyslogCollectorTest, KmsgWindowAndOrder) {
  KmsgEnv env(FixturePath("syslog/native/handmade"));
  auto c = env.Make(false);
  // The window is the last hour before now, so at boot + 3609 s it starts at boot + 9 s.
  env.clock.Set(TimePoint(seconds(kHandmadeBoot)) + 1h + 9s);
  auto entries = c->Collect();
  ASSERT_TRUE(entries);
  std::vector<std::pair<int64_t, std::string>> got;
  for (const auto& e : *entries) got.emplace_back(e.Timestamp - kHandmadeBoot, e.Level);
  // Level by level, newest first, from 9 s after boot on: err stops at the
  // record with an unreadable time (boot + 0), before the one of boot + 9.
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{
                     {16, "err"}, {15, "warn"}, {10, "warn"}}));
  EXPECT_EQ((*entries)[0].Message, "err: last one with trailing blanks");
}

TEST(SyslogCollectorTest, MissingKmsgFallsBackToDmesgForGood) {
  for (const char* why : {"missing", "not allowed"}) {
    SCOPED_TRACE(why);
    TempDir dev;
    if (std::string(why) == "not allowed") {
      if (geteuid() == 0) continue;  // root opens a mode 000 file all the same
      dev.Write("kmsg", "");
      // The file exists but cannot be opened, which has to lead to the same fallback as a missing
      // one.
      std::filesystem::permissions(dev.Join("kmsg"), std::filesystem::perms::none);
    }
    KmsgEnv env(dev.path().string());
    for (const char* level : kCollected) env.runner.Set(Gather(level), "");
    // Set before Make, as this output also answers the probe that the fallback runs.
    env.runner.Set(Gather("err"), Fixture("syslog/dmesg_err.txt"));
    auto c = env.Make(false);
    EXPECT_TRUE(c->IsAvailable());
    EXPECT_EQ(env.runner.calls(), (std::vector<std::string>{kProbe}));
    EXPECT_NE(env.logs.Err().find("[WARN] [linux_syslog] Cannot read /dev/kmsg (open " +
                                  dev.Join("kmsg") + ": "),
              std::string::npos)
        << env.logs.Err();
    EXPECT_NE(env.logs.Err().find("); using `dmesg` instead\n"), std::string::npos);

    // The kernel log shows up later: the command serves all the same.
    dev.Write("kmsg", "3,1,0,-;from the file\n");
    // At 07:00 UTC the window starts at 06:00 UTC, which leaves just the err line of 06:01:02 UTC.
    env.clock.Set(TimePoint(sys_days{2026y / 12 / 15} + 7h));
    auto entries = c->Collect();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].Message,
              "Buffer I/O error on dev sdb1, logical block 0, async page read");
    EXPECT_EQ(env.runner.CountCalls(Gather("alert")), 1);
    // The first and the last warning are the same one: the fallback is announced once, not on each
    // pass.
    EXPECT_EQ(env.logs.Err().find("[WARN]"), env.logs.Err().rfind("[WARN]"));
  }
}

TEST(SyslogCollectorTest, UseCommandsRunsDmesgWithKmsgAtHand) {
  KmsgEnv env(FixturePath("syslog/native/handmade"));
  for (const char* level : kCollected) env.runner.Set(Gather(level), "");
  auto c = env.Make(true);
  env.clock.Set(TimePoint(seconds(kHandmadeBoot)) + 1h);
  auto entries = c->Collect();
  ASSERT_TRUE(entries);
  // The directory does hold records, so an empty result shows that they were not read.
  EXPECT_TRUE(entries->empty());
  EXPECT_EQ(env.runner.calls().size(), 6u);  // the probe and five levels
}

TEST(SyslogCollectorTest, BadKmsgDataIsReadAsDmesgReadsIt) {
  struct Case {
    const char* name;
    std::string records;
    size_t entries;
  };
  // The explicit length of 16 keeps the NUL, as a plain literal would end before it. Records
  // without a complete header give no entry, while a good record in front of a cut-off one is
  // kept.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"truncated record", "3,7,1000000", 0},
      {"garbled header", "garbage without fields\n3,x,y;\n;;;\n", 0},
      // A raw NUL ends the text where dmesg's C string ends.
      {"odd bytes", std::string("3,1,1000000,-;a\0", 16) + "b\\xff\xc3(\n", 1},
      {"truncated after a good record", "3,1,2000000,-;good\n4,2,30", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dev;
    dev.Write("kmsg", k.records);
    KmsgEnv env(dev.path().string());
    auto c = env.Make(false);
    env.clock.Set(TimePoint(seconds(kHandmadeBoot)) + 1h);
    auto entries = c->Collect();
    ASSERT_TRUE(entries);
    // Damaged content is skipped and is not an error. The two checks after this one show that it
    // does not cause the fallback to dmesg either.
    EXPECT_EQ(entries->size(), k.entries);
    EXPECT_TRUE(env.runner.calls().empty());
    EXPECT_EQ(env.logs.Err().find("[WARN]"), std::string::npos);
  }
}

TEST(SyslogCollectorTest, UnreadableKmsgFailsTheGathering) {
  // A directory opens but does not read: not a missing source, an error.
  TempDir dev;
  std::filesystem::create_directory(dev.Join("kmsg"));
  KmsgEnv env(dev.path().string());
  auto c = env.Make(false);
  // Making the collector tests only that the file opens, so a read error first appears in Collect.
  EXPECT_TRUE(c->IsAvailable());
  env.clock.Set(TimePoint(seconds(kHandmadeBoot)) + 1h);
  auto entries = c->Collect();
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message, "read " + dev.Join("kmsg") + ": is a directory");
  EXPECT_FALSE(c->IsAvailable());
  EXPECT_NE(env.logs.Err().find("[ERROR] [linux_syslog] Failed to read the kernel log: read "),
            std::string::npos);
  // The source is not switched after a read error; dmesg stays unused.
  EXPECT_TRUE(env.runner.calls().empty());
}

// This host, both ways back to back: the dmesg runs first, then one read of
// /dev/kmsg. Records may only have been added in between (newest first, so
// at the front of a level), and dmesg reckons the boot second at its own
// moment, so a time may be off by the one second it can straddle.
TEST(SyslogCollectorTest, LiveKmsgMatchesDmesg) {
  // This first read only decides whether the host can run the test. The records compared are those
  // read again after the dmesg runs.
  auto records = ReadKmsg("/dev/kmsg");
  if (!records) GTEST_SKIP() << records.error().error.message;
  constexpr std::array<std::string_view, 5> kLevels = {"alert", "crit", "err", "warn", "emerg"};
  std::vector<DmesgLevelEntries> by_command;
  for (std::string_view level : kLevels) {
    auto out = DefaultCommandRunner().Run(
        {"dmesg", "--time-format=iso", "--level=" + std::string(level)});
    if (!out) GTEST_SKIP() << "dmesg: " << out.error().message;
    // A window start of 0 takes in the whole log, so no entry drops out between the two readings
    // because of its age.
    by_command.push_back(ParseDmesgLevel(*out, level, kHost, 0));
  }
  records = ReadKmsg("/dev/kmsg");
  ASSERT_TRUE(records.has_value());
  const auto parsed = ParseKmsgRecords(*records);
  auto by_reader =
      ReadKmsgLevels(parsed, CommandKmsgView(DmesgBootSeconds()), kLevels, kHost, 0);
  ASSERT_EQ(by_reader.size(), by_command.size());
  for (size_t l = 0; l < kLevels.size(); ++l) {
    SCOPED_TRACE(kLevels[l]);
    const auto& want = by_command[l].entries;
    const auto& got = by_reader[l].entries;
    ASSERT_GE(got.size(), want.size());
    // Skips the newer entries at the front. With 5 entries read and 3 from dmesg, added is 2, and
    // got[2] to got[4] are matched with want[0] to want[2].
    const size_t added = got.size() - want.size();
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[added + i].Message, want[i].Message);
      EXPECT_LE(std::abs(got[added + i].Timestamp - want[i].Timestamp), 1);
    }
    EXPECT_EQ(by_reader[l].bad_timestamps.size(), by_command[l].bad_timestamps.size());
  }
}

}  // namespace
}  // namespace vestro
