#include "agent/builders/wire_safe.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include "agent/builders/metrics.h"
#include "linux.pb.h"

namespace vestro {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// ---------------------------------------------------------------------------
// UTF-8
// ---------------------------------------------------------------------------

// Length of the valid UTF-8 sequence that starts at `p` (before `end`); 0
// when none does (RFC 3629, table 3-7 of the Unicode standard).
size_t SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  const size_t left = static_cast<size_t>(end - p);
  auto tail = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && tail(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong form
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogate
    return p[1] >= lo && p[1] <= hi && tail(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;  // no overlong form
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return p[1] >= lo && p[1] <= hi && tail(p[2]) && tail(p[3]) ? 4 : 0;
  }
  return 0;  // a continuation byte, C0, C1, F5..FF
}

// Offset of the first byte of `data` that is not part of valid UTF-8;
// `size` when there is none.
size_t FirstInvalid(const char* data, size_t size) {
  const auto* begin = reinterpret_cast<const unsigned char*>(data);
  const auto* p = begin;
  const auto* end = begin + size;
  while (p < end) {
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t n = SequenceLength(p, end);
    if (n == 0) return static_cast<size_t>(p - begin);
    p += n;
  }
  return size;
}

bool RepairSpan(char* data, size_t size) {
  size_t at = FirstInvalid(data, size);
  if (at == size) return false;
  auto* p = reinterpret_cast<unsigned char*>(data) + at;
  auto* end = reinterpret_cast<unsigned char*>(data) + size;
  while (p < end) {
    const size_t n = SequenceLength(p, end);
    if (n == 0) {
      *p++ = '?';
    } else {
      p += n;
    }
  }
  return true;
}

// The longest prefix of valid UTF-8 `text` of at most `max` bytes that ends
// at a character boundary.
size_t CutPoint(std::string_view text, size_t max) {
  if (max >= text.size()) return text.size();
  while (max > 0 && (static_cast<unsigned char>(text[max]) & 0xC0) == 0x80) --max;
  return max;
}

// An id for a log line: whole up to 80 bytes, else its start and its size.
std::string Abbreviated(std::string_view id) {
  if (id.size() <= 80) return std::string(id);
  return fmt::format("{}... ({} bytes)", id.substr(0, CutPoint(id, 64)), id.size());
}

// ---------------------------------------------------------------------------
// Which fields of a message type can hold strings
// ---------------------------------------------------------------------------

struct Plan {
  struct Sub {
    const FieldDescriptor* field;
    const Plan* plan;
  };
  // What a field number stands for in serialised bytes.
  struct Wire {
    enum Kind : uint8_t { kSkip, kText, kMessage } kind = kSkip;
    const Plan* plan = nullptr;  // of a kMessage field's type
  };
  bool strings = false;                       // whether a string can be anywhere below
  std::vector<const FieldDescriptor*> texts;  // string fields of the type itself
  std::vector<Sub> messages;                  // message and map fields that can hold strings
  // By field number; numbers above kDenseNumbers are in `sparse`.
  std::vector<Wire> dense;
  std::unordered_map<int, Wire> sparse;

  static constexpr int kDenseNumbers = 1024;

  Wire At(uint64_t number) const {
    if (number < dense.size()) return dense[number];
    if (sparse.empty()) return {};
    auto it = sparse.find(static_cast<int>(number));
    return it == sparse.end() ? Wire{} : it->second;
  }
};

class PlanCache {
 public:
  // The plan of `type`; made, with those of every type below it, at the
  // first call for it. Plans are never changed once made, so the returned
  // reference (and the plans it points to) can be used without the lock.
  const Plan& For(const Descriptor* type) {
    std::lock_guard lock(mu_);
    if (auto it = plans_.find(type); it != plans_.end()) return it->second;
    // Every type reachable from `type` that has no plan yet.
    std::vector<const Descriptor*> fresh;
    std::vector<const Descriptor*> todo = {type};
    std::unordered_map<const Descriptor*, bool> strings;
    while (!todo.empty()) {
      const Descriptor* d = todo.back();
      todo.pop_back();
      if (plans_.count(d) || strings.count(d)) continue;
      bool direct = false;
      for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        if (f->type() == FieldDescriptor::TYPE_STRING) direct = true;
        if (f->type() == FieldDescriptor::TYPE_MESSAGE) todo.push_back(f->message_type());
      }
      strings[d] = direct;
      fresh.push_back(d);
    }
    // A type holds strings when one of its message fields does (types may
    // refer to each other in cycles: repeat until nothing changes).
    auto holds = [&](const Descriptor* d) {
      auto it = plans_.find(d);
      return it != plans_.end() ? it->second.strings : strings[d];
    };
    for (bool changed = true; changed;) {
      changed = false;
      for (const Descriptor* d : fresh) {
        if (strings[d]) continue;
        for (int i = 0; i < d->field_count() && !strings[d]; ++i) {
          const FieldDescriptor* f = d->field(i);
          if (f->type() == FieldDescriptor::TYPE_MESSAGE && holds(f->message_type())) {
            strings[d] = changed = true;
          }
        }
      }
    }
    for (const Descriptor* d : fresh) plans_[d].strings = strings[d];
    for (const Descriptor* d : fresh) {
      Plan& plan = plans_[d];
      for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        if (f->type() == FieldDescriptor::TYPE_STRING) plan.texts.push_back(f);
        Plan::Wire wire;
        if (f->type() == FieldDescriptor::TYPE_STRING) wire.kind = Plan::Wire::kText;
        if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
          const Plan& sub = plans_[f->message_type()];
          if (sub.strings) {
            plan.messages.push_back({f, &sub});
            wire = {Plan::Wire::kMessage, &sub};
          }
        }
        if (wire.kind == Plan::Wire::kSkip) continue;
        if (f->number() <= Plan::kDenseNumbers) {
          if (plan.dense.size() <= static_cast<size_t>(f->number()))
            plan.dense.resize(f->number() + 1);
          plan.dense[f->number()] = wire;
        } else {
          plan.sparse[f->number()] = wire;
        }
      }
    }
    return plans_[type];
  }

 private:
  std::mutex mu_;
  // Elements of an unordered_map keep their address when it grows.
  std::unordered_map<const Descriptor*, Plan> plans_;
};

PlanCache& Plans() {
  static PlanCache* cache = new PlanCache();
  return *cache;
}

// ---------------------------------------------------------------------------
// Repairing messages
// ---------------------------------------------------------------------------

size_t RepairMessage(Message& message, const Plan& plan);

// A map of the linux schema, with its typed class: each value through
// `repair_value`, then each key that is not valid, in the order of the keys
// (the first of two keys that become the same keeps its entry).
template <typename MapT, typename RepairValue>
size_t RepairTypedMap(MapT& map, RepairValue repair_value) {
  size_t changed = 0;
  std::vector<std::string> bad;
  for (auto& [key, value] : map) {
    changed += repair_value(value);
    if (!IsValidUtf8(key)) bad.push_back(key);
  }
  std::sort(bad.begin(), bad.end());
  for (const std::string& key : bad) {
    auto it = map.find(key);
    auto value = std::move(it->second);
    map.erase(it);
    std::string fixed = key;
    RepairUtf8Text(fixed);
    ++changed;
    if (map.find(fixed) == map.end()) map[fixed] = std::move(value);
  }
  return changed;
}

size_t RepairPropertyMap(linux::PropertyMap& map) {
  return RepairTypedMap(*map.mutable_properties(),
                        [](std::string& value) { return RepairUtf8Text(value); });
}

size_t RepairMap(Message& message, const FieldDescriptor* field, const Plan& entry) {
  if (field == linux::PropertyMap::descriptor()->FindFieldByNumber(1)) {
    if (auto* typed = dynamic_cast<linux::PropertyMap*>(&message)) return RepairPropertyMap(*typed);
  }
  if (field == linux::ItemPropertyObject::descriptor()->FindFieldByNumber(1)) {
    if (auto* typed = dynamic_cast<linux::ItemPropertyObject*>(&message)) {
      return RepairTypedMap(*typed->mutable_items(), RepairPropertyMap);
    }
  }
  // Any other map, through its entries: the map is rebuilt from them at its
  // next use (of two keys that become the same, the later entry stays).
  const Reflection* r = message.GetReflection();
  size_t changed = 0;
  const int n = r->FieldSize(message, field);
  for (int i = 0; i < n; ++i)
    changed += RepairMessage(*r->MutableRepeatedMessage(&message, field, i), entry);
  return changed;
}

size_t RepairMessage(Message& message, const Plan& plan) {
  const Reflection* r = message.GetReflection();
  size_t changed = 0;
  std::string scratch;
  for (const FieldDescriptor* f : plan.texts) {
    if (f->is_repeated()) {
      const int n = r->FieldSize(message, f);
      for (int i = 0; i < n; ++i) {
        const std::string& text = r->GetRepeatedStringReference(message, f, i, &scratch);
        if (IsValidUtf8(text)) continue;
        std::string fixed = text;
        RepairUtf8Text(fixed);
        r->SetRepeatedString(&message, f, i, std::move(fixed));
        ++changed;
      }
      continue;
    }
    const std::string& text = r->GetStringReference(message, f, &scratch);
    if (IsValidUtf8(text)) continue;
    std::string fixed = text;
    RepairUtf8Text(fixed);
    r->SetString(&message, f, std::move(fixed));
    ++changed;
  }
  for (const auto& [f, sub] : plan.messages) {
    if (f->is_map()) {
      changed += RepairMap(message, f, *sub);
    } else if (f->is_repeated()) {
      const int n = r->FieldSize(message, f);
      for (int i = 0; i < n; ++i)
        changed += RepairMessage(*r->MutableRepeatedMessage(&message, f, i), *sub);
    } else if (r->HasField(message, f)) {
      changed += RepairMessage(*r->MutableMessage(&message, f), *sub);
    }
  }
  return changed;
}

// ---------------------------------------------------------------------------
// Repairing serialised bytes
// ---------------------------------------------------------------------------

bool ReadVarint(const unsigned char*& p, const unsigned char* end, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const unsigned char b = *p++;
    value |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// The protobuf runtime's own nesting limit.
constexpr int kMaxDepth = 100;

// Walks the string fields of serialised bytes of the type of `plan`:
// repairs them (`repair`) and returns how many were invalid, or (not
// `repair`) returns 1 at the first invalid one, 0 when there is none.
// Stops where the bytes are not well-formed.
size_t WalkWire(const Plan& plan, unsigned char* p, unsigned char* end, bool repair, int depth) {
  size_t invalid = 0;
  while (p < end) {
    uint64_t tag = *p;
    if (tag < 0x80) {
      ++p;
    } else {
      const unsigned char* at = p;
      if (!ReadVarint(at, end, tag)) return invalid;
      p = const_cast<unsigned char*>(at);
    }
    const unsigned char* at = p;
    uint64_t value = 0;
    switch (tag & 7) {
      case 0:
        if (!ReadVarint(at, end, value)) return invalid;
        break;
      case 1:
        if (end - at < 8) return invalid;
        at += 8;
        break;
      case 5:
        if (end - at < 4) return invalid;
        at += 4;
        break;
      case 2: {
        if (!ReadVarint(at, end, value) || value > static_cast<uint64_t>(end - at)) return invalid;
        auto* data = const_cast<unsigned char*>(at);
        const Plan::Wire wire = plan.At(tag >> 3);
        if (wire.kind == Plan::Wire::kText) {
          auto* text = reinterpret_cast<char*>(data);
          if (repair) {
            invalid += RepairSpan(text, value);
          } else if (FirstInvalid(text, value) != value) {
            return 1;
          }
        } else if (wire.kind == Plan::Wire::kMessage && depth < kMaxDepth) {
          const size_t below = WalkWire(*wire.plan, data, data + value, repair, depth + 1);
          if (below && !repair) return 1;
          invalid += below;
        }
        at += value;
        break;
      }
      default:  // groups: none in proto3
        return invalid;
    }
    p = const_cast<unsigned char*>(at);
  }
  return invalid;
}

// ---------------------------------------------------------------------------
// Wire sizes and writing
// ---------------------------------------------------------------------------

size_t VarintSize(uint64_t value) {
  return google::protobuf::io::CodedOutputStream::VarintSize64(value);
}
size_t TagSize(int field) { return VarintSize(static_cast<uint64_t>(field) << 3); }
// A length-delimited field of `size` bytes of payload.
size_t FieldSize(int field, size_t size) { return TagSize(field) + VarintSize(size) + size; }
// The most a length-delimited field's tag and length take in a part.
size_t FieldOverhead(int field, size_t budget) { return TagSize(field) + VarintSize(budget); }

void AppendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}
void AppendHead(std::string& out, int field, size_t size) {
  AppendVarint(out, (static_cast<uint64_t>(field) << 3) | 2);
  AppendVarint(out, size);
}
void AppendText(std::string& out, int field, std::string_view text) {
  AppendHead(out, field, text.size());
  out.append(text);
}
// `message` with its sizes cached: ByteSizeLong() gave `size` and nothing
// changed since.
void AppendMessage(std::string& out, int field, const Message& message, size_t size) {
  AppendHead(out, field, size);
  const size_t at = out.size();
  out.resize(at + size);
  message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data() + at));
}

// ---------------------------------------------------------------------------
// Cutting what cannot fit
// ---------------------------------------------------------------------------

// The WARN lines of one call's cuts: the first kNamed named, the rest
// counted in one more line at the end.
class CutLog {
 public:
  static constexpr int kNamed = 5;

  CutLog(const Logger& logger, CallKind kind, size_t max_bytes)
      : logger_(logger), method_(MethodName(kind)), max_bytes_(max_bytes) {}
  CutLog(const CutLog&) = delete;
  CutLog& operator=(const CutLog&) = delete;
  ~CutLog() {
    if (more_cuts_ > 0 || more_drops_ > 0) {
      logger_.Warn(
          "And %d more values cut and %d more lists shortened to fit the %d-byte bound of "
          "a %s call",
          more_cuts_, more_drops_, max_bytes_, method_);
    }
  }

  void Cut(std::string_view item, std::string_view key, size_t from, size_t to) {
    if (lines_ == kNamed) {
      ++more_cuts_;
      return;
    }
    ++lines_;
    logger_.Warn(
        "Value of \"%s\" of item %s cut from %d to %d bytes to fit the %d-byte bound of a "
        "%s call",
        key, item, from, to, max_bytes_, method_);
  }

  void Dropped(std::string_view item, std::string_view key, size_t dropped, size_t of) {
    if (lines_ == kNamed) {
      ++more_drops_;
      return;
    }
    ++lines_;
    logger_.Warn(
        "The last %d of %d values of \"%s\" of item %s dropped to fit the %d-byte bound "
        "of a %s call",
        dropped, of, key, item, max_bytes_, method_);
  }

 private:
  const Logger& logger_;
  std::string_view method_;
  size_t max_bytes_;
  int lines_ = 0;
  int more_cuts_ = 0;
  int more_drops_ = 0;
};

// One string value that may be cut: a std::string of its own, or a field
// (or a repeated field's value) of a message, reached by reflection.
struct TextRef {
  std::string* own = nullptr;
  Message* holder = nullptr;
  const FieldDescriptor* field = nullptr;
  int index = -1;
  std::string key;  // for the log line: field path or property key
  size_t size = 0;

  std::string Get() const {
    if (own) return *own;
    const Reflection* r = holder->GetReflection();
    return index < 0 ? r->GetString(*holder, field) : r->GetRepeatedString(*holder, field, index);
  }
  // Cuts to at most `max` bytes at a character boundary; the new size.
  size_t CutTo(size_t max) {
    if (own) {
      own->resize(CutPoint(*own, max));
      return size = own->size();
    }
    std::string text = Get();
    text.resize(CutPoint(text, max));
    size = text.size();
    const Reflection* r = holder->GetReflection();
    if (index < 0) {
      r->SetString(holder, field, std::move(text));
    } else {
      r->SetRepeatedString(holder, field, index, std::move(text));
    }
    return size;
  }
};

// The string values of `message` and the messages below it (maps left
// out: no record has one), with their field paths.
void CollectTexts(Message& message, const Plan& plan, const std::string& prefix,
                  std::vector<TextRef>& out) {
  const Reflection* r = message.GetReflection();
  std::string scratch;
  for (const FieldDescriptor* f : plan.texts) {
    const std::string key = prefix + f->name();
    if (f->is_repeated()) {
      const int n = r->FieldSize(message, f);
      for (int i = 0; i < n; ++i) {
        const size_t size = r->GetRepeatedStringReference(message, f, i, &scratch).size();
        if (size > 0) out.push_back({nullptr, &message, f, i, key, size});
      }
    } else {
      const size_t size = r->GetStringReference(message, f, &scratch).size();
      if (size > 0) out.push_back({nullptr, &message, f, -1, key, size});
    }
  }
  for (const auto& [f, sub] : plan.messages) {
    if (f->is_map()) continue;
    const std::string path = prefix + f->name() + ".";
    if (f->is_repeated()) {
      const int n = r->FieldSize(message, f);
      for (int i = 0; i < n; ++i)
        CollectTexts(*r->MutableRepeatedMessage(&message, f, i), *sub, path, out);
    } else if (r->HasField(message, f)) {
      CollectTexts(*r->MutableMessage(&message, f), *sub, path, out);
    }
  }
}

// Cuts the longest of `texts` (those above `floor` bytes) to one common
// length, the longest that removes at least `excess` bytes from them
// together, but not below `floor`. Returns the bytes removed.
size_t CapTexts(std::vector<TextRef>& texts, size_t excess, size_t floor, std::string_view item,
                CutLog& log) {
  std::vector<TextRef*> long_ones;
  for (auto& t : texts) {
    if (t.size > floor) long_ones.push_back(&t);
  }
  if (long_ones.empty() || excess == 0) return 0;
  std::sort(long_ones.begin(), long_ones.end(),
            [](const TextRef* a, const TextRef* b) { return a->size > b->size; });
  size_t cap = floor;
  size_t sum = 0;
  for (size_t k = 0; k < long_ones.size(); ++k) {
    sum += long_ones[k]->size;
    const size_t next = k + 1 < long_ones.size() ? long_ones[k + 1]->size : floor;
    const size_t n = k + 1;
    if (sum >= excess + n * next) {
      cap = (sum - excess) / n;
      break;
    }
  }
  size_t removed = 0;
  for (TextRef* t : long_ones) {
    if (t->size <= cap) break;
    const size_t from = t->size;
    const size_t to = t->CutTo(cap);
    removed += from - to;
    log.Cut(item, t->key, from, to);
  }
  return removed;
}

// Drops the last values of the longest lists of `record` until it is
// `excess` bytes smaller (or has no list left). One log line per list.
void DropListTails(Message& record, size_t excess, std::string_view item, CutLog& log) {
  const Reflection* r = record.GetReflection();
  const Descriptor* d = record.GetDescriptor();
  auto value_size = [&](const FieldDescriptor* f, int i) -> size_t {
    std::string scratch;
    if (f->type() == FieldDescriptor::TYPE_STRING || f->type() == FieldDescriptor::TYPE_BYTES) {
      return FieldSize(f->number(), r->GetRepeatedStringReference(record, f, i, &scratch).size());
    }
    if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
      return FieldSize(f->number(), r->GetRepeatedMessage(record, f, i).ByteSizeLong());
    }
    return 1;  // a packed number: at least a byte
  };
  while (excess > 0) {
    const FieldDescriptor* longest = nullptr;
    size_t longest_bytes = 0;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (!f->is_repeated() || f->is_map()) continue;
      size_t bytes = 0;
      const int n = r->FieldSize(record, f);
      for (int j = 0; j < n; ++j) bytes += value_size(f, j);
      if (bytes > longest_bytes) {
        longest = f;
        longest_bytes = bytes;
      }
    }
    if (!longest) return;
    const int n = r->FieldSize(record, longest);
    int left = n;
    size_t removed = 0;
    while (left > 0 && removed < excess) {
      removed += value_size(longest, left - 1);
      r->RemoveLast(&record, longest);
      --left;
    }
    log.Dropped(item, longest->name(), static_cast<size_t>(n - left), static_cast<size_t>(n));
    excess = removed >= excess ? 0 : excess - removed;
  }
}

// The id a record is known by in log lines: its item_id field.
std::string RecordId(const Message& record) {
  const FieldDescriptor* f = record.GetDescriptor()->FindFieldByName("item_id");
  if (!f || f->type() != FieldDescriptor::TYPE_STRING || f->is_repeated()) return "?";
  return Abbreviated(record.GetReflection()->GetString(record, f));
}

// Makes `record` at most `room` bytes: its long values cut first (not below
// a kilobyte, or a sixteenth of the room), then the last values of its
// longest lists dropped, then any value cut. Returns its size.
size_t FitRecord(Message& record, size_t room, const std::string& item, CutLog& log) {
  size_t size = record.ByteSizeLong();
  if (size <= room) return size;
  const Plan& plan = Plans().For(record.GetDescriptor());
  std::vector<TextRef> texts;
  CollectTexts(record, plan, "", texts);
  CapTexts(texts, size - room, std::min<size_t>(1024, room / 16), item, log);
  size = record.ByteSizeLong();
  if (size <= room) return size;
  DropListTails(record, size - room, item, log);
  size = record.ByteSizeLong();
  if (size <= room) return size;
  texts.clear();
  CollectTexts(record, plan, "", texts);
  CapTexts(texts, size - room, 0, item, log);
  return record.ByteSizeLong();
}

// Cuts the values of `texts` so that together they take at most `room`
// bytes.
void FitTexts(std::vector<TextRef> texts, size_t room, std::string_view item, CutLog& log) {
  size_t total = 0;
  for (const auto& t : texts) total += t.size;
  if (total > room) CapTexts(texts, total - room, 0, item, log);
}

// ---------------------------------------------------------------------------
// Splitting
// ---------------------------------------------------------------------------

// Requests made of whole records, with the message's own fields (`head`,
// already serialised) repeated in each: metric batches, topology, kernel
// log entries.
struct Record {
  int field;
  Message* message;
  size_t size = 0;  // ByteSizeLong, sizes cached
};

std::vector<CallPart> SplitRecords(const std::string& head, std::vector<Record>& records,
                                   size_t budget, CutLog& log) {
  struct Range {
    size_t begin, end, bytes;
  };
  std::vector<Range> ranges;
  Range current{0, 0, head.size()};
  for (size_t i = 0; i < records.size(); ++i) {
    Record& rec = records[i];
    const size_t room = budget - head.size() - FieldOverhead(rec.field, budget);
    rec.size = rec.message->ByteSizeLong();
    if (rec.size > room) rec.size = FitRecord(*rec.message, room, RecordId(*rec.message), log);
    const size_t bytes = FieldSize(rec.field, rec.size);
    if (current.end > current.begin && current.bytes + bytes > budget) {
      ranges.push_back(current);
      current = {i, i, head.size()};
    }
    current.end = i + 1;
    current.bytes += bytes;
  }
  ranges.push_back(current);
  std::vector<CallPart> parts;
  parts.reserve(ranges.size());
  for (const Range& range : ranges) {
    CallPart part;
    part.request.reserve(range.bytes);
    part.request = head;
    for (size_t i = range.begin; i < range.end; ++i) {
      AppendMessage(part.request, records[i].field, *records[i].message, records[i].size);
    }
    part.count = static_cast<uint32_t>(range.end - range.begin);
    parts.push_back(std::move(part));
  }
  return parts;
}

std::vector<CallPart> SplitMetricBatch(linux::MetricBatch& batch, size_t budget, CutLog& log) {
  if (FieldSize(1, batch.host_id().size()) > budget / 2) {
    std::vector<TextRef> host = {
        {batch.mutable_host_id(), nullptr, nullptr, -1, "host_id", batch.host_id().size()}};
    FitTexts(host, budget / 2 - FieldOverhead(1, budget), Abbreviated(batch.host_id()), log);
  }
  std::string head;
  if (!batch.host_id().empty()) AppendText(head, 1, batch.host_id());
  // Every sample of every list, lists in the order of their field numbers.
  const Descriptor* d = batch.GetDescriptor();
  const Reflection* r = batch.GetReflection();
  std::vector<const FieldDescriptor*> lists;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->is_repeated() && f->type() == FieldDescriptor::TYPE_MESSAGE) lists.push_back(f);
  }
  std::sort(lists.begin(), lists.end(), [](const FieldDescriptor* a, const FieldDescriptor* b) {
    return a->number() < b->number();
  });
  std::vector<Record> records;
  for (const FieldDescriptor* f : lists) {
    const int n = r->FieldSize(batch, f);
    for (int i = 0; i < n; ++i)
      records.push_back({f->number(), r->MutableRepeatedMessage(&batch, f, i)});
  }
  return SplitRecords(head, records, budget, log);
}

template <typename List>
std::vector<CallPart> SplitList(List& list, size_t budget, CutLog& log) {
  std::vector<Record> records;
  records.reserve(static_cast<size_t>(list.size()));
  for (auto& record : list) records.push_back({1, &record});
  return SplitRecords("", records, budget, log);
}

// Requests of groups (an item's properties, a snapshot's processes) that
// may be spread over parts, each part repeating what the group's own
// fields take.
struct GroupSlice {
  size_t group;
  size_t begin, end;   // of the group's values
  size_t payload;      // wire bytes of those values
  bool first = false;  // holds the group's first value (or the group has none)
};
struct GroupPart {
  std::vector<GroupSlice> slices;
  size_t bytes = 0;
  uint32_t count = 0;
};

// Greedy in order: `values[g]` are the wire sizes of group g's values,
// `group_bytes(g, payload)` what the group takes in a part with values of
// `payload` bytes.
template <typename GroupBytes>
std::vector<GroupPart> PlanGroups(const std::vector<std::vector<size_t>>& values, size_t budget,
                                  GroupBytes group_bytes) {
  std::vector<GroupPart> parts;
  GroupPart current;
  auto close = [&] {
    parts.push_back(std::move(current));
    current = {};
  };
  for (size_t g = 0; g < values.size(); ++g) {
    if (values[g].empty()) {
      const size_t bytes = group_bytes(g, 0);
      if (!current.slices.empty() && current.bytes + bytes > budget) close();
      current.slices.push_back({g, 0, 0, 0, true});
      current.bytes += bytes;
      ++current.count;
      continue;
    }
    bool open = false;  // the current part's last slice is of this group
    for (size_t v = 0; v < values[g].size(); ++v) {
      const size_t size = values[g][v];
      if (open) {
        GroupSlice& slice = current.slices.back();
        const size_t before = group_bytes(g, slice.payload);
        const size_t after = group_bytes(g, slice.payload + size);
        if (current.bytes - before + after <= budget) {
          current.bytes += after - before;
          slice.payload += size;
          slice.end = v + 1;
          continue;
        }
        close();
      }
      const size_t bytes = group_bytes(g, size);
      if (!current.slices.empty() && current.bytes + bytes > budget) close();
      current.slices.push_back({g, v, v + 1, size, v == 0});
      current.bytes += bytes;
      if (v == 0) ++current.count;
      open = true;
    }
  }
  if (!current.slices.empty()) close();
  return parts;
}

std::vector<CallPart> SplitProperties(linux::ItemPropertyObject& object, size_t budget,
                                      CutLog& log) {
  struct Property {
    std::string_view key, value;
    size_t entry;  // the map entry's payload
  };
  struct Item {
    std::string_view id;
    std::vector<Property> properties;
  };
  std::deque<std::string> cut;  // values that were cut, which the views then show
  std::vector<Item> items;
  items.reserve(object.items().size());
  for (const auto& [id, map] : object.items()) {
    Item item{id, {}};
    item.properties.reserve(map.properties().size());
    for (const auto& [key, value] : map.properties()) item.properties.push_back({key, value, 0});
    std::sort(item.properties.begin(), item.properties.end(),
              [](const Property& a, const Property& b) { return a.key < b.key; });
    items.push_back(std::move(item));
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.id < b.id; });

  // Item entry: id (field 1) and the property map (field 2); property map:
  // entries (field 1); property entry: key (1) and value (2).
  const size_t entry_overhead = FieldOverhead(1, budget) + FieldOverhead(2, budget);
  std::vector<std::vector<size_t>> values(items.size());
  for (size_t g = 0; g < items.size(); ++g) {
    Item& item = items[g];
    const std::string label = Abbreviated(item.id);
    if (FieldSize(1, item.id.size()) > budget / 2) {
      std::string& id = cut.emplace_back(item.id);
      FitTexts({{&id, nullptr, nullptr, -1, "item id", id.size()}},
               budget / 2 - FieldOverhead(1, budget), label, log);
      item.id = id;
    }
    const size_t room = budget - entry_overhead - FieldSize(1, item.id.size()) -
                        FieldOverhead(1, budget) - FieldOverhead(1, budget) -
                        FieldOverhead(2, budget);
    for (Property& p : item.properties) {
      if (p.key.size() + p.value.size() > room) {
        std::string& key = cut.emplace_back(p.key);
        std::string& value = cut.emplace_back(p.value);
        const std::string name = Abbreviated(p.key);
        FitTexts({{&key, nullptr, nullptr, -1, name + " (its key)", key.size()},
                  {&value, nullptr, nullptr, -1, name, value.size()}},
                 room, label, log);
        p.key = key;
        p.value = value;
      }
      p.entry = FieldSize(1, p.key.size()) + FieldSize(2, p.value.size());
      values[g].push_back(FieldSize(1, p.entry));
    }
  }
  auto item_payload = [&](size_t g, size_t map_bytes) {
    return FieldSize(1, items[g].id.size()) + FieldSize(2, map_bytes);
  };
  const auto plan = PlanGroups(values, budget, [&](size_t g, size_t map_bytes) {
    return FieldSize(1, item_payload(g, map_bytes));
  });
  std::vector<CallPart> parts;
  parts.reserve(plan.size());
  for (const GroupPart& planned : plan) {
    CallPart part;
    part.request.reserve(planned.bytes);
    for (const GroupSlice& slice : planned.slices) {
      const Item& item = items[slice.group];
      AppendHead(part.request, 1, item_payload(slice.group, slice.payload));
      AppendText(part.request, 1, item.id);
      AppendHead(part.request, 2, slice.payload);
      for (size_t v = slice.begin; v < slice.end; ++v) {
        const Property& p = item.properties[v];
        AppendHead(part.request, 1, p.entry);
        AppendText(part.request, 1, p.key);
        AppendText(part.request, 2, p.value);
      }
    }
    part.count = planned.count;
    parts.push_back(std::move(part));
  }
  return parts;
}

std::vector<CallPart> SplitSnapshots(linux::ProcessSnapshotBatch& batch, size_t budget,
                                     CutLog& log) {
  const size_t n = static_cast<size_t>(batch.snapshots_size());
  std::vector<std::string> heads(n);  // item_id, timestamp, reason
  std::vector<std::vector<size_t>> values(n);
  std::vector<std::vector<size_t>> sizes(n);
  for (size_t g = 0; g < n; ++g) {
    linux::ProcessSnapshot& s = *batch.mutable_snapshots(static_cast<int>(g));
    const std::string label = Abbreviated(s.item_id());
    if (FieldSize(1, s.item_id().size()) + FieldSize(3, s.reason().size()) > budget / 2) {
      FitTexts({{s.mutable_item_id(), nullptr, nullptr, -1, "item_id", s.item_id().size()},
                {s.mutable_reason(), nullptr, nullptr, -1, "reason", s.reason().size()}},
               budget / 2 - FieldOverhead(1, budget) - FieldOverhead(3, budget), label, log);
    }
    linux::ProcessSnapshot head;
    head.set_item_id(s.item_id());
    head.set_timestamp(s.timestamp());
    head.set_reason(s.reason());
    heads[g] = head.SerializeAsString();
    const size_t room =
        budget - FieldOverhead(1, budget) - heads[g].size() - FieldOverhead(4, budget);
    for (auto& process : *s.mutable_processes()) {
      size_t size = process.ByteSizeLong();
      if (size > room) {
        size = FitRecord(process, room, fmt::format("{} (process {})", label, process.pid()), log);
      }
      sizes[g].push_back(size);
      values[g].push_back(FieldSize(4, size));
    }
  }
  const auto plan = PlanGroups(values, budget, [&](size_t g, size_t processes) {
    return FieldSize(1, heads[g].size() + processes);
  });
  std::vector<CallPart> parts;
  parts.reserve(plan.size());
  for (const GroupPart& planned : plan) {
    CallPart part;
    part.request.reserve(planned.bytes);
    for (const GroupSlice& slice : planned.slices) {
      const auto& s = batch.snapshots(static_cast<int>(slice.group));
      AppendHead(part.request, 1, heads[slice.group].size() + slice.payload);
      part.request += heads[slice.group];
      for (size_t v = slice.begin; v < slice.end; ++v) {
        AppendMessage(part.request, 4, s.processes(static_cast<int>(v)), sizes[slice.group][v]);
      }
    }
    part.count = planned.count;
    parts.push_back(std::move(part));
  }
  return parts;
}

// What a request of `kind` holds, as the manager counts it.
uint32_t CountOf(CallKind kind, const Message& message) {
  size_t count = 0;
  switch (kind) {
    case CallKind::kMetricBatch: {
      const Descriptor* d = message.GetDescriptor();
      const Reflection* r = message.GetReflection();
      for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        if (f->is_repeated() && f->type() == FieldDescriptor::TYPE_MESSAGE) {
          count += static_cast<size_t>(r->FieldSize(message, f));
        }
      }
      break;
    }
    case CallKind::kArchitecture:
      count =
          static_cast<size_t>(static_cast<const linux::ArchitectureBatch&>(message).items_size());
      break;
    case CallKind::kItemProperties:
      count = static_cast<const linux::ItemPropertyObject&>(message).items().size();
      break;
    case CallKind::kSysLogEntries:
      count =
          static_cast<size_t>(static_cast<const linux::SysLogEntryBatch&>(message).entries_size());
      break;
    case CallKind::kProcessSnapshots:
      count = static_cast<size_t>(
          static_cast<const linux::ProcessSnapshotBatch&>(message).snapshots_size());
      break;
  }
  return static_cast<uint32_t>(count);
}

// Whether `message` is the generated class of `kind`'s request.
bool IsRequestOf(CallKind kind, const Message& message) {
  switch (kind) {
    case CallKind::kMetricBatch:
      return dynamic_cast<const linux::MetricBatch*>(&message);
    case CallKind::kArchitecture:
      return dynamic_cast<const linux::ArchitectureBatch*>(&message);
    case CallKind::kItemProperties:
      return dynamic_cast<const linux::ItemPropertyObject*>(&message);
    case CallKind::kSysLogEntries:
      return dynamic_cast<const linux::SysLogEntryBatch*>(&message);
    case CallKind::kProcessSnapshots:
      return dynamic_cast<const linux::ProcessSnapshotBatch*>(&message);
  }
  return false;
}

CallPart Whole(const Message& message, size_t size, uint32_t count) {
  CallPart part;
  part.request.resize(size);
  message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(part.request.data()));
  part.count = count;
  return part;
}

}  // namespace

size_t CallBudget(size_t max_bytes) {
  const size_t bound = std::max<size_t>(max_bytes, 1024);
  return bound - std::min(kCallFramingMargin, bound / 4);
}

bool IsValidUtf8(std::string_view text) {
  return FirstInvalid(text.data(), text.size()) == text.size();
}

bool RepairUtf8Text(std::string& text) { return RepairSpan(text.data(), text.size()); }

size_t RepairUtf8(Message& message) {
  const Plan& plan = Plans().For(message.GetDescriptor());
  return plan.strings ? RepairMessage(message, plan) : 0;
}

size_t RepairSerializedUtf8(const Descriptor& type, std::string& bytes) {
  const Plan& plan = Plans().For(&type);
  if (!plan.strings) return 0;
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  return WalkWire(plan, data, data + bytes.size(), true, 0);
}

const Descriptor* RequestType(CallKind kind) {
  switch (kind) {
    case CallKind::kMetricBatch:
      return linux::MetricBatch::descriptor();
    case CallKind::kArchitecture:
      return linux::ArchitectureBatch::descriptor();
    case CallKind::kItemProperties:
      return linux::ItemPropertyObject::descriptor();
    case CallKind::kSysLogEntries:
      return linux::SysLogEntryBatch::descriptor();
    case CallKind::kProcessSnapshots:
      return linux::ProcessSnapshotBatch::descriptor();
  }
  return nullptr;
}

std::vector<CallPart> SerializeWithin(CallKind kind, Message& message, size_t max_bytes,
                                      const Logger& logger) {
  std::vector<CallPart> parts;
  if (!IsRequestOf(kind, message)) {
    logger.Error("A %s call cannot carry a %s; sent as it is", MethodName(kind),
                 message.GetDescriptor()->full_name());
    parts.push_back(Whole(message, message.ByteSizeLong(), 0));
    return parts;
  }
  const Plan& plan = Plans().For(message.GetDescriptor());
  const size_t budget = CallBudget(max_bytes);
  const size_t size = message.ByteSizeLong();
  if (size <= budget) {
    // What fits is checked on its bytes, at a fraction of the cost of a
    // walk through the message; repaired (the same length) only when the
    // check finds invalid text.
    {
      // The library logs each invalid string it serialises; such text is
      // repaired right below, so that line would only be noise.
      google::protobuf::LogSilencer quiet;
      parts.push_back(Whole(message, size, CountOf(kind, message)));
    }
    auto* data = reinterpret_cast<unsigned char*>(parts[0].request.data());
    if (plan.strings && WalkWire(plan, data, data + size, false, 0) > 0) {
      RepairMessage(message, plan);
      parts[0] = Whole(message, message.ByteSizeLong(), parts[0].count);
    }
    return parts;
  }
  if (plan.strings) RepairMessage(message, plan);
  CutLog log(logger, kind, max_bytes);
  switch (kind) {
    case CallKind::kMetricBatch:
      parts = SplitMetricBatch(static_cast<linux::MetricBatch&>(message), budget, log);
      break;
    case CallKind::kArchitecture:
      parts =
          SplitList(*static_cast<linux::ArchitectureBatch&>(message).mutable_items(), budget, log);
      break;
    case CallKind::kItemProperties:
      parts = SplitProperties(static_cast<linux::ItemPropertyObject&>(message), budget, log);
      break;
    case CallKind::kSysLogEntries:
      parts =
          SplitList(*static_cast<linux::SysLogEntryBatch&>(message).mutable_entries(), budget, log);
      break;
    case CallKind::kProcessSnapshots:
      parts = SplitSnapshots(static_cast<linux::ProcessSnapshotBatch&>(message), budget, log);
      break;
  }
  if (parts.empty()) parts.emplace_back();
  return parts;
}

Result<std::vector<CallPart>> SplitSerialized(CallKind kind, const std::string& request,
                                              size_t max_bytes, const Logger& logger) {
  const Descriptor* type = RequestType(kind);
  if (!type) return Fail("cannot split a call of an unknown kind");
  std::string bytes = request;
  RepairSerializedUtf8(*type, bytes);
  google::protobuf::Arena arena(MetricBatchArenaOptions());
  Message* message =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New(&arena);
  if (!message->ParseFromString(bytes)) {
    return Fail(
        fmt::format("cannot parse a {} request of {} bytes", MethodName(kind), request.size()));
  }
  return SerializeWithin(kind, *message, max_bytes, logger);
}

}  // namespace vestro
