/*
 * Keeps a registry of collectors by name and runs them to gather one pass of metrics, properties
 * and topology, plus kernel log entries and process snapshots. CollectAll gives each collector a
 * task on the shared workers, merges the results under one mutex and waits on a latch; a collector
 * that returns an error is logged and left out. CollectInTurn runs the collectors of one kind one
 * after another and gives up at the first error. The registering methods take no lock, so they
 * must not overlap the start of a pass.
 */
#include "agent/collector/collector_manager.h"

#include <exception>
#include <functional>
#include <latch>
#include <mutex>

#include "agent/utils/worker_pool.h"

namespace vestro {

CollectorManager::CollectorManager(std::string host_uuid, Logger logger)
    : uuid_(std::move(host_uuid)), logger_(std::move(logger)) {}

// A collector whose TryInit fails is only logged, and an earlier entry of the same name stays. On
// success an entry of that name is replaced, even one of the other kind, because both kinds share
// the map.
void CollectorManager::Register(std::shared_ptr<Collector> collector, CollectorKind kind) {
  if (auto st = collector->TryInit(); !st) {
    logger_.Warn(kind == CollectorKind::kConfiguration
                     ? "Failed to initialize configuration collector '%s': %s"
                     : "Failed to initialize collector '%s': %s",
                 collector->Name(), st.error().message);
    return;
  }
  // Fetched first because the next statement moves the pointer away, and Name could not be called
  // through it after that.
  std::string name = collector->Name();
  collectors_[std::move(name)] = Registered{std::move(collector), kind};
}

void CollectorManager::Unregister(const std::string& name, CollectorKind kind) {
  // The kind has to match as well; otherwise removing a configuration collector could take out a
  // metric collector registered under the same name.
  if (auto it = collectors_.find(name); it != collectors_.end() && it->second.kind == kind) {
    collectors_.erase(it);
  }
}

std::shared_ptr<Collector> CollectorManager::Find(const std::string& name,
                                                  CollectorKind kind) const {
  auto it = collectors_.find(name);
  if (it == collectors_.end() || it->second.kind != kind) return nullptr;
  return it->second.collector;
}

// The returned map shares ownership, so the collectors stay alive while the caller works through
// it, even if the registry changes.
std::map<std::string, std::shared_ptr<Collector>> CollectorManager::OfKind(
    CollectorKind kind) const {
  std::map<std::string, std::shared_ptr<Collector>> out;
  for (const auto& [name, entry] : collectors_) {
    if (entry.kind == kind) out.emplace(name, entry.collector);
  }
  return out;
}

std::map<std::string, std::shared_ptr<Collector>> CollectorManager::GetAllCollectors() const {
  return OfKind(CollectorKind::kMetric);
}

std::map<std::string, std::shared_ptr<Collector>> CollectorManager::GetAllConfigurationCollectors()
    const {
  return OfKind(CollectorKind::kConfiguration);
}

std::vector<std::string> CollectorManager::GetRegisteredCollectors() const {
  std::vector<std::string> names;
  // Names come out sorted, since OfKind returns a std::map.
  for (const auto& [name, collector] : OfKind(CollectorKind::kMetric)) names.push_back(name);
  return names;
}

void CollectorManager::RegisterEntity(Entity entity) {
  std::string uuid = entity.UUID;
  entities_[uuid] = std::move(entity);
}

// Points into the registry and not at a copy, so registering the same uuid again changes what the
// caller sees. Null for an unknown uuid.
const Entity* CollectorManager::GetEntity(const std::string& uuid) const {
  auto it = entities_.find(uuid);
  return it == entities_.end() ? nullptr : &it->second;
}

// A null collector leaves the kernel log task out of CollectAll. Tasks already made hold their own
// reference, so a replacement does not disturb them.
void CollectorManager::SetSyslogCollector(std::shared_ptr<SyslogCollector> collector) {
  syslog_collector_ = std::move(collector);
}

void CollectorManager::SetPsCollector(std::shared_ptr<PsCollector> collector) {
  ps_collector_ = std::move(collector);
}

namespace {

// The records are moved, so from keeps its length but not its contents; pass only a list that is
// about to be dropped.
void AppendAll(std::vector<Architecture>& to, std::vector<Architecture>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

void CollectorManager::RunCollector(const std::string& name, const Registered& entry,
                                    PassContext& pass, CollectionPass& out,
                                    std::mutex& out_mu) const {
  const bool configuration = entry.kind == CollectorKind::kConfiguration;
  // Runs without out_mu so that slow collectors work side by side; the lock is taken only for the
  // merge. An error returns before that, so nothing of this collector reaches the pass.
  auto result = entry.collector->Collect(pass);
  if (!result) {
    logger_.Error(configuration
                      ? "failed to collect metrics for configuration collector '%s': %s"
                      : "failed to collect metrics for collector '%s': %s",
                  name, result.error().message);
    return;
  }
  if (configuration) {
    logger_.Info("Configuration Collector '%s' collected %d configurations", name,
                 static_cast<int>(result->configurations.size()));
  } else {
    // The count covers metrics only; entities in host_metrics are not in it.
    logger_.Info("Collector '%s' collected %d entities", name,
                 static_cast<int>(result->metrics.entities().size()));
  }
  const EntityType type = entry.collector->GetEntityType();
  std::lock_guard lock(out_mu);
  for (const auto& [uuid, set] : result->metrics.entities()) {
    out.metrics.AddEntityMetrics(type, uuid, set);
  }
  // Filed under the server type whatever type the collector reports, which keeps host totals apart
  // from, say, its interfaces.
  for (const auto& [uuid, set] : result->host_metrics.entities()) {
    out.metrics.AddEntityMetrics(EntityType(entity::kServer), uuid, set);
  }
  out.configurations.Merge(result->configurations);
  AppendAll(out.architectures, result->architectures);
}

Result<CollectionPass> CollectorManager::CollectAll() {
  StandalonePass alone;
  return CollectAll(alone.pass());
}

// Collector errors do not become an error of this method; they show only in the log and as gaps in
// the returned pass.
Result<CollectionPass> CollectorManager::CollectAll(PassContext& pass_context) {
  CollectionPass pass;
  std::mutex pass_mu;
  std::vector<std::function<void()>> tasks;
  tasks.reserve(collectors_.size() + 2);

  for (const auto& [name, entry] : collectors_) {
    // The pass, its mutex and the context are captured by reference, so this method must not
    // return while a task runs. The name and entry are copied, which keeps the collector alive for
    // its task.
    tasks.emplace_back([&, name = name, entry = entry] {
      RunCollector(name, entry, pass_context, pass, pass_mu);
    });
  }
  if (syslog_collector_) {
    tasks.emplace_back([&, collector = syslog_collector_] {
      auto entries = collector->Collect();
      if (!entries) {
        logger_.Error("failed to collect syslog entries: %s", entries.error().message);
      } else {
        logger_.Info("SysLog Collector collected %d entries", static_cast<int>(entries->size()));
        pass.syslogs = std::move(*entries);  // the only writer of this list
      }
      // Recorded even when Collect has failed. The configurations are also written by
      // RunCollector, so this needs the lock although the list above does not.
      const bool available = collector->IsAvailable();
      std::lock_guard lock(pass_mu);
      pass.configurations.SetValue(uuid_, "syslog", available ? "true" : "false");
    });
  }
  if (ps_collector_) {
    tasks.emplace_back([&, collector = ps_collector_] {
      auto snapshots = collector->Collect(pass_context);
      if (!snapshots) {
        logger_.Error("failed to collect process snapshots: %s", snapshots.error().message);
        return;
      }
      if (snapshots->empty()) return;
      logger_.Info("Ps Collector collected %d process snapshots",
                   static_cast<int>(snapshots->size()));
      pass.snapshots = std::move(*snapshots);  // the only writer of this list
    });
  }
  // Every task at once, each on a worker of its own; the pass ends when the
  // last one has.
  std::latch done(static_cast<std::ptrdiff_t>(tasks.size()));
  for (auto& task : tasks) {
    try {
      SharedWorkers().Submit(std::move(task), &done);
    } catch (const std::exception& e) {
      // No thread to be had (the process is at its limit): this task sits
      // the pass out; the others, already running, are waited for.
      logger_.Error("failed to start a collection task: %s", e.what());
      // Counts for the task that will not run: with 12 tasks and one failed start, 11 workers and
      // this line bring the latch to zero. Without it the wait below would not end.
      done.count_down();
    }
  }
  // Also makes the unlocked writes to syslogs and snapshots visible to this thread before the pass
  // is returned.
  done.wait();
  return pass;
}

// Runs in name order within one shared pass; an unset type selects all collectors of the kind. The
// kernel log and process snapshot collectors are not run.
Result<CollectResult> CollectorManager::CollectInTurn(
    CollectorKind kind, const std::optional<EntityType>& type) {
  StandalonePass alone;
  CollectResult out;
  for (const auto& [name, collector] : OfKind(kind)) {
    if (type && collector->GetEntityType() != *type) continue;
    auto result = collector->Collect(alone.pass());
    // Throws away what earlier collectors have gathered, whereas CollectAll keeps it.
    if (!result) return std::unexpected(result.error());
    // Entity types are not kept apart.
    for (const auto* metrics : {&result->metrics, &result->host_metrics}) {
      // Host metrics go into the same collection, so host_metrics of the result stays empty.
      for (const auto& [uuid, set] : metrics->entities()) out.metrics.AddEntity(uuid, set);
    }
    out.configurations.Merge(result->configurations);
    AppendAll(out.architectures, result->architectures);
  }
  return out;
}

Result<CollectResult> CollectorManager::CollectAllConfigurations() {
  return CollectInTurn(CollectorKind::kConfiguration, std::nullopt);
}

// When no metric collector reports this type, the result is empty and not an error.
Result<CollectResult> CollectorManager::CollectByType(const EntityType& type) {
  return CollectInTurn(CollectorKind::kMetric, type);
}

}  // namespace vestro
