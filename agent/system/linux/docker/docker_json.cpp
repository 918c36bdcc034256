/*
 * Decodes the engine's JSON answers into fixed records in one streaming pass, and holds the text
 * helpers around them: shortened error texts, request paths and the docker host's record.
 * DecodeJson leads to DecodeBody, which gives nlohmann's SAX parser a Reader with a root slot;
 * each value goes to the slot that the innermost scope names, and an accepted object or array
 * pushes a scope of its own. The MemberOf overloads tie keys to fields. One Budget per run counts
 * what is kept and trimmed, and a value of the wrong kind leaves as a DecodeError that becomes a
 * failed Status.
 */
#include "agent/system/linux/docker/docker_json.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "agent/utils/units.h"

namespace vestro {
namespace {

using nlohmann::json;

// --- JSON decoding ---------------------------------------------------------------
//
// The answer is read as a stream of values (nlohmann's SAX interface) and
// each value goes straight into the field it fills: a `Slot` takes one
// value, a `Scope` is the inside of an object or array and gives the slot of
// each member or element. A value nothing asks for is skipped, with what is
// nested in it, and never held.

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What one decoding run shares: the bounds' counters.
struct Budget {
  DecodeTrims trims;
  size_t entries = 0;  // list and map entries kept so far

  // Whether one more entry may be kept in a list or map that holds `size`.
  bool Admit(size_t size) {
    // `size` bounds this one list or map, `entries` the whole answer; reaching either refuses the
    // entry. The caller then returns a null slot, and Reader skips the value with everything
    // nested in it.
    if (size >= kMaxListEntries || entries >= kMaxAnswerEntries) {
      ++trims.entries_left_out;
      return false;
    }
    ++entries;
    return true;
  }
};

[[noreturn]] void Mismatch(std::string_view kind, std::string_view want, std::string_view where) {
  // A text where the number Created belongs reads "json: cannot unmarshal string into Created of
  // type int64". The exception unwinds through the parser and is caught in DecodeBody.
  throw DecodeError(fmt::format("json: cannot unmarshal {} into {} of type {}", kind,
                                where.empty() ? std::string_view("value") : where, want));
}

class Scope;

// Takes one JSON value. Null leaves the field as it is; a value of another
// kind than the field's fails the decoding.
class Slot {
 public:
  // `want` is kept as a view, so it has to be a literal or another text that outlives the slot.
  // `where` is owned, because the key it comes from does not last as long.
  Slot(std::string_view want, std::string where) : want_(want), where_(std::move(where)) {}
  virtual ~Slot() = default;
  virtual void Null() {}
  virtual void Bool(bool) { Fail("bool"); }
  virtual void Signed(int64_t) { Fail("number"); }
  virtual void Unsigned(uint64_t) { Fail("number"); }
  // Numbers with a fraction or an exponent arrive here, and so do integers too large for 64 bits,
  // so 1.5 and 1e3 both fail an int64 field.
  virtual void Float() { Fail("number"); }
  virtual void String(std::string&) { Fail("string"); }
  virtual std::unique_ptr<Scope> Object() { Fail("object"); }
  virtual std::unique_ptr<Scope> Array() { Fail("array"); }

 protected:
  [[noreturn]] void Fail(std::string_view kind) const { Mismatch(kind, want_, where_); }
  const std::string& where() const { return where_; }

 private:
  std::string_view want_;
  std::string where_;
};

// The inside of an object (`Member`) or an array (`Element`).
class Scope {
 public:
  virtual ~Scope() = default;
  // The slot of the value under `key`; null skips it.
  virtual std::unique_ptr<Slot> Member(std::string&) { return nullptr; }
  // The slot of the next element; null skips it.
  virtual std::unique_ptr<Slot> Element() { return nullptr; }
  virtual void End() {}
};

// Cuts `text` to at most `max` bytes, not inside a UTF-8 sequence.
void CutText(std::string& text, size_t max) {
  // Needs a text longer than `max`, so that text[at] is the first byte to go. With max 4 and "abc"
  // followed by the bytes C3 A9 and "d", text[4] is A9, a continuation byte; stepping back to C3
  // leaves "abc" and no half character.
  size_t at = max;
  // Back over continuation bytes (at most three) to the start of a sequence.
  for (int i = 0; i < 3 && at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; ++i) {
    --at;
  }
  text.resize(at);
}

class TextSlot : public Slot {
 public:
  TextSlot(std::string& out, std::string where, size_t max, Budget& budget,
           bool* too_long = nullptr)
      : Slot("string", std::move(where)),
        out_(out),
        max_(max),
        budget_(budget),
        too_long_(too_long) {}
  // The parser lets its string be moved from, so a text that fits reaches the field without a
  // copy.
  void String(std::string& text) override {
    if (text.size() > max_) {
      if (too_long_ != nullptr) {
        // An id is kept whole or not at all.
        *too_long_ = true;
        return;
      }
      CutText(text, max_);
      ++budget_.trims.texts_cut;
    }
    out_ = std::move(text);
  }

 private:
  std::string& out_;
  size_t max_;
  Budget& budget_;
  bool* too_long_;
};

class IntSlot : public Slot {
 public:
  IntSlot(int64_t& out, std::string where) : Slot("int64", std::move(where)), out_(out) {}
  // The parser reports integers without a minus sign as unsigned, so this takes the negative ones,
  // such as a volume size of -1.
  void Signed(int64_t v) override { out_ = v; }
  // For example 18446744073709551615 is stored as 9223372036854775807, where a plain cast would
  // give -1.
  void Unsigned(uint64_t v) override {
    // Counters beyond the signed range are kept at its top.
    out_ = v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(v);
  }

 private:
  int64_t& out_;
};

// The slot of one value of type T (overloads below, one per record).
std::unique_ptr<Slot> SlotFor(std::string& out, std::string where, Budget& budget) {
  return std::make_unique<TextSlot>(out, std::move(where), kMaxEngineText, budget);
}
std::unique_ptr<Slot> SlotFor(int64_t& out, std::string where, Budget&) {
  return std::make_unique<IntSlot>(out, std::move(where));
}

// The members of each record: the slot for `key`, or null for a key the
// record does not list. `drop` is set when the record is to be left out.
std::unique_ptr<Slot> MemberOf(ContainerMount& m, const std::string& key, Budget& b, bool& drop);
std::unique_ptr<Slot> MemberOf(ContainerSummary& c, const std::string& key, Budget& b, bool& drop);
std::unique_ptr<Slot> MemberOf(MemoryStats& m, const std::string& key, Budget& b, bool& drop);
std::unique_ptr<Slot> MemberOf(CPUUsage& c, const std::string& key, Budget& b, bool& drop);
std::unique_ptr<Slot> MemberOf(CPUStats& c, const std::string& key, Budget& b, bool& drop);
std::unique_ptr<Slot> MemberOf(BlkioEntry& e, const std::string& key, Budget& b, bool& drop);
std::unique_ptr<Slot> MemberOf(BlkioStats& s, const std::string& key, Budget& b, bool& drop);
std::unique_ptr<Slot> MemberOf(NetworkStats& n, const std::string& key, Budget& b, bool& drop);
std::unique_ptr<Slot> MemberOf(ContainerStats& s, const std::string& key, Budget& b, bool& drop);
std::unique_ptr<Slot> MemberOf(ContainerInspect& i, const std::string& key, Budget& b, bool& drop);
std::unique_ptr<Slot> MemberOf(VolumeUsageData& u, const std::string& key, Budget& b, bool& drop);
std::unique_ptr<Slot> MemberOf(Volume& v, const std::string& key, Budget& b, bool& drop);
std::unique_ptr<Slot> MemberOf(VolumeListResponse& r, const std::string& key, Budget& b,
                               bool& drop);
std::unique_ptr<Slot> MemberOf(SystemDFResponse& r, const std::string& key, Budget& b, bool& drop);

// The type name shown in mismatch errors. A record without a specialisation below still decodes,
// but its errors call the type "value".
template <typename T>
constexpr std::string_view kRecordName = "value";
template <>
constexpr std::string_view kRecordName<ContainerMount> = "ContainerMount";
template <>
constexpr std::string_view kRecordName<ContainerSummary> = "ContainerSummary";
template <>
constexpr std::string_view kRecordName<MemoryStats> = "MemoryStats";
template <>
constexpr std::string_view kRecordName<CPUUsage> = "CPUUsage";
template <>
constexpr std::string_view kRecordName<CPUStats> = "CPUStats";
template <>
constexpr std::string_view kRecordName<BlkioEntry> = "BlkioEntry";
template <>
constexpr std::string_view kRecordName<BlkioStats> = "BlkioStats";
template <>
constexpr std::string_view kRecordName<NetworkStats> = "NetworkStats";
template <>
constexpr std::string_view kRecordName<ContainerStats> = "ContainerStats";
template <>
constexpr std::string_view kRecordName<ContainerInspect> = "ContainerInspect";
template <>
constexpr std::string_view kRecordName<VolumeUsageData> = "VolumeUsageData";
template <>
constexpr std::string_view kRecordName<Volume> = "Volume";
template <>
constexpr std::string_view kRecordName<VolumeListResponse> = "VolumeListResponse";
template <>
constexpr std::string_view kRecordName<SystemDFResponse> = "SystemDFResponse";

// The members of a record. When the record is to be left out (`drop`), the
// scope calls `on_drop` as it ends.
template <typename T>
class RecordScope : public Scope {
 public:
  RecordScope(T& out, Budget& budget, std::function<void()> on_drop)
      : out_(out), budget_(budget), on_drop_(std::move(on_drop)) {}
  std::unique_ptr<Slot> Member(std::string& key) override {
    // MemberOf may hand the address of drop_ to a TextSlot, which sets it when an id is too long.
    // The scope lives on the heap, so that address holds while Reader's stack of frames grows and
    // moves.
    return MemberOf(out_, key, budget_, drop_);
  }
  void End() override {
    // The drop waits until the record has closed. The id can come before other members, and their
    // slots still write into the record; taking it off its list at the first sign would leave them
    // with references to a destroyed element.
    if (drop_ && on_drop_) on_drop_();
  }

 private:
  T& out_;
  Budget& budget_;
  std::function<void()> on_drop_;
  bool drop_ = false;
};

template <typename T>
class RecordSlot : public Slot {
 public:
  RecordSlot(T& out, std::string where, Budget& budget, std::function<void()> on_drop = {})
      : Slot(kRecordName<T>, std::move(where)),
        out_(out),
        budget_(budget),
        on_drop_(std::move(on_drop)) {}
  std::unique_ptr<Scope> Object() override {
    return std::make_unique<RecordScope<T>>(out_, budget_, std::move(on_drop_));
  }

 private:
  T& out_;
  Budget& budget_;
  std::function<void()> on_drop_;
};

// Takes the record types. For std::string and int64_t the plain overloads above win over this
// template, so a list of texts or a map of numbers gets the right slot through the same call.
template <typename T>
std::unique_ptr<Slot> SlotFor(T& out, std::string where, Budget& budget) {
  return std::make_unique<RecordSlot<T>>(out, std::move(where), budget);
}

template <typename T>
class VectorScope : public Scope {
 public:
  VectorScope(std::vector<T>& out, std::string where, Budget& budget)
      : out_(out), where_(std::move(where)), budget_(budget) {}
  std::unique_ptr<Slot> Element() override {
    // A null slot leaves the list as it is. An admitted element is added before its value is read,
    // so a JSON null stays in the list as a default-made entry. The reference to out_.back() holds
    // because an element is finished before the next one can make the vector grow.
    if (!budget_.Admit(out_.size())) return nullptr;
    out_.emplace_back();
    if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string>) {
      // A record left out whole is taken off the list again.
      return std::make_unique<RecordSlot<T>>(out_.back(), where_, budget_, [this] {
        // The record is still the last element when it ends, so pop_back removes exactly this one.
        // Its place in the answer's total is given back, and it counts as an item left out, not as
        // an entry past a bound.
        out_.pop_back();
        --budget_.entries;
        ++budget_.trims.items_left_out;
      });
    } else {
      return SlotFor(out_.back(), where_, budget_);
    }
  }

 private:
  std::vector<T>& out_;
  std::string where_;
  Budget& budget_;
};

template <typename T>
class VectorSlot : public Slot {
 public:
  VectorSlot(std::vector<T>& out, std::string where, Budget& budget)
      : Slot("array", std::move(where)), out_(out), budget_(budget) {}
  std::unique_ptr<Scope> Array() override {
    // If the same key comes twice in an object, the later list replaces the earlier one instead of
    // being added to it.
    out_.clear();
    return std::make_unique<VectorScope<T>>(out_, where(), budget_);
  }

 private:
  std::vector<T>& out_;
  Budget& budget_;
};

template <typename T>
class MapScope : public Scope {
 public:
  MapScope(std::map<std::string, T>& out, Budget& budget) : out_(out), budget_(budget) {}
  std::unique_ptr<Slot> Member(std::string& key) override {
    // An overlong key is left out whole: cutting it could make two different keys equal and let
    // one value overwrite the other.
    if (key.size() > kMaxEngineText) {
      ++budget_.trims.entries_left_out;
      return nullptr;
    }
    // Only a new key takes a place in the budget; a repeated one reuses its entry. References into
    // a std::map stay valid as it grows, so the slot may keep one to the value.
    auto it = out_.find(key);
    if (it == out_.end()) {
      if (!budget_.Admit(out_.size())) return nullptr;
      it = out_.emplace(key, T{}).first;
    } else {
      it->second = T{};  // a later entry under the same key replaces it
    }
    return SlotFor(it->second, key, budget_);
  }

 private:
  std::map<std::string, T>& out_;
  Budget& budget_;
};

template <typename T>
class MapSlot : public Slot {
 public:
  MapSlot(std::map<std::string, T>& out, std::string where, Budget& budget)
      : Slot("map", std::move(where)), out_(out), budget_(budget) {}
  std::unique_ptr<Scope> Object() override { return std::make_unique<MapScope<T>>(out_, budget_); }

 private:
  std::map<std::string, T>& out_;
  Budget& budget_;
};

template <typename T>
class OptionalSlot : public Slot {
 public:
  OptionalSlot(std::optional<T>& out, std::string where, Budget& budget)
      : Slot(kRecordName<T>, std::move(where)), out_(out), budget_(budget) {}
  // Unlike the base slot, null clears the field here, so a record filled by an earlier member of
  // the same name does not linger.
  void Null() override { out_.reset(); }
  std::unique_ptr<Scope> Object() override {
    out_.emplace();
    return std::make_unique<RecordScope<T>>(*out_, budget_, nullptr);
  }

 private:
  std::optional<T>& out_;
  Budget& budget_;
};

std::unique_ptr<Slot> Text(std::string& out, const std::string& key, Budget& b,
                           size_t max = kMaxEngineText) {
  return std::make_unique<TextSlot>(out, key, max, b);
}
// An identifying text: past the bound, the record it names is left out.
std::unique_ptr<Slot> IdText(std::string& out, const std::string& key, Budget& b, bool& drop) {
  return std::make_unique<TextSlot>(out, key, kMaxEngineText, b, &drop);
}
std::unique_ptr<Slot> Int(int64_t& out, const std::string& key) {
  return std::make_unique<IntSlot>(out, key);
}
template <typename T>
std::unique_ptr<Slot> List(std::vector<T>& out, const std::string& key, Budget& b) {
  return std::make_unique<VectorSlot<T>>(out, key, b);
}
template <typename T>
std::unique_ptr<Slot> Map(std::map<std::string, T>& out, const std::string& key, Budget& b) {
  return std::make_unique<MapSlot<T>>(out, key, b);
}
template <typename T>
std::unique_ptr<Slot> Record(T& out, const std::string& key, Budget& b) {
  return std::make_unique<RecordSlot<T>>(out, key, b);
}

// The flag is unnamed because no text here identifies the record: overlong values are cut and the
// mount stays. Source gets the bound for paths, the others the general one.
std::unique_ptr<Slot> MemberOf(ContainerMount& m, const std::string& key, Budget& b, bool&) {
  if (key == "Type") return Text(m.Type, key, b);
  if (key == "Name") return Text(m.Name, key, b);
  if (key == "Source") return Text(m.Source, key, b, kMaxEnginePathText);
  return nullptr;
}

// Keys must match letter for letter; "id" would be skipped, not taken for "Id". Id is the one
// member that can drop the whole container.
std::unique_ptr<Slot> MemberOf(ContainerSummary& c, const std::string& key, Budget& b, bool& drop) {
  if (key == "Id") return IdText(c.Id, key, b, drop);
  if (key == "Names") return List(c.Names, key, b);
  if (key == "Image") return Text(c.Image, key, b);
  if (key == "Created") return Int(c.Created, key);
  if (key == "State") return Text(c.State, key, b);
  if (key == "Status") return Text(c.Status, key, b);
  if (key == "SizeRw") return Int(c.SizeRw, key);
  if (key == "SizeRootFs") return Int(c.SizeRootFs, key);
  if (key == "Mounts") return List(c.Mounts, key, b);
  return nullptr;
}

std::unique_ptr<Slot> MemberOf(MemoryStats& m, const std::string& key, Budget& b, bool&) {
  if (key == "usage") return Int(m.Usage, key);
  if (key == "limit") return Int(m.Limit, key);
  // Every counter in this object is kept under its own name, so the names do not have to be known
  // here, but each value must be an integer or null.
  if (key == "stats") return Map(m.Stats, key, b);
  return nullptr;
}

std::unique_ptr<Slot> MemberOf(CPUUsage& c, const std::string& key, Budget&, bool&) {
  if (key == "total_usage") return Int(c.TotalUsage, key);
  return nullptr;
}

std::unique_ptr<Slot> MemberOf(CPUStats& c, const std::string& key, Budget& b, bool&) {
  if (key == "cpu_usage") return Record(c.CpuUsage, key, b);
  if (key == "system_cpu_usage") return Int(c.SystemCpuUsage, key);
  if (key == "online_cpus") return Int(c.OnlineCpus, key);
  return nullptr;
}

std::unique_ptr<Slot> MemberOf(BlkioEntry& e, const std::string& key, Budget& b, bool&) {
  if (key == "major") return Int(e.Major, key);
  if (key == "minor") return Int(e.Minor, key);
  if (key == "op") return Text(e.Op, key, b);
  if (key == "value") return Int(e.Value, key);
  return nullptr;
}

std::unique_ptr<Slot> MemberOf(BlkioStats& s, const std::string& key, Budget& b, bool&) {
  if (key == "io_service_bytes_recursive") return List(s.IoServiceBytesRecursive, key, b);
  if (key == "io_serviced_recursive") return List(s.IoServicedRecursive, key, b);
  return nullptr;
}

std::unique_ptr<Slot> MemberOf(NetworkStats& n, const std::string& key, Budget&, bool&) {
  if (key == "rx_bytes") return Int(n.RxBytes, key);
  if (key == "tx_bytes") return Int(n.TxBytes, key);
  return nullptr;
}

// The engine's answer holds more than this, "preread" among it; members not listed here are passed
// over without being stored. "networks" becomes a map keyed by interface name.
std::unique_ptr<Slot> MemberOf(ContainerStats& s, const std::string& key, Budget& b, bool&) {
  if (key == "read") return Text(s.Read, key, b);
  if (key == "memory_stats") return Record(s.Memory, key, b);
  if (key == "cpu_stats") return Record(s.Cpu, key, b);
  if (key == "blkio_stats") return Record(s.Blkio, key, b);
  if (key == "networks") return Map(s.Networks, key, b);
  return nullptr;
}

// "State" holds the container's state; only its "Pid" is read.
class InspectStateScope : public Scope {
 public:
  explicit InspectStateScope(int64_t& pid) : pid_(pid) {}
  std::unique_ptr<Slot> Member(std::string& key) override {
    if (key == "Pid") return Int(pid_, key);
    return nullptr;
  }

 private:
  int64_t& pid_;
};

class InspectStateSlot : public Slot {
 public:
  explicit InspectStateSlot(int64_t& pid) : Slot("ContainerState", "State"), pid_(pid) {}
  std::unique_ptr<Scope> Object() override { return std::make_unique<InspectStateScope>(pid_); }

 private:
  int64_t& pid_;
};

std::unique_ptr<Slot> MemberOf(ContainerInspect& i, const std::string& key, Budget&, bool&) {
  // Pid sits one level down in the answer but directly in the record, so "State" gets a slot that
  // writes through to i.Pid.
  if (key == "State") return std::make_unique<InspectStateSlot>(i.Pid);
  return nullptr;
}

std::unique_ptr<Slot> MemberOf(VolumeUsageData& u, const std::string& key, Budget&, bool&) {
  if (key == "Size") return Int(u.Size, key);
  if (key == "RefCount") return Int(u.RefCount, key);
  return nullptr;
}

std::unique_ptr<Slot> MemberOf(Volume& v, const std::string& key, Budget& b, bool& drop) {
  // VolumeSizesFrom keys its map by this name, and two names cut to the same text would become one
  // volume there.
  if (key == "Name") return IdText(v.Name, key, b, drop);
  if (key == "Driver") return Text(v.Driver, key, b);
  if (key == "Mountpoint") return Text(v.Mountpoint, key, b, kMaxEnginePathText);
  if (key == "UsageData")
    return std::make_unique<OptionalSlot<VolumeUsageData>>(v.UsageData, key, b);
  return nullptr;
}

std::unique_ptr<Slot> MemberOf(VolumeListResponse& r, const std::string& key, Budget& b, bool&) {
  if (key == "Volumes") return List(r.Volumes, key, b);
  if (key == "Warnings") return List(r.Warnings, key, b);
  return nullptr;
}

std::unique_ptr<Slot> MemberOf(SystemDFResponse& r, const std::string& key, Budget& b, bool&) {
  // A disk-usage answer also describes images and containers; those parts are skipped as they
  // stream by, which keeps memory to the volumes.
  if (key == "Volumes") return List(r.Volumes, key, b);
  return nullptr;
}

// Feeds the parser's events to the slots. Nesting is followed with a stack
// of scopes (the parser itself is not recursive), a skipped value with a
// depth counter.
class Reader : public nlohmann::json_sax<json> {
 public:
  explicit Reader(std::unique_ptr<Slot> root) : root_(std::move(root)) {}

  bool null() override {
    if (auto slot = Next()) slot->Null();
    return true;
  }
  bool boolean(bool v) override {
    if (auto slot = Next()) slot->Bool(v);
    return true;
  }
  bool number_integer(number_integer_t v) override {
    if (auto slot = Next()) slot->Signed(v);
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (auto slot = Next()) slot->Unsigned(v);
    return true;
  }
  bool number_float(number_float_t, const string_t&) override {
    if (auto slot = Next()) slot->Float();
    return true;
  }
  bool string(string_t& v) override {
    if (auto slot = Next()) slot->String(v);
    return true;
  }
  bool binary(binary_t&) override {
    Next();
    return true;
  }
  bool start_object(std::size_t) override { return Open(true); }
  bool key(string_t& k) override {
    // The slot is chosen when the key arrives and waits in member_ for the value that follows.
    // Inside a skipped value the top scope is not the key's own, so it must not be asked.
    if (skip_ == 0) member_ = scopes_.back().scope->Member(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Returning false ends the parse and makes sax_parse return false, after which DecodeBody
    // picks this text up.
    error_ = std::string("json: ") + e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    std::unique_ptr<Scope> scope;
    bool object;
  };

  // The slot of the value that comes now; null when it is skipped.
  std::unique_ptr<Slot> Next() {
    if (skip_ > 0) return nullptr;
    // Each move leaves a null pointer behind, so the root slot and each member's slot serve one
    // value only.
    if (scopes_.empty()) return std::move(root_);
    if (scopes_.back().object) return std::move(member_);
    return scopes_.back().scope->Element();
  }
  bool Open(bool object) {
    // While something is skipped, only depth is counted. For an unlisted member "Labels" with the
    // value {"a":[1,2]}, the object sets skip_ to 1, the array raises it to 2, both numbers find
    // no slot, and the two closings bring it back to 0, where normal reading resumes.
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    auto slot = Next();
    if (!slot) {
      skip_ = 1;
      return true;
    }
    // A field that expects another kind throws here, before a frame is pushed. The slot is
    // destroyed when this call returns, so a scope must refer to the output field and never to its
    // slot.
    scopes_.push_back(Frame{object ? slot->Object() : slot->Array(), object});
    return true;
  }
  bool Close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    // End runs while the enclosing scope is still on the stack, since a dropped record takes
    // itself off that scope's list.
    scopes_.back().scope->End();
    scopes_.pop_back();
    return true;
  }

  std::unique_ptr<Slot> root_;
  std::unique_ptr<Slot> member_;
  std::vector<Frame> scopes_;
  size_t skip_ = 0;
  std::string error_;
};

template <typename T>
std::unique_ptr<Slot> RootSlot(T& out, Budget& budget) {
  return SlotFor(out, "", budget);
}
template <typename T>
std::unique_ptr<Slot> RootSlot(std::vector<T>& out, Budget& budget) {
  return List(out, "", budget);
}

template <typename T>
Status DecodeBody(std::string_view body, T& out, DecodeTrims* trims) {
  Budget budget;
  std::string error;
  try {
    // Values go straight into `out`, so after a failure it may hold the part that was read before
    // the error.
    Reader reader(RootSlot(out, budget));
    if (!json::sax_parse(body, &reader)) error = reader.error();
  } catch (const DecodeError& e) {
    // The text already starts with "json: ", so it is taken as it is; the handler below adds that
    // prefix to other exceptions and has to come second, as it would catch this type too.
    error = e.what();
  } catch (const std::exception& e) {
    error = std::string("json: ") + e.what();
  }
  // Added before the error is looked at, so cuts made ahead of a failure are counted as well.
  if (trims != nullptr) *trims += budget.trims;
  if (!error.empty()) return Fail(ShortText(error, 300));
  return {};
}

// Percent-encodes everything but unreserved characters, so a container id
// can never add path segments or a query to a request.
std::string PathSegment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // The loop variable is unsigned, so a byte above 0x7F still gives two hex digits. "a/b?c"
      // becomes "a%2Fb%3Fc".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

Status DecodeJson(std::string_view body, std::vector<ContainerSummary>& out, DecodeTrims* trims) {
  return DecodeBody(body, out, trims);
}
Status DecodeJson(std::string_view body, ContainerStats& out, DecodeTrims* trims) {
  return DecodeBody(body, out, trims);
}
Status DecodeJson(std::string_view body, ContainerInspect& out, DecodeTrims* trims) {
  return DecodeBody(body, out, trims);
}
Status DecodeJson(std::string_view body, VolumeListResponse& out, DecodeTrims* trims) {
  return DecodeBody(body, out, trims);
}
Status DecodeJson(std::string_view body, SystemDFResponse& out, DecodeTrims* trims) {
  return DecodeBody(body, out, trims);
}

std::string DescribeTrims(const DecodeTrims& trims, std::string_view items, std::string_view id) {
  return fmt::format(
      "Cut the engine's answers to their bounds this pass: {} texts cut to {} bytes ({} for "
      "paths), {} entries left out past {} per list or {} per answer, {} {} left out for {} "
      "longer than {} bytes",
      trims.texts_cut, kMaxEngineText, kMaxEnginePathText, trims.entries_left_out, kMaxListEntries,
      kMaxAnswerEntries, trims.items_left_out, items, id, kMaxEngineText);
}

std::string ShortText(std::string_view text, size_t max) {
  std::string out;
  size_t used = 0;  // bytes of `text` shown
  for (; used < text.size(); ++used) {
    const unsigned char c = static_cast<unsigned char>(text[used]);
    std::string shown;
    switch (c) {
      case '\\':
        shown = "\\\\";
        break;
      case '\n':
        shown = "\\n";
        break;
      case '\r':
        shown = "\\r";
        break;
      case '\t':
        shown = "\\t";
        break;
      default:
        shown = c < 0x20 || c == 0x7f ? fmt::format("\\x{:02x}", c) : std::string(1, c);
    }
    // An escape is shown whole or not at all. With max 5, the 7 bytes "abcd", newline, "ef" stop
    // after "abcd", as the two-character escape would make 6, and the result is "abcd... (7
    // bytes)". The closing note comes on top of `max`.
    if (out.size() + shown.size() > max) break;
    out += shown;
  }
  if (used < text.size()) {
    // Not inside a character: a cut sequence goes whole.
    size_t lead = out.size();
    // Walks back over continuation bytes to the byte that starts the last character, then compares
    // the length that byte announces with what is there. With max 4, "abc" and the first byte E2
    // of a three-byte character announce 3 but hold 1, so the result falls back to "abc"; a
    // complete character stays.
    while (lead > 0 && out.size() - lead < 3 &&
           (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80) {
      --lead;
    }
    if (lead > 0) {
      const unsigned char c = static_cast<unsigned char>(out[lead - 1]);
      const size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (want > 1 && out.size() - (lead - 1) < want) out.resize(lead - 1);
    }
    out += fmt::format("... ({} bytes)", text.size());
  }
  return out;
}

std::string ContainerStatsPath(std::string_view id) {
  // Without stream=false the engine keeps sending readings, and the request would run until its
  // deadline or its size bound.
  return "/containers/" + PathSegment(id) + "/stats?stream=false";
}

std::string ContainerInspectPath(std::string_view id) {
  return "/containers/" + PathSegment(id) + "/json";
}

std::string DockerHostName(std::optional<std::string> host_hostname_env,
                           std::optional<std::string> system_host_name) {
  // A name that is set but empty counts as missing, so the system host name gets its turn.
  if (host_hostname_env && !host_hostname_env->empty()) return *host_hostname_env;
  if (system_host_name && !system_host_name->empty()) return *system_host_name;
  return "Others";
}

Architecture DockerHostArch(std::string_view host_name) {
  // The id is a hash of the name alone, for "web1" of "docker-web1", so it stays the same across
  // restarts and changes when the host is renamed.
  return NewBasicArchitecture(Md5Hex("docker-" + std::string(host_name)), std::string(host_name),
                              "docker", "host", "linux");
}

}  // namespace vestro
