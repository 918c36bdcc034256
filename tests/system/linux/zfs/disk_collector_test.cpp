/*
 * Feeds the ZFS disk collector scripted `zpool` answers through ZfsHost and checks what one
 * Collect() pass yields. The host must be arranged first, then Ready() builds the collector and
 * runs TryInit(), and only then is a pass taken. A pass joins the pool tree and health from `zpool
 * status` with the rates from `zpool iostat -vHp`, and files the outcome under per-disk ids as
 * metrics, properties and architecture entries.
 */
#include "agent/system/linux/zfs/disk_collector.h"

#include <gtest/gtest.h>

#include "system/linux/zfs/zfs_test_host.h"

namespace vestro {
namespace {

using namespace ::vestro::testing;
using Map = std::map<std::string, std::string>;

std::unique_ptr<LinuxZFSDiskCollector> Ready(ZfsHost& host, int step = 60) {
  auto c = NewLinuxZFSDiskCollector(host.ctx, kZfsHost, step);
  EXPECT_TRUE(c->TryInit().has_value());
  return c;
}

TEST(LinuxZFSDiskCollectorTest, Identity) {
  ZfsHost host;
  host.runner.SetFailure("which zpool");
  auto c = NewLinuxZFSDiskCollector(host.ctx, kZfsHost, 60);
  EXPECT_EQ(c->Name(), "zfs_disk");
  EXPECT_EQ(c->GetEntityType(), "zfs-disk");
  EXPECT_EQ(c->TryInit().error().message, "zfs command not found, skipping ZFS disk collection");
}

TEST(LinuxZFSDiskCollectorTest, TwoPools) {
  ZfsHost host;
  host.TwoPools();
  auto r = Ready(host)->Collect().value();

  // The host itself carries one property, the time of the pass in Unix seconds, taken from the
  // host's clock.
  EXPECT_EQ(PropsOf(r.configurations, kZfsHost), (Map{{"zfs-disk", std::to_string(kZfsNow)}}));
  EXPECT_EQ(MetricsOf(r.metrics, Id("sdd")), (Map{{"read_iops", "3"},
                                                  {"write_iops", "10"},
                                                  {"read_data", "250000"},
                                                  {"write_data", "1000000"}}));
  EXPECT_EQ(PropsOf(r.configurations, Id("sdd")),
            (Map{{"size-disk", "3726.0"}, {"health-disk", "FAULTED"}}));
  // OFFLINE in the status text is not FAULTED.
  EXPECT_EQ(PropsOf(r.configurations, Id("sdf")),
            (Map{{"size-disk", "0.5"}, {"health-disk", "ONLINE"}}));
  // sdc shares mirror-0 with the faulted sdd, so a fault must stay with its own disk and not
  // spread to the mirror.
  EXPECT_EQ(PropsOf(r.configurations, Id("sdc")).at("health-disk"), "ONLINE");
  EXPECT_EQ(MetricsOf(r.metrics, Id("nvme0n1p2")).at("read_data"), "262144");

  ASSERT_EQ(r.architectures.size(), 8u);
  std::map<std::string, Architecture> by_id;
  for (const auto& a : r.architectures) by_id[a.item_id] = a;
  // Two disks in backup and six in tank make eight; the map would be smaller than the vector if
  // two entries shared an id.
  EXPECT_EQ(by_id.size(), 8u);
  const Architecture& sdd = by_id.at(Id("sdd"));
  EXPECT_EQ(sdd.label, "sdd");
  EXPECT_EQ(sdd.subsystem, "zfs_disk");
  EXPECT_EQ(sdd.parents, (std::vector<std::string>{Id("backup.mirror-0")}));
  // Cache and log devices are disks of the volumes "cache" and "logs".
  EXPECT_EQ(by_id.at(Id("nvme0n1p1")).parents, (std::vector<std::string>{Id("tank.logs")}));
  EXPECT_EQ(by_id.at(Id("nvme0n1p2")).parents, (std::vector<std::string>{Id("tank.cache")}));
}

TEST(LinuxZFSDiskCollectorTest, IostatFailureLeavesEmptySets) {
  ZfsHost host;
  host.TwoPools();
  host.runner.SetFailure("/usr/sbin/zpool iostat -vHp 60 2");
  auto r = Ready(host)->Collect().value();
  ASSERT_EQ(r.metrics.GetAllEntities().size(), 8u);
  // Disks stay registered with an empty metric set, so GetEntity() returns a set and not null.
  for (const auto& id : r.metrics.GetAllEntities()) EXPECT_TRUE(r.metrics.GetEntity(id)->empty());
  EXPECT_EQ(PropsOf(r.configurations, Id("sdd")).at("health-disk"), "FAULTED");
}

TEST(LinuxZFSDiskCollectorTest, PlainDiskPoolHasNoDisks) {
  ZfsHost host;
  host.TwoPools();
  // This replaces the status answer of TwoPools(), so it has to come after that call. Disks
  // directly under a pool count as volumes without members, which leaves this collector nothing to
  // report.
  host.Answer("status", "status_plain_disks.txt");
  auto r = Ready(host)->Collect().value();
  EXPECT_TRUE(r.metrics.empty());
  EXPECT_TRUE(r.architectures.empty());
  EXPECT_TRUE(r.configurations.empty());
}

TEST(LinuxZFSDiskCollectorTest, StatusSaysNoPools) {
  ZfsHost host;
  host.TwoPools();
  host.Answer("status", "status_no_pools.txt");
  auto r = Ready(host)->Collect().value();
  EXPECT_TRUE(r.architectures.empty());
  EXPECT_TRUE(r.configurations.empty());
}

}  // namespace
}  // namespace vestro
