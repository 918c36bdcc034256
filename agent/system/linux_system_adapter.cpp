/*
 * Joins the Linux host object to the collector registry and runs the collection passes.
 * InitCollectorManager has to come before Collect, which fails while there is no registry. In a
 * pass, one PassContext goes first to the collectors and then to the builder of the host record,
 * so both work from the same pass data.
 */
#include "agent/system/linux_system_adapter.h"

#include <cstdlib>

#include "agent/system/registration.h"

namespace vestro {

LinuxSystemAdapter::LinuxSystemAdapter(std::unique_ptr<LinuxSystem> linux_sys, HostContext host)
    : linux_sys_(std::move(linux_sys)), host_(host), start_queries_(*host.runner) {}

std::optional<linux::MappingRequest> LinuxSystemAdapter::BuildMappingRequest() {
  linux::MappingRequest request;
  request.set_agent_id(linux_sys_->GetUUID());
  // A host with a power identity is described by serial, partition name and LPAR id; any other
  // host sends its cloud instance id instead.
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
  // An unset variable gives the same empty string as one set to nothing.
  return v ? v : "";
}

Architecture LinuxSystemAdapter::GetParentArchitecture() {
  PassContext pass(linux_sys_->State(), host_.use_commands);
  return HostArchitecture(pass);
}

Architecture LinuxSystemAdapter::HostArchitecture(PassContext& pass) {
  auto hostname = pass.HostName(*host_.runner);
  // A failed host name lookup still yields a record, labelled "unknown".
  std::string label = hostname ? *hostname : "unknown";
  Architecture host =
      NewBasicArchitecture(linux_sys_->GetUUID(), std::move(label), "linux", "server", "linux");
  if (auto wwns = linux_sys_->GetWWNs(); !wwns.empty()) host.SetWWNs(std::move(wwns));
  return host;
}

void LinuxSystemAdapter::InitCollectorManager() {
  // The registration context refers to this local copy, so the context must not be kept after the
  // function returns.
  AgentConfig config = linux_sys_->GetAgentConfig();
  RegistrationContext ctx{host_, linux_sys_->GetUUID(), config, ZfsStepSeconds(config),
                          start_queries_};
  const Logger logger = GetLogger("application");
  auto registry = std::make_unique<CollectorManager>(ctx.uuid, logger);
  for (const auto& row : CollectorTable()) RegisterRow(row, ctx, *registry, logger);
  if (auto syslog = NewSyslogSlot(ctx)) registry->SetSyslogCollector(std::move(syslog));
  if (auto ps = NewPsSlot(ctx)) registry->SetPsCollector(std::move(ps));
  // Stored last, once rows and slots are filled in; another call replaces the previous registry.
  collector_manager_ = std::move(registry);
}

Result<CollectionPass> LinuxSystemAdapter::Collect() {
  if (!collector_manager_) return Fail("collector registry not initialized");
  PassContext context(linux_sys_->State(), host_.use_commands);
  auto pass = collector_manager_->CollectAll(context);
  if (!pass) return pass;
  // Built after every collector of the pass has finished, so it carries the
  // WWNs this pass published.
  pass->architectures.push_back(HostArchitecture(context));
  return pass;
}

}  // namespace vestro
