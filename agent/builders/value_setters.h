// The two value conversions shared by every metric sample handler.
//
// A metric set holds values as text. `SetFloat` and `SetInt32` look a key up
// and hand the converted number to a field setter:
//   - key absent: the setter is not called, so the field stays unset (off
//     the wire, the fields being proto3 `optional`);
//   - key present: the setter is called with the parsed value, or with 0
//     when the text does not parse (SetInt32: fractions, blanks, units,
//     empty text and values outside the 32-bit range; SetFloat: anything
//     that is not a decimal or exponent number within the 32-bit float
//     range). A present key therefore always sets its field.
// Labels of a metric are ignored. A null metric reference counts as empty
// text. Header-only; no state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/model/model.h"

namespace vestro {

namespace builders_detail {
inline const Metric* FindMetric(const MetricSet& set, std::string_view key, bool& found) {
  const MetricSet::Entry* entry = set.Find(key);
  found = entry != nullptr;
  return found ? entry->second.get() : nullptr;
}

// The common short decimal ("12", "-3.75", "+0.50": a sign, at most eight
// digits with at least one before the point and, after a point, at least
// one) read without the general parser. The digits without the point form
// an integer of at most 2^24 and the point divides by at most 10^8, both
// exact in a float, so the one IEEE division rounds the decimal value to the
// nearest float exactly as the general parser does. False for every other
// text, which is left to the general parser.
inline bool ParseShortDecimal(std::string_view text, float& out) {
  static constexpr float kPow10[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f};
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  uint32_t mantissa = 0;
  int digits = 0;
  int before_point = 0;
  int after_point = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      if (++digits > 8) return false;
      mantissa = mantissa * 10 + static_cast<uint32_t>(c - '0');
      (point ? after_point : before_point)++;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (before_point == 0 || (point && after_point == 0)) return false;
  if (mantissa > (uint32_t{1} << 24)) return false;
  const float value = static_cast<float>(mantissa) / kPow10[after_point];
  out = negative ? -value : value;
  return true;
}

}  // namespace builders_detail

// The value of a present key, as SetFloat and SetInt32 hand it on.
inline float FloatValue(const Metric* metric) {
  if (metric == nullptr) return 0.0f;
  float value = 0.0f;
  if (builders_detail::ParseShortDecimal(metric->Value, value)) return value;
  return metric->GetFloatValue();
}
inline int32_t Int32Value(const Metric* metric) {
  return metric != nullptr ? metric->GetIntValue() : int32_t{0};
}

// Calls `set_field(float)` when `key` is in `set`; returns whether it did.
template <typename Setter>
bool SetFloat(const MetricSet& set, std::string_view key, Setter&& set_field) {
  bool found = false;
  const Metric* metric = builders_detail::FindMetric(set, key, found);
  if (!found) return false;
  set_field(FloatValue(metric));
  return true;
}

// Calls `set_field(int32_t)` when `key` is in `set`; returns whether it did.
template <typename Setter>
bool SetInt32(const MetricSet& set, std::string_view key, Setter&& set_field) {
  bool found = false;
  const Metric* metric = builders_detail::FindMetric(set, key, found);
  if (!found) return false;
  set_field(Int32Value(metric));
  return true;
}

}  // namespace vestro
