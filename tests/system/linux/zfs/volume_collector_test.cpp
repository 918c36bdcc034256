/*
 * Checks the ZFS volume collector, whose items are the vdevs of a pool plus the "logs" and "cache"
 * sections. A pass combines four `zpool` outputs: pool names from `list -H`, the tree from
 * `status`, sizes from `list -vHp` and rates from `iostat -vHp <step> 2`. The first two are
 * required for any result, while the other two only add figures. Names such as mirror-0 repeat
 * across pools, so items are identified by pool and name together. As in the sibling tests, the
 * host is arranged before Ready() calls TryInit(), and Collect() comes last.
 */
#include "agent/system/linux/zfs/volume_collector.h"

#include <gtest/gtest.h>

#include "system/linux/zfs/zfs_test_host.h"

namespace vestro {
namespace {

using namespace ::vestro::testing;
using Map = std::map<std::string, std::string>;

std::unique_ptr<LinuxZFSVolumeCollector> Ready(ZfsHost& host, int step = 60) {
  auto c = NewLinuxZFSVolumeCollector(host.ctx, kZfsHost, step);
  EXPECT_TRUE(c->TryInit().has_value());
  return c;
}

TEST(LinuxZFSVolumeCollectorTest, Identity) {
  ZfsHost host;
  // `which` succeeds here but prints nothing; that counts as not found, just like a failing
  // command.
  host.runner.Set("which zpool", "");
  auto c = NewLinuxZFSVolumeCollector(host.ctx, kZfsHost, 60);
  EXPECT_EQ(c->Name(), "zfs_volume");
  EXPECT_EQ(c->GetEntityType(), "zfs-volume");
  EXPECT_EQ(c->TryInit().error().message, "zfs command not found, skipping ZFS volume collection");
}

TEST(LinuxZFSVolumeCollectorTest, TwoPools) {
  ZfsHost host;
  host.TwoPools();
  auto r = Ready(host)->Collect().value();

  // The whole tree is stored on the host as one JSON string. Pool and volume keys come out sorted,
  // so backup precedes tank and cache precedes logs, whatever their order in the status text.
  EXPECT_EQ(
      PropsOf(r.configurations, kZfsHost),
      (Map{{"ZFS", R"({"backup":{"vdevs":{"mirror-0":["sdc","sdd"]}},"tank":{"vdevs":{"cache":)"
                   R"(["nvme0n1p2"],"logs":["nvme0n1p1"],"mirror-0":["sda","sdb"],"mirror-1":)"
                   R"(["sde","sdf"]}}})"},
           {"zfs-volume", std::to_string(kZfsNow)}}));

  // Both pools have a mirror-0; each keeps the figures and size of its own.
  EXPECT_EQ(MetricsOf(r.metrics, Id("tank.mirror-0")), (Map{{"memory_allocated", "268435456"},
                                                            {"memory_free", "805306368"},
                                                            {"read_iops", "2"},
                                                            {"write_iops", "4"},
                                                            {"read_data", "4000"},
                                                            {"write_data", "8000"}}));
  EXPECT_EQ(MetricsOf(r.metrics, Id("backup.mirror-0")).at("read_iops"), "5");
  EXPECT_EQ(MetricsOf(r.metrics, Id("tank.mirror-1")).at("write_data"), "5000");
  // The size agrees with the metrics above: 268435456 plus 805306368 bytes is 1073741824, which is
  // 1.0 GiB.
  EXPECT_EQ(PropsOf(r.configurations, Id("tank.mirror-0")), (Map{{"size-volume", "1.0"}}));
  EXPECT_EQ(PropsOf(r.configurations, Id("backup.mirror-0")), (Map{{"size-volume", "3712.0"}}));
  EXPECT_EQ(PropsOf(r.configurations, Id("tank.mirror-1")), (Map{{"size-volume", "0.5"}}));

  // The section rows are volumes too; the report has no row for them.
  EXPECT_EQ(r.metrics.GetEntity(Id("tank.logs")), nullptr);
  // Null, not an empty set: a volume without an iostat row gets no metric entity at all, unlike a
  // disk in the disk collector.
  EXPECT_EQ(r.metrics.GetEntity(Id("tank.cache")), nullptr);
  // The three are the mirrors, one in backup and two in tank.
  EXPECT_EQ(r.metrics.GetAllEntities().size(), 3u);

  // Three mirrors plus the logs and cache sections of tank.
  ASSERT_EQ(r.architectures.size(), 5u);
  std::map<std::string, Architecture> by_id;
  for (const auto& a : r.architectures) by_id[a.item_id] = a;
  const Architecture& logs = by_id.at(Id("tank.logs"));
  EXPECT_EQ(logs.label, "logs");
  EXPECT_EQ(logs.subsystem, "zfs_volume");
  // A volume's parent is its pool, and the volume id is the pool name, a dot and the volume name.
  EXPECT_EQ(logs.parents, (std::vector<std::string>{Id("tank")}));
  EXPECT_EQ(by_id.at(Id("backup.mirror-0")).parents, (std::vector<std::string>{Id("backup")}));
}

TEST(LinuxZFSVolumeCollectorTest, IostatFailureLeavesVolumesWithoutMetrics) {
  ZfsHost host;
  host.TwoPools();
  host.runner.SetFailure("/usr/sbin/zpool iostat -vHp 60 2");
  // With the sizes gone as well, only `list -H` and `status` still answer; they are enough for the
  // tree, the five architecture entries and the host properties.
  host.runner.SetFailure("/usr/sbin/zpool list -vHp");
  auto r = Ready(host)->Collect().value();
  EXPECT_TRUE(r.metrics.empty());
  EXPECT_EQ(r.architectures.size(), 5u);
  // The size is omitted when unknown, not written as zero or as an empty string.
  EXPECT_EQ(PropsOf(r.configurations, Id("tank.mirror-0")), Map{});
  EXPECT_TRUE(PropsOf(r.configurations, kZfsHost).contains("zfs-volume"));
  EXPECT_TRUE(PropsOf(r.configurations, kZfsHost).contains("ZFS"));
}

// With no mirror between pool and disks, sdg and sdh take the volume level themselves. All the
// answers are set by hand, since TwoPools() describes a different layout.
TEST(LinuxZFSVolumeCollectorTest, PlainDisksAreVolumes) {
  ZfsHost host;
  host.runner.Set("/usr/sbin/zpool list -H",
                  "scratch\t20G\t1G\t19G\t-\t-\t0%\t5%\t1.00x\tONLINE\t-");
  host.Answer("status", "status_plain_disks.txt");
  host.runner.Set("/usr/sbin/zpool list -vHp",
                  "scratch\t21474836480\t1\t2\t-\t-\t0\t5\t1.00\tONLINE\t-\n"
                  "\tsdg\t10737418240\t1\t2\t-\t-\t0\t5\t-\tONLINE\n"
                  "\tsdh\t10737418240\t1\t2\t-\t-\t0\t5\t-\tONLINE\n");
  // Two reports of three rows each. The second half of the six lines is read, so sdg must show 7
  // and sdh 8, not the 3 of the first report.
  host.runner.Set("/usr/sbin/zpool iostat -vHp 60 2",
                  "scratch\t1\t2\t3\t4\t5\t6\nsdg\t1\t2\t3\t4\t5\t6\nsdh\t1\t2\t3\t4\t5\t6\n"
                  "scratch\t1\t2\t0\t0\t0\t0\nsdg\t1\t2\t7\t0\t0\t0\nsdh\t1\t2\t8\t0\t0\t0\n");
  auto r = Ready(host)->Collect().value();
  ASSERT_EQ(r.architectures.size(), 2u);
  EXPECT_EQ(MetricsOf(r.metrics, Id("scratch.sdg")).at("read_iops"), "7");
  EXPECT_EQ(MetricsOf(r.metrics, Id("scratch.sdh")).at("read_iops"), "8");
  // 10737418240 bytes divided by 1073741824 is 10.0.
  EXPECT_EQ(PropsOf(r.configurations, Id("scratch.sdh")), (Map{{"size-volume", "10.0"}}));
}

// Each case spoils one of the two required inputs, the pool names or the status text. The pass
// still succeeds, with all three result sets empty.
TEST(LinuxZFSVolumeCollectorTest, NothingWithoutPools) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*arrange)(ZfsHost&);
  };
  const Case cases[] = {
      {"ListFails", [](ZfsHost& h) { h.runner.SetFailure("/usr/sbin/zpool list -H"); }},
      {"ListEmpty", [](ZfsHost& h) { h.runner.Set("/usr/sbin/zpool list -H", ""); }},
      {"StatusFails", [](ZfsHost& h) { h.runner.SetFailure("/usr/sbin/zpool status"); }},
      {"StatusSaysNoPools", [](ZfsHost& h) { h.Answer("status", "status_no_pools.txt"); }},
  };
  for (const Case& c : cases) {
    ZfsHost host;
    host.TwoPools();
    // Has to follow TwoPools(), whose working answer it overrides.
    c.arrange(host);
    auto r = Ready(host)->Collect().value();
    EXPECT_TRUE(r.metrics.empty()) << c.name;
    EXPECT_TRUE(r.configurations.empty()) << c.name;
    EXPECT_TRUE(r.architectures.empty()) << c.name;
  }
}

TEST(LinuxZFSVolumeCollectorTest, StepRule) {
  ZfsHost host;
  host.TwoPools();
  // Supplies the usual report under the 30-second command, so the figures can be compared with
  // those of the default step.
  host.Answer("iostat -vHp 30 2", "iostat_vhp_two_pools.txt");
  auto r = Ready(host, 30)->Collect().value();
  EXPECT_EQ(host.runner.CountCalls("/usr/sbin/zpool iostat -vHp 30 2"), 1);
  // The configured step replaces the default; no extra run at 60 seconds takes place.
  EXPECT_EQ(host.runner.CountCalls("/usr/sbin/zpool iostat -vHp 60 2"), 0);
  EXPECT_EQ(MetricsOf(r.metrics, Id("tank.mirror-0")).at("read_iops"), "2");
}

}  // namespace
}  // namespace vestro
