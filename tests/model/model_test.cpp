/*
 * Tests the data model: metric text conversion, sorted metric sets, collections of entities,
 * architecture records and configuration values. Metrics sit in a set, sets sit under entity ids
 * in a collection, and collections sit under type names, and adding at any of these levels merges
 * by name with the later value winning. The tests build small values by hand and compare their
 * order, sizes, text or JSON exactly, so a change in ordering or formatting shows up here. Id
 * rewriting is checked both on plain strings and on whole architecture records.
 */
#include "agent/model/model.h"

#include <gtest/gtest.h>

#include "agent/model/configuration_model.h"

namespace vestro {
namespace {

TEST(ModelTest, MetricConversions) {
  struct Case {
    std::string text;
    int32_t i;
    float f;
  };
  // The whole text must be a number of the wanted type, otherwise the result is 0: "12.5" gives
  // 12.5 as a float but 0 as an integer, and a leading space or a unit such as " kB" spoils both.
  // Out of range also gives 0 rather than a wrapped or clamped value: 3000000000 exceeds the
  // int32_t maximum of 2147483647, and 1e40 exceeds the float maximum of about 3.4e38.
  const std::vector<Case> cases = {
      {"12", 12, 12.0f},      {"12.5", 0, 12.5f}, {" 12", 0, 0.0f}, {"3000000000", 0, 3e9f},
      {"", 0, 0.0f},          {"abc", 0, 0.0f},   {"1e40", 0, 0.0f}, {"-7", -7, -7.0f},
      {"12 kB", 0, 0.0f},
  };
  for (const auto& tc : cases) {
    Metric m{tc.text, {}};
    EXPECT_EQ(m.GetIntValue(), tc.i) << tc.text;
    EXPECT_FLOAT_EQ(m.GetFloatValue(), tc.f) << tc.text;
  }
}

TEST(ModelTest, AddEntityMergesByName) {
  MetricsCollection c;
  MetricSet a;
  a.AddMetricValue("x", "1");
  a.AddMetricValue("y", "2");
  MetricSet b;
  b.AddMetricValue("y", "3");
  b.AddMetricValue("z", "4");
  c.AddEntity("u", a);
  c.AddEntity("u", b);
  EXPECT_EQ((*c.GetEntityMetric("u", "x"))->Value, "1");
  EXPECT_EQ((*c.GetEntityMetric("u", "y"))->Value, "3");
  EXPECT_EQ((*c.GetEntityMetric("u", "z"))->Value, "4");
  // A missing metric and, below, a missing entity both read as no value, so callers need not check
  // for the entity first.
  EXPECT_FALSE(c.GetEntityMetric("u", "w"));
  EXPECT_FALSE(c.GetEntityMetric("v", "x"));
}

// Names in any order, repeated names and merges of interleaved sets: the set
// stays sorted by name (byte order, as the batch builders walk it) with one
// entry per name, the later metric winning.
TEST(ModelTest, MetricSetStaysSortedAndUnique) {
  auto names_and_values = [](const MetricSet& s) {
    std::vector<std::string> out;
    for (const auto& [name, metric] : s.metrics()) out.push_back(name + "=" + metric->Value);
    return out;
  };
  MetricSet s;
  for (const char* name : {"m", "b", "z", "B", "b", "a_1", "a", "\xff", "m"}) {
    // The suffix is the set's size before the add, which tells apart repeated names. The second
    // "b" arrives at size 4 and replaces bv1 with bv4 without growing the set, so "a_1" also sees
    // size 4. The second "m" arrives at size 7 and turns mv0 into mv7.
    s.AddMetricValue(name, std::string(name) + "v" + std::to_string(s.size()));
  }
  // Bytes compare as unsigned values: 'B' (0x42) precedes 'a' (0x61), and 0xff comes last, where a
  // signed comparison would put it first.
  EXPECT_EQ(names_and_values(s),
            (std::vector<std::string>{"B=Bv3", "a=av5", "a_1=a_1v4", "b=bv4", "m=mv7", "z=zv2",
                                      "\xff=\xffv6"}));
  EXPECT_EQ(s.size(), 7u);
  ASSERT_NE(s.Find("a_1"), nullptr);
  EXPECT_EQ(s.Find("a_1")->second->Value, "a_1v4");
  // Absent names that fall next to present ones: "a_" is a prefix of "a_1", "" sorts before
  // everything and "zz" lies between "z" and 0xff. A search in sorted order must still compare for
  // equality before it reports a hit.
  EXPECT_EQ(s.Find("a_"), nullptr);
  EXPECT_EQ(s.Find(""), nullptr);
  EXPECT_EQ(s.Find("zz"), nullptr);

  MetricSet other;
  // Covers a new name at the front, in the middle and at the end, plus two already present. Seven
  // names and five merged ones with "a" and "z" in common make ten.
  for (const char* name : {"0", "a", "c", "z", "\xff\xff"}) other.AddMetricValue(name, "o");
  s.Merge(other);
  EXPECT_EQ(names_and_values(s),
            (std::vector<std::string>{"0=o", "B=Bv3", "a=o", "a_1=a_1v4", "b=bv4", "c=o", "m=mv7",
                                      "z=o", "\xff=\xffv6", "\xff\xff=o"}));
  MetricSet empty;
  s.Merge(empty);
  EXPECT_EQ(s.size(), 10u);
  empty.Merge(other);
  EXPECT_EQ(names_and_values(empty), names_and_values(other));
}

// Copies are independent of their source (each has its own entity storage),
// moves carry the entities over, and an empty collection reads as empty.
TEST(ModelTest, CollectionsCopyAndMoveWithTheirEntities) {
  MetricSet set;
  set.AddMetricValue("m", "1");
  MetricsCollection a;
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.GetEntity("x"), nullptr);
  EXPECT_TRUE(MetricsCollection(a).empty());
  for (const char* uuid : {"c", "a", "b"}) a.AddEntity(uuid, set);

  MetricsCollection copy(a);
  MetricSet other;
  other.AddMetricValue("n", "2");
  copy.AddEntity("a", other);
  copy.AddEntity("d", other);
  EXPECT_EQ(a.GetAllEntities(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(a.GetEntity("a")->size(), 1u);
  EXPECT_EQ(copy.GetAllEntities(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(copy.GetEntity("a")->size(), 2u);

  MetricsCollection assigned;
  // The target already holds "z", so the assignment has to replace its contents, not merge into
  // them.
  assigned.AddEntity("z", set);
  assigned = copy;
  copy.AddEntity("e", set);
  EXPECT_EQ(assigned.GetAllEntities(), (std::vector<std::string>{"a", "b", "c", "d"}));
  assigned = assigned;  // self-assignment keeps everything
  // Four entities with five metrics: "a" holds both m and n, the other three hold one each.
  EXPECT_EQ(assigned.Size(), (std::pair<size_t, size_t>{4, 5}));

  MetricsCollection moved(std::move(copy));
  EXPECT_EQ(moved.GetAllEntities(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  MetricsCollection target;
  target = std::move(moved);
  EXPECT_EQ(target.Size(), (std::pair<size_t, size_t>{5, 6}));
  // A collection filled by a move must still accept entities.
  target.AddEntity("f", set);
  EXPECT_EQ(target.Size(), (std::pair<size_t, size_t>{6, 7}));
}

TEST(ModelTest, SizesAndText) {
  MetricsCollection c;
  EXPECT_EQ(c.Size(), (std::pair<size_t, size_t>{0, 0}));
  MetricSet three, five;
  for (int i = 0; i < 3; ++i) three.AddMetricValue("m" + std::to_string(i), "1");
  for (int i = 0; i < 5; ++i) five.AddMetricValue("m" + std::to_string(i), "1");
  c.AddEntity("a", three);
  c.AddEntity("b", five);
  // The pair is the entity count, then the metrics summed over all entities, 3 + 5 here.
  EXPECT_EQ(c.Size(), (std::pair<size_t, size_t>{2, 8}));
  EXPECT_EQ(c.String(), "MetricsCollection{entities: 2, totalMetrics: 8}");
  MetricSet s;
  s.AddMetricValue("cpu_usr", "12");
  s.AddMetricValue("cpu_sys", "3");
  EXPECT_EQ(s.String(), "MetricSet{[cpu_sys=3 cpu_usr=12]}");
}

TEST(ModelTest, JsonKeysAscending) {
  MetricsCollection c;
  MetricSet s;
  s.AddMetricValue("b", "2");
  s.AddMetricValue("a", "1");
  c.AddEntity("z", s);
  c.AddEntity("y", s);
  EXPECT_EQ(c.ToJSON(),
            "{\n  \"y\": {\n    \"a\": {\n      \"value\": \"1\"\n    },\n    \"b\": {\n      "
            "\"value\": \"2\"\n    }\n  },\n  \"z\": {\n    \"a\": {\n      \"value\": \"1\"\n    "
            "},\n    \"b\": {\n      \"value\": \"2\"\n    }\n  }\n}");
}

TEST(ModelTest, EntityTypesMergeMetricByMetric) {
  EntityMetricsCollection e;
  MetricSet a, b;
  a.AddMetricValue("cpu_usr", "1");
  b.AddMetricValue("recv", "2");
  e.AddEntityMetrics("server", "h", a);
  e.AddEntityMetrics("server", "h", b);
  // Stops the test here if the type is missing, since the next line dereferences the pointer.
  ASSERT_NE(e.Get("server"), nullptr);
  EXPECT_EQ(e.Get("server")->GetEntity("h")->size(), 2u);
  EXPECT_EQ(e.Get("lan"), nullptr);
}

TEST(ModelTest, IdRewritingRule) {
  struct Case {
    std::string s, from, to, want;
  };
  // The old id matches as the whole string or as a prefix followed by '_' or '.'. "Linux_abcd" and
  // "Linux_abc-x" therefore stay, as does an id that has it further in. An empty old or new id
  // turns the rewrite off.
  const std::vector<Case> cases = {
      {"Linux_abc", "Linux_abc", "power_42", "power_42"},
      {"Linux_abc_eth0", "Linux_abc", "power_42", "power_42_eth0"},
      {"Linux_abc.sda", "Linux_abc", "power_42", "power_42.sda"},
      {"Linux_abcd", "Linux_abc", "power_42", "Linux_abcd"},
      {"x_Linux_abc", "Linux_abc", "power_42", "x_Linux_abc"},
      {"Linux_abc-x", "Linux_abc", "power_42", "Linux_abc-x"},
      {"Linux_abc_eth0", "", "power_42", "Linux_abc_eth0"},
      {"Linux_abc_eth0", "Linux_abc", "", "Linux_abc_eth0"},
      {"Linux_abc", "Linux_abc", "Linux_abc", "Linux_abc"},
      {"docker_123", "Linux_abc", "power_42", "docker_123"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(RemapIdentifier(tc.s, tc.from, tc.to), tc.want) << tc.s;
  }
}

TEST(ModelTest, RemapIdCopiesAndRewrites) {
  Architecture a = NewBasicArchitecture("Linux_h.eth0", "eth0", "lan", "lan", "linux");
  a.AddParent("Linux_h");
  // Just the leading host id is replaced; the remaining "_job.7" is carried over as it is, dot
  // included.
  a.AddChild("Linux_h_job.7");
  a.AddChild("other");
  a.SetAgentMapping("42");
  a.AddInterface({"Linux_h", "eth0", "Linux_h.eth0", "aa:bb", {"10.0.0.1"}});
  Architecture b = a.RemapID("Linux_h", "power_42");
  EXPECT_EQ(b.item_id, "power_42.eth0");
  EXPECT_EQ(b.parents, std::vector<std::string>{"power_42"});
  EXPECT_EQ(b.children, (std::vector<std::string>{"power_42_job.7", "other"}));
  EXPECT_EQ(b.agent_mapping, "42");
  EXPECT_EQ(b.interfaces[0].ItemId, "Linux_h");  // interfaces are not rewritten
  EXPECT_EQ(a.item_id, "Linux_h.eth0");          // the original is untouched
  Architecture host = NewBasicArchitecture("Linux_h", "host", "linux", "server", "linux");
  EXPECT_TRUE(host.RemapID("Linux_h", "power_1").parents.empty());
  EXPECT_EQ(host.object_id, "linux");
  EXPECT_EQ(host.hw_type, "linux");
}

TEST(ModelTest, ArchitectureJsonLeavesOutEmptyFields) {
  Architecture a = NewBasicArchitecture("id", "label", "linux", "server", "linux");
  // Keys come out in alphabetical order because nlohmann::json keeps objects sorted by default,
  // which lets the whole text be compared.
  EXPECT_EQ(a.ToJson().dump(),
            "{\"agent_type\":\"linux\",\"hw_type\":\"linux\",\"item_id\":\"id\",\"label\":\"label\","
            "\"object_id\":\"linux\",\"subsystem\":\"server\"}");
  a.SetWWNs({"w1"});
  EXPECT_EQ(a.ToJson()["wwns"], nlohmann::json::array({"w1"}));
}

TEST(ConfigurationModelTest, ValuesAndJson) {
  ConfigurationMetricsCollection c;
  c.SetValue("u", "k", "1");
  c.SetValue("u", "k", "2");
  EXPECT_EQ(*c.GetValue("u", "k"), "2");
  EXPECT_FALSE(c.GetValue("u", "x"));
  EXPECT_FALSE(c.GetValue("v", "k"));
  // Written out of order on purpose: std::map sorts both levels, so the stored text is the same
  // whatever order the rows came in. The table is kept as compact JSON text and read back through
  // GetValue like a plain value.
  std::map<std::string, std::map<std::string, std::string>> table = {
      {"2", {{"b", "y"}, {"a", "x"}}}, {"1", {{"c", "z"}}}};
  c.SetJsonValue("u", "FS", table);
  EXPECT_EQ(*c.GetValue("u", "FS"), R"({"1":{"c":"z"},"2":{"a":"x","b":"y"}})");
  // Text that cannot be encoded (not UTF-8) leaves the collection unchanged.
  c.SetJsonValue("u", "bad", std::string("\xff\xfe"));
  EXPECT_FALSE(c.GetValue("u", "bad"));
  ConfigurationMetricsCollection other;
  other.SetValue("u", "k", "3");
  other.SetValue("w", "k", "4");
  c.Merge(other);
  EXPECT_EQ(*c.GetValue("u", "k"), "3");
  EXPECT_EQ(*c.GetValue("w", "k"), "4");
  // The merge works key by key: "FS" is absent from the other collection and survives, although
  // "k" of the same entity was overwritten.
  EXPECT_TRUE(c.GetValue("u", "FS"));
}

}  // namespace
}  // namespace vestro
