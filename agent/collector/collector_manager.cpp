#include "agent/collector/collector_manager.h"

#include <exception>
#include <functional>
#include <latch>
#include <mutex>

namespace vestro {

CollectorManager::CollectorManager(std::string host_uuid, Logger logger)
    : uuid_(std::move(host_uuid)), logger_(std::move(logger)) {}

void CollectorManager::RegisterCollector(std::shared_ptr<Collector> collector) {
  if (auto st = collector->TryInit(); !st) {
    logger_.Warn("Failed to initialize collector '%s': %s", collector->Name(), st.error().message);
    return;
  }
  collectors_[collector->Name()] = std::move(collector);
}

void CollectorManager::RegisterConfigurationCollector(
    std::shared_ptr<ConfigurationCollector> collector) {
  if (auto st = collector->TryInit(); !st) {
    logger_.Warn("Failed to initialize configuration collector '%s': %s", collector->Name(),
                 st.error().message);
    return;
  }
  configuration_collectors_[collector->Name()] = std::move(collector);
}

void CollectorManager::UnregisterCollector(const std::string& name) { collectors_.erase(name); }

void CollectorManager::UnregisterConfigurationCollector(const std::string& name) {
  configuration_collectors_.erase(name);
}

std::shared_ptr<Collector> CollectorManager::GetCollector(const std::string& name) const {
  auto it = collectors_.find(name);
  return it == collectors_.end() ? nullptr : it->second;
}

std::shared_ptr<ConfigurationCollector> CollectorManager::GetConfigurationCollector(
    const std::string& name) const {
  auto it = configuration_collectors_.find(name);
  return it == configuration_collectors_.end() ? nullptr : it->second;
}

std::vector<std::string> CollectorManager::GetRegisteredCollectors() const {
  std::vector<std::string> names;
  for (const auto& [name, c] : collectors_) names.push_back(name);
  return names;
}

void CollectorManager::RegisterEntity(Entity entity) {
  std::string uuid = entity.UUID;
  entities_[uuid] = std::move(entity);
}

const Entity* CollectorManager::GetEntity(const std::string& uuid) const {
  auto it = entities_.find(uuid);
  return it == entities_.end() ? nullptr : &it->second;
}

void CollectorManager::SetSyslogCollector(std::shared_ptr<SyslogCollector> collector) {
  syslog_collector_ = std::move(collector);
}

void CollectorManager::SetPsCollector(std::shared_ptr<PsCollector> collector) {
  ps_collector_ = std::move(collector);
}

namespace {

void AppendAll(std::vector<Architecture>& to, std::vector<Architecture>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

Result<CollectionPass> CollectorManager::CollectAll() {
  CollectionPass pass;
  std::mutex pass_mu;
  std::vector<std::function<void()>> tasks;
  tasks.reserve(configuration_collectors_.size() + collectors_.size() + 2);

  for (const auto& [name, collector] : configuration_collectors_) {
    tasks.emplace_back([&, name = name, collector = collector] {
      auto result = collector->Collect();
      if (!result) {
        logger_.Error("failed to collect metrics for configuration collector '%s': %s", name,
                      result.error().message);
        return;
      }
      logger_.Info("Configuration Collector '%s' collected %d configurations", name,
                   static_cast<int>(result->configurations.size()));
      const EntityType type = collector->GetEntityType();
      std::lock_guard lock(pass_mu);
      for (const auto& [uuid, set] : result->metrics.entities()) {
        // The network collector reports the host's own totals under its uuid;
        // those belong to the host.
        const bool host_totals = type == entity::kLan && uuid == uuid_;
        pass.metrics.AddEntityMetrics(host_totals ? EntityType(entity::kServer) : type, uuid, set);
      }
      pass.configurations.Merge(result->configurations);
      AppendAll(pass.architectures, result->architectures);
    });
  }
  for (const auto& [name, collector] : collectors_) {
    tasks.emplace_back([&, name = name, collector = collector] {
      auto result = collector->Collect();
      if (!result) {
        logger_.Error("failed to collect metrics for collector '%s': %s", name,
                      result.error().message);
        return;
      }
      logger_.Info("Collector '%s' collected %d entities", name,
                   static_cast<int>(result->metrics.entities().size()));
      const EntityType type = collector->GetEntityType();
      std::lock_guard lock(pass_mu);
      for (const auto& [uuid, set] : result->metrics.entities()) {
        pass.metrics.AddEntityMetrics(type, uuid, set);
      }
      AppendAll(pass.architectures, result->architectures);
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
      const bool available = collector->IsAvailable();
      std::lock_guard lock(pass_mu);
      pass.configurations.SetValue(uuid_, "syslog", available ? "true" : "false");
    });
  }
  if (ps_collector_) {
    tasks.emplace_back([&, collector = ps_collector_] {
      auto snapshots = collector->Collect();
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
      done.count_down();
    }
  }
  done.wait();
  return pass;
}

Result<ConfigurationCollectResult> CollectorManager::CollectAllConfigurations() {
  ConfigurationCollectResult out;
  for (const auto& [name, collector] : configuration_collectors_) {
    auto result = collector->Collect();
    if (!result) return std::unexpected(result.error());
    out.configurations.Merge(result->configurations);
    for (const auto& [uuid, set] : result->metrics.entities()) out.metrics.AddEntity(uuid, set);
    AppendAll(out.architectures, result->architectures);
  }
  return out;
}

Result<CollectResult> CollectorManager::CollectByType(const EntityType& type) {
  CollectResult out;
  for (const auto& [name, collector] : collectors_) {
    if (collector->GetEntityType() != type) continue;
    auto result = collector->Collect();
    if (!result) return std::unexpected(result.error());
    for (const auto& [uuid, set] : result->metrics.entities()) out.metrics.AddEntity(uuid, set);
    AppendAll(out.architectures, result->architectures);
  }
  return out;
}

}  // namespace vestro
