// Configuration properties: text values per property name per item uuid.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vestro {

using ConfigurationMetrics = std::map<std::string, std::string, std::less<>>;

class ConfigurationMetricsCollection {
 public:
  void SetValue(const std::string& uuid, const std::string& key, std::string value);
  std::optional<std::string> GetValue(std::string_view uuid, std::string_view key) const;

  // Stores `value` encoded as compact JSON (object keys ascending). A value
  // that cannot be encoded leaves the collection unchanged.
  template <typename T>
  void SetJsonValue(const std::string& uuid, const std::string& key, const T& value) {
    std::string text;
    try {
      text = nlohmann::json(value).dump();
    } catch (const std::exception&) {
      return;
    }
    SetValue(uuid, key, std::move(text));
  }

  const ConfigurationMetrics* GetConfsByUUID(std::string_view uuid) const;
  // Merges every item and key of `other`, replacing equal keys.
  void Merge(const ConfigurationMetricsCollection& other);

  const std::map<std::string, ConfigurationMetrics, std::less<>>& items() const { return items_; }
  std::map<std::string, ConfigurationMetrics, std::less<>>& mutable_items() { return items_; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::map<std::string, ConfigurationMetrics, std::less<>> items_;
};

}  // namespace vestro
