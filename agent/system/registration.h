// The registration table: every collector of the Linux agent, in the order
// they are created and put through TryInit. Adding a collector is adding one
// row in registration.cpp.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/collector/collector.h"
#include "agent/config/config.h"
#include "agent/system/host_context.h"

namespace vestro {

class LinuxSystem;

// What a row may hand to the collector it creates.
struct RegistrationContext {
  const HostContext& host;
  std::string uuid;           // the host uuid in force at registration
  const AgentConfig& config;
  LinuxSystem& system;        // for collectors that publish WWNs or health
  int zfs_step_seconds;       // zfs.step_seconds, or 60
};

struct CollectorRow {
  std::string name;  // registry name
  std::function<std::shared_ptr<ConfigurationCollector>(const RegistrationContext&)>
      configuration;  // set for configuration collectors
  std::function<std::shared_ptr<Collector>(const RegistrationContext&)> metric;  // else
};

const std::vector<CollectorRow>& CollectorTable();

// The kernel log and process snapshot collectors (set without TryInit).
std::shared_ptr<SyslogCollector> NewSyslogSlot(const RegistrationContext& ctx);
std::shared_ptr<PsCollector> NewPsSlot(const RegistrationContext& ctx);

// zfs.step_seconds, or 60 when the section is absent or the value is 0 or less.
int ZfsStepSeconds(const AgentConfig& config);

}  // namespace vestro
