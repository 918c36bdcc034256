// A command runner that runs the queries several collectors share at most
// once per collection pass and hands every later caller of the pass the same
// result.
//
// Several collectors of a pass need the host name, and the ZFS pool, volume
// and disk collectors each locate `zpool` and read the same listings;
// `PassMemoRunner` runs each such command line (program and arguments) once
// for all of them. The memo lives until `NewPass`, which the collection pass
// calls when it starts, so every pass asks the host afresh. Commands of other
// programs go straight to the wrapped runner.
//
// Thread safety: collectors of a pass call it concurrently; a memoised
// command that is running makes its other callers wait for its result, while
// different commands run side by side.
#pragma once

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/utils/command.h"

namespace vestro {

class PassMemoRunner final : public CommandRunner {
 public:
  // `inner` outlives this runner. `memoised`: the programs (file names,
  // whatever directory they are started from) whose command lines are kept
  // for a pass; they must be queries that change nothing on the host.
  explicit PassMemoRunner(CommandRunner& inner,
                          std::set<std::string> memoised = {"hostname", "which", "zpool"});

  // Forgets the results of the previous pass.
  void NewPass();

 protected:
  Result<std::string> Execute(const std::vector<std::string>& argv,
                              const CommandOptions& options) override;

 private:
  CommandRunner& inner_;
  const std::set<std::string> memoised_;
  std::mutex mu_;  // guards memo_, never held while a command runs
  std::map<std::string, std::shared_future<Result<std::string>>> memo_;
};

}  // namespace vestro
