// The records every collector reports into and every later stage reads:
// metric values (as text) keyed by entity type, entity uuid and metric name;
// topology records (`Architecture`); kernel log entries; process snapshots.
//
// Plain data without locks of their own. Metric sets hold shared references
// to immutable `Metric`s, so merging copies references, not values. A metric
// set is a flat list sorted by name: sets are small (a few to some fifty
// metrics), are built once and then read in name order by the batch
// builders, and a contiguous list keeps that walk in few cache lines where
// a tree would visit one scattered node per metric.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vestro {

using EntityType = std::string;

namespace entity {
inline constexpr std::string_view kServer = "server";
inline constexpr std::string_view kLan = "lan";
inline constexpr std::string_view kFilesystem = "filesystem";
inline constexpr std::string_view kPgsDevice = "pgs_device";
inline constexpr std::string_view kNfs = "nfs";
inline constexpr std::string_view kJob = "job";
inline constexpr std::string_view kGpu = "gpu";
inline constexpr std::string_view kDockerContainer = "docker-container";
inline constexpr std::string_view kDockerVolume = "docker-volume";
inline constexpr std::string_view kZfsPool = "zfs-pool";
inline constexpr std::string_view kZfsVolume = "zfs-volume";
inline constexpr std::string_view kZfsDisk = "zfs-disk";
inline constexpr std::string_view kSea = "sea";
inline constexpr std::string_view kSan = "san";
}  // namespace entity

struct Metric {
  std::string Value;
  std::map<std::string, std::string> Labels;

  // Value as a 32-bit float; 0 when it does not parse or is out of range.
  float GetFloatValue() const;
  // Value as a base-10 32-bit integer; 0 when it does not parse (fractions,
  // blanks and units included) or is out of range.
  int32_t GetIntValue() const;
  nlohmann::json ToJson() const;
};

using MetricPtr = std::shared_ptr<const Metric>;

// A metric with that value and no labels (the name is not stored).
MetricPtr NewMetric(std::string_view name, std::string value);

class MetricSet {
 public:
  using Entry = std::pair<std::string, MetricPtr>;

  // A taken name gets the new metric.
  void AddMetric(const std::string& name, MetricPtr metric);
  void AddMetricValue(const std::string& name, std::string value);
  std::optional<MetricPtr> GetMetric(std::string_view name) const;
  // The entry of `name`, or null.
  const Entry* Find(std::string_view name) const;
  // Merges `other` into this set; equal names take the other's metric.
  void Merge(const MetricSet& other);

  // Every (name, metric), names ascending and unique.
  const std::vector<Entry>& metrics() const { return metrics_; }
  size_t size() const { return metrics_.size(); }
  bool empty() const { return metrics_.empty(); }
  // "MetricSet{[name=value name=value]}".
  std::string String() const;
  nlohmann::json ToJson() const;

 private:
  std::vector<Entry> metrics_;
};

class MetricsCollection {
 public:
  using EntityMap = std::pmr::map<std::string, MetricSet, std::less<>>;

  MetricsCollection();
  MetricsCollection(const MetricsCollection& other);
  MetricsCollection& operator=(const MetricsCollection& other);
  MetricsCollection(MetricsCollection&&) noexcept;
  MetricsCollection& operator=(MetricsCollection&&) noexcept;
  ~MetricsCollection();

  // Merges `set` into the set held for `uuid` (created when missing).
  void AddEntity(const std::string& uuid, const MetricSet& set);
  const MetricSet* GetEntity(std::string_view uuid) const;
  std::optional<MetricPtr> GetEntityMetric(std::string_view uuid, std::string_view name) const;
  std::vector<std::string> GetAllEntities() const;
  // (number of entities, total number of metrics).
  std::pair<size_t, size_t> Size() const;
  // "MetricsCollection{entities: %d, totalMetrics: %d}".
  std::string String() const;
  // Indented JSON keyed by uuid, then metric name; keys ascending.
  std::string ToJSON() const;

  const EntityMap& entities() const;
  EntityMap& mutable_entities();
  bool empty() const { return entities().empty(); }

 private:
  // The map and the memory its nodes come from, made with the first entity.
  // The nodes are carved one after another from blocks of the collection's
  // own (never freed one by one: entities are only ever added), so that a
  // walk in uuid order over thousands of entities stays within a few hundred
  // KiB instead of visiting one scattered allocation per entity.
  struct Entities;
  std::unique_ptr<Entities> entities_;
};

class EntityMetricsCollection {
 public:
  void AddEntityMetrics(const EntityType& type, const std::string& uuid, const MetricSet& set);
  const MetricsCollection* Get(std::string_view type) const;

  const std::map<EntityType, MetricsCollection, std::less<>>& types() const { return types_; }
  std::map<EntityType, MetricsCollection, std::less<>>& mutable_types() { return types_; }
  size_t size() const { return types_.size(); }
  bool empty() const { return types_.empty(); }

 private:
  std::map<EntityType, MetricsCollection, std::less<>> types_;
};

struct TimestampedMetricsCollection {
  int64_t Timestamp = 0;
  EntityMetricsCollection Metrics;
};

struct ArchItemInterface {
  std::string ItemId;
  std::string InterfaceName;
  std::string InterfaceItemId;
  std::string Mac;
  std::vector<std::string> IPs;

  nlohmann::json ToJson() const;
};

// One topology record: links an item to its parents and children.
struct Architecture {
  std::string item_id;
  std::string label;
  std::string object_id;
  std::string hw_type;
  std::string subsystem;
  std::vector<std::string> parents;
  std::vector<std::string> children;
  std::string agent_mapping;
  std::string hostcfg_id;
  std::string wwn;
  std::vector<std::string> wwns;
  std::string target_wwn;
  std::vector<std::string> target_wwns;
  std::string agent_type;
  std::vector<ArchItemInterface> interfaces;

  const std::string& GetItemID() const { return item_id; }
  const std::string& GetLabel() const { return label; }
  const std::string& GetObjectID() const { return object_id; }
  const std::string& GetHWType() const { return hw_type; }
  const std::string& GetSubsystem() const { return subsystem; }
  const std::vector<std::string>& GetParents() const { return parents; }
  const std::vector<std::string>& GetChildren() const { return children; }
  const std::string& GetAgentMapping() const { return agent_mapping; }
  const std::string& GetHostCfgID() const { return hostcfg_id; }
  const std::string& GetWWN() const { return wwn; }
  const std::vector<std::string>& GetWWNs() const { return wwns; }
  const std::string& GetTargetWWN() const { return target_wwn; }
  const std::vector<std::string>& GetTargetWWNs() const { return target_wwns; }
  const std::string& GetAgentType() const { return agent_type; }
  const std::vector<ArchItemInterface>& GetInterfaces() const { return interfaces; }

  void SetAgentMapping(std::string v) { agent_mapping = std::move(v); }
  void SetHostCfgID(std::string v) { hostcfg_id = std::move(v); }
  void SetWWN(std::string v) { wwn = std::move(v); }
  void SetWWNs(std::vector<std::string> v) { wwns = std::move(v); }
  void SetTargetWWN(std::string v) { target_wwn = std::move(v); }
  void SetTargetWWNs(std::vector<std::string> v) { target_wwns = std::move(v); }

  void AddParent(std::string id) { parents.push_back(std::move(id)); }
  void AddChild(std::string id) { children.push_back(std::move(id)); }
  void AddInterface(ArchItemInterface i) { interfaces.push_back(std::move(i)); }
  void AddInterfaces(const std::vector<ArchItemInterface>& list);
  void CleanInterfaces() { interfaces.clear(); }

  // A copy with item_id, parents and children moved from `from` to `to` by
  // the id rewriting rule; everything else copied unchanged.
  Architecture RemapID(std::string_view from, std::string_view to) const;

  nlohmann::json ToJson() const;
};

Architecture NewBasicArchitecture(std::string item_id, std::string label, std::string hw_type,
                                  std::string subsystem, std::string agent_type);

// The id rewriting rule: `s` equal to `from` becomes `to`; `s` starting with
// `from` + "_" or `from` + "." keeps its rest under `to`; everything else
// (and everything when from or to is empty or they are equal) is unchanged.
std::string RemapIdentifier(std::string_view s, std::string_view from, std::string_view to);

struct Entity {
  std::string UUID;
  std::string Type;
  std::string Name;
  std::map<std::string, std::string> Labels;
  std::string Description;

  nlohmann::json ToJson() const;
};

struct SyslogEntry {
  int64_t Timestamp = 0;
  std::string ItemId;
  std::string Level;
  std::string Message;
  std::string Metadata;
};

struct ProcessInfo {
  int Pid = 0;
  int Ppid = 0;
  std::string User;
  double Cpu = 0;
  double Mem = 0;
  int64_t Vsz = 0;
  int64_t Rss = 0;
  std::string Tty;
  std::string Stat;
  std::string Start;
  std::string Time;
  std::string Command;

  nlohmann::json ToJson() const;
};

struct ProcessSnapshot {
  std::string ItemId;
  int64_t Timestamp = 0;
  std::string Reason;
  std::vector<ProcessInfo> Processes;

  nlohmann::json ToJson() const;
};

}  // namespace vestro
