// A CommandRunner that answers from a table instead of starting processes.
//
// Commands are keyed by their text: a `bash -c LINE` call by LINE itself,
// anything else by its arguments joined with single blanks. Unknown commands
// fail the way a missing program does. Every call is recorded.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/utils/command.h"

namespace vestro::testing {

class FakeCommandRunner : public CommandRunner {
 public:
  // The command prints `output` and exits 0.
  void Set(const std::string& command, std::string output);
  // The command fails with "command execution failed: <cause>".
  void SetFailure(const std::string& command, std::string cause = "exit status 1");
  void Remove(const std::string& command);

  std::vector<std::string> calls() const;
  int CountCalls(const std::string& command) const;
  // The options of the last call of `command` (default options when none).
  CommandOptions LastOptions(const std::string& command) const;

  static std::string KeyOf(const std::vector<std::string>& argv);

 protected:
  Result<std::string> Execute(const std::vector<std::string>& argv,
                              const CommandOptions& options) override;

 private:
  struct Answer {
    bool ok = true;
    std::string text;
  };
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> calls_;
  std::map<std::string, CommandOptions> options_;
};

}  // namespace vestro::testing
