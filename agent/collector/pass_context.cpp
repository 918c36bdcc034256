#include "agent/collector/pass_context.h"

namespace vestro {

CommandRunner& PassContext::Queries(CommandRunner& runner) {
  std::lock_guard lock(mu_);
  if (!queries_) queries_ = std::make_unique<CommandMemo>(runner);
  return *queries_;
}

Result<std::string> PassContext::HostName(CommandRunner& runner) {
  return Queries(runner).Run({"hostname"});
}

std::shared_ptr<const ProcessScan> PassContext::Processes(
    const std::function<std::shared_ptr<const ProcessScan>()>& scan) {
  std::lock_guard lock(processes_mu_);
  if (!processes_) processes_ = scan();
  return processes_;
}

}  // namespace vestro
