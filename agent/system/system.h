// The platform as the manager sees it.
//
// `SystemInterface` is everything the minute cycle, the server clients and
// the debug run need from the monitored host: its id, its configuration, one
// collection pass, the host's own topology record and the mapping request
// that identifies it to the servers. `LinuxSystemAdapter` is the Linux one.
#pragma once

#include <optional>
#include <string>

#include "agent/collector/collector_manager.h"
#include "agent/config/config.h"
#include "agent/model/model.h"
#include "agent/utils/error.h"
#include "linux.pb.h"

namespace vestro {

// The minute cycle and the debug run call `BuildMappingRequest`, `Collect`,
// `GetConfig`, `GetHostId`, `GetMappingInformation`, `InitCollectorManager`
// and `SetHostId`. `ExecuteCommand`, `GetEnvironmentVariable`, `GetOSName`,
// `GetParentArchitecture`, `GetVersion` and `SetConfig` have no caller in
// the agent itself: they complete the platform's interface for tools and
// further platforms, and each has a test.
class SystemInterface {
 public:
  virtual ~SystemInterface() = default;
  // The request that identifies this host to a server; none when the
  // platform cannot build one. Built fresh each time (current host uuid).
  virtual std::optional<linux::MappingRequest> BuildMappingRequest() = 0;
  // One collection pass with the host's own record appended last.
  [[nodiscard]] virtual Result<CollectionPass> Collect() = 0;
  [[nodiscard]] virtual Result<std::string> ExecuteCommand(const std::string& line) = 0;
  virtual AgentConfig GetConfig() = 0;
  virtual std::string GetEnvironmentVariable(const std::string& name) = 0;
  virtual std::string GetHostId() = 0;
  virtual bool GetMappingInformation() = 0;
  virtual std::string GetOSName() = 0;
  virtual Architecture GetParentArchitecture() = 0;
  virtual std::string GetVersion() = 0;
  // Builds the collector registry with the host uuid in force now.
  virtual void InitCollectorManager() = 0;
  virtual void SetConfig(AgentConfig config) = 0;
  virtual void SetHostId(std::string id) = 0;
};

}  // namespace vestro
