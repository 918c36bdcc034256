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

}  // namespace vestro
