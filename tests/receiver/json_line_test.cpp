// The JSON text of a recorded message, written in one pass, against the text
// it stands for: protobuf's JSON form read into nlohmann::json and written
// again. Every request type with every field set, then values chosen to
// tell the two apart (float and double digits, -0, non-finite numbers,
// times at both ends of protobuf's range, escapes, empty map keys).
#include "tools/receiver/json_line.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <google/protobuf/timestamp.pb.h>
#include "linux.pb.h"

namespace vestro {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// What the receiver recorded before: protobuf's JSON, through nlohmann.
std::string Reference(const Message& m) {
  std::string json;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(m, &json, opts);
  return nlohmann::json::parse(json, nullptr, false).dump();
}

std::string Direct(const Message& m, bool& direct) {
  std::string out = "x";  // what the text is appended to stays
  direct = receiver::AppendMessageJsonDirect(m, out);
  EXPECT_EQ(out.substr(0, 1), "x");
  return out.substr(1);
}

// The text in one pass, which must equal the reference.
void ExpectDirect(const Message& m, const std::string& what) {
  bool direct = false;
  const std::string got = Direct(m, direct);
  ASSERT_TRUE(direct) << what << ": " << m.ShortDebugString().substr(0, 400);
  EXPECT_EQ(got, Reference(m)) << what;
}

// protobuf's JSON writer complains on standard error when it refuses a
// message; these tests make it refuse on purpose.
class QuietProtobuf {
 public:
  QuietProtobuf() : previous_(google::protobuf::SetLogHandler(nullptr)) {}
  ~QuietProtobuf() { google::protobuf::SetLogHandler(previous_); }

 private:
  google::protobuf::LogHandler* previous_;
};

// Every field set, to values from `n`; repeated fields and maps get two
// entries, nested messages too, to the depth given.
void FillAll(Message& m, int n, int depth = 3) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Wraps like the values of a counter; unsigned, so that it stays defined.
    const int k =
        static_cast<int>((static_cast<unsigned>(n) * 37u + static_cast<unsigned>(i)) & 0x0fffffffu);
    const int times = f->is_repeated() ? 2 : 1;
    for (int t = 0; t < times; ++t) {
      const int v = k + t;
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          f->is_repeated() ? r->AddInt32(&m, f, -v) : r->SetInt32(&m, f, -v);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          f->is_repeated() ? r->AddInt64(&m, f, int64_t{v} << 33)
                           : r->SetInt64(&m, f, int64_t{v} << 33);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          f->is_repeated() ? r->AddUInt32(&m, f, 4000000000u) : r->SetUInt32(&m, f, 4000000000u);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          f->is_repeated() ? r->AddUInt64(&m, f, ~uint64_t{0}) : r->SetUInt64(&m, f, ~uint64_t{0});
          break;
        case FieldDescriptor::CPPTYPE_FLOAT: {
          const float x = static_cast<float>(v) * 1.37f + 0.1f;
          f->is_repeated() ? r->AddFloat(&m, f, x) : r->SetFloat(&m, f, x);
          break;
        }
        case FieldDescriptor::CPPTYPE_DOUBLE: {
          const double x = v / 3.0;
          f->is_repeated() ? r->AddDouble(&m, f, x) : r->SetDouble(&m, f, x);
          break;
        }
        case FieldDescriptor::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(&m, f, true) : r->SetBool(&m, f, v % 2 == 1);
          break;
        case FieldDescriptor::CPPTYPE_ENUM:
          break;
        case FieldDescriptor::CPPTYPE_STRING: {
          const std::string s = fmt::format("{}/{} \"x\"\\ caf\xc3\xa9", f->name(), v);
          f->is_repeated() ? r->AddString(&m, f, s) : r->SetString(&m, f, s);
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          if (depth == 0) break;
          Message* sub = f->is_repeated() ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
          if (auto* ts = dynamic_cast<google::protobuf::Timestamp*>(sub)) {
            ts->set_seconds(1'700'000'000 + v);
            ts->set_nanos(v % 3 == 0 ? 0 : v % 1000 * 1000 + v % 7);
          } else {
            FillAll(*sub, v, depth - 1);
          }
          break;
        }
      }
    }
  }
}

TEST(JsonLineTest, EveryRequestWithEveryFieldSetAsBefore) {
  const auto* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("linux.LinuxService");
  ASSERT_NE(service, nullptr);
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    std::unique_ptr<Message> empty(google::protobuf::MessageFactory::generated_factory()
                                       ->GetPrototype(method->input_type())
                                       ->New());
    ExpectDirect(*empty, method->name() + " empty");
    for (int n : {0, 1, 12345}) {
      std::unique_ptr<Message> m(empty->New());
      FillAll(*m, n);
      ExpectDirect(*m, method->name() + " " + std::to_string(n));
    }
  }
}

// Floats across their whole range, with the ones whose digits differ
// between 6 and 9 significant places, integers, the ends of the range and
// below the normal range.
TEST(JsonLineTest, FloatsAsBefore) {
  std::vector<float> values = {0.0f,
                               -0.0f,
                               1.0f,
                               -1.0f,
                               0.1f,
                               1e6f,
                               1e7f,
                               1234567.0f,
                               16777216.0f,
                               3.14159265f,
                               1e-5f,
                               1.5e-7f,
                               123456.789f,
                               std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::lowest(),
                               std::numeric_limits<float>::min(),
                               std::numeric_limits<float>::denorm_min(),
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN()};
  std::mt19937 random(26);
  for (int i = 0; i < 20000; ++i)
    values.push_back(std::bit_cast<float>(static_cast<uint32_t>(random())));
  std::uniform_real_distribution<float> usual(0.0f, 100000.0f);
  for (int i = 0; i < 20000; ++i) values.push_back(usual(random));
  for (uint32_t bits = 1; bits < 0x800000; bits = bits * 3 + 1)
    values.push_back(std::bit_cast<float>(bits));

  // Fields with presence (the samples), in one message of a few at a time.
  for (size_t i = 0; i < values.size(); i += 4) {
    linux::FileSystemMetrics m;
    m.set_fs_total(values[i]);
    if (i + 1 < values.size()) m.set_fs_used(values[i + 1]);
    if (i + 2 < values.size()) m.set_fs_available(values[i + 2]);
    if (i + 3 < values.size()) m.set_fs_usage(values[i + 3]);
    ExpectDirect(m, fmt::format("floats from {}", i));
    if (HasFailure()) return;
  }
}

// Doubles in a field without presence: -0 goes the long way, the others in
// one pass; both as before.
TEST(JsonLineTest, DoublesAsBefore) {
  std::vector<double> values = {1.0,
                                0.1,
                                1.0 / 3,
                                1e15,
                                1e16,
                                1e17,
                                123456789012345678.0,
                                1e-5,
                                1e300,
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()};
  std::mt19937_64 random(26);
  for (int i = 0; i < 20000; ++i) values.push_back(std::bit_cast<double>(random()));
  std::uniform_real_distribution<double> usual(0.0, 100.0);
  for (int i = 0; i < 20000; ++i) values.push_back(usual(random));
  for (double v : values) {
    linux::ProcessInfo m;
    m.set_cpu(v);
    m.set_mem(-v);
    ExpectDirect(m, fmt::format("{}", v));
    if (HasFailure()) return;
  }
  linux::ProcessInfo zero;
  zero.set_cpu(-0.0);
  std::string out;
  receiver::AppendMessageJson(zero, out);
  EXPECT_EQ(out, Reference(zero));
}

TEST(JsonLineTest, IntegersAndTextAsBefore) {
  linux::ProcessInfo m;
  m.set_pid(std::numeric_limits<int32_t>::min());
  m.set_vsz(std::numeric_limits<int64_t>::min());
  m.set_rss(std::numeric_limits<int64_t>::max());
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) every_byte += static_cast<char>(c);
  for (const std::string& text :
       {every_byte, std::string("nul\0inside", 10),
        std::string("\xe2\x80\xa8 \xf0\x9f\x98\x80 \xc2\x80 \xef\xbf\xbd"),
        std::string("<script>&amp;</script>"), std::string()}) {
    m.set_user(text);
    m.set_command(text + text);
    ExpectDirect(m, "text");
  }
}

TEST(JsonLineTest, TimesAsBefore) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
  };
  const std::vector<Case> cases = {
      {0, 0},
      {1, 1},
      {-1, 0},
      {-1, 999999999},
      {1700000000, 5000000},
      {951782400, 120},
      {951868799, 0},
      {4107542399, 1},
      {-62135596800, 0},
      {253402300799, 999999999},
      {-2208988800, 0},
      {68169600, 1000},
      {1709164800, 999000000},
  };
  for (const auto& c : cases) {
    linux::LinuxServerMetrics m;
    m.mutable_time()->set_seconds(c.seconds);
    m.mutable_time()->set_nanos(c.nanos);
    ExpectDirect(m, fmt::format("{}.{}", c.seconds, c.nanos));
  }
  // A time protobuf refuses to write goes the long way, with the same text.
  QuietProtobuf quiet;
  for (const Case& c :
       std::vector<Case>{{-62135596801, 0}, {253402300800, 0}, {0, -1}, {0, 1000000000}}) {
    linux::LinuxServerMetrics m;
    m.mutable_time()->set_seconds(c.seconds);
    m.mutable_time()->set_nanos(c.nanos);
    bool direct = true;
    (void)Direct(m, direct);
    EXPECT_FALSE(direct) << c.seconds << "." << c.nanos;
    std::string out;
    receiver::AppendMessageJson(m, out);
    EXPECT_EQ(out, Reference(m));
  }
}

TEST(JsonLineTest, MapsAsBefore) {
  linux::ItemPropertyObject items;
  auto& props = *(*items.mutable_items())["Linux_h_fs_/"].mutable_properties();
  props["b"] = "2";
  props["a"] = "";
  props["\xc3\xa9"] = "\n";
  props["A"] = "x";
  (*items.mutable_items())["Linux_h"];  // an item without properties
  ExpectDirect(items, "items");
  linux::PropertyMap map;
  (*map.mutable_properties())["k"] = "v";
  ExpectDirect(map, "properties");
  // protobuf's JSON writer refuses an empty key: the long way, as before.
  QuietProtobuf quiet;
  (*map.mutable_properties())[""] = "v";
  bool direct = true;
  (void)Direct(map, direct);
  EXPECT_FALSE(direct);
  std::string out;
  receiver::AppendMessageJson(map, out);
  EXPECT_EQ(out, Reference(map));
}

TEST(JsonLineTest, StringsEscapedAsNlohmannDoes) {
  std::string every_byte;
  for (int c = 0; c < 0x80; ++c) every_byte += static_cast<char>(c);
  every_byte += "caf\xc3\xa9 \xf0\x9f\x98\x80";
  std::string out;
  receiver::AppendJsonString(every_byte, out);
  EXPECT_EQ(out, nlohmann::json(every_byte).dump());
}

}  // namespace
}  // namespace vestro
