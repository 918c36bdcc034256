/*
 * Keeps metric values as text in name-sorted lists per entity, and renders them and the topology
 * and process records as JSON. AddEntityMetrics picks the collection of an entity type, AddEntity
 * picks the set of a uuid inside it, and Merge folds the new names into that set. Lookups by name
 * are binary searches, so whatever writes to a set must leave its list sorted and free of
 * duplicates. A missing type, uuid or name is reported as a null pointer or an empty optional.
 */
#include "agent/model/model.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/utils/numbers.h"

namespace vestro {

float Metric::GetFloatValue() const {
  // The text is parsed on each call and nothing is cached. A result of 0 does not tell a real zero
  // from text that failed to parse.
  auto v = ParseFloat32(Value);
  return v ? *v : 0.0f;
}

int32_t Metric::GetIntValue() const {
  auto v = ParseInt32(Value);
  return v ? *v : 0;
}

nlohmann::json Metric::ToJson() const {
  nlohmann::json j = nlohmann::json::object();
  // Labels are left out when there are none, while the value is written even when blank, and as a
  // JSON string: 42 comes out as "42".
  if (!Labels.empty()) j["labels"] = Labels;
  j["value"] = Value;
  return j;
}

MetricPtr NewMetric(std::string_view /*name*/, std::string value) {
  // The metric is const from the start because several sets may share it: a change through one of
  // them would show in the others.
  return std::make_shared<const Metric>(Metric{std::move(value), {}});
}

namespace {

// The first entry whose name is not less than `name`.
template <typename Entries>
auto LowerBound(Entries& entries, std::string_view name) {
  return std::lower_bound(entries.begin(), entries.end(), name,
                          [](const MetricSet::Entry& e, std::string_view n) { return e.first < n; });
}

}  // namespace

// With names a and c held, adding d appends, adding b inserts before c, and adding c swaps only
// the pointer. Other sets that share the replaced metric keep the old one.
void MetricSet::AddMetric(const std::string& name, MetricPtr metric) {
  // Collectors mostly add names in ascending order: append without a search.
  if (metrics_.empty() || metrics_.back().first < name) {
    metrics_.emplace_back(name, std::move(metric));
    return;
  }
  auto it = LowerBound(metrics_, name);
  if (it != metrics_.end() && it->first == name) {
    it->second = std::move(metric);
  } else {
    metrics_.emplace(it, name, std::move(metric));
  }
}

void MetricSet::AddMetricValue(const std::string& name, std::string value) {
  AddMetric(name, NewMetric(name, std::move(value)));
}

// The pointer leads into the vector, so it holds only until the set next gains a name or is merged
// into.
const MetricSet::Entry* MetricSet::Find(std::string_view name) const {
  auto it = LowerBound(metrics_, name);
  // The search yields the place where the name would stand, which may be the end or a greater
  // name, so both must be ruled out.
  return it != metrics_.end() && it->first == name ? &*it : nullptr;
}

std::optional<MetricPtr> MetricSet::GetMetric(std::string_view name) const {
  const Entry* entry = Find(name);
  if (entry == nullptr) return std::nullopt;
  // An entry may hold a null metric. The optional is then filled with a null pointer, which is not
  // the same as nullopt for an unknown name.
  return entry->second;
}

// Merging {b=3, c=4} into {a=1, c=2} takes a, then b, then meets the tie on c, skips c=2 and
// writes c=4.
void MetricSet::Merge(const MetricSet& other) {
  if (other.metrics_.empty()) return;
  if (metrics_.empty()) {
    metrics_ = other.metrics_;
    return;
  }
  // Both lists are sorted: one merge, the other's entry winning a tie.
  std::vector<Entry> merged;
  // The sum is an upper bound, as each shared name takes up one place instead of two. It spares
  // any reallocation during the merge.
  merged.reserve(metrics_.size() + other.metrics_.size());
  auto mine = metrics_.begin();
  auto theirs = other.metrics_.begin();
  while (mine != metrics_.end() && theirs != other.metrics_.end()) {
    if (mine->first < theirs->first) {
      // Own entries can be moved out because the old list is replaced as a whole at the end. The
      // other set is const, so its entries are copied.
      merged.push_back(std::move(*mine++));
    } else {
      if (mine->first == theirs->first) ++mine;
      merged.push_back(*theirs++);
    }
  }
  // The loop ends when one list runs out, so at most one of these two inserts adds anything. What
  // is left is greater than all names already written.
  merged.insert(merged.end(), std::make_move_iterator(mine),
                std::make_move_iterator(metrics_.end()));
  merged.insert(merged.end(), theirs, other.metrics_.end());
  metrics_ = std::move(merged);
}

std::string MetricSet::String() const {
  std::string out = "MetricSet{[";
  bool first = true;
  for (const auto& [name, metric] : metrics_) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += '=';
    // A null metric prints as its name and an equals sign with nothing after it.
    out += metric ? metric->Value : "";
  }
  return out + "]}";
}

nlohmann::json MetricSet::ToJson() const {
  nlohmann::json j = nlohmann::json::object();
  // A null metric keeps its name in the output, with JSON null in place of an object.
  for (const auto& [name, metric] : metrics_) j[name] = metric ? metric->ToJson() : nullptr;
  return j;
}

// The order of the fields matters: the map is destroyed first, while the memory of its nodes still
// exists. The map also keeps the address of `nodes`, so the pair lives behind a pointer and stays
// put when the collection is moved.
struct MetricsCollection::Entities {
  std::pmr::monotonic_buffer_resource nodes;
  EntityMap map{&nodes};
};

// The copy gets a buffer of its own, so neither collection depends on the other's lifetime. An
// empty source leaves the pointer null.
MetricsCollection::MetricsCollection(const MetricsCollection& other) {
  if (other.entities_ && !other.entities_->map.empty()) {
    entities_ = std::make_unique<Entities>();
    entities_->map.insert(other.entities_->map.begin(), other.entities_->map.end());
  }
}

MetricsCollection& MetricsCollection::operator=(const MetricsCollection& other) {
  // The copy is completed before it is moved in, so this collection keeps its old content if
  // copying throws.
  if (this != &other) *this = MetricsCollection(other);
  return *this;
}

// These are defaulted here because unique_ptr needs the full definition of Entities to destroy it.
// A moved-from collection has a null pointer and reads as empty.
MetricsCollection::MetricsCollection() = default;
MetricsCollection::MetricsCollection(MetricsCollection&&) noexcept = default;
MetricsCollection& MetricsCollection::operator=(MetricsCollection&&) noexcept = default;
MetricsCollection::~MetricsCollection() = default;

const MetricsCollection::EntityMap& MetricsCollection::entities() const {
  // One shared empty map lets readers loop and search without a null check and without allocating
  // for an empty collection.
  static const EntityMap kNone;
  return entities_ ? entities_->map : kNone;
}

MetricsCollection::EntityMap& MetricsCollection::mutable_entities() {
  if (!entities_) entities_ = std::make_unique<Entities>();
  return entities_->map;
}

void MetricsCollection::AddEntity(const std::string& uuid, const MetricSet& set) {
  // An unknown uuid first gets an empty set, so Merge copies the whole list. Passing an empty set
  // still creates the entity.
  mutable_entities()[uuid].Merge(set);
}

// Adding other entities does not move a map node, so the pointer outlasts later AddEntity calls,
// though a merge for the same uuid changes the set it leads to.
const MetricSet* MetricsCollection::GetEntity(std::string_view uuid) const {
  const EntityMap& map = entities();
  auto it = map.find(uuid);
  return it == map.end() ? nullptr : &it->second;
}

std::optional<MetricPtr> MetricsCollection::GetEntityMetric(std::string_view uuid,
                                                           std::string_view name) const {
  const MetricSet* set = GetEntity(uuid);
  if (set == nullptr) return std::nullopt;
  return set->GetMetric(name);
}

std::vector<std::string> MetricsCollection::GetAllEntities() const {
  std::vector<std::string> out;
  out.reserve(entities().size());
  for (const auto& [uuid, set] : entities()) out.push_back(uuid);
  return out;
}

// Two entities with 3 and 4 metrics give {2, 7}. The total is counted afresh on each call.
std::pair<size_t, size_t> MetricsCollection::Size() const {
  size_t total = 0;
  for (const auto& [uuid, set] : entities()) total += set.size();
  return {entities().size(), total};
}

std::string MetricsCollection::String() const {
  auto [entities, total] = Size();
  return fmt::format("MetricsCollection{{entities: {}, totalMetrics: {}}}", entities, total);
}

std::string MetricsCollection::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [uuid, set] : entities()) j[uuid] = set.ToJson();
  // The strings must be valid UTF-8, since dump throws on others by default.
  return j.dump(2);
}

void EntityMetricsCollection::AddEntityMetrics(const EntityType& type, const std::string& uuid,
                                               const MetricSet& set) {
  types_[type].AddEntity(uuid, set);
}

const MetricsCollection* EntityMetricsCollection::Get(std::string_view type) const {
  auto it = types_.find(type);
  return it == types_.end() ? nullptr : &it->second;
}

nlohmann::json ArchItemInterface::ToJson() const {
  return nlohmann::json{{"item_id", ItemId},
                        {"interface_name", InterfaceName},
                        {"interface_item_id", InterfaceItemId},
                        {"mac", Mac},
                        {"ips", IPs}};
}

void Architecture::AddInterfaces(const std::vector<ArchItemInterface>& list) {
  interfaces.reserve(interfaces.size() + list.size());
  interfaces.insert(interfaces.end(), list.begin(), list.end());
}

// With from "host1" and to "abc", "host1_disk" becomes "abc_disk", while "host10" stays as it is
// because '0' is not a separator.
std::string RemapIdentifier(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty() || to.empty() || from == to) return std::string(s);
  if (s == from) return std::string(to);
  // The strict size comparison guarantees a character after the prefix, so the separator test
  // stays in range.
  if (s.size() > from.size() && s.substr(0, from.size()) == from &&
      (s[from.size()] == '_' || s[from.size()] == '.')) {
    std::string out(to);
    out += s.substr(from.size());
    return out;
  }
  return std::string(s);
}

// Ids held in other fields, such as those inside the interfaces, keep their old value.
Architecture Architecture::RemapID(std::string_view from, std::string_view to) const {
  Architecture copy = *this;
  copy.item_id = RemapIdentifier(item_id, from, to);
  for (auto& p : copy.parents) p = RemapIdentifier(p, from, to);
  for (auto& c : copy.children) c = RemapIdentifier(c, from, to);
  return copy;
}

nlohmann::json Architecture::ToJson() const {
  nlohmann::json j = nlohmann::json::object();
  j["item_id"] = item_id;
  j["label"] = label;
  j["object_id"] = object_id;
  j["hw_type"] = hw_type;
  j["subsystem"] = subsystem;
  // The five fields above are written even when empty. From here on an empty field is left out, so
  // readers must expect these keys to be missing.
  if (!parents.empty()) j["parents"] = parents;
  if (!children.empty()) j["children"] = children;
  if (!agent_mapping.empty()) j["agent_mapping"] = agent_mapping;
  if (!hostcfg_id.empty()) j["hostcfg_id"] = hostcfg_id;
  if (!wwn.empty()) j["wwn"] = wwn;
  if (!wwns.empty()) j["wwns"] = wwns;
  if (!target_wwn.empty()) j["target_wwn"] = target_wwn;
  if (!target_wwns.empty()) j["target_wwns"] = target_wwns;
  if (!agent_type.empty()) j["agent_type"] = agent_type;
  if (!interfaces.empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& i : interfaces) list.push_back(i.ToJson());
    j["interfaces"] = std::move(list);
  }
  return j;
}

Architecture NewBasicArchitecture(std::string item_id, std::string label, std::string hw_type,
                                  std::string subsystem, std::string agent_type) {
  Architecture a;
  a.item_id = std::move(item_id);
  a.label = std::move(label);
  // The hardware type doubles as the object id. It must be copied here, before the next line moves
  // it away.
  a.object_id = hw_type;
  a.hw_type = std::move(hw_type);
  a.subsystem = std::move(subsystem);
  a.agent_type = std::move(agent_type);
  return a;
}

nlohmann::json Entity::ToJson() const {
  return nlohmann::json{{"uuid", UUID},
                        {"type", Type},
                        {"name", Name},
                        {"labels", Labels},
                        {"description", Description}};
}

nlohmann::json ProcessInfo::ToJson() const {
  return nlohmann::json{{"pid", Pid},   {"ppid", Ppid}, {"user", User},   {"cpu", Cpu},
                        {"mem", Mem},   {"vsz", Vsz},   {"rss", Rss},     {"tty", Tty},
                        {"stat", Stat}, {"start", Start}, {"time", Time}, {"command", Command}};
}

nlohmann::json ProcessSnapshot::ToJson() const {
  // Starting from an array makes a snapshot without processes give [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : Processes) list.push_back(p.ToJson());
  return nlohmann::json{
      {"item_id", ItemId}, {"timestamp", Timestamp}, {"reason", Reason}, {"processes", list}};
}

}  // namespace vestro
