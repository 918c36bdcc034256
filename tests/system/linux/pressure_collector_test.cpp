/*
 * Tests the collector that reads the cpu, io and memory pressure files under a proc root and
 * reports their some and full values as metrics of the host. Each test points a FakeHost at a
 * fixture tree or a temporary directory, builds a collector from its context and inspects the
 * result of Collect, often together with the captured log. A psi-stat configuration value, taken
 * from the fake clock, accompanies the metrics and is left out when there are none. Missing,
 * unreadable and empty files must not make a collection fail.
 */
#include "agent/system/linux/pressure_collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::Fixture;
using ::vestro::testing::FixturePath;
using ::vestro::testing::LogCapture;
using ::vestro::testing::TempDir;
using namespace std::chrono_literals;

constexpr char kHost[] = "Linux_5f3c9a";
constexpr int64_t kStartUnix = 1714557600;  // 2024-05-01 10:00:00 UTC

// ctx holds pointers to the clock and paths of this same object, so a copied FakeHost would still
// refer to the members of the original. The tests declare it before the collector, which makes it
// outlive the collector.
struct FakeHost {
  FakeClock clock{TimePoint(std::chrono::seconds(kStartUnix))};
  HostPaths paths;
  HostContext ctx;

  explicit FakeHost(const std::string& proc_root) {
    paths.With(HostPaths::kProc, proc_root);
    ctx.clock = &clock;
    ctx.paths = &paths;
  }
};

// Flattens the host's metrics into name and value strings, so that a test can compare the full set
// at once and sees an unexpected metric as well as a missing one. A result without the host gives
// an empty map.
std::map<std::string, std::string> HostMetrics(const CollectResult& r) {
  std::map<std::string, std::string> out;
  const MetricSet* set = r.metrics.GetEntity(kHost);
  if (set == nullptr) return out;
  for (const auto& [name, metric] : set->metrics()) out[name] = metric->Value;
  return out;
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa". An empty search text would match at every position and is not useful here.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(LinuxPressureCollectorTest, Identity) {
  FakeHost host(FixturePath("pressure/kernel-6.1/proc"));
  auto c = NewLinuxPressureCollector(host.ctx, kHost);
  EXPECT_EQ(c->Name(), "linux_pressure");
  EXPECT_EQ(c->GetEntityType(), "server");
  EXPECT_TRUE(c->TryInit().has_value());
}

TEST(LinuxPressureCollectorTest, AllSixValuesAsWrittenAndTheStamp) {
  FakeHost host(FixturePath("pressure/kernel-6.1/proc"));
  // Declared before the collector, so the capture is still alive for as long as the collector can
  // log to it.
  LogCapture logs({"linux_pressure"});
  auto c = NewLinuxPressureCollector(host.ctx, kHost, logs.Get("linux_pressure"));
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  // Values are compared as strings because they are passed on as written: "0.00" must not become
  // "0", nor "10.90" become "10.9".
  std::map<std::string, std::string> want = {
      {"psi_cpu_some", "1.25"}, {"psi_cpu_full", "0.00"},    {"psi_io_some", "12.34"},
      {"psi_io_full", "10.90"}, {"psi_memory_some", "0.07"}, {"psi_memory_full", "0.05"},
  };
  EXPECT_EQ(HostMetrics(*r), want);
  EXPECT_EQ(r->metrics.Size(), (std::pair<size_t, size_t>{1, 6}));
  EXPECT_EQ(r->configurations.GetValue(kHost, "psi-stat"), std::to_string(kStartUnix));
  EXPECT_EQ(r->configurations.size(), 1u);
  EXPECT_TRUE(r->architectures.empty());

  // The log contains full paths, which depend on where the fixtures lie, so the expected text is
  // built from the same root.
  const std::string root = FixturePath("pressure/kernel-6.1/proc");
  // An exact match fixes the order cpu, io, memory and rules out extra lines. The last line
  // borrows String() from the result, so this test does not depend on how a metric set is
  // formatted.
  EXPECT_EQ(logs.Out(),
            "[DEBUG] [linux_pressure] Collecting PSI pressure metrics\n"
            "[DEBUG] [linux_pressure] Parsed " +
                root +
                "/pressure/cpu: some=1.25, full=0.00\n"
                "[DEBUG] [linux_pressure] Parsed " +
                root +
                "/pressure/io: some=12.34, full=10.90\n"
                "[DEBUG] [linux_pressure] Parsed " +
                root +
                "/pressure/memory: some=0.07, full=0.05\n"
                "[DEBUG] [linux_pressure] Collected PSI pressure metrics: " +
                r->metrics.GetEntity(kHost)->String() + "\n");
  EXPECT_EQ(logs.Err(), "");
}

TEST(LinuxPressureCollectorTest, TheStampChangesEveryPass) {
  FakeHost host(FixturePath("pressure/kernel-6.1/proc"));
  auto c = NewLinuxPressureCollector(host.ctx, kHost);
  ASSERT_EQ(c->Collect()->configurations.GetValue(kHost, "psi-stat"), "1714557600");
  // The files do not change between the two passes, so only the clock can move the stamp:
  // 1714557600 + 60 = 1714557660.
  host.clock.Advance(60s);
  EXPECT_EQ(c->Collect()->configurations.GetValue(kHost, "psi-stat"), "1714557660");
}

TEST(LinuxPressureCollectorTest, CpuWithOnlyASomeLine) {
  FakeHost host(FixturePath("pressure/kernel-5.4/proc"));
  auto c = NewLinuxPressureCollector(host.ctx, kHost);
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  // psi_cpu_full is absent rather than empty or zero, since its line is missing from the file. The
  // memory values of "0.00" are real readings and are still reported.
  std::map<std::string, std::string> want = {
      {"psi_cpu_some", "5.02"},    {"psi_io_some", "0.30"},     {"psi_io_full", "0.22"},
      {"psi_memory_some", "0.00"}, {"psi_memory_full", "0.00"},
  };
  EXPECT_EQ(HostMetrics(*r), want);
}

TEST(LinuxPressureCollectorTest, KernelWithoutPressureFiles) {
  FakeHost host(FixturePath("pressure/no-psi/proc"));
  LogCapture logs({"linux_pressure"});
  auto c = NewLinuxPressureCollector(host.ctx, kHost, logs.Get("linux_pressure"));
  auto r = c->Collect();
  // A kernel without these files is a normal case: Collect succeeds with an empty result, without
  // a stamp, and writes nothing to the error log.
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->metrics.empty());
  EXPECT_TRUE(r->configurations.empty());
  EXPECT_TRUE(r->architectures.empty());

  const std::string root = FixturePath("pressure/no-psi/proc");
  EXPECT_EQ(Count(logs.Out(), "[DEBUG] [linux_pressure] Skipping PSI file "), 3);
  // The path appears twice because the skip message names the file and then appends the read
  // error, which names it again.
  EXPECT_NE(
      logs.Out().find("[DEBUG] [linux_pressure] Skipping PSI file " + root + "/pressure/io: open " +
                      root + "/pressure/io: no such file or directory\n"),
      std::string::npos)
      << logs.Out();
  EXPECT_NE(logs.Out().find("[DEBUG] [linux_pressure] No PSI pressure data found\n"),
            std::string::npos);
  EXPECT_EQ(logs.Err(), "");
}

TEST(LinuxPressureCollectorTest, OneReadableFileIsEnough) {
  TempDir dir;
  dir.Write("proc/pressure/memory", Fixture("pressure/kernel-6.1/proc/pressure/memory"));
  // An unreadable cpu file (a directory in its place) is skipped like a missing one.
  dir.Write("proc/pressure/cpu/stray", "");
  FakeHost host(dir.Join("proc"));
  LogCapture logs({"linux_pressure"});
  auto c = NewLinuxPressureCollector(host.ctx, kHost, logs.Get("linux_pressure"));
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(HostMetrics(*r), (std::map<std::string, std::string>{{"psi_memory_some", "0.07"},
                                                                 {"psi_memory_full", "0.05"}}));
  // The stamp needs only some metric to be present, not all three files.
  EXPECT_TRUE(r->configurations.GetValue(kHost, "psi-stat").has_value());
  // One skip is for cpu, which is a directory here, and one for io, which was never created.
  EXPECT_EQ(Count(logs.Out(), "Skipping PSI file "), 2);
}

TEST(LinuxPressureCollectorTest, FilesWithoutValuesReportNothing) {
  TempDir dir;
  // Empty files can be read, so they take a different route from missing ones: each is logged as
  // parsed with two empty values, not as skipped, yet the outcome is the same empty result.
  for (const char* name : {"cpu", "io", "memory"}) {
    dir.Write(std::string("proc/pressure/") + name, "");
  }
  FakeHost host(dir.Join("proc"));
  LogCapture logs({"linux_pressure"});
  auto c = NewLinuxPressureCollector(host.ctx, kHost, logs.Get("linux_pressure"));
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->metrics.empty());
  EXPECT_TRUE(r->configurations.empty());
  EXPECT_EQ(Count(logs.Out(), ": some=, full=\n"), 3);
  EXPECT_NE(logs.Out().find("No PSI pressure data found"), std::string::npos);
}

// ParsePSIFile hands the read error to its caller, and it is Collect that turns such an error into
// a skipped file. The message carries the path and the system's reason, which the skip line in the
// log relies on.
TEST(ParsePSIFileTest, ReadErrorIsReturned) {
  auto v = ParsePSIFile(FixturePath("pressure/no-psi/proc/pressure/cpu"));
  // Asserted first, because error() may only be read when there is no value.
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "open " + FixturePath("pressure/no-psi/proc/pressure/cpu") +
                                   ": no such file or directory");
  auto ok = ParsePSIFile(FixturePath("pressure/kernel-6.1/proc/pressure/io"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->some, "12.34");
}

}  // namespace
}  // namespace vestro
