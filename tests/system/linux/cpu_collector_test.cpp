#include "agent/system/linux/cpu_collector.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/system/shared/serverstats.h"
#include "fakes/fake_command_runner.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::FakeCommandRunner;
using ::vestro::testing::Fixture;
using ::vestro::testing::LogCapture;
using ::vestro::testing::TempDir;

constexpr char kUuid[] = "Linux_0123abcd";
constexpr char kVmstat[] = "vmstat 60 2";

class CpuCollectorTest : public ::testing::Test {
 protected:
  CpuCollectorTest() : log_({"linux_cpu"}, Level::kInfo) {
    paths_.With(HostPaths::kProc, proc_.path().string());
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
  EXPECT_EQ(Values(*result), want);
  for (const auto& [name, metric] : result->metrics.GetEntity(kUuid)->metrics()) {
    EXPECT_TRUE(metric->Labels.empty()) << name;
  }
}

TEST_F(CpuCollectorTest, RunsTheSourcesWithoutShellAndVmstatWithItsDeadline) {
  ASSERT_TRUE(Make()->Collect().has_value());
  std::vector<std::string> calls = runner_.calls();
  std::sort(calls.begin(), calls.end());
  // /proc/loadavg is read directly, not through `cat`.
  EXPECT_EQ(calls, (std::vector<std::string>{"nproc", kVmstat}));
  EXPECT_EQ(runner_.LastOptions(kVmstat).timeout, std::chrono::seconds(90));
  EXPECT_GT(runner_.LastOptions(kVmstat).timeout, std::chrono::seconds(60));
}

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
  HostState state;
  PassContext pass(state);
  ASSERT_TRUE(c->Collect(pass).has_value());
  EXPECT_EQ(state.Stats().GetServerCpuUtil(), (ServerStat{15.0, true}));

  runner_.SetFailure("nproc");
  ASSERT_FALSE(c->Collect(pass).has_value());
  EXPECT_EQ(state.Stats().GetServerCpuUtil(), (ServerStat{15.0, true}));

  runner_.Set("nproc", "8");
  runner_.Set(kVmstat, Fixture("cpu/vmstat_power_lpar.txt"));  // us 35 sy 9
  ASSERT_TRUE(c->Collect(pass).has_value());
  EXPECT_EQ(state.Stats().GetServerCpuUtil(), (ServerStat{44.0, true}));
}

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
    proc_.Write("loadavg", Fixture("cpu/loadavg.txt"));
    runner_.Set(kVmstat, Fixture("cpu/vmstat_steal.txt"));
    runner_.Set("nproc", "8");
    c.arrange();
    LogCapture log({}, Level::kInfo);
    auto result = NewLinuxCPUCollector(host_, kUuid, log.Get("linux_cpu"))->Collect();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.error);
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
  EXPECT_NE(log_.Err().find("[ERROR] [linux_cpu] Unexpected vmstat output: " + trimmed),
            std::string::npos)
      << log_.Err();
}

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
      if (r) got[i] = Values(*r);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& v : got) EXPECT_EQ(v.at("cpu_idle"), "85");
}

}  // namespace
}  // namespace vestro
