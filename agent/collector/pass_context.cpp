/*
 * Gives the tasks of a pass one result per shared source: the first caller creates it under that
 * source's mutex, later callers get the kept one.
 */
#include "agent/collector/pass_context.h"

#include <sys/utsname.h>

#include "agent/utils/strings.h"

namespace vestro {
namespace {

// What `hostname` prints: gethostname(), which is the node name of uname(2).
std::string NodeName() {
  struct utsname uts {};
  uname(&uts);
  return std::string(TrimSpace(uts.nodename));
}

}  // namespace

CommandRunner& PassContext::Queries(CommandRunner& runner) {
  std::lock_guard lock(mu_);
  if (!queries_) queries_ = std::make_unique<CommandMemo>(runner);
  return *queries_;
}

Result<std::string> PassContext::HostName(CommandRunner& runner) {
  // `Queries` has released `mu_` before `Run` starts, so this lock is not held while the command
  // runs.
  if (use_commands_) return Queries(runner).Run({"hostname"});
  return NodeName();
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

std::shared_ptr<const ProcessScan> PassContext::Processes(
    const std::function<std::shared_ptr<const ProcessScan>()>& scan) {
  std::lock_guard lock(processes_mu_);
  // The pointer itself marks the scan as done, so a failed scan is shared only if `scan` returns a
  // non-null object for it.
  if (!processes_) processes_ = scan();
  return processes_;
}

}  // namespace vestro
