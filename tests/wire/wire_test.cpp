// Field presence on the wire: what the server sees for set, unset and zero
// values.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "support/wire_fields.h"
#include "linux.pb.h"
#include "metadata.pb.h"

namespace vestro {
namespace {

using testing::FieldsOnWire;

// Compares the whole set of field numbers, not just single ones: six setters give exactly six
// numbers, so an optional field that reached the wire without being set would fail the test.
TEST(WireTest, ArchitectureOptionalFieldsOnlyWhenSet) {
  linux::Architecture a;
  a.set_item_id("Linux_h");
  a.set_label("h");
  a.set_object_id("linux");
  a.set_hw_type("linux");
  a.set_subsystem("server");
  a.set_agent_type("linux");
  auto fields = FieldsOnWire(a);
  EXPECT_EQ(fields, (std::set<int>{1, 2, 3, 4, 5, 14}));
  a.set_agent_mapping("42");
  a.set_wwn("w");
  a.set_target_wwn("");  // set, even though empty
  fields = FieldsOnWire(a);
  EXPECT_TRUE(fields.count(9) && fields.count(10) && fields.count(12));
}

TEST(WireTest, InterfaceItemIdIsOnTheWireEvenWhenEmpty) {
  linux::ArchItemInterface i;
  i.set_item_id("x");
  i.set_interface_item_id("");
  // Field 3 has to be listed although its value is empty. Without explicit presence, proto3 leaves
  // an empty string out, and the set would be {1}.
  EXPECT_EQ(FieldsOnWire(i), (std::set<int>{1, 3}));
}

TEST(WireTest, ZeroThatIsSetIsOnTheWire) {
  linux::LinuxServerMetrics m;
  m.set_item_id("h");
  m.set_mem_util(0.0f);
  m.set_cpu_idle(0);
  auto fields = FieldsOnWire(m);
  EXPECT_EQ(fields, (std::set<int>{2, 3, 16}));
  // The round trip shows the receiving side's view: a zero that was set still counts as present
  // after parsing, while a field nobody set reads as absent instead of as 0.
  linux::LinuxServerMetrics back;
  ASSERT_TRUE(back.ParseFromString(m.SerializeAsString()));
  EXPECT_TRUE(back.has_mem_util());
  EXPECT_FALSE(back.has_mem_total());
}

TEST(WireTest, EmptyMapsEncodeAsEmptyMessages) {
  EXPECT_EQ(linux::PropertyMap().SerializeAsString(), "");
  EXPECT_EQ(linux::ItemPropertyObject().SerializeAsString(), "");
  // Map entries travel as repeated entries under the map's own field number, so one item shows up
  // as field 1 alone.
  linux::ItemPropertyObject items;
  (*items.mutable_items())["Linux_h"].mutable_properties()->insert({"version", "1"});
  EXPECT_EQ(FieldsOnWire(items), std::set<int>{1});
}

TEST(WireTest, SchemaShape) {
  const auto* server = linux::LinuxServerMetrics::descriptor();
  EXPECT_EQ(server->field_count(), 53);
  EXPECT_EQ(server->options().GetExtension(table_name), "metrics_linux_server");
  EXPECT_EQ(server->options().GetExtension(second_table_name), "metrics_linux_server_1");
  EXPECT_EQ(server->options().GetExtension(second_table_columns_start_index), 40);
  // Together with the count of 53 above, finding every number from 3 to 53 (51 fields) leaves room
  // for just two others, so a renumbered or added field is noticed.
  for (int n = 3; n <= 53; ++n) {
    const auto* f = server->FindFieldByNumber(n);
    ASSERT_NE(f, nullptr) << n;
    EXPECT_TRUE(f->has_presence()) << f->name();
    // Numbers 3 to 7 are the five integer metrics; 8 to 53 must be floats.
    auto want = n <= 7 ? google::protobuf::FieldDescriptor::CPPTYPE_INT32
                       : google::protobuf::FieldDescriptor::CPPTYPE_FLOAT;
    EXPECT_EQ(f->cpp_type(), want) << f->name();
  }
  const auto* batch = linux::MetricBatch::descriptor();
  EXPECT_EQ(batch->field_count(), 16);
  EXPECT_EQ(batch->FindFieldByNumber(16)->name(), "pgs_device_samples");
  EXPECT_EQ(linux::DockerContainerMetrics::descriptor()->FindFieldByName("cpu_usage")->cpp_type(),
            google::protobuf::FieldDescriptor::CPPTYPE_INT32);
  EXPECT_EQ(linux::GpuMetrics::descriptor()->field_count(), 22);
  EXPECT_EQ(linux::GpuMetrics::descriptor()->options().GetExtension(table_name), "metrics_gpu_gpu");
  // The lookup takes the full name, package included, and gives null when no such service is
  // linked in, hence the ASSERT before the pointer is used.
  const auto* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("linux.LinuxService");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->method_count(), 9);
  EXPECT_EQ(service->full_name(), "linux.LinuxService");
}

}  // namespace
}  // namespace vestro
