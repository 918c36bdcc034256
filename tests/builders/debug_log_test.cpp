// Debug lines of the builders on the "overview" logger.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/builders/metrics.h"
#include "agent/logger/logger.h"
#include "support/test_support.h"

namespace vestro {
namespace {

// The process-wide sink, with debug lines on for "overview", writing to a
// file of its own (Init takes effect once per program).
const std::string& LogPath() {
  // Declared before path because the lambda that fills path joins the file name onto this
  // directory. Being static, it stays until the program ends, as the log file is shared by all
  // tests here.
  static testing::TempDir dir;
  static const std::string path = [] {
    std::string p = dir.Join("agent.log");
    Init("info", {"overview"}, p, false);
    return p;
  }();
  return path;
}

// Returns everything logged so far, including lines from tests that ran earlier, so the tests
// search for their own line and do not compare the whole text.
std::string LogText() { return testing::ReadWholeFile(LogPath()); }

TEST(BuilderDebugLogTest, MetricsLine) {
  // Called for its effect: the sink must be set up before the builder logs, whichever test runs
  // first.
  LogPath();
  TimestampedMetricsCollection s;
  s.Timestamp = 1700000000;
  MetricSet set;
  // Added before cpu_sys but expected after it: the logged set is ordered by key.
  set.AddMetricValue("cpu_usr", "12");
  set.AddMetricValue("cpu_sys", "3");
  s.Metrics.AddEntityMetrics("server", "Linux_h", set);
  auto batch = BuildLinuxSystemMetricBatches("power_42", std::vector{s});
  ASSERT_TRUE(batch.has_value());
  EXPECT_NE(LogText().find("[DEBUG] [overview] Metrics [power_42] uuid=Linux_h type=server: "
                           "MetricSet{[cpu_sys=3 cpu_usr=12]}\n"),
            std::string::npos)
      << LogText();
}

TEST(BuilderDebugLogTest, ArchitectureLine) {
  LogPath();
  Architecture a = NewBasicArchitecture("Linux_h", "web01", "linux", "server", "linux");
  // No parent is added, so the expected line shows empty brackets for parents and both children
  // separated by a space.
  a.AddChild("Linux_h.eth0");
  a.AddChild("Linux_h.eth1");
  (void)ArchitectureToProtoArchBatch(std::vector{a});
  EXPECT_NE(LogText().find("[DEBUG] [overview] Architecture itemId=Linux_h label=web01 "
                           "hwType=linux subsystem=server parents=[] "
                           "children=[Linux_h.eth0 Linux_h.eth1]\n"),
            std::string::npos)
      << LogText();
}

TEST(BuilderDebugLogTest, ConfigurationLine) {
  LogPath();
  ConfigurationMetricsCollection confs;
  // The line lists cpus before os although os is set first.
  confs.SetValue("Linux_h", "os", "Debian");
  confs.SetValue("Linux_h", "cpus", "8");
  (void)ConfCollectionToProtoConfBatch(confs);
  EXPECT_NE(LogText().find("[DEBUG] [overview] Configuration itemId=Linux_h "
                           "properties=map[cpus:8 os:Debian]\n"),
            std::string::npos)
      << LogText();
}

}  // namespace
}  // namespace vestro
