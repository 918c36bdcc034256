/*
 * Tests the functions that move collected data from one host id to another: metric samples,
 * configuration values, syslog entries, process snapshots and architecture records. Each test
 * builds input under an old id, passes the old and new ids to one of these functions, and compares
 * the returned value with expected ids. Results come back as new values, so a test can still read
 * its input afterwards. Architecture records may also receive a mapping string, which lands on the
 * host's own record.
 */
#include "agent/manager/remap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vestro {
namespace {

TEST(RemapTest, SamplesMoveUnderTheTargetAndShareTheirSets) {
  TimestampedMetricsCollection s;
  s.Timestamp = 100;
  MetricSet set;
  set.AddMetricValue("cpu_usr", "1");
  s.Metrics.AddEntityMetrics("server", "power_h", set);
  s.Metrics.AddEntityMetrics("lan", "power_h_eth0", set);
  s.Metrics.AddEntityMetrics("docker-container", "docker_abc", set);
  // An id that continues after the old one keeps its tail, so power_h_eth0 becomes power_42_eth0,
  // while docker_abc does not start with power_h and passes through.
  auto out = remapSamples({s}, "power_h", "power_42");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Timestamp, 100);
  EXPECT_EQ(out[0].Metrics.Get("server")->GetAllEntities(), std::vector<std::string>{"power_42"});
  EXPECT_EQ(out[0].Metrics.Get("lan")->GetAllEntities(), std::vector<std::string>{"power_42_eth0"});
  EXPECT_EQ(out[0].Metrics.Get("docker-container")->GetAllEntities(),
            std::vector<std::string>{"docker_abc"});
  // The metric itself is shared, not copied.
  EXPECT_EQ(out[0].Metrics.Get("server")->GetEntity("power_42")->GetMetric("cpu_usr")->get(),
            s.Metrics.Get("server")->GetEntity("power_h")->GetMetric("cpu_usr")->get());
  // The input is unchanged.
  EXPECT_EQ(s.Metrics.Get("server")->GetAllEntities(), std::vector<std::string>{"power_h"});
}

// Two entities whose ids rewrite to the same id become one: their metrics
// merged, the one later in id order winning on equal names. A type without
// entities is not carried over.
TEST(RemapTest, SamplesRewrittenToOneIdAreMerged) {
  TimestampedMetricsCollection s;
  MetricSet target_set;
  target_set.AddMetricValue("recv_bytes", "1");
  target_set.AddMetricValue("lan_error", "7");
  MetricSet host_set;
  host_set.AddMetricValue("recv_bytes", "2");
  host_set.AddMetricValue("trans_bytes", "3");
  s.Metrics.AddEntityMetrics("lan", "power_42_eth0", target_set);
  // This id rewrites to power_42_eth0, which the line above already filled. In id order '4' sorts
  // before 'h', so the host's entry comes later and its recv_bytes=2 replaces 1, while lan_error=7
  // survives because the host set has no such name.
  s.Metrics.AddEntityMetrics("lan", "power_h_eth0", host_set);
  s.Metrics.AddEntityMetrics("lan", "power_h_eth1", host_set);
  // Indexing creates the type with no entity in it, the case that must vanish from the result.
  s.Metrics.mutable_types()["nfs"];
  auto out = remapSamples({s}, "power_h", "power_42");
  ASSERT_EQ(out.size(), 1u);
  const MetricsCollection* lan = out[0].Metrics.Get("lan");
  ASSERT_NE(lan, nullptr);
  EXPECT_EQ(lan->GetAllEntities(), (std::vector<std::string>{"power_42_eth0", "power_42_eth1"}));
  EXPECT_EQ(lan->GetEntity("power_42_eth0")->String(),
            "MetricSet{[lan_error=7 recv_bytes=2 trans_bytes=3]}");
  EXPECT_EQ(lan->GetEntity("power_42_eth1")->String(), "MetricSet{[recv_bytes=2 trans_bytes=3]}");
  EXPECT_EQ(out[0].Metrics.Get("nfs"), nullptr);
  EXPECT_EQ(out[0].Metrics.size(), 1u);
}

TEST(RemapTest, ConfigsSyslogsSnapshots) {
  ConfigurationMetricsCollection c;
  c.SetValue("power_h", "version", "1");
  // The dotted form is rewritten like the underscore form used in the sample tests.
  c.SetValue("power_h.sda", "size", "2");
  auto rc = remapConfigs(c, "power_h", "power_42");
  EXPECT_EQ(*rc.GetValue("power_42", "version"), "1");
  EXPECT_EQ(*rc.GetValue("power_42.sda", "size"), "2");
  EXPECT_FALSE(rc.GetValue("power_h", "version"));

  auto rs = remapSyslogs({{1, "power_h", "err", "m", ""}}, "power_h", "power_42");
  EXPECT_EQ(rs[0].ItemId, "power_42");
  ProcessSnapshot snap;
  snap.ItemId = "power_h";
  auto rp = remapProcessSnapshots({snap}, "power_h", "power_42");
  EXPECT_EQ(rp[0].ItemId, "power_42");
}

TEST(RemapTest, ArchitecturesForAMappedPowerClient) {
  std::vector<Architecture> records = {
      NewBasicArchitecture("power_h.eth0", "eth0", "lan", "lan", "linux"),
      NewBasicArchitecture("power_h", "host", "linux", "server", "linux")};
  // Parent ids have to follow the host's rename, or the interface record would point at an id that
  // no longer exists in the result.
  records[0].AddParent("power_h");
  auto out = archsForClient(records, "power_h", "power_42", "42");
  EXPECT_EQ(out[0].item_id, "power_42.eth0");
  EXPECT_EQ(out[0].parents, std::vector<std::string>{"power_42"});
  // The mapping "42" was passed for the whole call, but an interface record stays without it.
  EXPECT_EQ(out[0].agent_mapping, "");
  EXPECT_EQ(out[1].item_id, "power_42");
  EXPECT_EQ(out[1].agent_mapping, "42");
  // Unmapped: unchanged, no mapping.
  auto same = archsForClient(records, "power_h", "power_h", "");
  EXPECT_EQ(same[1].item_id, "power_h");
  EXPECT_EQ(same[1].agent_mapping, "");
  // With an empty target id the mapping is dropped too, even though "42" was passed.
  EXPECT_EQ(archsForClient(records, "power_h", "", "42")[1].agent_mapping, "");
}

TEST(RemapTest, ArchitecturesWithMappingKeepIds) {
  std::vector<Architecture> records = {
      NewBasicArchitecture("Linux_h.eth0", "eth0", "lan", "lan", "linux"),
      NewBasicArchitecture("Linux_h", "host", "linux", "server", "linux")};
  auto out = archsWithMapping(records, "Linux_h", "42");
  EXPECT_EQ(out[0].agent_mapping, "");
  EXPECT_EQ(out[1].item_id, "Linux_h");
  EXPECT_EQ(out[1].agent_mapping, "42");
  // The mapping was set on copies, so the same records can be passed again below with an empty
  // mapping.
  EXPECT_EQ(records[1].agent_mapping, "");
  EXPECT_EQ(archsWithMapping(records, "Linux_h", "")[1].agent_mapping, "");
}

}  // namespace
}  // namespace vestro
