// A command runner that runs each command line at most once for as long as
// it lives and hands every later caller the same result.
//
// The collection pass makes one for each pass (`PassContext::Queries`): the
// read-only queries that several collectors of a pass share (the host name,
// the ZFS pool listings and sampling runs) go through it, so that each runs
// once per pass and every pass asks the host afresh. Which commands are
// shared is the caller's choice: whatever is run through the memo is shared.
// Only queries that change nothing on the host belong here.
//
// Thread safety: callers may run commands concurrently; a command that is
// running makes its other callers wait for its result, while different
// commands run side by side. The wrapped runner outlives the memo.
#pragma once

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/utils/command.h"

namespace vestro {

class CommandMemo final : public CommandRunner {
 public:
  // `inner` outlives this runner.
  explicit CommandMemo(CommandRunner& inner) : inner_(inner) {}

 protected:
  Result<std::string> Execute(const std::vector<std::string>& argv,
                              const CommandOptions& options) override;

 private:
  CommandRunner& inner_;
  std::mutex mu_;  // guards memo_, never held while a command runs
  std::map<std::string, std::shared_future<Result<std::string>>> memo_;
};

}  // namespace vestro
