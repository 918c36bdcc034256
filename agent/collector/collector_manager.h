// The collector registry and the collection pass.
//
// `CollectorManager` holds every collector of the agent (registered once,
// before the first pass, from one thread) and runs them all in one pass:
// one concurrent task per collector, plus one for the kernel log and one for
// process snapshots, each on a worker thread of its own that stays for the
// next passes (`SharedWorkers()`, agent/utils/worker_pool.h). Every task
// gets the same `PassContext`. What they return is merged into one result
// under a per-pass lock: a collector's metrics under its entity type, its
// host metrics under "server", its properties per item and key, its
// topology appended. A collector that fails contributes nothing to that
// pass and never stops the others; the pass itself never fails.
//
// Collectors are of one contract (`Collector`); the kind they are
// registered as (metric or configuration) only words their log lines and
// decides which of the by-kind operations below see them.
//
// Thread safety: `CollectAll` may run from several overlapping passes at
// once; registration must be finished before the first pass.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/collector/collector.h"
#include "agent/collector/pass_context.h"
#include "agent/logger/logger.h"
#include "agent/model/configuration_model.h"
#include "agent/model/model.h"

namespace vestro {

// Everything one pass collected.
struct CollectionPass {
  EntityMetricsCollection metrics;
  std::vector<Architecture> architectures;
  ConfigurationMetricsCollection configurations;
  std::vector<SyslogEntry> syslogs;
  std::vector<ProcessSnapshot> snapshots;
};

enum class CollectorKind {
  kMetric,         // logged as "Collector '<name>' collected <n> entities"
  kConfiguration,  // logged as "Configuration Collector '<name>' collected <n> configurations"
};

class CollectorManager {
 public:
  CollectorManager(std::string host_uuid, Logger logger);

  // Calls TryInit; a collector that fails it is left out with a warning.
  // A second collector under a taken name replaces the first.
  void Register(std::shared_ptr<Collector> collector, CollectorKind kind);
  void RegisterCollector(std::shared_ptr<Collector> collector) {
    Register(std::move(collector), CollectorKind::kMetric);
  }
  void RegisterConfigurationCollector(std::shared_ptr<Collector> collector) {
    Register(std::move(collector), CollectorKind::kConfiguration);
  }
  // The by-name and by-kind views below are the registry's interface for
  // callers other than the minute cycle (which uses `CollectAll` only); the
  // tests use them to look into a registry.
  void UnregisterCollector(const std::string& name) { Unregister(name, CollectorKind::kMetric); }
  void UnregisterConfigurationCollector(const std::string& name) {
    Unregister(name, CollectorKind::kConfiguration);
  }
  // Null when no collector of that kind has the name.
  std::shared_ptr<Collector> GetCollector(const std::string& name) const {
    return Find(name, CollectorKind::kMetric);
  }
  std::shared_ptr<Collector> GetConfigurationCollector(const std::string& name) const {
    return Find(name, CollectorKind::kConfiguration);
  }
  std::map<std::string, std::shared_ptr<Collector>> GetAllCollectors() const;
  std::map<std::string, std::shared_ptr<Collector>> GetAllConfigurationCollectors() const;
  // The names of the metric collectors, ascending.
  std::vector<std::string> GetRegisteredCollectors() const;

  void RegisterEntity(Entity entity);
  const Entity* GetEntity(const std::string& uuid) const;

  // Set without TryInit.
  void SetSyslogCollector(std::shared_ptr<SyslogCollector> collector);
  void SetPsCollector(std::shared_ptr<PsCollector> collector);

  // One collection pass; every task gets `pass`.
  [[nodiscard]] Result<CollectionPass> CollectAll(PassContext& pass);
  // One collection pass with a pass context of its own.
  [[nodiscard]] Result<CollectionPass> CollectAll();

  // Runs every configuration collector in turn; the first error ends it.
  [[nodiscard]] Result<CollectResult> CollectAllConfigurations();
  // Runs every metric collector of `type` in turn; the first error ends it.
  [[nodiscard]] Result<CollectResult> CollectByType(const EntityType& type);

  const std::string& uuid() const { return uuid_; }

 private:
  struct Registered {
    std::shared_ptr<Collector> collector;
    CollectorKind kind;
  };
  void Unregister(const std::string& name, CollectorKind kind);
  std::shared_ptr<Collector> Find(const std::string& name, CollectorKind kind) const;
  std::map<std::string, std::shared_ptr<Collector>> OfKind(CollectorKind kind) const;
  // Runs the collectors of `kind` (and `type`, when given) one after the
  // other in a pass of their own; the first error ends it.
  [[nodiscard]] Result<CollectResult> CollectInTurn(CollectorKind kind,
                                                    const std::optional<EntityType>& type);
  // The task of one collector in a pass.
  void RunCollector(const std::string& name, const Registered& entry, PassContext& pass,
                    CollectionPass& out, std::mutex& out_mu) const;

  std::map<std::string, Registered> collectors_;
  std::map<std::string, Entity> entities_;
  std::shared_ptr<SyslogCollector> syslog_collector_;
  std::shared_ptr<PsCollector> ps_collector_;
  std::string uuid_;
  Logger logger_;
};

}  // namespace vestro
