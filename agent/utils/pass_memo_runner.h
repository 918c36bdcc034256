// A command runner that runs a few commands at most once per collection
// pass and hands every later caller of the pass the same result.
//
// Several collectors of a pass need the host name; `PassMemoRunner` runs
// `hostname` once for all of them. The memo lives until `NewPass`, which the
// collection pass calls when it starts, so every pass asks the host afresh.
// Every other command goes straight to the wrapped runner.
//
// Thread safety: collectors of a pass call it concurrently; a memoised
// command that is running makes its other callers wait for its result.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/utils/command.h"

namespace vestro {

class PassMemoRunner final : public CommandRunner {
 public:
  // `inner` outlives this runner. `memoised`: the commands (arguments joined
  // with single blanks) kept for a pass.
  explicit PassMemoRunner(CommandRunner& inner,
                          std::set<std::string> memoised = {"hostname"});

  // Forgets the results of the previous pass.
  void NewPass();

 protected:
  Result<std::string> Execute(const std::vector<std::string>& argv,
                              const CommandOptions& options) override;

 private:
  CommandRunner& inner_;
  const std::set<std::string> memoised_;
  std::mutex mu_;  // guards memo_; held while a memoised command runs
  std::map<std::string, Result<std::string>> memo_;
};

}  // namespace vestro
