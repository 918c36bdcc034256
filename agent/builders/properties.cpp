/*
 * Builds a protobuf map from item id to that item's properties, and can log each item's properties
 * as text on the way.
 */
#include <string>

#include "agent/builders/metrics.h"
#include "agent/logger/logger.h"

namespace vestro {
namespace {

// "map[key:value key:value]", keys ascending.
std::string FormatProperties(const ConfigurationMetrics& properties) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : properties) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    out += value;
  }
  out += ']';
  return out;
}

}  // namespace

linux::ItemPropertyObject ConfCollectionToProtoConfBatch(
    const ConfigurationMetricsCollection& confs) {
  const Logger log = GetLogger("overview");

  linux::ItemPropertyObject batch;
  auto& items = *batch.mutable_items();
  for (const auto& [item_id, properties] : confs.items()) {
    // Comes before the empty check, so items without properties still show up in the debug log, as
    // "map[]".
    if (log.debug_enabled()) {
      log.Debug("Configuration itemId=%s properties=%s", item_id, FormatProperties(properties));
    }
    // Must precede items[item_id], because indexing a protobuf map inserts a missing key and would
    // send an empty entry.
    if (properties.empty()) continue;
    auto& out = *items[item_id].mutable_properties();
    for (const auto& [key, value] : properties) out[key] = value;
  }
  return batch;
}

}  // namespace vestro
