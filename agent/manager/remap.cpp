/*
 * Rewrites ids in samples, properties, log entries, snapshots and architecture records, with one
 * independent function per kind of data. Each builds a new container and keeps no state, so the
 * same buffer can be rewritten again for another client. Two ids can collide only in the maps
 * keyed by id; the lists keep their length and order.
 */
#include "agent/manager/remap.h"

#include <map>
#include <string>
#include <utility>

namespace vestro {

std::vector<TimestampedMetricsCollection> remapSamples(
    const std::vector<TimestampedMetricsCollection>& samples, std::string_view from,
    std::string_view to) {
  std::vector<TimestampedMetricsCollection> out;
  out.reserve(samples.size());
  for (const auto& sample : samples) {
    TimestampedMetricsCollection copy;
    copy.Timestamp = sample.Timestamp;
    for (const auto& [type, collection] : sample.Metrics.types()) {
      // Made with its first entity, as AddEntityMetrics would.
      MetricsCollection::EntityMap* entities = nullptr;
      for (const auto& [uuid, set] : collection.entities()) {
        // A type without entities leaves no entry in the copy. The pointer stays valid because
        // nothing else is added to the type map during this loop.
        if (entities == nullptr) entities = &copy.Metrics.mutable_types()[type].mutable_entities();
        std::string id = RemapIdentifier(uuid, from, to);
        // A new id takes a copy of the set (its metrics shared); an id that
        // two entities rewrite to merges them, later metrics winning.
        if (entities->empty() || entities->rbegin()->first < id) {
          entities->emplace_hint(entities->end(), std::move(id), set);
          continue;
        }
        // Reached when rewriting breaks the ascending order. With `from` m and `to` p, the ids m
        // and p both become p: the second is not above the last key, finds the first and merges.
        // With `to` z, p is inserted before z.
        auto [it, inserted] = entities->try_emplace(std::move(id), set);
        if (!inserted) it->second.Merge(set);
      }
    }
    out.push_back(std::move(copy));
  }
  return out;
}

ConfigurationMetricsCollection remapConfigs(const ConfigurationMetricsCollection& configs,
                                            std::string_view from, std::string_view to) {
  ConfigurationMetricsCollection out;
  for (const auto& [uuid, props] : configs.items()) {
    // Ids that become equal share this map, and the one later in ascending order wins per key. An
    // item without properties still gets an entry.
    auto& target = out.mutable_items()[RemapIdentifier(uuid, from, to)];
    for (const auto& [k, v] : props) target[k] = v;
  }
  return out;
}

std::vector<SyslogEntry> remapSyslogs(const std::vector<SyslogEntry>& entries,
                                      std::string_view from, std::string_view to) {
  std::vector<SyslogEntry> out = entries;
  for (auto& e : out) e.ItemId = RemapIdentifier(e.ItemId, from, to);
  return out;
}

std::vector<ProcessSnapshot> remapProcessSnapshots(const std::vector<ProcessSnapshot>& snapshots,
                                                   std::string_view from, std::string_view to) {
  std::vector<ProcessSnapshot> out = snapshots;
  for (auto& s : out) s.ItemId = RemapIdentifier(s.ItemId, from, to);
  return out;
}

std::vector<Architecture> archsForClient(const std::vector<Architecture>& records,
                                         std::string_view from, std::string_view to,
                                         std::string_view mapping_id) {
  if (to.empty() || to == from) return records;
  std::vector<Architecture> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    Architecture copy = r.RemapID(from, to);
    // Tested on the source record, since the copy's id is already rewritten. Unlike in
    // archsWithMapping, an empty mapping id is set too.
    if (r.item_id == from) copy.SetAgentMapping(std::string(mapping_id));
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<Architecture> archsWithMapping(const std::vector<Architecture>& records,
                                           std::string_view host_uuid,
                                           std::string_view mapping_id) {
  if (mapping_id.empty()) return records;
  std::vector<Architecture> out = records;
  for (auto& r : out) {
    if (r.item_id == host_uuid) r.SetAgentMapping(std::string(mapping_id));
  }
  return out;
}

}  // namespace vestro
