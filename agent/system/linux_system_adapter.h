// The Linux platform behind `SystemInterface`.
//
// Wraps the host identity (`LinuxSystem`, owned for the life of the
// process), builds the collector registry from the registration table
// (agent/system/registration.h) with the host uuid in force at that moment,
// runs the collection pass with a `PassContext` over the host's
// `HostState`, appends the host's own topology record (last, with the WWNs
// the pass published and the pass's host name), and builds the mapping
// request.
//
// Thread safety: `Collect` may run from overlapping passes; the registry is
// built once, before the first pass.
#pragma once

#include <memory>
#include <mutex>

#include "agent/collector/collector_manager.h"
#include "agent/system/host_context.h"
#include "agent/system/linux/linux.h"
#include "agent/system/system.h"
#include "agent/utils/command_memo.h"

namespace vestro {

class LinuxSystemAdapter final : public SystemInterface {
 public:
  LinuxSystemAdapter(std::unique_ptr<LinuxSystem> linux_sys, HostContext host);

  std::optional<linux::MappingRequest> BuildMappingRequest() override;
  Result<CollectionPass> Collect() override;
  Result<std::string> ExecuteCommand(const std::string& line) override;
  AgentConfig GetConfig() override { return linux_sys_->GetAgentConfig(); }
  std::string GetEnvironmentVariable(const std::string& name) override;
  std::string GetHostId() override { return linux_sys_->GetUUID(); }
  bool GetMappingInformation() override { return true; }
  std::string GetOSName() override { return "linux"; }
  Architecture GetParentArchitecture() override;
  std::string GetVersion() override { return linux_sys_->GetVersion(); }
  void InitCollectorManager() override;
  void SetConfig(AgentConfig config) override { linux_sys_->SetAgentConfig(std::move(config)); }
  void SetHostId(std::string id) override { linux_sys_->SetUUID(std::move(id)); }

  LinuxSystem& linux_system() { return *linux_sys_; }
  // Null until InitCollectorManager.
  CollectorManager* collector_manager() { return collector_manager_.get(); }

 private:
  // The host's record as built in `pass`.
  Architecture HostArchitecture(PassContext& pass);

  std::unique_ptr<LinuxSystem> linux_sys_;
  HostContext host_;
  // The queries the collectors share at registration; lives as long as
  // the collectors that located a command through it.
  CommandMemo start_queries_;
  std::unique_ptr<CollectorManager> collector_manager_;
};

}  // namespace vestro
