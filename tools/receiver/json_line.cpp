/*
 * Writes a protobuf message as compact JSON by walking it through reflection, in the form that
 * protobuf's own JSON printer gives once nlohmann has parsed and dumped it. AppendMessageJson
 * first tries this direct walk, in which messages, maps and single values call each other down the
 * tree and append to one shared string. A helper that meets something it does not write itself
 * returns false, and that result travels up to AppendMessageJsonDirect, which cuts the string back
 * to its old length. AppendMessageJson then takes the longer way through both libraries for the
 * whole message, so callers get one format either way.
 */
#include "tools/receiver/json_line.h"

#include <errno.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/utils/clock.h"

namespace vestro::receiver {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The fields of a message in the order of their names' bytes (the order of
// nlohmann's objects); one list per type, built once per thread.
const std::vector<const FieldDescriptor*>& SortedFields(const Descriptor* d) {
  // Being thread_local, the cache needs no lock. AppendMessage loops over the returned list while
  // nested messages add types to the map; that works because unordered_map keeps references to its
  // elements valid when it grows.
  thread_local std::unordered_map<const Descriptor*, std::vector<const FieldDescriptor*>> cache;
  auto [it, added] = cache.try_emplace(d);
  if (added) {
    for (int i = 0; i < d->field_count(); ++i) it->second.push_back(d->field(i));
    std::sort(
        it->second.begin(), it->second.end(),
        [](const FieldDescriptor* a, const FieldDescriptor* b) { return a->name() < b->name(); });
  }
  return it->second;
}

void AppendInteger(int64_t v, std::string& out) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUnsigned(uint64_t v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A number as protobuf writes it (`text`), read by nlohmann and written
// again: a number without fraction or exponent is an integer to it, any
// other a double.
void AppendNumberText(std::string_view text, std::string& out) {
  // The float 100000 arrives as "100000" and stays an integer, while 1000000 arrives as "1e+06",
  // goes through the double branch and comes out as "1000000.0".
  if (text.find_first_of(".eE") == std::string_view::npos) {
    int64_t i = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), i).ec == std::errc()) {
      AppendInteger(i, out);  // "-0" is 0
      return;
    }
  }
  double d = 0;
  // On an out-of-range result from_chars leaves d untouched, so strtod supplies the value; it
  // needs a terminated copy because a string_view has no closing NUL.
  if (std::from_chars(text.data(), text.data() + text.size(), d).ec != std::errc()) {
    d = std::strtod(std::string(text).c_str(), nullptr);
  }
  char buf[64];
  // This is nlohmann's own formatter, called directly so that the digits match its dump. It takes
  // finite values only, which the callers ensure with isfinite, and returns the end without
  // writing a NUL.
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, end);
}

// printf("%.*g", precision, v).
std::string_view General(double v, int precision, char (&buf)[64]) {
  // The view points into the caller's buf, so a second call with the same buffer overwrites the
  // earlier text.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, precision);
  return {buf, static_cast<size_t>(r.ptr - buf)};
}

// A finite float as protobuf's JSON writes it: 6 significant digits when
// they read back as the same float (strtof, which fails on a result below
// the normal range), else 9.
void AppendFloat(float v, std::string& out) {
  char buf[64];
  std::string_view text = General(v, 6, buf);
  bool same = false;
  if (std::fpclassify(v) == FP_SUBNORMAL) {
    std::string s(text);
    // strtof sets errno on failure but does not clear it on success, so a stale value would make a
    // good result look like a failed one.
    errno = 0;
    char* end = nullptr;
    float back = std::strtof(s.c_str(), &end);
    same = *end == '\0' && errno == 0 && back == v;
  } else {
    float back = 0;
    same = std::from_chars(text.data(), text.data() + text.size(), back).ec == std::errc() &&
           back == v;
  }
  // For 16777216 six digits give "1.67772e+07", which reads back as 16777200, so nine digits are
  // used: "16777216", which AppendNumberText then writes as an integer.
  if (!same) text = General(v, 9, buf);
  AppendNumberText(text, out);
}

// A finite double as protobuf's JSON writes it: 15 significant digits when
// they read back as the same double, else 17.
void AppendDouble(double v, std::string& out) {
  char buf[64];
  std::string_view text = General(v, 15, buf);
  double back = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), back).ec != std::errc()) {
    back = std::strtod(std::string(text).c_str(), nullptr);
  }
  // The sum 0.1 + 0.2 prints as "0.3" with 15 digits, which is another double, so 17 digits give
  // 0.30000000000000004. The largest double rounds up to infinity at 15 digits and also ends here.
  if (back != v) text = General(v, 17, buf);
  AppendNumberText(text, out);
}

void AppendNonFinite(double v, std::string& out) {
  // JSON has no number for these values, so they are written as quoted strings.
  out += std::isnan(v) ? "\"NaN\"" : v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
}

// Pads with zeros on the left, so 7 with width 2 gives "07"; a longer number is not cut. The value
// must not be negative, or the zeros would come before its sign.
void AppendDigits(int64_t v, int width, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (auto n = r.ptr - buf; n < width; ++n) out += '0';
  out.append(buf, r.ptr);
}

// A Timestamp as protobuf writes it: RFC 3339 in UTC with 0, 3, 6 or 9
// digits of fraction; false for a time protobuf refuses to write.
bool AppendTimestamp(const Message& ts, std::string& out) {
  const Descriptor* d = ts.GetDescriptor();
  const Reflection* r = ts.GetReflection();
  const FieldDescriptor* sf = d->FindFieldByName("seconds");
  const FieldDescriptor* nf = d->FindFieldByName("nanos");
  if (!sf || !nf) return false;
  const int64_t seconds = r->GetInt64(ts, sf);
  const int32_t nanos = r->GetInt32(ts, nf);
  constexpr int64_t kMin = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
  if (seconds < kMin || seconds > kMax || nanos < 0 || nanos > 999999999) return false;
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a step back to the previous
  // midnight: -1 gives day 0 and rest -1, which becomes day -1 and rest 86399, that is
  // 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  out += '"';
  AppendDigits(year, 4, out);
  out += '-';
  AppendDigits(month, 2, out);
  out += '-';
  AppendDigits(day, 2, out);
  out += 'T';
  AppendDigits(rest / 3600, 2, out);
  out += ':';
  AppendDigits(rest / 60 % 60, 2, out);
  out += ':';
  AppendDigits(rest % 60, 2, out);
  if (nanos != 0) {
    out += '.';
    // The shortest group that loses nothing is chosen: 500000000 gives ".500", 250000 gives
    // ".000250" and 1500 gives ".000001500".
    if (nanos % 1000000 == 0)
      AppendDigits(nanos / 1000000, 3, out);
    else if (nanos % 1000 == 0)
      AppendDigits(nanos / 1000, 6, out);
    else
      AppendDigits(nanos, 9, out);
  }
  out += "Z\"";
  return true;
}

bool IsTimestamp(const Descriptor* d) { return d->full_name() == "google.protobuf.Timestamp"; }

// Declared ahead because AppendValue and AppendMessage call each other for nested messages.
bool AppendMessage(const Message& m, std::string& out);

// One value of field `f` of `m` (element `index` of a repeated field, -1
// for a singular one).
bool AppendValue(const Message& m, const FieldDescriptor* f, int index, std::string& out) {
  const Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      AppendInteger(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f), out);
      return true;
    case FieldDescriptor::CPPTYPE_UINT32:
      AppendUnsigned(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f), out);
      return true;
    case FieldDescriptor::CPPTYPE_INT64:
      // 64-bit integers are quoted, as protobuf's JSON mapping requires, since readers that keep
      // numbers as doubles lose exactness above 2^53. The 32-bit ones stay bare.
      out += '"';
      AppendInteger(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f), out);
      out += '"';
      return true;
    case FieldDescriptor::CPPTYPE_UINT64:
      out += '"';
      AppendUnsigned(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f), out);
      out += '"';
      return true;
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
      return true;
    case FieldDescriptor::CPPTYPE_FLOAT: {
      const float v = rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
      // The comparison holds for both zeros. AppendMessage has already skipped fields that
      // HasField reports as unset, but a map value comes here without that test, so a zero there
      // can take the fallback too.
      if (!f->has_presence() && !rep && v == 0) return false;  // a -0 without presence
      if (std::isfinite(v))
        AppendFloat(v, out);
      else
        AppendNonFinite(v, out);
      return true;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      const double v = rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
      if (!f->has_presence() && !rep && v == 0) return false;
      if (std::isfinite(v))
        AppendDouble(v, out);
      else
        AppendNonFinite(v, out);
      return true;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      if (f->type() != FieldDescriptor::TYPE_STRING) return false;  // bytes
      // Reflection may build the string in scratch and return a reference to it, so scratch has to
      // live as long as v.
      std::string scratch;
      const std::string& v = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      AppendJsonString(v, out);
      return true;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      const Message& sub = rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f);
      // This test must come before AppendMessage, which refuses every type of the google.protobuf
      // package.
      if (IsTimestamp(sub.GetDescriptor())) return AppendTimestamp(sub, out);
      return AppendMessage(sub, out);
    }
    case FieldDescriptor::CPPTYPE_ENUM:
      // JSON shows an enum by its value's name; such a field sends the whole message to the
      // fallback.
      return false;
  }
  return false;
}

// A map field with string keys: an object, keys in byte order.
bool AppendMap(const Message& m, const FieldDescriptor* f, std::string& out) {
  const Reflection* r = m.GetReflection();
  const Descriptor* entry = f->message_type();
  const FieldDescriptor* key = entry->map_key();
  const FieldDescriptor* value = entry->map_value();
  if (key->type() != FieldDescriptor::TYPE_STRING) return false;
  const int n = r->FieldSize(m, f);
  std::vector<std::pair<std::string_view, const Message*>> entries;
  entries.reserve(static_cast<size_t>(n));
  // Sized once and never grown: the views in entries may point into these strings, and moving a
  // short string would leave its view dangling.
  std::vector<std::string> scratch(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const Message& e = r->GetRepeatedMessage(m, f, i);
    const std::string& k = e.GetReflection()->GetStringReference(e, key, &scratch[i]);
    // protobuf's JSON writer refuses an empty key.
    if (k.empty()) return false;
    entries.emplace_back(k, &e);
  }
  // Pairs compare by key first, byte by byte as unsigned values, so the pointers do not affect the
  // order of distinct keys.
  std::sort(entries.begin(), entries.end());
  out += '{';
  for (size_t i = 0; i < entries.size(); ++i) {
    // Keys are unique in a map, as in nlohmann's object.
    if (i > 0) out += ',';
    AppendJsonString(entries[i].first, out);
    out += ':';
    const Message& e = *entries[i].second;
    // A map's value is written even when it is the default.
    if (value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
        !e.GetReflection()->HasField(e, value)) {
      return false;
    }
    if (!AppendValue(e, value, -1, out)) return false;
  }
  out += '}';
  return true;
}

bool AppendMessage(const Message& m, std::string& out) {
  const Descriptor* d = m.GetDescriptor();
  if (d->file()->package() == "google.protobuf") return false;  // a well-known type
  const Reflection* r = m.GetReflection();
  out += '{';
  bool first = true;
  for (const FieldDescriptor* f : SortedFields(d)) {
    // HasField may not be called on a repeated field, so those are tested by size. Empty lists,
    // empty maps and unset fields leave no trace in the output.
    if (f->is_repeated() ? r->FieldSize(m, f) == 0 : !r->HasField(m, f)) continue;
    if (!first) out += ',';
    first = false;
    AppendJsonString(f->name(), out);
    out += ':';
    // Maps are tested first because a map field also counts as repeated and would otherwise come
    // out as an array of entries.
    if (f->is_map()) {
      if (!AppendMap(m, f, out)) return false;
    } else if (f->is_repeated()) {
      out += '[';
      for (int i = 0, n = r->FieldSize(m, f); i < n; ++i) {
        if (i > 0) out += ',';
        if (!AppendValue(m, f, i, out)) return false;
      }
      out += ']';
    } else if (!AppendValue(m, f, -1, out)) {
      return false;
    }
  }
  out += '}';
  return true;
}

}  // namespace

void AppendJsonString(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Plain stretches are copied in one go when a byte needs escaping. For a"b, the quote at index 1
  // flushes "a", sets run to 2 and adds the escape; the append after the loop copies "b".
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be escaped
    // as control characters; as it is, UTF-8 passes through unchanged.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

bool AppendMessageJsonDirect(const Message& m, std::string& out) {
  // A refusal can come deep inside a nested value with half an object already written. Cutting
  // back to mark removes that part and keeps what the caller had in out before.
  const size_t mark = out.size();
  if (AppendMessage(m, out)) return true;
  out.resize(mark);
  return false;
}

void AppendMessageJson(const Message& m, std::string& out) {
  if (AppendMessageJsonDirect(m, out)) return;
  std::string json;
  google::protobuf::util::JsonPrintOptions opts;
  // Keeps the field names as the .proto file spells them, as the direct walk does, instead of
  // lowerCamelCase.
  opts.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(m, &json, opts);
  // Parsing and dumping again sorts the keys and rewrites the numbers, which gives the order and
  // number format that the direct walk reproduces.
  out += nlohmann::json::parse(json, nullptr, false).dump();
}

}  // namespace vestro::receiver
