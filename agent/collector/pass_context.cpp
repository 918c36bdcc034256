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

Result<std::shared_ptr<const BlockDeviceFacts>> PassContext::BlockDevices(
    const BlockDeviceRead& read) {
  std::lock_guard lock(block_mu_);
  if (!block_) {
    auto facts = read();
    if (facts) {
      block_.emplace(std::make_shared<const BlockDeviceFacts>(std::move(*facts)));
    } else {
      block_.emplace(std::unexpected(facts.error()));
    }
  }
  return *block_;
}

}  // namespace vestro
