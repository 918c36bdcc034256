#include "agent/system/registration.h"

#include "agent/system/linux/linux.h"

namespace vestro {

const std::vector<CollectorRow>& CollectorTable() {
  static const std::vector<CollectorRow> table = {
  };
  return table;
}

std::shared_ptr<SyslogCollector> NewSyslogSlot(const RegistrationContext&) { return nullptr; }

std::shared_ptr<PsCollector> NewPsSlot(const RegistrationContext&) { return nullptr; }

int ZfsStepSeconds(const AgentConfig& config) {
  if (!config.ZFSConfig || config.ZFSConfig->step_seconds <= 0) return 60;
  return config.ZFSConfig->step_seconds;
}

}  // namespace vestro
