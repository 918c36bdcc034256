/*
 * Keeps properties in a two-level map, item uuid then key. Writes create missing levels; lookups
 * go through find, so asking for an unknown item adds nothing.
 */
#include "agent/model/configuration_model.h"

namespace vestro {

void ConfigurationMetricsCollection::SetValue(const std::string& uuid, const std::string& key,
                                              std::string value) {
  items_[uuid][key] = std::move(value);
}

std::optional<std::string> ConfigurationMetricsCollection::GetValue(std::string_view uuid,
                                                                    std::string_view key) const {
  auto it = items_.find(uuid);
  if (it == items_.end()) return std::nullopt;
  auto kv = it->second.find(key);
  if (kv == it->second.end()) return std::nullopt;
  return kv->second;
}

// The pointer refers into the collection: it shows later changes to that item and dangles once the
// item is erased.
const ConfigurationMetrics* ConfigurationMetricsCollection::GetConfsByUUID(
    std::string_view uuid) const {
  auto it = items_.find(uuid);
  return it == items_.end() ? nullptr : &it->second;
}

void ConfigurationMetricsCollection::Merge(const ConfigurationMetricsCollection& other) {
  for (const auto& [uuid, props] : other.items_) {
    // Keys found only here survive, so merging never removes a property.
    auto& mine = items_[uuid];
    for (const auto& [k, v] : props) mine[k] = v;
  }
}

}  // namespace vestro
