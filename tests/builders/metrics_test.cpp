// Metric batch building: which key fills which field, value conversion and
// presence, timestamps, item ids, unknown entity types.
#include "support/wire_fields.h"
#include "agent/builders/metrics.h"

#include <gtest/gtest.h>

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>

#include <bit>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/builders/entity_handlers.h"
#include "agent/builders/value_setters.h"
#include "agent/utils/numbers.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

using testing::FieldsOnWire;

// Checks how collections of text metrics become a protobuf batch. Set and Sample turn literal key
// and value pairs into input, Build runs the builder, and the tests read the result through
// generated accessors, reflection or the field numbers present on the wire. HandlerCases is the
// reference for the tests that walk every entity type. A key added to a handler must be entered
// there too, or its field counts as a decoy and the test fails.
MetricSet Set(const std::map<std::string, std::string>& values) {
  MetricSet set;
  for (const auto& [k, v] : values) set.AddMetricValue(k, v);
  return set;
}

// Makes a snapshot that holds exactly one entity. Tests that need several entities under one
// timestamp fill the collection themselves.
TimestampedMetricsCollection Sample(int64_t ts, const std::string& type, const std::string& uuid,
                                    const std::map<std::string, std::string>& values) {
  TimestampedMetricsCollection s;
  s.Timestamp = ts;
  s.Metrics.AddEntityMetrics(type, uuid, Set(values));
  return s;
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. On failure
// the caller gets an empty batch, so its own size checks must come before it reads a sample by
// index.
linux::MetricBatch Build(const std::vector<TimestampedMetricsCollection>& samples,
                         std::string_view host = "Linux_h") {
  auto batch = BuildLinuxSystemMetricBatches(host, samples);
  EXPECT_TRUE(batch.has_value());
  return batch ? *batch : linux::MetricBatch{};
}

// ---------------------------------------------------------------------------
// Key tables, written out independently of the implementation.
// ---------------------------------------------------------------------------

struct HandlerCase {
  // The entity type as passed to AddEntityMetrics, and also the key looked up in EntityHandlers.
  std::string type;
  std::string batch_field;  // MetricBatch list
  // Full name with the package, since it is looked up in the descriptor pool and compared with
  // full_name().
  std::string message;      // sample message name
  // Keys whose fields must be int32. Those in float_keys must be float, and the test checks the
  // declared field type as well as the value.
  std::vector<std::string> int_keys;
  std::vector<std::string> float_keys;
};

// Built once on first use and then shared by reference. The server entry has to stay first,
// because the key count test takes it with front().
const std::vector<HandlerCase>& HandlerCases() {
  static const std::vector<HandlerCase> cases = {
      {"server",
       "system_samples",
       "linux.LinuxServerMetrics",
       {"cpu_idle", "cpu_sys", "cpu_usr", "cpu_wait", "cpu_util"},
       {"received_bytes",
        "send_bytes",
        "mem_total",
        "mem2",
        "mem_free",
        "mem4",
        "mem_used",
        "mem_fs_cache",
        "mem_util",
        "cpu_physical",
        "pgs1",
        "pgs2",
        "pgs3",
        "pgs4",
        "load_avrg",
        "logical_processors",
        "blocked_processes",
        "blocked_raw",
        "blocked_direct",
        "read_iops",
        "read_data",
        "read_latency",
        "write_iops",
        "write_data",
        "write_latency",
        "st_cpu",
        "ame_compres",
        "ame_deficit",
        "ame_ratio",
        "cpu_core",
        "san_received_bytes",
        "san_send_bytes",
        "phys_processors",
        "hit_percent",
        "ioh_percent",
        "miss_percent",
        "l2hit_percent",
        "l2miss_percent",
        "l2miss_pref",
        "load_avrg_perc",
        "psi_cpu_full",
        "psi_cpu_some",
        "psi_io_full",
        "psi_io_some",
        "psi_memory_full",
        "psi_memory_some"}},
      {"job",
       "process_samples",
       "linux.ProcessMetrics",
       {},
       {"time_1_sec", "time_difference", "rss", "vzs"}},
      {"lan",
       "lan_samples",
       "linux.LanMetrics",
       {},
       {"recv_bytes", "trans_bytes", "recv_packets", "trans_packets", "lan_error"}},
      {"filesystem",
       "filesystem_samples",
       "linux.FileSystemMetrics",
       {},
       {"fs_total", "fs_used", "fs_available", "fs_usage"}},
      {"pgs_device",
       "pgs_device_samples",
       "linux.PagingDeviceMetrics",
       {},
       {"paging_usage_percent"}},
      {"nfs",
       "nfs_samples",
       "linux.NfsIostatMetrics",
       {},
       {"read_iops", "read_data", "read_retrans", "read_exec_ms", "read_queue_ms", "read_errors",
        "write_iops", "write_data", "write_retrans", "write_exec_ms", "write_queue_ms",
        "write_errors"}},
      {"san",
       "san_samples",
       "linux.SanMetrics",
       {},
       {"recv_bytes", "trans_bytes", "iops_write", "iops_read", "san_error", "resp_t_r", "resp_t_w",
        "rx_power", "tx_power"}},
      {"sea",
       "sea_samples",
       "linux.SeaMetrics",
       {},
       {"recv_bytes", "trans_bytes", "recv_packets", "trans_packets"}},
      {"zfs-disk",
       "zfs_disk_samples",
       "linux.ZfsDiskMetrics",
       {},
       {"read_iops", "write_iops", "read_data", "write_data"}},
      {"zfs-pool",
       "zfs_pool_samples",
       "linux.ZfsPoolMetrics",
       {},
       {"memory_size", "memory_allocated", "memory_free", "capacity_used_percent",
        "fragmentation_percent", "read_iops", "write_iops", "read_data", "write_data"}},
      {"zfs-volume",
       "zfs_volume_samples",
       "linux.ZfsVolumeMetrics",
       {},
       {"memory_allocated", "memory_free", "read_iops", "write_iops", "read_data", "write_data"}},
      {"gpu",
       "gpu_samples",
       "linux.GpuMetrics",
       {},
       {"gpu_util", "memory_util_gpu", "memory_activity", "temperature", "power_usage",
        "power_usage_cap", "fan_speed", "memory_used", "memory_reserved", "memory_total",
        "memory_free", "pcie_rx", "pcie_tx"}},
      {"docker-container",
       "docker_container_samples",
       "linux.DockerContainerMetrics",
       {"cpu_usage"},
       {"cpu_cores_usage", "memory_used", "memory_available", "memory_free", "size_rw",
        "size_root_fs", "read_bytes", "write_bytes", "read_io", "write_io", "rx_bytes",
        "tx_bytes"}},
      {"docker-volume", "docker_volume_samples", "linux.DockerVolumeMetrics", {}, {"size"}},
  };
  return cases;
}

// Compares the registered types with the table in both directions, so an extra handler fails just
// as a missing one does. The fixed count also catches a type that was added to, or dropped from,
// both places at once.
TEST(EntityHandlersTest, ExactlyTheFourteenEntityTypes) {
  std::set<std::string> expected;
  for (const auto& c : HandlerCases()) expected.insert(c.type);
  std::set<std::string> actual;
  for (const auto& [type, handler] : EntityHandlers()) {
    actual.insert(type);
    EXPECT_NE(handler, nullptr) << type;
  }
  EXPECT_EQ(actual.size(), 14u);
  EXPECT_EQ(actual, expected);
  // The batch does have a wlm list, but no handler fills it, so wlm is treated as an unknown type.
  EXPECT_EQ(EntityHandlers().count("wlm"), 0u);
}

TEST(EntityHandlersTest, ServerTableHasFiftyOneKeys) {
  const auto& server = HandlerCases().front();
  // 5 integer keys and 46 float keys make 51.
  EXPECT_EQ(server.int_keys.size() + server.float_keys.size(), 51u);
}

// For every entity type: every key of its table lands, with its own value,
// in the field of the same name and the right type; every other field of the
// message stays unset even when a key of that name is in the set; nothing
// goes to any other list of the batch.
TEST(EntityHandlersTest, EveryKeyFillsTheFieldOfTheSameName) {
  for (const HandlerCase& c : HandlerCases()) {
    SCOPED_TRACE(c.type);
    std::map<std::string, std::string> values;
    std::map<std::string, int> expected;  // field name -> value
    // Each key gets its own number, so two swapped fields show up as wrong values. For server,
    // cpu_idle is 1, cpu_util is 5 and received_bytes is 6. Starting at 1 keeps a real value from
    // looking like the default 0.
    int next = 1;
    for (const auto& k : c.int_keys) {
      expected[k] = next;
      // The increment comes after the value is used, so the text and the expected number of a key
      // are the same.
      values[k] = std::to_string(next++);
    }
    for (const auto& k : c.float_keys) {
      expected[k] = next;
      values[k] = std::to_string(next++);
    }
    // Decoys: every field of the message the table does not name.
    const auto* desc =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    // The lookup returns null for a misspelt message name, and desc is dereferenced right below.
    ASSERT_NE(desc, nullptr);
    for (int i = 0; i < desc->field_count(); ++i) {
      std::string name = desc->field(i)->name();
      // This includes time and item_id, so the set also carries keys with those names. The item_id
      // check further down shows that the entity's uuid wins over the 999.
      if (!expected.count(name)) values[name] = "999";
    }
    // A key that matches no field at all must be ignored without disturbing the rest.
    values["not_a_field"] = "5";

    auto batch = Build({Sample(1700000000, c.type, "uuid-" + c.type, values)});
    const auto* batch_desc = batch.GetDescriptor();
    const auto* refl = batch.GetReflection();
    for (int i = 0; i < batch_desc->field_count(); ++i) {
      const FieldDescriptor* list = batch_desc->field(i);
      // FieldSize is only valid for repeated fields, so singular ones such as host_id are passed
      // over.
      if (!list->is_repeated()) continue;
      // One entity in one snapshot gives one entry in its own list and none in the others.
      EXPECT_EQ(refl->FieldSize(batch, list), list->name() == c.batch_field ? 1 : 0)
          << list->name();
    }
    const FieldDescriptor* list = batch_desc->FindFieldByName(c.batch_field);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(refl->FieldSize(batch, list), 1);
    const Message& sample = refl->GetRepeatedMessage(batch, list, 0);
    // The fields taken from desc are used below with this sample's reflection, which requires both
    // to belong to the same message type.
    ASSERT_EQ(sample.GetDescriptor()->full_name(), c.message);
    const auto* srefl = sample.GetReflection();

    EXPECT_EQ(srefl->GetString(sample, desc->FindFieldByName("item_id")), "uuid-" + c.type);
    for (int i = 0; i < desc->field_count(); ++i) {
      const FieldDescriptor* f = desc->field(i);
      // These two are filled from the snapshot and the entity, not from the key table.
      if (f->name() == "time" || f->name() == "item_id") continue;
      auto it = expected.find(f->name());
      if (it == expected.end()) {
        EXPECT_FALSE(srefl->HasField(sample, f)) << f->name() << " must never be set";
        continue;
      }
      ASSERT_TRUE(srefl->HasField(sample, f)) << f->name();
      bool is_int = std::count(c.int_keys.begin(), c.int_keys.end(), f->name()) > 0;
      if (is_int) {
        // Reflection getters abort the program when the field has another type, so the type is
        // asserted before the value is read.
        ASSERT_EQ(f->cpp_type(), FieldDescriptor::CPPTYPE_INT32) << f->name();
        EXPECT_EQ(srefl->GetInt32(sample, f), it->second) << f->name();
      } else {
        ASSERT_EQ(f->cpp_type(), FieldDescriptor::CPPTYPE_FLOAT) << f->name();
        // The values are small whole numbers, which a float holds exactly, so plain equality is
        // enough.
        EXPECT_EQ(srefl->GetFloat(sample, f), static_cast<float>(it->second)) << f->name();
      }
    }
    // Every table key has a field: nothing in `expected` is left over.
    for (const auto& [name, value] : expected) {
      // The loop above walks the fields of the message and would never visit a table key that has
      // no field.
      EXPECT_NE(desc->FindFieldByName(name), nullptr) << name;
    }
  }
}

// An empty set still yields a sample with time and item id only.
TEST(EntityHandlersTest, EmptySetGivesTimeAndItemIdOnly) {
  for (const HandlerCase& c : HandlerCases()) {
    SCOPED_TRACE(c.type);
    auto batch = Build({Sample(1700000060, c.type, "u1", {})});
    const auto* list = batch.GetDescriptor()->FindFieldByName(c.batch_field);
    ASSERT_EQ(batch.GetReflection()->FieldSize(batch, list), 1);
    const Message& sample = batch.GetReflection()->GetRepeatedMessage(batch, list, 0);
    // Looks at the encoded field numbers, where a metric field wrongly set to 0 would show up too.
    EXPECT_EQ(FieldsOnWire(sample), (std::set<int>{1, 2}));
  }
}

// ---------------------------------------------------------------------------
// Value conversion.
// ---------------------------------------------------------------------------

struct IntCase {
  std::string text;
  // The expected field value, 0 where the text is not a whole number within int32 range.
  int32_t want;
};

// A present key sets the field even when its text cannot be converted. Conversion takes all of the
// text or nothing: 7.5 gives 0 and not 7, and a space on either side also gives 0. 2147483647 is
// kept, while 3000000000 and -2147483649 give 0 and are not clamped to the nearest limit.
TEST(ValueConversionTest, Int32FieldsSetFromTextOrZero) {
  const std::vector<IntCase> cases = {
      {"12", 12}, {"0", 0},          {"-5", -5}, {"2147483647", 2147483647},
      {"7.5", 0}, {"", 0},           {" 12", 0}, {"12 ", 0},
      {"12%", 0}, {"3000000000", 0}, {"abc", 0}, {"-2147483649", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text=\"" + c.text + "\"");
    auto batch = Build({Sample(1, "server", "Linux_h", {{"cpu_idle", c.text}})});
    ASSERT_EQ(batch.system_samples_size(), 1);
    const auto& s = batch.system_samples(0);
    ASSERT_TRUE(s.has_cpu_idle());
    EXPECT_EQ(s.cpu_idle(), c.want);
    // 3 is the field number of cpu_idle.
    EXPECT_TRUE(FieldsOnWire(s).count(3)) << "present on the wire even when 0";
    // No key was given for cpu_sys, so it stays unset, which is how a reader tells a missing value
    // from a 0.
    EXPECT_FALSE(s.has_cpu_sys());
  }
}

struct FloatCase {
  std::string text;
  float want;
};

// Exponents are accepted, so 1e3 is 1000 and 2.5E-1 is 0.25. A unit, a leading space or a decimal
// comma makes the whole text count as 0, and 1e40, which is beyond the float range, gives 0 and
// not infinity.
TEST(ValueConversionTest, FloatFieldsSetFromTextOrZero) {
  const std::vector<FloatCase> cases = {
      {"15.5", 15.5f},   {"0", 0.0f},    {"0.00", 0.0f}, {"-1.25", -1.25f}, {"1e3", 1000.0f},
      {"2.5E-1", 0.25f}, {"12", 12.0f},  {"abc", 0.0f},  {"", 0.0f},        {"1.5 GB", 0.0f},
      {" 1.5", 0.0f},    {"1e40", 0.0f}, {"1,5", 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text=\"" + c.text + "\"");
    auto batch = Build({Sample(1, "server", "Linux_h", {{"mem_free", c.text}})});
    ASSERT_EQ(batch.system_samples_size(), 1);
    const auto& s = batch.system_samples(0);
    ASSERT_TRUE(s.has_mem_free());
    EXPECT_EQ(s.mem_free(), c.want);
    // 12 is the field number of mem_free.
    EXPECT_TRUE(FieldsOnWire(s).count(12)) << "present on the wire even when 0";
    EXPECT_FALSE(s.has_mem_total());
  }
}

// Every text converts to the float the strict number parser gives (0 when
// it gives none), bit for bit: short decimals near and past the limits of
// exact float arithmetic, signs, zeros and malformed numbers.
TEST(ValueConversionTest, FloatValueIsTheStrictParsersFloat) {
  // 16777216 is 2 to the power 24, the point from which a float can no longer hold every whole
  // number: 16777217 has to be rounded while 16777218 is exact. The last entry uses digits outside
  // ASCII.
  std::vector<std::string> texts = {
      "16777216", "16777217", "16777218", "1677721.7", "99999999", "100000000", "0.00000001",
      "-0",       "-0.00",    "+0.5",     "+-1",       "-+1",      "1.",        ".5",
      "-",        "+",        ".",        "1..2",      "1.2.3",    "00000001.5", "000000001.5",
      "1e3",      "0x10",     "inf",      "nan",       "1_0",      "١٢"};
  for (uint32_t m = 0; m < 2000000; m += 997) {
    // For m = 997 this is 7976 + 3 = 7979. The largest value stays just below 16 million, so the
    // whole numbers are still exact as floats and the rounding comes from the decimal point.
    const std::string digits = std::to_string(m * 8 + m % 7);
    for (size_t point = 0; point <= digits.size(); ++point) {
      std::string text = digits;
      // Point 0 is moved to 1 so that no text starts with a point. 7979 thus gives 7.979 twice,
      // then 79.79 and 797.9, and at the last position the digits stay without a point. A single
      // digit gives a trailing point, as in "0.".
      if (point < digits.size()) text.insert(point == 0 ? 1 : point, ".");
      texts.push_back(text);
      texts.push_back("-" + text);
    }
  }
  for (const std::string& text : texts) {
    const Metric metric{text, {}};
    auto strict = ParseFloat32(text);
    const float want = strict ? *strict : 0.0f;
    const float got = FloatValue(&metric);
    // Comparing bits tells -0 from 0, which == treats as equal, and would also work for a NaN,
    // which never equals itself.
    ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want)) << '"' << text << '"';
  }
}

TEST(ValueConversionTest, ServerExampleFromTheCpuCollector) {
  // Mixes texts that fit their fields with two that do not: 7.5 for the integer cpu_idle and n/a
  // for the float mem_free. Both become 0 but remain present.
  auto batch = Build({Sample(
      1700000000, "server", "Linux_h",
      {{"cpu_usr", "12"}, {"mem_total", "15.5"}, {"cpu_idle", "7.5"}, {"mem_free", "n/a"}})});
  ASSERT_EQ(batch.system_samples_size(), 1);
  const auto& s = batch.system_samples(0);
  EXPECT_EQ(s.cpu_usr(), 12);
  EXPECT_FLOAT_EQ(s.mem_total(), 15.5f);
  EXPECT_TRUE(s.has_cpu_idle());
  EXPECT_EQ(s.cpu_idle(), 0);
  EXPECT_TRUE(s.has_mem_free());
  EXPECT_EQ(s.mem_free(), 0.0f);
  EXPECT_FALSE(s.has_cpu_sys());
  // 1 and 2 are time and item id, 3 is cpu_idle and 12 is mem_free, which leaves 5 and 10 for
  // cpu_usr and mem_total.
  EXPECT_EQ(FieldsOnWire(s), (std::set<int>{1, 2, 3, 5, 10, 12}));
}

// Apart from server, this is the only type in the table with an integer key, so both conversions
// meet in one message here.
TEST(ValueConversionTest, DockerContainerIntAndFloat) {
  auto batch = Build({Sample(1, "docker-container", "abc123",
                             {{"cpu_usage", "57"}, {"cpu_cores_usage", "2.28"}})});
  ASSERT_EQ(batch.docker_container_samples_size(), 1);
  const auto& s = batch.docker_container_samples(0);
  EXPECT_EQ(s.cpu_usage(), 57);
  EXPECT_FLOAT_EQ(s.cpu_cores_usage(), 2.28f);
  EXPECT_FALSE(s.has_memory_used());
}

TEST(ValueConversionTest, LabelsAreIgnored) {
  MetricSet set;
  // AddMetric takes the metric object itself, which lets the test attach a label. The unit must
  // not find its way into the number.
  set.AddMetric("fs_usage", std::make_shared<const Metric>(Metric{"42.5", {{"unit", "%"}}}));
  TimestampedMetricsCollection s;
  s.Timestamp = 1;
  s.Metrics.AddEntityMetrics("filesystem", "Linux_h_fs1", set);
  auto batch = Build({s});
  ASSERT_EQ(batch.filesystem_samples_size(), 1);
  EXPECT_FLOAT_EQ(batch.filesystem_samples(0).fs_usage(), 42.5f);
}

// A null pointer under a key differs from a missing key: the field is set to 0, just as for an
// empty text.
TEST(ValueConversionTest, NullMetricCountsAsEmptyText) {
  MetricSet set;
  set.AddMetric("cpu_usr", nullptr);
  set.AddMetric("mem_total", nullptr);
  TimestampedMetricsCollection s;
  s.Timestamp = 1;
  s.Metrics.AddEntityMetrics("server", "Linux_h", set);
  auto batch = Build({s});
  ASSERT_EQ(batch.system_samples_size(), 1);
  EXPECT_TRUE(batch.system_samples(0).has_cpu_usr());
  EXPECT_EQ(batch.system_samples(0).cpu_usr(), 0);
  EXPECT_TRUE(batch.system_samples(0).has_mem_total());
}

// The return value says whether the key exists, not whether its text could be converted. Key b
// holds x, so SetInt32 still returns true and passes 0 to the setter, while the absent key c
// returns false and makes no call.
TEST(ValueSettersTest, CallTheSetterOnlyForPresentKeys) {
  MetricSet set = Set({{"a", "3"}, {"b", "x"}});
  int calls = 0;
  // Starts at -1 so that a setter called with 0 can be told from one that was never called.
  float f = -1;
  int32_t i = -1;
  EXPECT_TRUE(SetFloat(set, "a", [&](float v) {
    f = v;
    ++calls;
  }));
  EXPECT_EQ(f, 3.0f);
  EXPECT_TRUE(SetInt32(set, "b", [&](int32_t v) {
    i = v;
    ++calls;
  }));
  EXPECT_EQ(i, 0);
  EXPECT_FALSE(SetFloat(set, "c", [&](float) { ++calls; }));
  EXPECT_FALSE(SetInt32(set, "c", [&](int32_t) { ++calls; }));
  // One call for a and one for b.
  EXPECT_EQ(calls, 2);
}

// ---------------------------------------------------------------------------
// The batch as a whole.
// ---------------------------------------------------------------------------

TEST(BuildMetricBatchTest, EmptyListGivesHostIdOnly) {
  auto batch = Build({}, "power_42");
  EXPECT_EQ(batch.host_id(), "power_42");
  // Field 1 is host_id. Empty repeated fields take no space on the wire, so no list appears.
  EXPECT_EQ(FieldsOnWire(batch), (std::set<int>{1}));
}

TEST(BuildMetricBatchTest, EachSampleKeepsItsOwnTime) {
  std::vector<TimestampedMetricsCollection> samples = {
      Sample(1700000000, "server", "Linux_h", {{"cpu_usr", "1"}}),
      Sample(1700000060, "server", "Linux_h", {{"cpu_usr", "2"}}),
      Sample(1700000120, "server", "Linux_h", {{"cpu_usr", "3"}}),
  };
  // Snapshots of the same entity are not merged: each gives its own entry, in input order, with
  // the same item id. The third has time 1700000000 + 120 and cpu_usr 3.
  auto batch = Build(samples, "Linux_h");
  EXPECT_EQ(batch.host_id(), "Linux_h");
  ASSERT_EQ(batch.system_samples_size(), 3);
  for (int i = 0; i < 3; ++i) {
    const auto& s = batch.system_samples(i);
    EXPECT_EQ(s.item_id(), "Linux_h");
    EXPECT_EQ(s.time().seconds(), 1700000000 + 60 * i);
    EXPECT_EQ(s.time().nanos(), 0);
    EXPECT_EQ(s.cpu_usr(), i + 1);
  }
}

TEST(BuildMetricBatchTest, EntitiesOfManyTypesGoToTheirLists) {
  TimestampedMetricsCollection s;
  s.Timestamp = 1700000000;
  s.Metrics.AddEntityMetrics("server", "Linux_h", Set({{"cpu_usr", "5"}}));
  s.Metrics.AddEntityMetrics("lan", "Linux_h.eth0", Set({{"recv_bytes", "10"}}));
  s.Metrics.AddEntityMetrics("lan", "Linux_h.eth1", Set({{"recv_bytes", "20"}}));
  s.Metrics.AddEntityMetrics("job", "Linux_h_job.42", Set({{"rss", "1024"}}));
  s.Metrics.AddEntityMetrics("gpu", "GPU-1234", Set({{"gpu_util", "80"}}));
  // The host id differs from the prefix of the item ids on purpose: it goes into host_id alone,
  // and the item ids stay as they were added.
  auto batch = Build({s}, "mapped-7");
  EXPECT_EQ(batch.host_id(), "mapped-7");
  ASSERT_EQ(batch.system_samples_size(), 1);
  ASSERT_EQ(batch.lan_samples_size(), 2);
  ASSERT_EQ(batch.process_samples_size(), 1);
  ASSERT_EQ(batch.gpu_samples_size(), 1);
  // Collected by item id so that the check does not depend on the order of the two interfaces in
  // the list.
  std::map<std::string, float> lan;
  for (const auto& l : batch.lan_samples()) lan[l.item_id()] = l.recv_bytes();
  EXPECT_EQ(lan, (std::map<std::string, float>{{"Linux_h.eth0", 10}, {"Linux_h.eth1", 20}}));
  EXPECT_EQ(batch.process_samples(0).item_id(), "Linux_h_job.42");
  EXPECT_FLOAT_EQ(batch.process_samples(0).rss(), 1024);
  EXPECT_EQ(batch.gpu_samples(0).item_id(), "GPU-1234");
  EXPECT_EQ(batch.wlm_samples_size(), 0);
}

// A batch filled on an arena is the same batch, byte for byte on the wire.
TEST(BuildMetricBatchTest, FilledOnAnArenaSameAsBuilt) {
  std::vector<TimestampedMetricsCollection> samples(2);
  // Two snapshots with several entities each, so that the lists grow while they are on the arena.
  for (int i = 0; i < 2; ++i) {
    samples[i].Timestamp = 1700000000 + 60 * i;
    samples[i].Metrics.AddEntityMetrics("server", "Linux_h",
                                        Set({{"cpu_usr", "5"}, {"mem_free", "1.5"}}));
    samples[i].Metrics.AddEntityMetrics("lan", "Linux_h.eth0", Set({{"recv_bytes", "10"}}));
    samples[i].Metrics.AddEntityMetrics("job", "Linux_h_job.42", Set({{"rss", "1024"}}));
    samples[i].Metrics.AddEntityMetrics("docker-container", "c0ffee",
                                        Set({{"cpu_usage", "3"}, {"memory_used", "2e9"}}));
  }
  google::protobuf::Arena arena;
  // The arena owns the message and frees it when it goes out of scope, so the pointer must not be
  // deleted or used after that.
  auto* on_arena = google::protobuf::Arena::CreateMessage<linux::MetricBatch>(&arena);
  FillLinuxSystemMetricBatch(*on_arena, "Linux_h", samples);
  EXPECT_EQ(on_arena->SerializeAsString(), Build(samples).SerializeAsString());
  // One job in each of the two snapshots. This also rules out that the two batches are equal
  // merely because both are empty.
  EXPECT_EQ(on_arena->process_samples_size(), 2);
}

TEST(BuildMetricBatchTest, UnknownEntityTypeIsPrintedAndSkipped) {
  (void)GetLogger("overview");  // the logger's start-up line is not part of the output
  TimestampedMetricsCollection s;
  s.Timestamp = 1700000000;
  s.Metrics.AddEntityMetrics("psi", "Linux_h", Set({{"some", "1"}}));
  // Shows that an unknown type does not stop the known entity beside it from being built.
  s.Metrics.AddEntityMetrics("server", "Linux_h", Set({{"cpu_usr", "5"}}));
  // 1 is standard output. Capturing begins after the logger has been fetched, so that only text
  // printed by the build is compared.
  testing::CaptureFd out(1);
  auto batch = Build({s});
  // Taken before the checks, because GoogleTest reports failures on standard output as well.
  std::string printed = out.Finish();
  EXPECT_EQ(printed, "Unknown entity type: psi\n");
  EXPECT_EQ(batch.system_samples_size(), 1);
  // Nothing else than host_id and the server sample.
  EXPECT_EQ(FieldsOnWire(batch), (std::set<int>{1, 2}));
}

TEST(BuildMetricBatchTest, UnknownEntityTypePrintedOncePerEntity) {
  (void)GetLogger("overview");  // the logger's start-up line is not part of the output
  TimestampedMetricsCollection s;
  s.Timestamp = 1;
  s.Metrics.AddEntityMetrics("wlm", "a", Set({{"x", "1"}}));
  s.Metrics.AddEntityMetrics("wlm", "b", Set({{"x", "1"}}));
  testing::CaptureFd out(1);
  auto batch = Build({s});
  // The message is repeated for the second entity although its type was already reported.
  EXPECT_EQ(out.Finish(), "Unknown entity type: wlm\nUnknown entity type: wlm\n");
  EXPECT_EQ(FieldsOnWire(batch), (std::set<int>{1}));  // host_id only
}

TEST(BuildMetricBatchTest, InputIsNotChanged) {
  std::vector<TimestampedMetricsCollection> samples = {
      Sample(1, "server", "Linux_h", {{"cpu_usr", "5"}})};
  // Kept as text, so a later change to the metric set inside samples cannot alter the value it is
  // compared with.
  auto before = samples[0].Metrics.Get("server")->ToJSON();
  (void)Build(samples);
  EXPECT_EQ(samples[0].Metrics.Get("server")->ToJSON(), before);
}

}  // namespace
}  // namespace vestro
