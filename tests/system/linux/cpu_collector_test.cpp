/*
 * Checks the Linux CPU collector's figures, errors and log lines, first with vmstat and nproc
 * played by a fake runner, then with its in-process reading of /proc/stat. The base fixture points
 * /proc at a temporary directory and holds the runner, host context and log that the collectors
 * share. The reader fixture adds a fake clock, so the minute between two reads of the file passes
 * when the test advances it. That order matters: the collector must be asleep before the file is
 * replaced and the clock moved. The last test leaves the fakes aside and compares both paths on
 * the running machine.
 */
#include "agent/system/linux/cpu_collector.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "agent/system/linux/cpu_reader.h"
#include "agent/system/shared/serverstats.h"
#include "agent/utils/file.h"
#include "agent/utils/look_path.h"
#include "fakes/fake_command_runner.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::FakeCommandRunner;
using ::vestro::testing::Fixture;
using ::vestro::testing::LogCapture;
using ::vestro::testing::TempDir;

constexpr char kUuid[] = "Linux_0123abcd";
// The fake runner looks outputs up by this exact text, so it must match the command line the
// collector builds.
constexpr char kVmstat[] = "vmstat 60 2";

// Sources set up here can be changed by a test after Make(), because the collector reads them
// during Collect().
class CpuCollectorTest : public ::testing::Test {
 protected:
  // Debug lines are switched on for linux_cpu because one test reads them back; the defaults below
  // make a pass succeed unless a test overrides a source.
  CpuCollectorTest() : log_({"linux_cpu"}, Level::kInfo) {
    paths_.With(HostPaths::kProc, proc_.path().string());
    // The host context holds plain pointers to the runner and paths, so these must live as long as
    // any collector that uses it.
    host_.runner = &runner_;
    host_.paths = &paths_;
    proc_.Write("loadavg", Fixture("cpu/loadavg.txt"));
    runner_.Set(kVmstat, Fixture("cpu/vmstat_steal.txt"));
    runner_.Set("nproc", "8\n");
  }

  std::unique_ptr<LinuxCPUCollector> Make() {
    return NewLinuxCPUCollector(host_, kUuid, log_.Get("linux_cpu"));
  }

  // Runs one pass and returns the host's metrics as name -> text.
  std::map<std::string, std::string> Values(const CollectResult& r) {
    // A missing entity gives an empty map, as does one without metrics. Tests check for absent
    // keys with contains(), since operator[] on the returned map would insert an empty text.
    std::map<std::string, std::string> out;
    const MetricSet* set = r.metrics.GetEntity(kUuid);
    if (set == nullptr) return out;
    for (const auto& [name, metric] : set->metrics()) out[name] = metric->Value;
    return out;
  }

  TempDir proc_;
  HostPaths paths_;
  FakeCommandRunner runner_;
  HostContext host_;
  LogCapture log_;
};

TEST_F(CpuCollectorTest, IdentifiesItself) {
  auto c = Make();
  EXPECT_EQ(c->Name(), "linux_cpu");
  EXPECT_EQ(c->GetEntityType(), "server");
  EXPECT_TRUE(c->TryInit().has_value());
}

TEST_F(CpuCollectorTest, FilesEveryKeyUnderTheHost) {
  auto result = Make()->Collect();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->metrics.GetAllEntities(), std::vector<std::string>{kUuid});
  EXPECT_TRUE(result->architectures.empty());

  // us 10, sy 5, id 80, wa 0, st 5 on eight processors with a load of 0.29.
  const std::map<std::string, std::string> want = {
      {"blocked_processes", "0"}, {"cpu_usr", "10"},           {"cpu_sys", "5"},
      {"cpu_idle", "85"},         {"cpu_wait", "0"},           {"st_cpu", "5"},
      {"cpu_util", "15"},         {"logical_processors", "8"}, {"load_avrg", "0"},
      {"load_avrg_perc", "3"},    {"cpu_core", "1.20"},
  };
  // Idle is what usage and wait leave, 100 - 10 - 5 - 0 = 85, not vmstat's id of 80, so steal
  // counts as idle. The load share is 0.29 / 8 = 3.6 %, cut to 3, and 15 % of eight processors
  // gives 1.20 cores.
  EXPECT_EQ(Values(*result), want);
  for (const auto& [name, metric] : result->metrics.GetEntity(kUuid)->metrics()) {
    EXPECT_TRUE(metric->Labels.empty()) << name;
  }
}

TEST_F(CpuCollectorTest, RunsTheSourcesWithoutShellAndVmstatWithItsDeadline) {
  ASSERT_TRUE(Make()->Collect().has_value());
  std::vector<std::string> calls = runner_.calls();
  // Sorting keeps the order in which the two commands are started out of the check.
  std::sort(calls.begin(), calls.end());
  // /proc/loadavg is read directly, not through `cat`.
  EXPECT_EQ(calls, (std::vector<std::string>{"nproc", kVmstat}));
  EXPECT_EQ(runner_.LastOptions(kVmstat).timeout, std::chrono::seconds(90));
  // The command samples for 60 s by design, so a deadline at or below that would kill every normal
  // run.
  EXPECT_GT(runner_.LastOptions(kVmstat).timeout, std::chrono::seconds(60));
}

// With one processor the core usage is 0.39, from 22 + 6 + 11: wait counts here although cpu_util
// (28) leaves it out. The load share is 28 rather than 29 because 0.29 as a float is slightly
// smaller and the fraction is cut off.
TEST_F(CpuCollectorTest, CoreUsageAndLoadShareFollowTheProcessorCount) {
  runner_.Set(kVmstat, Fixture("cpu/vmstat_procps4_gu.txt"));  // us 22 sy 6 wa 11
  runner_.Set("nproc", "1");
  auto result = Make()->Collect();
  ASSERT_TRUE(result.has_value());
  auto v = Values(*result);
  EXPECT_EQ(v["cpu_util"], "28");
  EXPECT_EQ(v["cpu_idle"], "61");
  EXPECT_EQ(v["load_avrg"], "0");
  EXPECT_EQ(v["load_avrg_perc"], "28");  // 0.29 held in single precision
  EXPECT_EQ(v["cpu_core"], "0.39");
  EXPECT_EQ(v["blocked_processes"], "2");
}

TEST_F(CpuCollectorTest, PublishesUtilisationOnlyFromSuccessfulPasses) {
  auto c = Make();
  // One state serves all three passes, so a figure published by one pass is still there for the
  // next to keep or replace.
  HostState state;
  PassContext pass(state);
  ASSERT_TRUE(c->Collect(pass).has_value());
  EXPECT_EQ(state.Stats().GetServerCpuUtil(), (ServerStat{15.0, true}));

  runner_.SetFailure("nproc");
  ASSERT_FALSE(c->Collect(pass).has_value());
  // The failed pass leaves the earlier 15 in place, still marked true, instead of clearing it.
  EXPECT_EQ(state.Stats().GetServerCpuUtil(), (ServerStat{15.0, true}));

  runner_.Set("nproc", "8");
  runner_.Set(kVmstat, Fixture("cpu/vmstat_power_lpar.txt"));  // us 35 sy 9
  ASSERT_TRUE(c->Collect(pass).has_value());
  // Usage is user plus system time, 35 + 9 = 44.
  EXPECT_EQ(state.Stats().GetServerCpuUtil(), (ServerStat{44.0, true}));
}

// A source that cannot be run or read fails the whole pass, unlike one that delivers a value that
// does not parse, which costs just the keys built on it.
TEST_F(CpuCollectorTest, AnyFailingSourceFailsThePass) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nproc missing", [&] { runner_.Remove("nproc"); },
       "error executing command: command execution failed: exec: \"nproc\": executable file "
       "not found in $PATH"},
      {"vmstat fails", [&] { runner_.SetFailure(kVmstat, "timed out after 1m30s"); },
       "error executing command: command execution failed: timed out after 1m30s"},
      {"loadavg unreadable", [&] { std::filesystem::remove(proc_.path() / "loadavg"); },
       "error executing command: command execution failed: open " +
           (proc_.path() / "loadavg").string() + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every source is put back before the case breaks its own, otherwise the damage done by the
    // previous case would decide the result.
    proc_.Write("loadavg", Fixture("cpu/loadavg.txt"));
    runner_.Set(kVmstat, Fixture("cpu/vmstat_steal.txt"));
    runner_.Set("nproc", "8");
    c.arrange();
    // A log of its own for each case keeps a line from an earlier case from satisfying the search.
    LogCapture log({}, Level::kInfo);
    auto result = NewLinuxCPUCollector(host_, kUuid, log.Get("linux_cpu"))->Collect();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.error);
    // The log line starts with a capital letter where the returned error has a small one, so the
    // shared prefix is cut off and the rest compared.
    const std::string cause = c.error.substr(std::string("error executing command: ").size());
    EXPECT_NE(log.Err().find("[ERROR] [linux_cpu] Error executing command: " + cause + "\n"),
              std::string::npos)
        << log.Err();
  }
}

TEST_F(CpuCollectorTest, HeadingOnlyVmstatFailsWithItsText) {
  std::string text = Fixture("cpu/vmstat_headings_only.txt");
  runner_.Set(kVmstat, text);
  auto result = Make()->Collect();
  ASSERT_FALSE(result.has_value());
  // The runner hands the output over without the final newline.
  std::string trimmed = text.substr(0, text.size() - 1);
  EXPECT_EQ(result.error().message, "unexpected vmstat output: " + trimmed);
  // The log line stays one line: the output's line ends are escaped.
  EXPECT_NE(log_.Err().find(
                "[ERROR] [linux_cpu] Unexpected vmstat output: " + EscapeControl(trimmed) + "\n"),
            std::string::npos)
      << log_.Err();
}

// Bad values do not fail the pass. With wait unreadable, idle becomes 100 - 23 = 77, as if wait
// were 0, and with no usable processor count cpu_core is still delivered, as 0.00.
TEST_F(CpuCollectorTest, UnparsableValuesAreLoggedAndLeftOut) {
  runner_.Set(kVmstat, Fixture("cpu/vmstat_bad_value.txt"));
  runner_.Set("nproc", "lots");
  proc_.Write("loadavg", "busy 1 1 1/1 1\n");
  auto result = Make()->Collect();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  auto v = Values(*result);
  for (const char* absent : {"blocked_processes", "cpu_wait", "st_cpu", "logical_processors",
                             "load_avrg", "load_avrg_perc"}) {
    EXPECT_FALSE(v.contains(absent)) << absent;
  }
  EXPECT_EQ(v["cpu_idle"], "77");
  EXPECT_EQ(v["cpu_util"], "23");
  EXPECT_EQ(v["cpu_core"], "0.00");
  std::string err = log_.Err();
  for (const char* line : {
           "[ERROR] [linux_cpu] Failed to parse stat x: parsing \"x\": invalid syntax\n",
           "[ERROR] [linux_cpu] Failed to parse stat 4.5: parsing \"4.5\": invalid syntax\n",
           "[ERROR] [linux_cpu] Failed to parse core count lots: parsing \"lots\": invalid "
           "syntax\n",
           "[ERROR] [linux_cpu] Failed to parse load avg busy: parsing \"busy\": invalid syntax\n",
       }) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
}

// An empty file can be read, so it costs the load keys and an error line; a missing file would
// fail the pass.
TEST_F(CpuCollectorTest, EmptyLoadavgLeavesTheLoadKeysOut) {
  proc_.Write("loadavg", "");
  auto result = Make()->Collect();
  ASSERT_TRUE(result.has_value());
  auto v = Values(*result);
  EXPECT_FALSE(v.contains("load_avrg"));
  EXPECT_FALSE(v.contains("load_avrg_perc"));
  EXPECT_EQ(v["logical_processors"], "8");
  EXPECT_NE(log_.Err().find("[ERROR] [linux_cpu] Unexpected loadavg output: \n"),
            std::string::npos);
}

// The line ends after sy, so the missing wait counts as 0: idle is 100 - 16 = 84 and core usage 16
// % of 8, which is 1.28.
TEST_F(CpuCollectorTest, ShortReportLineKeepsThePassGoing) {
  runner_.Set(kVmstat, Fixture("cpu/vmstat_short_line.txt"));  // us 12 sy 4, no id/wa/st
  auto result = Make()->Collect();
  ASSERT_TRUE(result.has_value());
  auto v = Values(*result);
  EXPECT_EQ(v["cpu_usr"], "12");
  EXPECT_FALSE(v.contains("cpu_wait"));
  EXPECT_FALSE(v.contains("st_cpu"));
  EXPECT_EQ(v["cpu_idle"], "84");
  EXPECT_EQ(v["cpu_core"], "1.28");
}

TEST_F(CpuCollectorTest, DebugLinesNameTheArchitectureAndTheMetrics) {
  ASSERT_TRUE(Make()->Collect().has_value());
  std::string out = log_.Out();
  EXPECT_NE(out.find("[DEBUG] [linux_cpu] Collecting CPU core count using nproc or lparstat\n"),
            std::string::npos);
  EXPECT_NE(out.find("[DEBUG] [linux_cpu] Detected architecture: " +
                     std::string(BuildArchitecture()) + "\n"),
            std::string::npos);
  // The names are in sorted order, and cpu_core is not among them although the pass delivers it.
  EXPECT_NE(out.find("[DEBUG] [linux_cpu] Collected CPU metrics: map[blocked_processes:0 "
                     "cpu_idle:85 cpu_sys:5 cpu_usr:10 cpu_util:15 cpu_wait:0 load_avrg:0 "
                     "load_avrg_perc:3 logical_processors:8 st_cpu:5]\n"),
            std::string::npos)
      << out;
#if defined(__x86_64__)
  EXPECT_EQ(BuildArchitecture(), "amd64");
#endif
}

TEST_F(CpuCollectorTest, OverlappingPassesDoNotDisturbEachOther) {
  auto c = Make();
  std::vector<std::thread> threads;
  std::vector<std::map<std::string, std::string>> got(4);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = c->Collect();
      // Each thread writes its own slot, so no lock is needed and the slots are read after the
      // joins. A failed pass leaves its map empty, and at() below then throws.
      if (r) got[i] = Values(*r);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& v : got) EXPECT_EQ(v.at("cpu_idle"), "85");
}


// --- the in-process readers --------------------------------------------------

// What nproc prints here: the processors this thread may run on.
std::string AffinityText() {
  // Counts the mask of the calling thread, which may be smaller than the number of processors
  // online, for example in a restricted container.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
  return std::to_string(CPU_COUNT(&set));
}

// Switches the collector to reading /proc/stat itself. The fake runner stays attached, so tests
// can tell whether a command was started after all.
class CpuReaderTest : public CpuCollectorTest {
 protected:
  CpuReaderTest() {
    host_.clock = &clock_;
    host_.use_commands = false;
  }

  // One pass on the reader path: /proc/stat holds `first` until the
  // collector sleeps for its minute, then `second`.
  Result<CollectResult> ReaderPass(LinuxCPUCollector& c, const std::string& first,
                                   const std::string& second) {
    proc_.Write("stat", first);
    auto pass = std::async(std::launch::async, [&] { return c.Collect(); });
    // Once the collector sleeps it has taken its first reading, so the file can be replaced.
    // Writing earlier could make both readings see the second text. `first` must therefore be good
    // enough for the collector to reach its sleep.
    clock_.WaitForSleepers(1);
    proc_.Write("stat", second);
    clock_.Advance(kVmstatInterval);
    return pass.get();
  }

  FakeClock clock_{TimePoint(std::chrono::seconds(1714557600))};
};

TEST_F(CpuReaderTest, ReaderDeliversWhatTheCommandsDeliver) {
  // The reader takes the processor count from the affinity mask, so the fake nproc must print the
  // same number or the core and load shares would differ.
  runner_.Set("nproc", AffinityText());
  for (const std::string dir : {"live_x86_64", "guest_time", "jiffies_backwards", "old_kernel"}) {
    SCOPED_TRACE(dir);
    const std::string base = "cpu/native/" + dir + "/";
    runner_.Set(kVmstat, Fixture(base + "vmstat"));
    HostContext commands = host_;
    commands.use_commands = true;
    auto by_command = NewLinuxCPUCollector(commands, kUuid, log_.Get("linux_cpu"))->Collect();
    ASSERT_TRUE(by_command.has_value()) << by_command.error().message;

    // Taken after the command pass, so any later increase comes from the reader.
    const int calls = static_cast<int>(runner_.calls().size());
    auto reader = Make();
    auto by_reader = ReaderPass(*reader, Fixture(base + "stat1"), Fixture(base + "stat2"));
    ASSERT_TRUE(by_reader.has_value()) << by_reader.error().message;
    EXPECT_EQ(Values(*by_reader), Values(*by_command));
    EXPECT_EQ(static_cast<int>(runner_.calls().size()), calls);  // no process started
  }
  EXPECT_EQ(log_.Err(), "");
}

// The switch lasts for the collector's lifetime. No test code advances the clock here, so a second
// pass that went back to the reader would hang in its sleep. The processor count still comes from
// the affinity mask, hence no nproc call.
TEST_F(CpuReaderTest, MissingStatFallsBackToVmstatForGood) {
  auto c = Make();
  auto first = c->Collect();  // no /proc/stat in the tree: no sleep, the command
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(Values(*first)["cpu_usr"], "10");
  proc_.Write("stat", Fixture("cpu/native/zero_delta/stat1"));
  auto second = c->Collect();  // the file is back; the command stays
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(runner_.CountCalls(kVmstat), 2);
  EXPECT_EQ(runner_.CountCalls("nproc"), 0);
  const std::string warn = "[WARN] [linux_cpu] Cannot read /proc/stat (open " +
                           (proc_.path() / "stat").string() +
                           ": no such file or directory); using `vmstat 60 2` instead\n";
  const std::string err = log_.Err();
  EXPECT_NE(err.find(warn), std::string::npos) << err;
  EXPECT_EQ(err.find("[WARN]"), err.rfind("[WARN]")) << err;  // once
}

TEST_F(CpuReaderTest, StatVanishingDuringTheMinuteFailsThatPassOnly) {
  auto c = Make();
  proc_.Write("stat", Fixture("cpu/native/guest_time/stat1"));
  auto pass = std::async(std::launch::async, [&] { return c->Collect(); });
  clock_.WaitForSleepers(1);
  // The first reading has succeeded by now, so the loss shows at the second one. This pass fails,
  // and the next one runs vmstat.
  std::filesystem::remove(proc_.path() / "stat");
  clock_.Advance(kVmstatInterval);
  auto r = pass.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "error executing command: command execution failed: open " +
                                   (proc_.path() / "stat").string() +
                                   ": no such file or directory");
  EXPECT_NE(log_.Err().find("[WARN] [linux_cpu] Cannot read /proc/stat"), std::string::npos);
  ASSERT_TRUE(c->Collect().has_value());
  EXPECT_EQ(runner_.CountCalls(kVmstat), 1);
}

// Unusable content is treated differently from an unreadable file: the same collector stays on the
// reader through all these failures, with no command run and no warning.
TEST_F(CpuReaderTest, BadStatFailsThePassLikeAFailingVmstatWithoutFallingBack) {
  auto c = Make();
  const std::string good = Fixture("cpu/native/guest_time/stat2");
  for (const std::string bad : {std::string(), std::string("cpu  1 2 3\n"),
                                std::string("\x01\x02garbage\nprocs_blocked 3\n")}) {
    SCOPED_TRACE(bad);
    proc_.Write("stat", bad);
    // vmstat gives up on such a file; so does the reader, before its minute.
    auto r = c->Collect();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with(
        "error executing command: unexpected /proc/stat content: "))
        << r.error().message;
    // Truncated at the end of the minute: the same.
    auto late = ReaderPass(*c, good, bad);
    ASSERT_FALSE(late.has_value());
  }
  EXPECT_TRUE(runner_.calls().empty());
  EXPECT_NE(log_.Err().find("[ERROR] [linux_cpu] Error executing command: unexpected /proc/stat"),
            std::string::npos);
  EXPECT_EQ(log_.Err().find("WARN"), std::string::npos);
}

TEST_F(CpuCollectorTest, UseCommandsRunsVmstatAndNprocWithStatPresent) {
  proc_.Write("stat", Fixture("cpu/native/guest_time/stat1"));
  ASSERT_TRUE(Make()->Collect().has_value());
  EXPECT_EQ(runner_.CountCalls(kVmstat), 1);
  EXPECT_EQ(runner_.CountCalls("nproc"), 1);
}

TEST(CpuCollectorLiveTest, ReaderAgreesWithVmstatAndNprocOnThisMachine) {
  if (!IsOnPath("vmstat") || !IsOnPath("nproc") || ::access("/proc/stat", R_OK) != 0) {
    GTEST_SKIP() << "no vmstat, nproc or /proc/stat here";
  }
  // nproc and the affinity mask do not move.
  CommandRunner& runner = DefaultCommandRunner();
  auto nproc = runner.Run({"nproc"});
  ASSERT_TRUE(nproc.has_value()) << nproc.error().message;
  EXPECT_EQ(ParseCoreCount(*nproc).count, ParseCoreCount(AffinityText()).count);

  // The shares do: the reader's two reads bracket vmstat's interval, so
  // they may differ by the ticks outside that interval.
  auto before = ReadFile("/proc/stat");
  auto text = runner.Run({"vmstat", "1", "2"});
  auto after = ReadFile("/proc/stat");
  ASSERT_TRUE(before && text && after);
  auto by_command = ParseVmstat(*text);
  auto by_reader = VmstatFromProcStat(*before, *after);
  ASSERT_TRUE(by_command.has_value() && by_reader.has_value());
  EXPECT_TRUE(by_reader->problems.empty());
  EXPECT_EQ(by_command->problems, by_reader->problems);

  auto total = [](const std::string& stat) {
    auto s = ParseProcStat(stat);
    uint64_t t = 0;
    // Just the first eight counters are added: the guest times that follow are already contained
    // in user and nice time.
    for (int i = 0; i < 8; ++i) t += s->tics[i];
    return static_cast<double>(t);
  };
  const double outer = total(*after) - total(*before);
  // A deliberately low estimate of the ticks in vmstat's one second. With 4 processors at 100
  // ticks per second it is 360; if the outer reads span 410, the slack is 100 * 50 / 410, about 12
  // points, and the shares may differ by about 14.
  const double inner = 0.9 * static_cast<double>(sysconf(_SC_CLK_TCK)) *
                       static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
  const double slack = outer > inner ? 100 * (outer - inner) / outer : 0;
  for (const char* key : {"cpu_usr", "cpu_sys", "cpu_idle", "cpu_wait", "st_cpu"}) {
    // A column that this vmstat did not deliver has nothing to compare with, and at() would throw
    // on it.
    if (!by_command->values.contains(key)) continue;
    EXPECT_NEAR(by_reader->values.at(key), by_command->values.at(key), slack + 2) << key;
  }
}

}  // namespace
}  // namespace vestro
