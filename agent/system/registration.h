// The registration table: every collector of the Linux agent, in the order
// they are created and put through TryInit. Adding a collector is adding one
// row in registration.cpp.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/collector/collector.h"
#include "agent/collector/collector_manager.h"
#include "agent/config/config.h"
#include "agent/system/host_context.h"

namespace vestro {

// What a row may hand to the collector it creates.
struct RegistrationContext {
  const HostContext& host;
  std::string uuid;           // the host uuid in force at registration
  const AgentConfig& config;
  int zfs_step_seconds;       // `ZfsStepSeconds(config)`
  // Read-only queries that several collectors' TryInit share (`which
  // zpool`): each runs once for the whole registration. Outlives the
  // collectors.
  CommandRunner& start_queries;
};

// One collector: its registry name (the `Name()` of what `make` creates;
// `RegisterRow` checks it), the kind it is registered as, and how it is made.
struct CollectorRow {
  std::string_view name;
  CollectorKind kind;
  std::function<std::shared_ptr<Collector>(const RegistrationContext&)> make;
};

const std::vector<CollectorRow>& CollectorTable();

// Creates the row's collector and registers it (TryInit first). A collector
// whose `Name()` differs from the row's name is registered under its own
// name with an ERROR line: the table is wrong.
void RegisterRow(const CollectorRow& row, const RegistrationContext& ctx,
                 CollectorManager& registry, const Logger& logger);

// The kernel log and process snapshot collectors (set without TryInit).
std::shared_ptr<SyslogCollector> NewSyslogSlot(const RegistrationContext& ctx);
std::shared_ptr<PsCollector> NewPsSlot(const RegistrationContext& ctx);

// The ZFS sampling step of the configuration: `zfs.step_seconds`, or the
// default (`EffectiveZfsStep`) when the section is absent or the value is 0
// or less.
int ZfsStepSeconds(const AgentConfig& config);

}  // namespace vestro
