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

#include <cstdint>
#include <string_view>

#include "agent/model/model.h"

namespace vestro {

namespace builders_detail {
inline const Metric* FindMetric(const MetricSet& set, std::string_view key, bool& found) {
  const auto& metrics = set.metrics();
  auto it = metrics.find(key);
  found = it != metrics.end();
  return found ? it->second.get() : nullptr;
}
}  // namespace builders_detail

// Calls `set_field(float)` when `key` is in `set`; returns whether it did.
template <typename Setter>
bool SetFloat(const MetricSet& set, std::string_view key, Setter&& set_field) {
  bool found = false;
  const Metric* metric = builders_detail::FindMetric(set, key, found);
  if (!found) return false;
  set_field(metric != nullptr ? metric->GetFloatValue() : 0.0f);
  return true;
}

// Calls `set_field(int32_t)` when `key` is in `set`; returns whether it did.
template <typename Setter>
bool SetInt32(const MetricSet& set, std::string_view key, Setter&& set_field) {
  bool found = false;
  const Metric* metric = builders_detail::FindMetric(set, key, found);
  if (!found) return false;
  set_field(metric != nullptr ? metric->GetIntValue() : int32_t{0});
  return true;
}

}  // namespace vestro
