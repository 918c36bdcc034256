#include "agent/system/linux/nfsiostat_collector.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/system/linux/nfsiostat_parser.h"
#include "fakes/fake_command_runner.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::CaptureFd;
using ::vestro::testing::FakeCommandRunner;
using ::vestro::testing::Fixture;
using ::vestro::testing::LogCapture;

constexpr char kHost[] = "Linux_4b1e77";
constexpr char kProbe[] = "/usr/sbin/nfsiostat";
constexpr char kRun[] = "/usr/sbin/nfsiostat 30 2";

struct NfsHost {
  FakeCommandRunner runner;
  FakeClock clock{LocalTime(2026, 12, 15, 10, 15, 0)};
  HostContext ctx;
  LogCapture logs{{"linux_nfs"}};

  NfsHost() {
    ctx.runner = &runner;
    ctx.clock = &clock;
    runner.Set(kProbe, "probe output");
  }
  std::unique_ptr<LinuxNFSCollector> Collector() {
    return NewLinuxNFSCollector(ctx, kHost, true, logs.Get("linux_nfs"));
  }
};

TEST(LinuxNFSCollectorTest, Identity) {
  NfsHost host;
  auto c = host.Collector();
  EXPECT_EQ(c->Name(), "linux_nfs");
  EXPECT_EQ(c->GetEntityType(), "nfs");
  EXPECT_TRUE(c->TryInit().has_value());
  EXPECT_TRUE(c->can_collect());
}

TEST(LinuxNFSCollectorTest, OneSetAndOneRecordPerMount) {
  NfsHost host;
  host.runner.Set(kRun, Fixture("nfs/nfsiostat_six_values.txt"));
  auto c = host.Collector();
  CaptureFd out(1);
  auto r = c->Collect().value();
  EXPECT_EQ(out.Finish(), "Collection: MetricsCollection{entities: 2, totalMetrics: 24}\n");

  const std::string home = NfsMountItemId(kHost, "/home");
  ASSERT_NE(r.metrics.GetEntity(home), nullptr);
  EXPECT_EQ(r.metrics.GetEntity(home)->size(), 12u);
  EXPECT_EQ(r.metrics.GetEntityMetric(home, "write_errors").value()->Value, "1");
  ASSERT_EQ(r.architectures.size(), 2u);
  const Architecture& a = r.architectures[0];
  EXPECT_EQ(a.item_id, home);
  EXPECT_EQ(a.label, "/home");
  EXPECT_EQ(a.subsystem, "nfs_iostat");
  EXPECT_EQ(a.object_id, "linux");
  EXPECT_EQ(a.hw_type, "linux");
  EXPECT_EQ(a.agent_type, "linux");
  EXPECT_EQ(a.parents, (std::vector<std::string>{kHost}));
  EXPECT_EQ(r.architectures[1].label, "/mnt/backup");
  // The sampling run has a deadline beyond its 30 seconds.
  EXPECT_EQ(host.runner.LastOptions(kRun).timeout, kNfsiostatTimeout);
  EXPECT_GT(kNfsiostatTimeout, std::chrono::milliseconds(std::chrono::seconds(30)));
}

TEST(LinuxNFSCollectorTest, FourValueLayoutGivesEightKeys) {
  NfsHost host;
  host.runner.Set(kRun, Fixture("nfs/nfsiostat_four_values.txt"));
  auto c = host.Collector();
  CaptureFd out(1);
  auto r = c->Collect().value();
  EXPECT_EQ(out.Finish(), "Collection: MetricsCollection{entities: 1, totalMetrics: 8}\n");
  EXPECT_EQ(r.metrics.GetEntity(NfsMountItemId(kHost, "/data"))->size(), 8u);
}

TEST(LinuxNFSCollectorTest, NoMountsAndFailedRun) {
  for (bool fail : {false, true}) {
    NfsHost host;
    if (fail) {
      host.runner.SetFailure(kRun);
    } else {
      host.runner.Set(kRun, Fixture("nfs/nfsiostat_no_mounts.txt"));
    }
    auto c = host.Collector();
    CaptureFd out(1);
    auto r = c->Collect().value();
    EXPECT_TRUE(r.metrics.empty());
    EXPECT_TRUE(r.architectures.empty());
    EXPECT_TRUE(c->can_collect());
    if (fail) {
      EXPECT_EQ(out.Finish(), "Collection: MetricsCollection{entities: 0, totalMetrics: 0}\n");
    } else {
      EXPECT_EQ(out.Finish(), "");
      EXPECT_NE(host.logs.Out().find("[DEBUG] [linux_nfs] No NFS mount points were found"),
                std::string::npos);
    }
  }
}

TEST(LinuxNFSCollectorTest, FailedProbeSkipsUntilMidnight) {
  NfsHost host;
  host.runner.SetFailure(kProbe, "exit status 1");
  host.runner.Set(kRun, Fixture("nfs/nfsiostat_six_values.txt"));
  auto c = host.Collector();

  // 10:15: the probe fails; one WARN line.
  EXPECT_TRUE(c->Collect().value().metrics.empty());
  EXPECT_FALSE(c->can_collect());
  EXPECT_NE(host.logs.Err().find("[WARN] [linux_nfs] Failed to execute nfsiostat command: command "
                                 "execution failed: exit status 1. Will skip NFS metrics "
                                 "collection till the next day."),
            std::string::npos);
  EXPECT_EQ(host.runner.CountCalls(kProbe), 1);

  host.runner.Set(kProbe, "");
  // 23:59: still off, nothing is run.
  host.clock.Set(LocalTime(2026, 12, 15, 23, 59, 0));
  EXPECT_TRUE(c->Collect().value().metrics.empty());
  EXPECT_FALSE(c->can_collect());
  EXPECT_EQ(host.runner.CountCalls(kProbe), 1);

  // 00:00: switched back on, without collecting.
  host.clock.Set(LocalTime(2026, 12, 16, 0, 0, 0));
  EXPECT_TRUE(c->Collect().value().metrics.empty());
  EXPECT_TRUE(c->can_collect());
  EXPECT_EQ(host.runner.CountCalls(kProbe), 1);
  EXPECT_EQ(host.runner.CountCalls(kRun), 0);
  EXPECT_NE(host.logs.Out().find("Setting canCollect to true for NFS metrics collection"),
            std::string::npos);

  // 00:01: probes and collects again.
  host.clock.Set(LocalTime(2026, 12, 16, 0, 1, 0));
  CaptureFd out(1);
  auto r = c->Collect().value();
  out.Finish();
  EXPECT_EQ(host.runner.CountCalls(kProbe), 2);
  EXPECT_EQ(r.architectures.size(), 2u);
}

TEST(LinuxNFSCollectorTest, MissedMidnightPassStillReenables) {
  NfsHost host;
  host.runner.SetFailure(kProbe);
  auto c = host.Collector();
  ASSERT_TRUE(c->Collect().has_value());
  ASSERT_FALSE(c->can_collect());
  // No pass ran in the minute 00:00; the first pass after midnight switches
  // collection back on.
  host.clock.Set(LocalTime(2026, 12, 16, 0, 3, 0));
  ASSERT_TRUE(c->Collect().has_value());
  EXPECT_TRUE(c->can_collect());
  EXPECT_EQ(host.runner.CountCalls(kProbe), 1);
}

TEST(LinuxNFSCollectorTest, StartingSwitchedOff) {
  NfsHost host;
  auto c = NewLinuxNFSCollector(host.ctx, kHost, false, host.logs.Get("linux_nfs"));
  ASSERT_TRUE(c->Collect().has_value());
  EXPECT_FALSE(c->can_collect());
  EXPECT_TRUE(host.runner.calls().empty());
  host.clock.Set(LocalTime(2026, 12, 16, 0, 0, 0));
  ASSERT_TRUE(c->Collect().has_value());
  EXPECT_TRUE(c->can_collect());
}

TEST(NextLocalMidnightTest, NextDayAtZero) {
  EXPECT_EQ(NextLocalMidnight(LocalTime(2026, 12, 15, 10, 15, 0)),
            LocalTime(2026, 12, 16, 0, 0, 0));
  EXPECT_EQ(NextLocalMidnight(LocalTime(2026, 12, 31, 0, 0, 0)), LocalTime(2027, 1, 1, 0, 0, 0));
}

}  // namespace
}  // namespace vestro
