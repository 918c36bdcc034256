// Requests a strict server can take: UTF-8 repair of every string field, and
// the split of a request above the call bound into parts that together
// carry exactly what it carried.
//
// "Parses strictly" below is the C++ runtime's own check: it refuses a
// proto3 string field that is not valid UTF-8 (the first test pins that),
// as the Python runtime and our receiver do.
#include "agent/builders/wire_safe.h"

#include <gtest/gtest.h>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "linux.pb.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

using testing::LogCapture;

// The runtime logs an ERROR line for every invalid string it serialises or
// refuses; the tests make such strings on purpose.
class QuietProtobuf {
 public:
  QuietProtobuf() = default;

 private:
  google::protobuf::LogSilencer silencer_;
};

std::unique_ptr<Message> NewRequest(CallKind kind) {
  return std::unique_ptr<Message>(google::protobuf::MessageFactory::generated_factory()
                                      ->GetPrototype(RequestType(kind))
                                      ->New());
}

// The request in `bytes`, or null when the strict parse refuses it.
std::unique_ptr<Message> ParseStrictly(CallKind kind, const std::string& bytes) {
  QuietProtobuf quiet;
  auto message = NewRequest(kind);
  if (!message->ParseFromString(bytes)) return nullptr;
  return message;
}

// Every string value of `message` and below, in field order (the test's own
// walk: every field, no shortcut).
void CollectStrings(const Message& message, std::vector<std::string>& out) {
  const Descriptor* d = message.GetDescriptor();
  const Reflection* r = message.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int j = 0; j < r->FieldSize(message, f); ++j)
          out.push_back(r->GetRepeatedString(message, f, j));
      } else if (!r->GetString(message, f).empty()) {
        out.push_back(r->GetString(message, f));
      }
    } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int j = 0; j < r->FieldSize(message, f); ++j)
          CollectStrings(r->GetRepeatedMessage(message, f, j), out);
      } else if (r->HasField(message, f)) {
        CollectStrings(r->GetMessage(message, f), out);
      }
    }
  }
}

// Sets every string field reachable from `message` (one value of each
// list, one entry of each map) to `text`; returns how many it set.
int FillStrings(Message& message, const std::string& text, int depth = 5) {
  const Descriptor* d = message.GetDescriptor();
  const Reflection* r = message.GetReflection();
  int set = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        r->AddString(&message, f, text);
      } else {
        r->SetString(&message, f, text);
      }
      ++set;
    } else if (f->type() == FieldDescriptor::TYPE_MESSAGE && depth > 0) {
      Message* sub = f->is_repeated() ? r->AddMessage(&message, f) : r->MutableMessage(&message, f);
      set += FillStrings(*sub, text, depth - 1);
    }
  }
  return set;
}

const CallKind kKinds[] = {CallKind::kMetricBatch, CallKind::kArchitecture,
                           CallKind::kItemProperties, CallKind::kSysLogEntries,
                           CallKind::kProcessSnapshots};

// ---------------------------------------------------------------------------
// UTF-8
// ---------------------------------------------------------------------------

TEST(WireSafeUtf8Test, StrictParseRefusesInvalidText) {
  QuietProtobuf quiet;
  linux::ProcessInfo p;
  p.set_user(
      "us\xff"
      "er");
  linux::ProcessInfo back;
  EXPECT_FALSE(back.ParseFromString(p.SerializeAsString()));
  p.set_user("us?er");
  EXPECT_TRUE(back.ParseFromString(p.SerializeAsString()));
}

TEST(WireSafeUtf8Test, EveryInvalidByteBecomesAQuestionMark) {
  const std::string ascii(20, 'a');
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain ascii text", "plain ascii text"},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf",  // U+D7FF U+E000 U+FFFF U+10FFFF
       "\xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf"},
      {"\xff", "?"},
      {"us\xff"
       "er",
       "us?er"},
      {"\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff", "???????????"},
      {"\xc3", "?"},  // truncated at the end
      {"\xe2\x82", "??"},
      {"\xe2\x82"
       "A",
       "??A"},  // truncated inside
      {"\xf0\x9f\x98"
       "x",
       "???x"},
      {"\x80", "?"},  // lone continuation bytes
      {"a\xbf\xbf"
       "b",
       "a??b"},
      {"\xc0\x80", "??"},  // overlong forms
      {"\xc1\xbf", "??"},
      {"\xe0\x80\xaf", "???"},
      {"\xf0\x8f\xbf\xbf", "????"},
      {"\xed\xa0\x80", "???"},  // surrogates
      {"\xed\xbf\xbf", "???"},
      {"\xf4\x90\x80\x80", "????"},  // above U+10FFFF
      {"ok\xff"
       "caf\xc3\xa9\xe2\x82",
       "ok?caf\xc3\xa9??"},
      {ascii + "\xff" + ascii, ascii + "?" + ascii},  // after the eight-byte path
      {ascii + "\xc3\xa9" + ascii + "\xe2", ascii + "\xc3\xa9" + ascii + "?"},
  };
  QuietProtobuf quiet;
  for (const auto& c : cases) {
    const bool valid = c.in == c.out;
    EXPECT_EQ(IsValidUtf8(c.in), valid) << c.in;
    // The runtime's own verdict is the same.
    linux::ProcessInfo p;
    p.set_command(c.in);
    linux::ProcessInfo back;
    EXPECT_EQ(back.ParseFromString(p.SerializeAsString()), valid) << c.in;

    std::string text = c.in;
    EXPECT_EQ(RepairUtf8Text(text), !valid) << c.in;
    EXPECT_EQ(text, c.out) << c.in;
    EXPECT_TRUE(IsValidUtf8(text)) << c.in;
  }
}

// Every string field of every request of the schema, at every depth, lists
// and maps included.
TEST(WireSafeUtf8Test, RepairReachesEveryStringFieldOfEveryRequest) {
  QuietProtobuf quiet;
  for (CallKind kind : kKinds) {
    SCOPED_TRACE(std::string(MethodName(kind)));
    auto message = NewRequest(kind);
    const int set = FillStrings(*message,
                                "a\xff"
                                "b\xed\xa0\x80");
    ASSERT_GT(set, 0);
    const std::string raw = message->SerializeAsString();
    ASSERT_FALSE(ParseStrictly(kind, raw));

    // On the serialised bytes, in place.
    std::string bytes = raw;
    EXPECT_EQ(RepairSerializedUtf8(*RequestType(kind), bytes), static_cast<size_t>(set));
    EXPECT_EQ(bytes.size(), raw.size());
    auto from_bytes = ParseStrictly(kind, bytes);
    ASSERT_TRUE(from_bytes);

    // On the message.
    EXPECT_EQ(RepairUtf8(*message), static_cast<size_t>(set));
    auto from_message = ParseStrictly(kind, message->SerializeAsString());
    ASSERT_TRUE(from_message);
    std::vector<std::string> strings;
    CollectStrings(*from_message, strings);
    EXPECT_EQ(strings.size(), static_cast<size_t>(set));
    for (const auto& s : strings) EXPECT_EQ(s, "a?b???");
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*from_message, *from_bytes));
    EXPECT_EQ(RepairUtf8(*message), 0u);
  }
}

TEST(WireSafeUtf8Test, ValidTextIsLeftByteForByte) {
  linux::ArchitectureBatch batch;
  auto* a = batch.add_items();
  a->set_item_id("Linux_h_c\xc3\xa9");
  a->set_label("\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x90\xb3 web?");
  a->add_parents("Linux_h");
  a->set_agent_mapping("");  // set, empty: presence is kept
  auto* i = a->add_interfaces();
  i->set_mac("52:54:00:00:00:01");
  i->add_ips("10.0.0.1");
  const std::string before = batch.SerializeAsString();
  EXPECT_EQ(RepairUtf8(batch), 0u);
  EXPECT_EQ(batch.SerializeAsString(), before);
  std::string bytes = before;
  EXPECT_EQ(RepairSerializedUtf8(*batch.GetDescriptor(), bytes), 0u);
  EXPECT_EQ(bytes, before);
}

TEST(WireSafeUtf8Test, MapKeysAndValues) {
  linux::ItemPropertyObject object;
  auto& items = *object.mutable_items();
  auto& bad_item = *items["Linux_h_job.\xff"].mutable_properties();
  bad_item["user"] =
      "\xfe"
      "oot";
  bad_item["comm\xc0\x80"] = "sshd";
  auto& good_item = *items["Linux_h"].mutable_properties();
  good_item["a?"] = "kept";  // the repaired key below becomes this one
  good_item["a\xff"] = "gone";
  good_item["os"] = "Debian \xc3\xa9";

  EXPECT_EQ(RepairUtf8(object), 4u);  // an item id, a value, two keys
  auto back = ParseStrictly(CallKind::kItemProperties, object.SerializeAsString());
  ASSERT_TRUE(back);
  const auto& got = static_cast<const linux::ItemPropertyObject&>(*back).items();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got.count("Linux_h_job.?"));
  const auto& job = got.at("Linux_h_job.?").properties();
  EXPECT_EQ(job.size(), 2u);
  EXPECT_EQ(job.at("user"), "?oot");
  EXPECT_EQ(job.at("comm??"), "sshd");
  const auto& host = got.at("Linux_h").properties();
  EXPECT_EQ(host.size(), 2u);
  EXPECT_EQ(host.at("a?"), "kept");
  EXPECT_EQ(host.at("os"), "Debian \xc3\xa9");
}

// Message types outside the linux schema: maps through their entries, and
// types that contain themselves.
TEST(WireSafeUtf8Test, OtherMapsAndRecursiveTypes) {
  google::protobuf::Struct s;
  (*s.mutable_fields())["k\xff"].set_string_value("v\xfe");
  auto& deep = *(*s.mutable_fields())["n"].mutable_struct_value();
  (*deep.mutable_fields())["list"].mutable_list_value()->add_values()->set_string_value("\xc0");
  (*s.mutable_fields())["number"].set_number_value(1.5);

  EXPECT_EQ(RepairUtf8(s), 3u);
  std::vector<std::string> strings;
  CollectStrings(s, strings);
  std::sort(strings.begin(), strings.end());
  EXPECT_EQ(strings, (std::vector<std::string>{"?", "k?", "list", "n", "number", "v?"}));
  google::protobuf::Struct back;
  QuietProtobuf quiet;
  EXPECT_TRUE(back.ParseFromString(s.SerializeAsString()));
}

TEST(WireSafeUtf8Test, MalformedBytesAreLeftAndRefused) {
  linux::SysLogEntryBatch batch;
  batch.add_entries()->set_message("kernel: oops \xff");
  std::string whole;
  {
    QuietProtobuf quiet;
    whole = batch.SerializeAsString();
  }
  const std::vector<std::string> cases = {
      whole.substr(0, whole.size() - 3),               // cut short inside the entry
      "\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff",  // a length that never ends
      "\x0f\x00",                                      // no such wire type
      std::string("\x0a\x05\x22\x10", 4) + "abc",      // an inner length past the end
  };
  LogCapture logs;
  for (const auto& raw : cases) {
    std::string bytes = raw;
    RepairSerializedUtf8(*batch.GetDescriptor(), bytes);
    EXPECT_EQ(bytes.size(), raw.size());
    auto parts = SplitSerialized(CallKind::kSysLogEntries, raw, 1 << 20, logs.Get("delivery"));
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().message,
              fmt::format("cannot parse a SendSysLogEntries request of {} bytes", raw.size()));
  }
}

// ---------------------------------------------------------------------------
// Splitting
// ---------------------------------------------------------------------------

// What a request carries, one text per sample, record, entry, property or
// process (with what it is filed under), so that the parts of a split can
// be compared with the whole. Properties are sorted: a map has no order.
std::vector<std::string> Content(CallKind kind, const Message& message) {
  std::vector<std::string> out;
  switch (kind) {
    case CallKind::kMetricBatch: {
      const auto& b = static_cast<const linux::MetricBatch&>(message);
      const Descriptor* d = b.GetDescriptor();
      const Reflection* r = b.GetReflection();
      for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        if (!f->is_repeated()) continue;
        for (int j = 0; j < r->FieldSize(b, f); ++j) {
          out.push_back(b.host_id() + "|" + f->name() + "|" +
                        r->GetRepeatedMessage(b, f, j).SerializeAsString());
        }
      }
      break;
    }
    case CallKind::kArchitecture:
      for (const auto& a : static_cast<const linux::ArchitectureBatch&>(message).items()) {
        out.push_back(a.SerializeAsString());
      }
      break;
    case CallKind::kItemProperties:
      for (const auto& [id, map] : static_cast<const linux::ItemPropertyObject&>(message).items()) {
        if (map.properties().empty()) out.push_back(id + "|(none)");
        for (const auto& [k, v] : map.properties()) out.push_back(id + "|" + k + "|" + v);
      }
      std::sort(out.begin(), out.end());
      break;
    case CallKind::kSysLogEntries:
      for (const auto& e : static_cast<const linux::SysLogEntryBatch&>(message).entries()) {
        out.push_back(e.SerializeAsString());
      }
      break;
    case CallKind::kProcessSnapshots:
      for (const auto& s : static_cast<const linux::ProcessSnapshotBatch&>(message).snapshots()) {
        const std::string head = fmt::format("{}|{}|{}|", s.item_id(), s.timestamp(), s.reason());
        if (s.processes().empty()) out.push_back(head + "(none)");
        for (const auto& p : s.processes()) out.push_back(head + p.SerializeAsString());
      }
      break;
  }
  return out;
}

// The groups of a part, by what names them: an item's id, a snapshot's own
// fields; for the other kinds one group per record.
std::vector<std::string> Groups(CallKind kind, const Message& message) {
  std::vector<std::string> out;
  if (kind == CallKind::kItemProperties) {
    for (const auto& [id, map] : static_cast<const linux::ItemPropertyObject&>(message).items()) {
      out.push_back(id);
    }
    std::sort(out.begin(), out.end());
  } else if (kind == CallKind::kProcessSnapshots) {
    for (const auto& s : static_cast<const linux::ProcessSnapshotBatch&>(message).snapshots()) {
      out.push_back(fmt::format("{}|{}|{}", s.item_id(), s.timestamp(), s.reason()));
    }
  }
  return out;
}

// Checks the parts of `original` (as it was before SerializeWithin): each
// within the budget and strictly parseable, together the same content with
// the counts the manager would give, and each but the last as full as the
// bound allows (less than the largest record's room left).
void ExpectSplit(CallKind kind, const Message& original, const std::vector<CallPart>& parts,
                 size_t max_bytes, size_t largest_record) {
  const size_t budget = CallBudget(max_bytes);
  std::vector<std::string> content;
  uint32_t counted = 0;
  std::vector<std::string> previous_groups;
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(fmt::format("part {} of {}", i + 1, parts.size()));
    const CallPart& part = parts[i];
    EXPECT_LE(part.request.size(), budget);
    if (i + 1 < parts.size()) {
      EXPECT_GT(part.request.size() + largest_record, budget);
    }
    auto message = ParseStrictly(kind, part.request);
    ASSERT_TRUE(message);
    auto got = Content(kind, *message);
    content.insert(content.end(), got.begin(), got.end());
    if (kind == CallKind::kMetricBatch) {
      EXPECT_EQ(static_cast<const linux::MetricBatch&>(*message).host_id(),
                static_cast<const linux::MetricBatch&>(original).host_id());
    }
    // Counts: a group that goes on from the previous part counts there.
    const auto groups = Groups(kind, *message);
    uint32_t want =
        groups.empty() ? static_cast<uint32_t>(got.size()) : static_cast<uint32_t>(groups.size());
    if (!groups.empty() && !previous_groups.empty() &&
        std::find(previous_groups.begin(), previous_groups.end(), groups.front()) !=
            previous_groups.end()) {
      --want;
    }
    EXPECT_EQ(part.count, want);
    counted += part.count;
    previous_groups = groups;
  }
  if (kind == CallKind::kItemProperties) std::sort(content.begin(), content.end());
  EXPECT_EQ(content, Content(kind, original));
  auto whole = Groups(kind, original);
  EXPECT_EQ(counted, whole.empty() ? Content(kind, original).size() : whole.size());
}

std::string Text(size_t bytes, int seed) {
  std::string s = fmt::format("{}-", seed);
  while (s.size() < bytes)
    s += static_cast<char>('a' + (s.size() * 7 + static_cast<size_t>(seed)) % 26);
  s.resize(bytes);
  return s;
}

// Requests of `n` records, each with a value of about `bytes` bytes.
std::unique_ptr<Message> MakeRequest(CallKind kind, int n, size_t bytes) {
  auto message = NewRequest(kind);
  switch (kind) {
    case CallKind::kMetricBatch: {
      auto& b = static_cast<linux::MetricBatch&>(*message);
      b.set_host_id("Linux_h");
      for (int i = 0; i < n; ++i) {
        // Spread over several lists, as a real batch is.
        if (i % 3 == 0) {
          auto* s = b.add_system_samples();
          s->set_item_id("Linux_h");
          s->mutable_time()->set_seconds(1700000000 + i);
          s->set_cpu_usr(i);
        } else if (i % 3 == 1) {
          auto* s = b.add_filesystem_samples();
          s->set_item_id(fmt::format("Linux_h_fs{}_", i) + Text(bytes, i));
          s->set_fs_used(static_cast<float>(i));
        } else {
          auto* s = b.add_docker_container_samples();
          s->set_item_id(fmt::format("c0ffee{}_", i) + Text(bytes, i));
          s->set_memory_used(static_cast<float>(i));
        }
      }
      break;
    }
    case CallKind::kArchitecture: {
      auto& b = static_cast<linux::ArchitectureBatch&>(*message);
      for (int i = 0; i < n; ++i) {
        auto* a = b.add_items();
        a->set_item_id(fmt::format("Linux_h_item{}", i));
        a->set_label(Text(bytes, i));
        a->add_parents("Linux_h");
        if (i % 4 == 0) a->set_wwn("5005076801");
      }
      break;
    }
    case CallKind::kItemProperties: {
      auto& b = static_cast<linux::ItemPropertyObject&>(*message);
      for (int i = 0; i < n; ++i) {
        // Items of 1 to 7 properties, and one without any.
        auto& props = *(*b.mutable_items())[fmt::format("Linux_h_item{}", i)].mutable_properties();
        for (int k = 0; k < i % 7 + (i == 3 ? -3 : 1); ++k) {
          props[fmt::format("prop{}", k)] = Text(bytes, i * 10 + k);
        }
      }
      break;
    }
    case CallKind::kSysLogEntries: {
      auto& b = static_cast<linux::SysLogEntryBatch&>(*message);
      for (int i = 0; i < n; ++i) {
        auto* e = b.add_entries();
        e->set_item_id("Linux_h");
        e->set_timestamp(1700000000 + i);
        e->set_level("err");
        e->set_message(Text(bytes, i));
      }
      break;
    }
    case CallKind::kProcessSnapshots: {
      auto& b = static_cast<linux::ProcessSnapshotBatch&>(*message);
      // A few snapshots of many processes, and one of none.
      for (int s = 0; s * 40 < n; ++s) {
        auto* snap = b.add_snapshots();
        snap->set_item_id("Linux_h");
        snap->set_timestamp(1700000000 + 300 * s);
        snap->set_reason(s % 2 ? "mem" : "cpu");
        for (int i = s * 40; i < std::min(n, s * 40 + 40); ++i) {
          auto* p = snap->add_processes();
          p->set_pid(2 + i);
          p->set_user("app");
          p->set_cpu(i % 100);
          p->set_command(Text(bytes, i));
        }
      }
      b.add_snapshots()->set_item_id("Linux_h");
      break;
    }
  }
  return message;
}

std::unique_ptr<Message> Copy(const Message& m) {
  std::unique_ptr<Message> copy(m.New());
  copy->CopyFrom(m);
  return copy;
}

TEST(WireSafeSplitTest, WhatFitsGoesAsOnePartOfTheSameBytes) {
  for (CallKind kind : kKinds) {
    SCOPED_TRACE(std::string(MethodName(kind)));
    auto message = MakeRequest(kind, 40, 100);
    const std::string today = message->SerializeAsString();
    ASSERT_GT(today.size(), 2048u);
    ASSERT_EQ(CallBudget(today.size() + kCallFramingMargin), today.size());
    // Up to a bound whose budget is exactly the message's size.
    for (size_t max : {size_t{4} << 20, today.size() + kCallFramingMargin}) {
      LogCapture logs;
      auto parts = SerializeWithin(kind, *message, max, logs.Get("delivery"));
      ASSERT_EQ(parts.size(), 1u) << max;
      EXPECT_EQ(parts[0].request, today);
      EXPECT_EQ(parts[0].request, message->SerializeAsString());
      EXPECT_EQ(parts[0].count, Groups(kind, *message).empty() ? Content(kind, *message).size()
                                                               : Groups(kind, *message).size());
      EXPECT_EQ(logs.All(), "");
    }
    // Invalid text anywhere: repaired in the message and in its bytes.
    FillStrings(*message, "caf\xe9 \xff");
    auto parts = SerializeWithin(kind, *message, 4 << 20, Logger());
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].request, message->SerializeAsString());
    auto back = ParseStrictly(kind, parts[0].request);
    ASSERT_TRUE(back);
    std::vector<std::string> strings;
    CollectStrings(*back, strings);
    EXPECT_EQ(std::count(strings.begin(), strings.end(), "caf? ?"),
              FillStrings(*NewRequest(kind), ""));
  }
  // Nothing to carry: one empty request, as today.
  linux::SysLogEntryBatch empty;
  auto parts = SerializeWithin(CallKind::kSysLogEntries, empty, 4 << 20, Logger());
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].request, "");
  EXPECT_EQ(parts[0].count, 0u);
}

TEST(WireSafeSplitTest, AboveTheBoundEveryRecordOnceInOrder) {
  struct Case {
    int records;
    size_t bytes;      // of each record's long value
    size_t max_bytes;  // 0: a budget one byte less than the message
    size_t min_parts;
  } cases[] = {
      {40, 100, 0, 2},         // just over: two parts
      {600, 100, 8 << 10, 5},  // many parts
      {400, 3000, 4096, 200},  // a record or two per part
  };
  for (CallKind kind : kKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {} records of {} bytes", MethodName(kind), c.records, c.bytes));
      auto message = MakeRequest(kind, c.records, c.bytes);
      const auto original = Copy(*message);
      const size_t size = message->ByteSizeLong();
      ASSERT_GT(size, 2048u);
      const size_t max = c.max_bytes ? c.max_bytes : size - 1 + kCallFramingMargin;
      ASSERT_EQ(CallBudget(max), c.max_bytes ? CallBudget(max) : size - 1);
      LogCapture logs;
      auto parts = SerializeWithin(kind, *message, max, logs.Get("delivery"));
      EXPECT_GE(parts.size(), c.min_parts);
      if (!c.max_bytes) {
        EXPECT_EQ(parts.size(), 2u);
      }
      ExpectSplit(kind, *original, parts, max, c.bytes + 200);
      EXPECT_EQ(logs.All(), "");
      // The same request gives the same parts.
      auto again = SerializeWithin(kind, *Copy(*original), max, Logger());
      ASSERT_EQ(again.size(), parts.size());
      for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(again[i].request, parts[i].request);
    }
  }
}

// One item's properties and one snapshot's processes over many parts: each
// part repeats the item id, or the snapshot's own fields.
TEST(WireSafeSplitTest, OneGroupSpreadOverParts) {
  linux::ItemPropertyObject object;
  auto& props = *(*object.mutable_items())["Linux_h"].mutable_properties();
  for (int k = 0; k < 500; ++k) props[fmt::format("key{:03}", k)] = Text(200, k);
  auto original = Copy(object);
  auto parts = SerializeWithin(CallKind::kItemProperties, object, 16 << 10, Logger());
  EXPECT_GT(parts.size(), 5u);
  ExpectSplit(CallKind::kItemProperties, *original, parts, 16 << 10, 230);
  EXPECT_EQ(parts.front().count, 1u);
  // Sorted by key: each part holds a run of keys.
  auto second = ParseStrictly(CallKind::kItemProperties, parts[1].request);
  ASSERT_TRUE(second);
  const auto& run = static_cast<const linux::ItemPropertyObject&>(*second).items().at("Linux_h");
  std::vector<std::string> keys;
  for (const auto& [k, v] : run.properties()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  auto first = ParseStrictly(CallKind::kItemProperties, parts[0].request);
  const size_t in_first = static_cast<const linux::ItemPropertyObject&>(*first)
                              .items()
                              .at("Linux_h")
                              .properties()
                              .size();
  EXPECT_EQ(keys.front(), fmt::format("key{:03}", in_first));

  linux::ProcessSnapshotBatch batch;
  auto* snap = batch.add_snapshots();
  snap->set_item_id("Linux_h");
  snap->set_timestamp(1700000000);
  snap->set_reason("cpu");
  for (int i = 0; i < 2000; ++i) {
    auto* p = snap->add_processes();
    p->set_pid(i + 2);
    p->set_command(fmt::format("/usr/bin/worker --id {}", i));
  }
  auto snapshots = Copy(batch);
  parts = SerializeWithin(CallKind::kProcessSnapshots, batch, 8 << 10, Logger());
  EXPECT_GT(parts.size(), 5u);
  ExpectSplit(CallKind::kProcessSnapshots, *snapshots, parts, 8 << 10, 60);
  EXPECT_EQ(parts.front().count, 1u);
  for (size_t i = 1; i < parts.size(); ++i) EXPECT_EQ(parts[i].count, 0u);
}

// A value that alone exceeds the bound is cut at a character boundary so
// that its record fits, with a WARN naming item, key and sizes; the other
// records go whole.
TEST(WireSafeSplitTest, AValueTooLargeAloneIsCut) {
  // Two, three and four bytes long characters, so that a cut can fall
  // inside one.
  std::string wide;
  while (wide.size() < (3u << 20)) wide += "x\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  struct Case {
    CallKind kind;
    std::function<void(Message&, const std::string&)> put;  // the long value into a record
    std::string item, key;
  } cases[] = {
      {CallKind::kArchitecture,
       [](Message& m, const std::string& v) {
         auto* a = static_cast<linux::ArchitectureBatch&>(m).mutable_items(1);
         a->set_item_id("Linux_h_c0ffee");
         a->set_label(v);
       },
       "Linux_h_c0ffee", "label"},
      {CallKind::kItemProperties,
       [](Message& m, const std::string& v) {
         (*(*static_cast<linux::ItemPropertyObject&>(m).mutable_items())["Linux_h_item2"]
               .mutable_properties())["Image"] = v;
       },
       "Linux_h_item2", "Image"},
      {CallKind::kSysLogEntries,
       [](Message& m, const std::string& v) {
         static_cast<linux::SysLogEntryBatch&>(m).mutable_entries(1)->set_message(v);
       },
       "Linux_h", "message"},
      {CallKind::kProcessSnapshots,
       [](Message& m, const std::string& v) {
         static_cast<linux::ProcessSnapshotBatch&>(m)
             .mutable_snapshots(0)
             ->mutable_processes(1)
             ->set_command(v);
       },
       "Linux_h (process 3)", "command"},
      {CallKind::kMetricBatch,
       [](Message& m, const std::string& v) {
         static_cast<linux::MetricBatch&>(m).mutable_filesystem_samples(0)->set_item_id(
             "Linux_h_fs" + v);
       },
       "Linux_h_fs", "item_id"},
  };
  const size_t max = 1 << 20;
  const size_t budget = CallBudget(max);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(MethodName(c.kind)));
    auto message = MakeRequest(c.kind, 20, 30);
    c.put(*message, wide);
    const size_t whole_size = message->ByteSizeLong();
    const auto original = Copy(*message);
    LogCapture logs;
    auto parts = SerializeWithin(c.kind, *message, max, logs.Get("delivery"));
    ASSERT_GE(parts.size(), 2u);
    // Every part fits and parses; the record of the long value is in one
    // of them, with a prefix of the value.
    std::vector<std::string> content;
    size_t longest = 0;
    for (const auto& part : parts) {
      EXPECT_LE(part.request.size(), budget);
      auto back = ParseStrictly(c.kind, part.request);
      ASSERT_TRUE(back);
      std::vector<std::string> strings;
      CollectStrings(*back, strings);
      for (const auto& s : strings) {
        if (s.size() < 1000) continue;
        longest = std::max(longest, s.size());
        const std::string_view v = std::string_view(s).substr(s.starts_with("Linux_h_fs") ? 10 : 0);
        EXPECT_EQ(v, std::string_view(wide).substr(0, v.size()));
      }
      auto got = Content(c.kind, *back);
      content.insert(content.end(), got.begin(), got.end());
    }
    EXPECT_GT(longest, budget - 200);
    // The record count is that of the whole, nothing else changed.
    auto want = Content(c.kind, *original);
    EXPECT_EQ(content.size(), want.size());
    // One WARN, with the sizes.
    const std::string err = logs.Err();
    const size_t from = c.kind == CallKind::kMetricBatch ? wide.size() + 10 : wide.size();
    EXPECT_NE(err.find(fmt::format("[WARN] [delivery] Value of \"{}\" of item {}", c.key, c.item)),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(fmt::format(" cut from {} to ", from)), std::string::npos) << err;
    EXPECT_NE(err.find(fmt::format(" bytes to fit the {}-byte bound of a {} call", max,
                                   MethodName(c.kind))),
              std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_GT(whole_size, max);
  }
}

TEST(WireSafeSplitTest, CutsAreNamedUpToFiveAndTheRestCounted) {
  linux::ProcessSnapshotBatch batch;
  auto* snap = batch.add_snapshots();
  snap->set_item_id("Linux_h");
  for (int i = 0; i < 8; ++i) {
    auto* p = snap->add_processes();
    p->set_pid(100 + i);
    p->set_command(Text(100 << 10, i));
  }
  LogCapture logs;
  auto parts = SerializeWithin(CallKind::kProcessSnapshots, batch, 64 << 10, logs.Get("delivery"));
  EXPECT_EQ(parts.size(), 8u);
  const std::string err = logs.Err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 6) << err;
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(
        err.find(fmt::format("Value of \"command\" of item Linux_h (process {}) cut", 100 + i)),
        std::string::npos)
        << err;
  }
  EXPECT_NE(err.find("And 3 more values cut and 0 more lists shortened to fit the 65536-byte bound "
                     "of a SendProcessSnapshots call"),
            std::string::npos)
      << err;
}

// A record of many short values (a list of a hundred thousand ids) loses
// the end of its longest list, with one WARN.
TEST(WireSafeSplitTest, ARecordOfTooManyValuesLosesTheEndOfItsLongestList) {
  linux::ArchitectureBatch batch;
  auto* a = batch.add_items();
  a->set_item_id("Linux_h_big");
  a->set_label("big");
  for (int i = 0; i < 100000; ++i) a->add_children(fmt::format("Linux_h_child{:06}", i));
  for (int i = 0; i < 10; ++i) a->add_parents(fmt::format("Linux_h_p{}", i));
  batch.add_items()->set_item_id("Linux_h_small");
  LogCapture logs;
  const size_t max = 1 << 20;
  auto parts = SerializeWithin(CallKind::kArchitecture, batch, max, logs.Get("delivery"));
  ASSERT_EQ(parts.size(), 2u);
  auto first = ParseStrictly(CallKind::kArchitecture, parts[0].request);
  ASSERT_TRUE(first);
  const auto& big = static_cast<const linux::ArchitectureBatch&>(*first).items(0);
  EXPECT_LE(parts[0].request.size(), CallBudget(max));
  EXPECT_GT(parts[0].request.size(), CallBudget(max) - 100);
  EXPECT_EQ(big.parents_size(), 10);
  EXPECT_EQ(big.label(), "big");
  const int kept = big.children_size();
  EXPECT_GT(kept, 40000);
  EXPECT_EQ(big.children(kept - 1), fmt::format("Linux_h_child{:06}", kept - 1));
  const std::string err = logs.Err();
  EXPECT_EQ(err.find("cut from"), std::string::npos) << err;
  EXPECT_NE(err.find(fmt::format("The last {} of 100000 values of \"children\" of item Linux_h_big "
                                 "dropped to fit the 1048576-byte bound of a SendArchitecture call",
                                 100000 - kept)),
            std::string::npos)
      << err;
}

TEST(WireSafeSplitTest, InvalidTextIsRepairedInEveryPart) {
  for (CallKind kind : kKinds) {
    SCOPED_TRACE(std::string(MethodName(kind)));
    auto message = MakeRequest(kind, 200, 100);
    FillStrings(*message,
                "us\xff"
                "er\xe2\x82");
    auto repaired = Copy(*message);
    RepairUtf8(*repaired);
    auto parts = SerializeWithin(kind, *message, 4096, Logger());
    EXPECT_GT(parts.size(), 2u);
    ExpectSplit(kind, *repaired, parts, 4096, 400);
  }
}

// A request already serialised, as an outbox holds it (an older agent's
// spool may hold invalid text), split for a server's own lower limit.
TEST(WireSafeSplitTest, SplitSerializedRequest) {
  for (CallKind kind : kKinds) {
    SCOPED_TRACE(std::string(MethodName(kind)));
    auto message = MakeRequest(kind, 300, 100);
    FillStrings(*message, "\xc0\xafroot");
    std::string request;
    {
      QuietProtobuf quiet;
      request = message->SerializeAsString();
    }
    auto repaired = Copy(*message);
    RepairUtf8(*repaired);
    auto parts = SplitSerialized(kind, request, 8 << 10, Logger());
    ASSERT_TRUE(parts) << parts.error().message;
    EXPECT_GT(parts->size(), 3u);
    ExpectSplit(kind, *repaired, *parts, 8 << 10, 400);
    auto expected = SerializeWithin(kind, *repaired, 8 << 10, Logger());
    ASSERT_EQ(parts->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ((*parts)[i].request, expected[i].request);
      EXPECT_EQ((*parts)[i].count, expected[i].count);
    }
  }
}

TEST(WireSafeSplitTest, ARequestOfAnotherTypeGoesAsItIs) {
  linux::MetricBatch batch;
  batch.set_host_id("Linux_h");
  LogCapture logs;
  auto parts = SerializeWithin(CallKind::kArchitecture, batch, 1 << 20, logs.Get("delivery"));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].request, batch.SerializeAsString());
  EXPECT_EQ(parts[0].count, 0u);
  EXPECT_NE(logs.Err().find("[ERROR] [delivery] A SendArchitecture call cannot carry a "
                            "linux.MetricBatch; sent as it is"),
            std::string::npos)
      << logs.Err();
}

TEST(WireSafeSplitTest, CallBudget) {
  EXPECT_EQ(CallBudget(4 << 20), (4u << 20) - kCallFramingMargin);
  EXPECT_EQ(CallBudget(2048), 2048u - 512u);
  EXPECT_EQ(CallBudget(1600), 1200u);
  EXPECT_EQ(CallBudget(0), 768u);  // a bound below 1 KiB counts as 1 KiB
}

}  // namespace
}  // namespace vestro
