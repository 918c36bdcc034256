/*
 * Tests the collector that reports the processes using the most CPU time. A collection lists
 * processes with ps, compares their CPU time with the baseline kept from the previous collection,
 * and turns the largest differences into metrics, properties and architecture records. Two
 * collections at least one interval apart are therefore needed before anything can be reported.
 * The fixture supplies a fake runner and a fake clock, so a test sets the listing, moves the clock
 * and collects again.
 */
#include "agent/system/shared/job_collector.h"

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_command_runner.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::vestro::testing::FakeCommandRunner;
using ::vestro::testing::Fixture;
using ::vestro::testing::LogCapture;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Listings are registered under this exact text, so it has to change together with the command in
// the Linux options. The etimes column gives the age of a process in whole seconds.
constexpr char kPs[] = "ps -aeo pid,user,time,etimes,vsize,rssize,args";
constexpr char kHost[] = "Linux_abc";

// Job(812) gives "Linux_abc_job.812".
std::string Job(int pid) { return std::string(kHost) + "_job." + std::to_string(pid); }

// A set loses the ranking; tests that care about the order look at the architectures instead.
std::set<std::string> Entities(const CollectResult& r) {
  auto list = r.metrics.GetAllEntities();
  return {list.begin(), list.end()};
}

// A missing metric yields a marker text, so a comparison fails with a readable message instead of
// reading an empty result.
std::string Value(const CollectResult& r, int pid, const std::string& name) {
  auto m = r.metrics.GetEntityMetric(Job(pid), name);
  return m ? (*m)->Value : "<missing>";
}

class JobCollectorTest : public ::testing::Test {
 protected:
  // Time stands still at 10:00:00 local time until a test moves it, which makes the intervals
  // exact.
  JobCollectorTest() : clock_(LocalTime(2024, 5, 14, 10, 0, 0)) {
    host_.runner = &runner_;
    host_.clock = &clock_;
  }

  std::unique_ptr<JobCollector> Make(std::shared_ptr<const ProcessCollectionConfig> cfg) {
    return NewLinuxProcessCollector(host_, kHost, std::move(cfg), logs_.Get("linux_process"));
  }
  static std::shared_ptr<ProcessCollectionConfig> Cfg() {
    return std::make_shared<ProcessCollectionConfig>();
  }
  // A failed collection marks the test as failed and carries on with an empty result, so it does
  // not crash on a missing value.
  CollectResult Collect(JobCollector& c) {
    auto r = c.Collect();
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : CollectResult{};
  }
  // Baseline from ps_t0, then the collection 300 s later over ps_t1.
  CollectResult TwoCollections(JobCollector& c) {
    // This needs a collector that has not collected yet: the first result is expected to be empty
    // because there is nothing to compare with.
    runner_.Set(kPs, Fixture("jobs/ps_t0.txt"));
    auto first = Collect(c);
    EXPECT_TRUE(first.metrics.empty());
    EXPECT_TRUE(first.configurations.empty());
    EXPECT_TRUE(first.architectures.empty());
    // 300 s is the default interval. With a longer one configured, the second call would not be
    // due and would return nothing.
    clock_.Advance(seconds(300));
    runner_.Set(kPs, Fixture("jobs/ps_t1.txt"));
    return Collect(c);
  }

  LogCapture logs_{{"linux_process"}};
  FakeCommandRunner runner_;
  FakeClock clock_;
  HostContext host_;
};

TEST_F(JobCollectorTest, IdentityAndDefaults) {
  // A missing configuration section is allowed and gives the same values as a section left at its
  // defaults.
  auto c = Make(nullptr);
  EXPECT_EQ(c->Name(), "linux_jobs");
  EXPECT_EQ(c->GetEntityType(), "job");
  EXPECT_TRUE(c->TryInit().has_value());
  EXPECT_EQ(c->collection_interval(), seconds(300));
  EXPECT_EQ(c->min_uptime_secs(), 1800);
  EXPECT_EQ(c->max_jobs(), 50);

  auto d = Make(Cfg());  // the section's own defaults: minimum uptime 0 -> 30 minutes
  EXPECT_EQ(d->collection_interval(), seconds(300));
  EXPECT_EQ(d->min_uptime_secs(), 1800);
  EXPECT_EQ(d->max_jobs(), 50);
  EXPECT_EQ(logs_.Err(), "");
}

TEST_F(JobCollectorTest, ConfigurationCorrections) {
  struct Case {
    int interval, max, uptime;
    seconds want_interval;
    int want_max;
    int64_t want_uptime;
    std::string warning;  // empty: none
  };
  // Zero means "use the default" and is silent for all three settings. An interval from 1 to 59 is
  // replaced with a warning, while a negative one is replaced silently; for the uptime it is the
  // negative value that warns. Uptime is configured in minutes and kept in seconds, so 5 becomes
  // 300.
  const std::vector<Case> cases = {
      {30, 20, 5, seconds(300), 20, 300,
       "[WARN] [linux_process] process_collection.interval_seconds=30 is below minimum (60), "
       "using 300\n"},
      {0, 0, 0, seconds(300), 50, 1800, ""},
      {-10, -1, 1, seconds(300), 50, 60, ""},
      {60, 1, 10, seconds(60), 1, 600, ""},
      {600, 50, -5, seconds(600), 50, 1800,
       "[WARN] [linux_process] process_collection.min_uptime_minutes=-5 is negative, using "
       "default 30\n"},
  };
  for (const auto& k : cases) {
    // A fresh capture per case keeps one case's warning out of the next comparison.
    LogCapture logs;
    auto cfg = Cfg();
    cfg->interval_seconds = k.interval;
    cfg->maximum_processes = k.max;
    cfg->min_uptime_minutes = k.uptime;
    JobCollector c(host_, kHost, LinuxJobCollectorOptions(cfg), logs.Get("linux_process"));
    EXPECT_EQ(c.collection_interval(), k.want_interval) << k.interval;
    EXPECT_EQ(c.max_jobs(), k.want_max) << k.max;
    EXPECT_EQ(c.min_uptime_secs(), k.want_uptime) << k.uptime;
    EXPECT_EQ(logs.Err(), k.warning);
  }
}

TEST_F(JobCollectorTest, BadBlacklistRegexIsSkippedWithError) {
  auto cfg = Cfg();
  cfg->blacklist_regex = {"(unclosed", "^/usr/sbin/"};
  auto c = Make(cfg);
  // The broken expression is dropped and the collector is still built, so one of the two remains.
  EXPECT_EQ(c->blacklist_regex_count(), 1u);
  EXPECT_THAT(logs_.Err(), HasSubstr("[ERROR] [linux_process] failed to compile process "
                                     "blacklist regex \"(unclosed\": "));
  EXPECT_THAT(logs_.Err(), HasSubstr("(skipping)\n"));
  // The valid expression still applies.
  auto r = TwoCollections(*c);
  // 1021 is reported when there is no blacklist, so its absence here comes from the second
  // expression.
  EXPECT_FALSE(Entities(r).contains(Job(1021)));
  EXPECT_TRUE(Entities(r).contains(Job(812)));
}

TEST_F(JobCollectorTest, BaselineFirstThenTopProcessesWithTheirValues) {
  auto c = Make(Cfg());
  auto r = TwoCollections(*c);

  // 812: +600 s, 3100: +30 s (day count read), 1021: +10 s, 3000: +240 s;
  // 2200 used 1 s, the rest nothing; 4000 is too young; 5000 is new.
  EXPECT_EQ(Entities(r), (std::set<std::string>{Job(812), Job(1021), Job(3000), Job(3100)}));

  EXPECT_EQ(Value(r, 812, "time_1_sec"), "1200");
  EXPECT_EQ(Value(r, 812, "time_difference"), "2.00");  // 600 CPU s over 300 s
  EXPECT_EQ(Value(r, 812, "rss"), "2097152");           // 2048 kB in bytes
  EXPECT_EQ(Value(r, 812, "vzs"), "10240");             // kilobytes as listed
  EXPECT_EQ(Value(r, 1021, "time_1_sec"), "3733");
  // 10 CPU seconds over 300 s are 0.033, shown with two decimals.
  EXPECT_EQ(Value(r, 1021, "time_difference"), "0.03");
  // One day, two hours and 30 seconds make 93630 s; if the day count were dropped, the value would
  // be 7230.
  EXPECT_EQ(Value(r, 3100, "time_1_sec"), std::to_string(86400 + 2 * 3600 + 30));
  EXPECT_EQ(Value(r, 3100, "time_difference"), "0.10");
  EXPECT_EQ(Value(r, 3100, "rss"), std::to_string(1048576LL * 1024));
  // The size check catches an extra metric that the checks by name would miss.
  EXPECT_EQ(r.metrics.GetEntity(Job(812))->size(), 4u);

  const ConfigurationMetrics* props = r.configurations.GetConfsByUUID(Job(812));
  ASSERT_NE(props, nullptr);
  EXPECT_EQ(*props, (ConfigurationMetrics{
                        {"pid", "812"}, {"user", "postgres"}, {"command", "postgres: checkpointer"}}));

  ASSERT_EQ(r.architectures.size(), 4u);
  // Largest difference first.
  const Architecture& a = r.architectures[0];
  EXPECT_EQ(a.item_id, Job(812));
  EXPECT_EQ(a.label, "812");
  EXPECT_EQ(a.object_id, "linux");
  EXPECT_EQ(a.hw_type, "linux");
  EXPECT_EQ(a.subsystem, "job");
  EXPECT_EQ(a.agent_type, "linux");
  EXPECT_THAT(a.parents, ElementsAre(kHost));
  EXPECT_THAT(a.children, IsEmpty());
  EXPECT_THAT(a.interfaces, IsEmpty());
  // The rest follow by CPU seconds used: 240, 30 and 10.
  EXPECT_EQ(r.architectures[1].item_id, Job(3000));
  EXPECT_EQ(r.architectures[2].item_id, Job(3100));
  EXPECT_EQ(r.architectures[3].item_id, Job(1021));

  const std::string out = logs_.Out();
  EXPECT_THAT(out, HasSubstr("[INFO] [linux_process] First run - initializing baseline metrics\n"));
  EXPECT_THAT(out, HasSubstr("[INFO] [linux_process] First run complete, returning empty metrics\n"));
  EXPECT_THAT(out, HasSubstr("New process detected PID=5000 User=carol Command=/usr/bin/make -j8\n"));
  EXPECT_THAT(out, HasSubstr("Collection complete: 4 entities, 4 configs, 4 architectures\n"));
  EXPECT_THAT(out, HasSubstr("========== Collection Cycle Complete ==========\n\n"));
  // journald's CPU time went backwards: difference 0, never reported.
  EXPECT_THAT(logs_.Err(),
              HasSubstr("[WARN] [linux_process] Negative CPU diff for PID 1500 "
                        "(/usr/lib/systemd/systemd-journ): 20 -> 15, resetting to 0\n"));
}

TEST_F(JobCollectorTest, MaximumProcessesCapsTheList) {
  auto cfg = Cfg();
  cfg->maximum_processes = 2;
  auto c = Make(cfg);
  auto r = TwoCollections(*c);
  // The cap is applied after ranking, so the two largest differences stay, 600 s and 240 s, and
  // not the first two listed.
  EXPECT_EQ(Entities(r), (std::set<std::string>{Job(812), Job(3000)}));
}

TEST_F(JobCollectorTest, MinimumUptimeAndBlacklists) {
  struct Case {
    std::string name;
    int uptime_minutes;
    std::vector<std::string> blacklist;
    std::vector<std::string> regex;
    std::set<int> gone;
    std::set<int> present;
  };
  // Plain entries match anywhere in the command. An empty entry would be found in every command
  // and hide all processes, so it must be skipped. Expressions are searched for in the command,
  // not matched against the whole, so only "^" ties one to the start.
  const std::vector<Case> cases = {
      // Default 30 minutes: python3 (10 minutes old) is never tracked.
      {"default uptime", 0, {}, {}, {4000}, {812, 3000}},
      // Five minutes: it is old enough and its 300 CPU seconds count.
      {"short uptime", 5, {}, {}, {}, {4000, 812}},
      {"substring", 5, {"backup"}, {}, {3000}, {812, 4000}},
      {"empty entry ignored", 0, {""}, {}, {}, {812, 3000, 1021}},
      {"regex anchored", 0, {}, {"^/usr/sbin/"}, {1021}, {812, 3000}},
      {"regex anywhere", 0, {}, {"Xmx\\d+g"}, {3100}, {812, 1021}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto cfg = Cfg();
    cfg->min_uptime_minutes = k.uptime_minutes;
    cfg->blacklist = k.blacklist;
    cfg->blacklist_regex = k.regex;
    // The clock is not reset between cases. That does no harm, because each case builds a new
    // collector that starts with its own baseline.
    runner_.Remove(kPs);
    auto c = Make(cfg);
    auto r = TwoCollections(*c);
    for (int pid : k.gone) EXPECT_FALSE(Entities(r).contains(Job(pid))) << pid;
    for (int pid : k.present) EXPECT_TRUE(Entities(r).contains(Job(pid))) << pid;
  }
  EXPECT_THAT(logs_.Out(), HasSubstr("[DEBUG] [linux_process] Skipping PID=4000 (python3 "
                                     "young.py): uptime 600s < minimum 1800s\n"));
}

TEST_F(JobCollectorTest, IntervalWithOneSecondOfTolerance) {
  auto c = Make(Cfg());
  runner_.Set(kPs, Fixture("jobs/ps_t0.txt"));
  Collect(*c);  // baseline at 10:00:00
  EXPECT_EQ(runner_.CountCalls(kPs), 1);

  // Passes in between return at once, without listing.
  for (int s : {60, 120, 240, 298}) {
    clock_.Set(LocalTime(2024, 5, 14, 10, 0, 0) + seconds(s));
    auto r = Collect(*c);
    EXPECT_TRUE(r.metrics.empty());
  }
  // The call count proves that the early passes ran no ps, which an empty result alone would not
  // show.
  EXPECT_EQ(runner_.CountCalls(kPs), 1);
  EXPECT_THAT(logs_.Out(), HasSubstr("[INFO] [linux_process] Not at collection interval, "
                                     "returning empty results\n"));
  EXPECT_THAT(logs_.Out(), HasSubstr("interval=5m0s, shouldCollect=false\n"));

  // 299.5 s after the last collection is due.
  clock_.Set(LocalTime(2024, 5, 14, 10, 0, 0) + milliseconds(299500));
  runner_.Set(kPs, Fixture("jobs/ps_t1.txt"));
  auto r = Collect(*c);
  EXPECT_EQ(runner_.CountCalls(kPs), 2);
  EXPECT_TRUE(Entities(r).contains(Job(812)));
  EXPECT_EQ(Value(r, 812, "time_difference"), "2.00");  // 600 / 299.5

  // The interval counts from that collection.
  clock_.Advance(milliseconds(298000));
  Collect(*c);
  EXPECT_EQ(runner_.CountCalls(kPs), 2);
  // Exactly 299 s have passed, so the limit itself counts as due.
  clock_.Advance(milliseconds(1000));
  Collect(*c);
  EXPECT_EQ(runner_.CountCalls(kPs), 3);
}

// Every process used one CPU second: at most two are reported.
TEST_F(JobCollectorTest, TopTwoFallbackAtOneCpuSecond) {
  // In the second listing 10, 11 and 12 have each gained one second and 13 none. All are 9000 s
  // old or more, so the uptime filter plays no part.
  const std::string t0 =
      "PID USER TIME ELAPSED VSZ RSS COMMAND\n"
      "10 a 00:00:10 9000 1 1 /bin/a\n"
      "11 b 00:00:20 9000 1 1 /bin/b\n"
      "12 c 00:00:30 9000 1 1 /bin/c\n"
      "13 d 00:00:40 9000 1 1 /bin/d\n";
  const std::string plus_one =
      "PID USER TIME ELAPSED VSZ RSS COMMAND\n"
      "10 a 00:00:11 9300 1 1 /bin/a\n"
      "11 b 00:00:21 9300 1 1 /bin/b\n"
      "12 c 00:00:31 9300 1 1 /bin/c\n"
      "13 d 00:00:40 9300 1 1 /bin/d\n";
  // The CPU times equal those of the first listing, so even the lower limit of one second is not
  // reached.
  const std::string idle =
      "PID USER TIME ELAPSED VSZ RSS COMMAND\n"
      "10 a 00:00:10 9600 1 1 /bin/a\n"
      "11 b 00:00:20 9600 1 1 /bin/b\n";
  struct Case {
    int max;
    std::string second;
    size_t reported;
  };
  // Three processes qualify at one second, but the fallback stops at two, and a smaller configured
  // maximum lowers that to one.
  for (const Case& k : std::vector<Case>{{50, plus_one, 2}, {1, plus_one, 1}, {50, idle, 0}}) {
    auto cfg = Cfg();
    cfg->maximum_processes = k.max;
    auto c = Make(cfg);
    runner_.Set(kPs, t0);
    Collect(*c);
    clock_.Advance(seconds(300));
    runner_.Set(kPs, k.second);
    auto r = Collect(*c);
    EXPECT_EQ(r.metrics.entities().size(), k.reported) << k.max;
    EXPECT_EQ(r.architectures.size(), k.reported);
    for (const auto& a : r.architectures) {
      EXPECT_NE(a.item_id, Job(13));  // used nothing
      // One CPU second over 300 s is 0.003, which prints as "0.00"; the process is chosen by its
      // seconds, not by this rounded rate.
      EXPECT_EQ(r.metrics.GetEntityMetric(a.item_id, "time_difference").value()->Value, "0.00");
    }
  }
  EXPECT_THAT(logs_.Out(), HasSubstr("[INFO] [linux_process] No processes above timeDiffLimit, "
                                     "using timeDiffLimitMin (1s) for top 2\n"));
}

TEST_F(JobCollectorTest, TerminatedProcessesLeaveTheBaseline) {
  auto c = Make(Cfg());
  TwoCollections(*c);  // rsync (4100) is gone at the second collection
  EXPECT_THAT(logs_.Out(),
              HasSubstr("[DEBUG] [linux_process] Cleaned up 1 terminated processes from "
                        "oldMetrics\n"));

  // It comes back with more CPU time under the same key: it counts as new and
  // is not compared with its old baseline.
  clock_.Advance(seconds(300));
  // The rest of the listing is unchanged, so nothing else has used CPU since. At 4200 s of age
  // rsync passes the uptime filter, so its absence from the result comes from the missing
  // baseline.
  std::string t2 = Fixture("jobs/ps_t1.txt");
  t2 += "   4100 bob      00:09:10    4200  12000  4000 /usr/bin/rsync -a /srv/data /mnt/mirror\n";
  runner_.Set(kPs, t2);
  auto r = Collect(*c);
  EXPECT_FALSE(Entities(r).contains(Job(4100)));
  // Make (5000), new at the last collection, is compared now: no CPU used.
  EXPECT_FALSE(Entities(r).contains(Job(5000)));

  // One more interval with rsync's CPU grown: now it is reported.
  clock_.Advance(seconds(300));
  t2 = Fixture("jobs/ps_t1.txt");
  // CPU time goes from 00:09:10 to 00:19:10, which is 600 s over a 300 s interval.
  t2 += "   4100 bob      00:19:10    4500  12000  4000 /usr/bin/rsync -a /srv/data /mnt/mirror\n";
  runner_.Set(kPs, t2);
  r = Collect(*c);
  EXPECT_EQ(Value(r, 4100, "time_difference"), "2.00");
}

TEST_F(JobCollectorTest, FailingPsEmptiesTheBaseline) {
  auto c = Make(Cfg());
  runner_.Set(kPs, Fixture("jobs/ps_t0.txt"));
  Collect(*c);

  clock_.Advance(seconds(300));
  runner_.SetFailure(kPs, "exit status 1");
  // Collect is called directly here to show that a failing command still gives a result, an empty
  // one, with the error going to the log.
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());  // never fails
  EXPECT_TRUE(r->metrics.empty());
  EXPECT_THAT(logs_.Err(), HasSubstr("[ERROR] [linux_process] Failed to list processes: command "
                                     "execution failed: exit status 1\n"));

  // The next collection finds only new processes.
  clock_.Advance(seconds(300));
  // Compared with the first listing this one would report four processes. Nothing comes back
  // because the failure cleared the baseline, and this collection only fills it again.
  runner_.Set(kPs, Fixture("jobs/ps_t1.txt"));
  r = c->Collect();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->metrics.empty());
  EXPECT_EQ(runner_.CountCalls(kPs), 3);
}

TEST_F(JobCollectorTest, ClockSetBackStartsAfresh) {
  auto c = Make(Cfg());
  runner_.Set(kPs, Fixture("jobs/ps_t0.txt"));
  Collect(*c);
  // One hour back makes the time since the last collection negative. Without the restart no
  // collection would be due until the clock had passed its old value again.
  clock_.Set(LocalTime(2024, 5, 14, 9, 0, 0));
  runner_.Set(kPs, Fixture("jobs/ps_t1.txt"));
  auto r = Collect(*c);
  EXPECT_TRUE(r.metrics.empty());  // a new baseline, no negative rates
  EXPECT_EQ(runner_.CountCalls(kPs), 2);
  EXPECT_THAT(logs_.Err(), HasSubstr("re-initializing baseline metrics"));

  clock_.Advance(seconds(300));
  std::string t2 = Fixture("jobs/ps_t1.txt");
  runner_.Set(kPs, t2);
  r = Collect(*c);
  // The interval now counts from 9:00, so 9:05 is due although it lies before the very first
  // collection.
  EXPECT_EQ(runner_.CountCalls(kPs), 3);
}

TEST_F(JobCollectorTest, OverlappingCallsRunOneAfterTheOther) {
  auto c = Make(Cfg());
  runner_.Set(kPs, Fixture("jobs/ps_t0.txt"));
  std::vector<std::thread> threads;
  // The four threads share one collector, and the clock does not move. Whichever call comes first
  // takes the baseline; the others then find that no time has passed.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { (void)c->Collect(); });
  for (auto& t : threads) t.join();
  // One baseline; the other calls were not due.
  EXPECT_EQ(runner_.CountCalls(kPs), 1);
}

TEST_F(JobCollectorTest, CustomOptionsWithoutElapsedColumn) {
  // Starting from the Linux options keeps the limits and the interval, so just the differing
  // fields need setting.
  auto opts = LinuxJobCollectorOptions(Cfg());
  opts.Name = "other_jobs";
  opts.HWType = "other";
  // This has to agree with the columns of PSCommand, which lists no elapsed time.
  opts.HasElapsed = false;
  opts.PSCommand = "ps -eo pid,user,time,vsz,rss,args";
  std::vector<std::string> commands;
  int call = 0;
  // Run takes the place of the host's command runner. It captures commands and call by reference,
  // so both are declared before the collector and outlive it.
  opts.Run = [&](const std::string& cmd) -> Result<std::string> {
    commands.push_back(cmd);
    // The first call gives the baseline, later ones show 10 more CPU seconds, enough to be
    // reported.
    return call++ == 0 ? std::string(
                             "PID USER TIME VSZ RSS COMMAND\n"
                             "7 x 00:00:01 100 10 young\n")
                       : std::string(
                             "PID USER TIME VSZ RSS COMMAND\n"
                             "7 x 00:00:11 100 10 young\n");
  };
  auto c = NewJobCollector(host_, kHost, opts, logs_.Get("other"));
  EXPECT_EQ(c->Name(), "other_jobs");
  Collect(*c);
  clock_.Advance(seconds(300));
  auto r = Collect(*c);
  // No elapsed column: no uptime filter.
  ASSERT_EQ(r.architectures.size(), 1u);
  EXPECT_EQ(r.architectures[0].hw_type, "other");
  // The command text reaches Run unchanged, once per collection.
  EXPECT_THAT(commands, ElementsAre(opts.PSCommand, opts.PSCommand));
  // The host's runner saw no ps call at all.
  EXPECT_EQ(runner_.CountCalls(kPs), 0);
}

}  // namespace
}  // namespace vestro
