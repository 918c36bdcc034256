// The collector registry and the collection pass.
//
// `CollectorManager` holds every collector of the agent (registered once,
// before the first pass, from one thread) and runs them all in one pass:
// one concurrent task per collector, plus one for the kernel log and one for
// process snapshots, each on a worker thread of its own that stays for the
// next passes (`SharedWorkers()`, agent/utils/worker_pool.h). What they
// return is merged into one result under a per-pass lock. A collector that
// fails contributes nothing to that pass and never stops the others; the
// pass itself never fails.
//
// Thread safety: `CollectAll` may run from several overlapping passes at
// once; registration must be finished before the first pass.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/collector/collector.h"
#include "agent/logger/logger.h"
#include "agent/model/configuration_model.h"
#include "agent/model/model.h"
#include "agent/utils/worker_pool.h"

namespace vestro {

// Everything one pass collected.
struct CollectionPass {
  EntityMetricsCollection metrics;
  std::vector<Architecture> architectures;
  ConfigurationMetricsCollection configurations;
  std::vector<SyslogEntry> syslogs;
  std::vector<ProcessSnapshot> snapshots;
};

class CollectorManager {
 public:
  CollectorManager(std::string host_uuid, Logger logger);

  // Calls TryInit; a collector that fails it is left out with a warning.
  // A second collector under a taken name replaces the first.
  void RegisterCollector(std::shared_ptr<Collector> collector);
  void RegisterConfigurationCollector(std::shared_ptr<ConfigurationCollector> collector);
  void UnregisterCollector(const std::string& name);
  void UnregisterConfigurationCollector(const std::string& name);
  std::shared_ptr<Collector> GetCollector(const std::string& name) const;
  std::shared_ptr<ConfigurationCollector> GetConfigurationCollector(const std::string& name) const;
  std::map<std::string, std::shared_ptr<Collector>> GetAllCollectors() const { return collectors_; }
  std::map<std::string, std::shared_ptr<ConfigurationCollector>> GetAllConfigurationCollectors()
      const {
    return configuration_collectors_;
  }
  std::vector<std::string> GetRegisteredCollectors() const;

  void RegisterEntity(Entity entity);
  const Entity* GetEntity(const std::string& uuid) const;

  // Set without TryInit.
  void SetSyslogCollector(std::shared_ptr<SyslogCollector> collector);
  void SetPsCollector(std::shared_ptr<PsCollector> collector);

  // One collection pass.
  [[nodiscard]] Result<CollectionPass> CollectAll();

  // Runs every configuration collector in turn; the first error ends it.
  [[nodiscard]] Result<ConfigurationCollectResult> CollectAllConfigurations();
  // Runs every collector of `type` in turn; the first error ends it.
  [[nodiscard]] Result<CollectResult> CollectByType(const EntityType& type);

  const std::string& uuid() const { return uuid_; }

 private:
  std::map<std::string, std::shared_ptr<Collector>> collectors_;
  std::map<std::string, std::shared_ptr<ConfigurationCollector>> configuration_collectors_;
  std::map<std::string, Entity> entities_;
  std::shared_ptr<SyslogCollector> syslog_collector_;
  std::shared_ptr<PsCollector> ps_collector_;
  std::string uuid_;
  Logger logger_;
};

}  // namespace vestro
