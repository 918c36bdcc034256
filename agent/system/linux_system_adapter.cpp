#include "agent/system/linux_system_adapter.h"

#include <cstdlib>

#include "agent/system/registration.h"

namespace vestro {

LinuxSystemAdapter::LinuxSystemAdapter(std::unique_ptr<LinuxSystem> linux_sys, HostContext host)
    : linux_sys_(std::move(linux_sys)),
      pass_runner_(std::make_unique<PassMemoRunner>(*host.runner)),
      host_(host) {
  host_.runner = pass_runner_.get();
}

std::optional<linux::MappingRequest> LinuxSystemAdapter::BuildMappingRequest() {
  linux::MappingRequest request;
  request.set_agent_id(linux_sys_->GetUUID());
  if (auto power = linux_sys_->GetPowerIdentity()) {
    request.set_hw_type("power");
    request.set_server_serial(power->Serial);
    request.set_vm_label(power->PartName);
    request.set_lpar_id(power->LparID);
  } else {
    request.set_hw_type("linux");
    request.set_cloud_instance_id(linux_sys_->GetCloudInstanceId());
  }
  return request;
}

Result<std::string> LinuxSystemAdapter::ExecuteCommand(const std::string& line) {
  return linux_sys_->ExecuteCommand(line);
}

std::string LinuxSystemAdapter::GetEnvironmentVariable(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

Architecture LinuxSystemAdapter::GetParentArchitecture() {
  auto hostname = host_.runner->Run({"hostname"});
  std::string label = hostname ? *hostname : "unknown";
  Architecture host =
      NewBasicArchitecture(linux_sys_->GetUUID(), std::move(label), "linux", "server", "linux");
  if (auto wwns = linux_sys_->GetWWNs(); !wwns.empty()) host.SetWWNs(std::move(wwns));
  return host;
}

void LinuxSystemAdapter::InitCollectorManager() {
  AgentConfig config = linux_sys_->GetAgentConfig();
  RegistrationContext ctx{host_, linux_sys_->GetUUID(), config, *linux_sys_,
                          ZfsStepSeconds(config)};
  auto registry = std::make_unique<CollectorManager>(ctx.uuid, GetLogger("application"));
  for (const auto& row : CollectorTable()) {
    if (row.configuration) registry->RegisterConfigurationCollector(row.configuration(ctx));
    else registry->RegisterCollector(row.metric(ctx));
  }
  if (auto syslog = NewSyslogSlot(ctx)) registry->SetSyslogCollector(std::move(syslog));
  if (auto ps = NewPsSlot(ctx)) registry->SetPsCollector(std::move(ps));
  collector_manager_ = std::move(registry);
}

Result<CollectionPass> LinuxSystemAdapter::Collect() {
  if (!collector_manager_) return Fail("collector registry not initialized");
  pass_runner_->NewPass();
  auto pass = collector_manager_->CollectAll();
  if (!pass) return pass;
  // Built after every collector of the pass has finished, so it carries the
  // WWNs this pass published.
  pass->architectures.push_back(GetParentArchitecture());
  return pass;
}

}  // namespace vestro
