/*
 * Tests the Linux base configuration collector on canned command output and fixture files. Env
 * holds a fake command runner, a fake clock, the host paths and a log capture, and Make() builds a
 * collector on pointers to them, so an Env must outlive its collectors. The tests adjust these
 * fakes, run one or more passes and check the gathered properties, the commands run and the log
 * text. After its first pass the collector gathers only on quarter hours, so tests with several
 * passes move the clock between them.
 */
#include "agent/system/linux/baseconf_collector.h"

#include <gtest/gtest.h>

#include "fakes/fake_command_runner.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using testing::FakeCommandRunner;
using testing::Fixture;
using testing::FixturePath;
using testing::LogCapture;
using testing::TempDir;

constexpr char kHost[] = "Linux_h1";

HostPaths FixtureHost(const std::string& name) {
  HostPaths paths;
  paths.With(HostPaths::kEtc, FixturePath("baseconf/" + name + "/etc"))
      .With(HostPaths::kProc, FixturePath("baseconf/" + name + "/proc"));
  return paths;
}

// A RHEL 8 guest on KVM with every command answering.
struct Env {
  FakeCommandRunner runner;
  // 10:07 is no quarter hour, so whatever is gathered at this time comes from the first-pass rule
  // and not from the schedule.
  FakeClock clock{LocalTime(2026, 3, 10, 10, 7, 0)};
  HostPaths paths = FixtureHost("host_rhel");
  LogCapture logs{{"linux_baseconf"}};

  Env() {
    runner.Set("lscpu", Fixture("baseconf/lscpu_kvm_rhel8.txt"));
    runner.Set("systemd-detect-virt", "kvm\n");
    runner.Set("hostname", "db-prod-01\n");
  }
  std::unique_ptr<LinuxBaseconfCollector> Make() {
    return NewLinuxBaseconfCollector(HostContext{&runner, &clock, &paths}, kHost,
                                     logs.Get("linux_baseconf"));
  }
};

// Runs one pass and returns the properties filed under kHost. The map is empty both when the pass
// fails, which also fails the test, and when it gathered nothing. Each call also checks that the
// pass yields no metrics or architectures and at most one configured host.
ConfigurationMetrics PropertiesOf(LinuxBaseconfCollector& c) {
  auto result = c.Collect();
  EXPECT_TRUE(result);
  if (!result) return {};
  EXPECT_TRUE(result->metrics.GetAllEntities().empty());
  EXPECT_TRUE(result->architectures.empty());
  const ConfigurationMetrics* props = result->configurations.GetConfsByUUID(kHost);
  EXPECT_LE(result->configurations.size(), 1u);
  return props ? *props : ConfigurationMetrics{};
}

TEST(BaseconfCollectorTest, GathersTheHostOnTheFirstPass) {
  Env env;
  auto c = env.Make();
  EXPECT_EQ(c->Name(), "linux_baseconf");
  EXPECT_EQ(c->GetEntityType(), "server");
  EXPECT_TRUE(c->TryInit());

  // The whole map is compared, so an extra property fails the test as much as a missing one. The
  // counts agree with each other: 4 sockets x 1 core x 1 thread = 4 CPUs.
  ConfigurationMetrics want = {
      {"OS", "Red Hat Enterprise Linux release 8.9 (Ootpa)"},
      {"architecture", "x86_64"},
      {"cores_per_socket", "1"},
      {"cpu_count", "4"},
      {"cpu_mhz", "2394.45"},
      {"hostname", "db-prod-01"},
      {"hypervisor_vendor", "KVM"},
      {"model_name", "Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz"},
      {"sockets", "4"},
      {"threads_per_core", "1"},
      {"uptime", "1d 2h 3m 4s"},
      {"virtualization", "kvm"},
  };
  EXPECT_EQ(PropertiesOf(*c), want);
  // The "CPU MHz" line made the table run unnecessary; no command went
  // through a shell.
  EXPECT_EQ(env.runner.CountCalls("lscpu -e=MHZ"), 0);
  // rfind("bash", 0) is 0 only for a call that starts with "bash".
  for (const auto& call : env.runner.calls()) EXPECT_NE(call.rfind("bash", 0), 0u) << call;
  EXPECT_EQ(env.logs.Err(), "");
  EXPECT_NE(
      env.logs.Out().find("[DEBUG] [linux_baseconf] Collected CPU info: map[Linux_h1:map[OS:"
                          "Red Hat Enterprise Linux release 8.9 (Ootpa) architecture:x86_64 "),
      std::string::npos)
      << env.logs.Out();
}

TEST(BaseconfCollectorTest, GathersOnFirstPassThenOnQuarterHours) {
  Env env;
  auto c = env.Make();
  std::vector<std::string> gathered;
  // 10:07 .. 11:01, one pass per minute.
  for (int i = 0; i <= 54; ++i) {
    auto result = c->Collect();
    ASSERT_TRUE(result);
    std::time_t t = WallClock::to_time_t(env.clock.Now());
    std::tm tm{};
    localtime_r(&t, &tm);
    if (!result->configurations.empty()) {
      // Minutes are not padded, so 10:07 is recorded as "10:7" and 11:00 as "11:0".
      gathered.push_back(std::to_string(tm.tm_hour) + ":" + std::to_string(tm.tm_min));
      EXPECT_EQ(result->configurations.GetValue(kHost, "cpu_mhz"), "2394.45");
    }
    env.clock.Advance(std::chrono::minutes(1));
  }
  EXPECT_EQ(gathered, (std::vector<std::string>{"10:7", "10:15", "10:30", "10:45", "11:0"}));
  // One lscpu run per gathering: the 50 other passes of the 55 do not run it.
  EXPECT_EQ(env.runner.CountCalls("lscpu"), 5);
}

TEST(BaseconfCollectorTest, CpuMhzFallsBackToTheProcessorTable) {
  struct Case {
    std::string name;
    std::optional<std::string> table;  // none: the command fails
    std::string want;
    std::string log;  // a line expected in the log
  };
  // A table with only its heading gives "unknown", as a failing command does, but a "-" in it is
  // kept as the value and merely logged at debug level.
  const std::vector<Case> cases = {
      {"table", Fixture("baseconf/lscpu_e_mhz.txt"), "3000.00", ""},
      {"heading only", Fixture("baseconf/lscpu_e_mhz_heading_only.txt"), "unknown", ""},
      {"no clock known", Fixture("baseconf/lscpu_e_mhz_dash.txt"), "-",
       "[DEBUG] [linux_baseconf] Error parsing CPU MHz value from lscpu -e: parsing \"-\": "
       "invalid syntax\n"},
      {"command fails", std::nullopt, "unknown",
       "[WARN] [linux_baseconf] Failed to execute lscpu -e command: command execution failed: "
       "exit status 1\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Env env;
    // With this output the collector has to ask for the processor table, as the single "lscpu
    // -e=MHZ" call checked below shows.
    env.runner.Set("lscpu", Fixture("baseconf/lscpu_baremetal_debian12.txt"));
    if (tc.table) {
      env.runner.Set("lscpu -e=MHZ", *tc.table);
    } else {
      env.runner.SetFailure("lscpu -e=MHZ");
    }
    auto props = PropertiesOf(*env.Make());
    EXPECT_EQ(props["cpu_mhz"], tc.want);
    EXPECT_EQ(props["model_name"], "Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz");
    EXPECT_EQ(props.count("hypervisor_vendor"), 0u);
    EXPECT_EQ(env.runner.CountCalls("lscpu -e=MHZ"), 1);
    // An empty `log` means that no line is looked for, not that the log must be empty.
    if (!tc.log.empty()) {
      EXPECT_NE(env.logs.All().find(tc.log), std::string::npos) << env.logs.All();
    }
  }
}

TEST(BaseconfCollectorTest, CpuMhzThatIsNotANumberIsKeptAsPrinted) {
  Env env;
  // A "CPU MHz" line that is present but unreadable still counts: its text is kept with a warning,
  // and the processor table is not asked for.
  env.runner.Set("lscpu", "Architecture: x86_64\nCPU MHz: fast\n");
  auto props = PropertiesOf(*env.Make());
  EXPECT_EQ(props["cpu_mhz"], "fast");
  EXPECT_EQ(env.runner.CountCalls("lscpu -e=MHZ"), 0);
  EXPECT_EQ(env.logs.Err(),
            "[WARN] [linux_baseconf] Error parsing CPU MHz value: parsing \"fast\": invalid "
            "syntax\n");
}

TEST(BaseconfCollectorTest, NoVirtualizationReadsNotApplicable) {
  Env env;
  // Bare metal: the command prints "none" and exits with status 1.
  env.runner.SetFailure("systemd-detect-virt", "exit status 1");
  auto props = PropertiesOf(*env.Make());
  EXPECT_EQ(props["virtualization"], "n/a");
  // A failing systemd-detect-virt is an ordinary answer here, so it must leave no warning or
  // error.
  EXPECT_EQ(env.logs.Err(), "");
}

TEST(BaseconfCollectorTest, OperatingSystemName) {
  TempDir dir;
  dir.Write("no_pretty/os-release", "NAME=\"Alpine Linux\"\nID=alpine\n");
  dir.Write("empty_release/system-release", "");
  dir.Write("empty_release/os-release", "PRETTY_NAME=\"not used\"\n");
  std::filesystem::create_directories(dir.path() / "nothing");
  struct Case {
    std::string name;
    std::string etc;
    std::string want;
  };
  // system-release wins whenever it exists, even when empty, and then os-release is not used. A
  // file without a usable name gives "", while "unknown" is kept for a host with neither file.
  const std::vector<Case> cases = {
      {"system-release first", FixturePath("baseconf/host_rhel/etc"),
       "Red Hat Enterprise Linux release 8.9 (Ootpa)"},
      {"os-release pretty name", FixturePath("baseconf/host_debian/etc"),
       "Debian GNU/Linux 12 (bookworm)"},
      {"no pretty name", dir.Join("no_pretty"), ""},
      {"empty system-release", dir.Join("empty_release"), ""},
      {"neither file", dir.Join("nothing"), "unknown"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Env env;
    env.paths.With(HostPaths::kEtc, tc.etc);
    auto props = PropertiesOf(*env.Make());
    // The key is checked first because props["OS"] would insert an empty value for a missing key,
    // and two cases expect exactly "".
    ASSERT_EQ(props.count("OS"), 1u);
    EXPECT_EQ(props["OS"], tc.want);
  }
}

TEST(BaseconfCollectorTest, UnreadableUptimeIsLoggedAndLeftOut) {
  TempDir dir;
  Env env;
  // proc is never created in the temporary directory, so opening uptime fails. Only that property
  // is lost; the hostname is still gathered.
  env.paths.With(HostPaths::kProc, dir.Join("proc"));
  auto props = PropertiesOf(*env.Make());
  EXPECT_EQ(props.count("uptime"), 0u);
  EXPECT_EQ(props["hostname"], "db-prod-01");
  std::string err = env.logs.Err();
  // Only the start is compared, up to where the system's own error text follows.
  EXPECT_EQ(err.rfind("[ERROR] [linux_baseconf] Failed to read uptime: open " + dir.Join("proc") +
                          "/uptime: ",
                      0),
            0u)
      << err;
}

TEST(BaseconfCollectorTest, FailingHostnameReadsUnknown) {
  Env env;
  env.runner.SetFailure("hostname");
  EXPECT_EQ(PropertiesOf(*env.Make())["hostname"], "unknown");
}

TEST(BaseconfCollectorTest, FailingLscpuGathersNothingAndStillEndsTheFirstRun) {
  Env env;
  env.runner.SetFailure("lscpu", "exec: \"lscpu\": executable file not found in $PATH");
  auto c = env.Make();
  EXPECT_TRUE(PropertiesOf(*c).empty());
  EXPECT_EQ(env.logs.Err(),
            "[ERROR] [linux_baseconf] Error executing command: command execution failed: exec: "
            "\"lscpu\": executable file not found in $PATH\n");
  // lscpu runs first, and its failure ends the gathering before any other command is run.
  EXPECT_EQ(env.runner.calls(), (std::vector<std::string>{"lscpu"}));
  // 10:08 is no quarter hour: the first run is over even though it failed.
  env.clock.Advance(std::chrono::minutes(1));
  // An empty result alone could also mean a second failure; the unchanged count of one lscpu call
  // shows that this pass did not try.
  EXPECT_TRUE(PropertiesOf(*c).empty());
  EXPECT_EQ(env.runner.CountCalls("lscpu"), 1);
  // 10:15: lscpu works again.
  env.runner.Set("lscpu", Fixture("baseconf/lscpu_kvm_rhel8.txt"));
  // The schedule picks up again at the next quarter hour, with the same collector, so a failed
  // first run does not stop later gathering.
  env.clock.Set(LocalTime(2026, 3, 10, 10, 15, 0));
  EXPECT_EQ(PropertiesOf(*c)["cpu_count"], "4");
}

}  // namespace
}  // namespace vestro
