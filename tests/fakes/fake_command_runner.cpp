/*
 * Commands are answered from a table, with one mutex guarding the answers, the call log and the
 * options kept per command. Set and SetFailure replace the whole answer under a key, so the later
 * of the two wins. Execute builds its key from the arguments, records the call and its options,
 * and only then looks for an answer, so commands that fail or are unknown are counted too.
 */
#include "fakes/fake_command_runner.h"

#include "agent/utils/strings.h"

namespace vestro::testing {

void FakeCommandRunner::Set(const std::string& command, std::string output) {
  std::lock_guard lock(mu_);
  answers_[command] = Answer{true, std::move(output)};
}

void FakeCommandRunner::SetFailure(const std::string& command, std::string cause) {
  std::lock_guard lock(mu_);
  answers_[command] = Answer{false, std::move(cause)};
}

void FakeCommandRunner::Remove(const std::string& command) {
  std::lock_guard lock(mu_);
  answers_.erase(command);
}

std::vector<std::string> FakeCommandRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeCommandRunner::CountCalls(const std::string& command) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& c : calls_) n += c == command;
  return n;
}

CommandOptions FakeCommandRunner::LastOptions(const std::string& command) const {
  std::lock_guard lock(mu_);
  auto it = options_.find(command);
  return it == options_.end() ? CommandOptions{} : it->second;
}

// {"df", "-k"} and {"bash", "-c", "df -k"} both give "df -k" and so share one answer. An argument
// holding a blank looks the same as two arguments.
std::string FakeCommandRunner::KeyOf(const std::vector<std::string>& argv) {
  if (argv.size() == 3 && argv[0] == "bash" && argv[1] == "-c") return argv[2];
  std::string key;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) key += ' ';
    key += argv[i];
  }
  return key;
}

Result<std::string> FakeCommandRunner::Execute(const std::vector<std::string>& argv,
                                               const CommandOptions& options) {
  std::string key = KeyOf(argv);
  std::lock_guard lock(mu_);
  calls_.push_back(key);
  options_[key] = options;
  auto it = answers_.find(key);
  if (it == answers_.end()) {
    std::string program = argv.empty() ? "" : argv[0];
    return Fail("command execution failed: exec: " + Quote(program) +
                ": executable file not found in $PATH");
  }
  if (!it->second.ok) return Fail("command execution failed: " + it->second.text);
  return it->second.text;
}

}  // namespace vestro::testing
