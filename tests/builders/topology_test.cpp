// Topology, property and process snapshot batches: field copying and the
// presence rules the server relies on.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/wire_fields.h"
#include "agent/builders/metrics.h"

namespace vestro {
namespace {

using testing::FieldsOnWire;

// Copying a repeated field into a vector lets one EXPECT_EQ check length, order and duplicates
// together, and print both sides when they differ.
std::vector<std::string> List(const google::protobuf::RepeatedPtrField<std::string>& r) {
  return {r.begin(), r.end()};
}

TEST(ArchitectureBatchTest, EmptyListGivesEmptyBatch) {
  auto batch = ArchitectureToProtoArchBatch({});
  EXPECT_EQ(batch.items_size(), 0);
  // Zero encoded bytes also rules out a field set on the batch itself, which the item count alone
  // would not show.
  EXPECT_EQ(batch.ByteSizeLong(), 0u);
}

// Five arguments give six encoded fields, and nothing else may appear. The fields with a has_
// accessor track presence, so unset can be told apart from an empty string.
TEST(ArchitectureBatchTest, BasicRecordCarriesNoOptionalFields) {
  Architecture host = NewBasicArchitecture("Linux_h", "web01", "linux", "server", "linux");
  host.SetHostCfgID("cfg-1");  // never sent
  auto batch = ArchitectureToProtoArchBatch(std::vector<Architecture>{host});
  ASSERT_EQ(batch.items_size(), 1);
  const auto& a = batch.items(0);
  EXPECT_EQ(a.item_id(), "Linux_h");
  EXPECT_EQ(a.label(), "web01");
  EXPECT_EQ(a.object_id(), "linux");
  EXPECT_EQ(a.hw_type(), "linux");
  EXPECT_EQ(a.subsystem(), "server");
  EXPECT_EQ(a.agent_type(), "linux");
  EXPECT_FALSE(a.has_agent_mapping());
  EXPECT_FALSE(a.has_wwn());
  EXPECT_FALSE(a.has_target_wwn());
  EXPECT_EQ(a.hostcfg_id(), "");
  // Getters return "" both for an unset field and for an empty one, so the set of field numbers is
  // the stricter check: it also catches a field that no getter above looks at.
  EXPECT_EQ(FieldsOnWire(a), (std::set<int>{1, 2, 3, 4, 5, 14}));
}

TEST(ArchitectureBatchTest, OptionalFieldsOnlyWhenNotEmpty) {
  struct Case {
    std::string agent_mapping, wwn, target_wwn;
    // Field numbers expected on the wire: 9 is agent_mapping, 10 is wwn and 12 is target_wwn. The
    // single-value rows tie each number to its field, and the last row shows that the three do not
    // exclude each other.
    std::set<int> optional_on_wire;
  };
  const std::vector<Case> cases = {
      {"", "", "", {}},
      {"42", "", "", {9}},
      {"", "5005076801", "", {10}},
      {"", "", "c050760a", {12}},
      {"42", "5005076801", "c050760a", {9, 10, 12}},
  };
  for (const auto& c : cases) {
    Architecture r = NewBasicArchitecture("Linux_h_d1", "sda", "disk", "disk", "linux");
    // The setters are called even with empty strings, so this covers a value that was explicitly
    // set to "" and must still be treated as absent.
    r.SetAgentMapping(c.agent_mapping);
    r.SetWWN(c.wwn);
    r.SetTargetWWN(c.target_wwn);
    auto batch = ArchitectureToProtoArchBatch(std::vector<Architecture>{r});
    ASSERT_EQ(batch.items_size(), 1);
    const auto& a = batch.items(0);
    std::set<int> optional;
    // The basic fields are on the wire in each row, so they are filtered out before comparing. For
    // {"42", "", ""} the wire holds 9 next to the basic numbers, and what remains is {9}.
    for (int f : FieldsOnWire(a))
      if (f == 9 || f == 10 || f == 12) optional.insert(f);
    EXPECT_EQ(optional, c.optional_on_wire)
        << c.agent_mapping << "|" << c.wwn << "|" << c.target_wwn;
    // Presence has to follow emptiness exactly. The getter checks below would pass for an empty
    // value whether or not the field was written, so this line is the one that tells the two
    // apart.
    EXPECT_EQ(a.has_agent_mapping(), !c.agent_mapping.empty());
    EXPECT_EQ(a.agent_mapping(), c.agent_mapping);
    EXPECT_EQ(a.wwn(), c.wwn);
    EXPECT_EQ(a.target_wwn(), c.target_wwn);
  }
}

TEST(ArchitectureBatchTest, ListsAndInterfacesCopiedInOrder) {
  Architecture r = NewBasicArchitecture("Linux_h", "web01", "linux", "server", "linux");
  r.AddParent("p1");
  r.AddParent("p1");  // duplicates stay
  r.AddChild("Linux_h.eth0");
  r.AddChild("Linux_h_job.7");
  // The plural lists are separate from the single wwn and target_wwn values used in the previous
  // test. Different lengths, two and one, make a mix-up between them visible.
  r.SetWWNs({"w1", "w2"});
  r.SetTargetWWNs({"t1"});
  r.AddInterface({"Linux_h", "eth0", "Linux_h.eth0", "52:54:00:12:34:56", {"10.0.0.5", "fe80::1"}});
  // The smallest interface: no id, no MAC and no addresses. It shows which fields remain when
  // there is nothing to report.
  r.AddInterface({"Linux_h", "lo", "", "", {}});
  Architecture second = NewBasicArchitecture("Linux_h.eth0", "eth0", "lan", "lan", "linux");

  auto batch = ArchitectureToProtoArchBatch(std::vector<Architecture>{r, second});
  ASSERT_EQ(batch.items_size(), 2);
  const auto& a = batch.items(0);
  EXPECT_EQ(List(a.parents()), (std::vector<std::string>{"p1", "p1"}));
  EXPECT_EQ(List(a.children()), (std::vector<std::string>{"Linux_h.eth0", "Linux_h_job.7"}));
  EXPECT_EQ(List(a.wwns()), (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(List(a.target_wwns()), (std::vector<std::string>{"t1"}));
  ASSERT_EQ(a.interfaces_size(), 2);
  const auto& eth0 = a.interfaces(0);
  EXPECT_EQ(eth0.item_id(), "Linux_h");
  EXPECT_EQ(eth0.interface_name(), "eth0");
  EXPECT_TRUE(eth0.has_interface_item_id());
  EXPECT_EQ(eth0.interface_item_id(), "Linux_h.eth0");
  EXPECT_EQ(eth0.mac(), "52:54:00:12:34:56");
  EXPECT_EQ(List(eth0.ips()), (std::vector<std::string>{"10.0.0.5", "fe80::1"}));
  // Field 3 is on the wire even when the id is empty.
  const auto& lo = a.interfaces(1);
  EXPECT_TRUE(lo.has_interface_item_id());
  // The empty MAC and the empty address list leave no trace, while the empty interface id does.
  // Dropping the id when empty would change this set to {1, 2}.
  EXPECT_EQ(FieldsOnWire(lo), (std::set<int>{1, 2, 3}));
  // The second record must come out with its own id and without interfaces, which shows that
  // nothing is carried over from the record converted before it.
  EXPECT_EQ(batch.items(1).item_id(), "Linux_h.eth0");
  EXPECT_EQ(batch.items(1).interfaces_size(), 0);
}

TEST(PropertyBatchTest, ItemsAndPropertiesCopied) {
  ConfigurationMetricsCollection confs;
  // SetValue creates the item on first use and adds to it afterwards, so these three calls give
  // two items, the first with two properties.
  confs.SetValue("Linux_h", "os", "Debian GNU/Linux 12");
  confs.SetValue("Linux_h", "cpu_count", "8");
  confs.SetValue("Linux_h.eth0", "mtu", "1500");
  auto obj = ConfCollectionToProtoConfBatch(confs);
  ASSERT_EQ(obj.items_size(), 2);
  // Protobuf maps have no defined order, so entries are looked up by key. at() aborts the test
  // program if the key is missing.
  const auto& host = obj.items().at("Linux_h").properties();
  EXPECT_EQ(host.size(), 2u);
  EXPECT_EQ(host.at("os"), "Debian GNU/Linux 12");
  EXPECT_EQ(host.at("cpu_count"), "8");
  EXPECT_EQ(obj.items().at("Linux_h.eth0").properties().at("mtu"), "1500");
}

TEST(PropertyBatchTest, ItemWithoutPropertiesIsLeftOut) {
  ConfigurationMetricsCollection confs;
  // Indexing the map creates the entry without any property. SetValue could not build this case,
  // because it needs a property to store.
  confs.mutable_items()["Linux_h_empty"];  // item with an empty property map
  confs.SetValue("Linux_h", "os", "x");
  auto obj = ConfCollectionToProtoConfBatch(confs);
  EXPECT_EQ(obj.items_size(), 1);
  // The size alone would not say which of the two items was dropped, so the empty one is looked up
  // by name.
  EXPECT_EQ(obj.items().count("Linux_h_empty"), 0u);
}

TEST(PropertyBatchTest, EmptyMessagesEncodeEmpty) {
  ConfigurationMetricsCollection confs;
  confs.mutable_items()["Linux_h"];
  auto obj = ConfCollectionToProtoConfBatch(confs);
  // A map entry that was kept would be written with its key and take up bytes even without
  // properties. An empty string therefore proves that the item was dropped, not just sent empty.
  EXPECT_EQ(obj.SerializeAsString(), "");
  EXPECT_EQ(ConfCollectionToProtoConfBatch(ConfigurationMetricsCollection{}).SerializeAsString(),
            "");
  EXPECT_EQ(linux::PropertyMap().SerializeAsString(), "");
}

TEST(ProcessSnapshotBatchTest, SnapshotsAndProcessesCopiedInOrder) {
  ProcessSnapshot a;
  a.ItemId = "Linux_h";
  a.Timestamp = 1700000000;
  a.Reason = "load peak";
  // The values are positional, in the order of the checks below: pid, ppid, user, cpu, mem, vsz,
  // rss, tty, stat, start, time, command. They all differ, so two swapped fields would be noticed.
  // The two sizes are 2^33 and 2^32, and cutting either to 32 bits would give 0.
  a.Processes.push_back(ProcessInfo{4242, 1, "postgres", 97.5, 12.25, 8589934592LL, 4294967296LL,
                                    "?", "Rs", "10:15", "01:02:03", "postgres: writer"});
  a.Processes.push_back(
      ProcessInfo{1, 0, "root", 0, 0.1, 0, 0, "", "Ss", "Jan01", "0:00", "/sbin/init"});
  // Same item as the first snapshot but a later time and no processes. Snapshots must not be
  // merged by item id, and one without processes is still sent.
  ProcessSnapshot b;
  b.ItemId = "Linux_h";
  b.Timestamp = 1700003600;
  b.Reason = "hourly";

  auto batch = ProcessSnapshotsToProtoBatch(std::vector<ProcessSnapshot>{a, b});
  ASSERT_EQ(batch.snapshots_size(), 2);
  const auto& s = batch.snapshots(0);
  EXPECT_EQ(s.item_id(), "Linux_h");
  EXPECT_EQ(s.timestamp(), 1700000000);
  EXPECT_EQ(s.reason(), "load peak");
  ASSERT_EQ(s.processes_size(), 2);
  const auto& p = s.processes(0);
  EXPECT_EQ(p.pid(), 4242);
  EXPECT_EQ(p.ppid(), 1);
  EXPECT_EQ(p.user(), "postgres");
  // Both numbers are exact in binary, so the conversion has no rounding to hide behind the small
  // tolerance of this macro.
  EXPECT_DOUBLE_EQ(p.cpu(), 97.5);
  EXPECT_DOUBLE_EQ(p.mem(), 12.25);
  EXPECT_EQ(p.vsz(), 8589934592LL);
  EXPECT_EQ(p.rss(), 4294967296LL);
  EXPECT_EQ(p.tty(), "?");
  EXPECT_EQ(p.stat(), "Rs");
  EXPECT_EQ(p.start(), "10:15");
  EXPECT_EQ(p.time(), "01:02:03");
  EXPECT_EQ(p.command(), "postgres: writer");
  EXPECT_EQ(s.processes(1).command(), "/sbin/init");
  EXPECT_EQ(batch.snapshots(1).reason(), "hourly");
  EXPECT_EQ(batch.snapshots(1).processes_size(), 0);
  EXPECT_EQ(ProcessSnapshotsToProtoBatch({}).ByteSizeLong(), 0u);
}

}  // namespace
}  // namespace vestro
