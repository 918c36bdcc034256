/*
 * A command whose program is in the memoised set is run by its first caller, outside the lock,
 * while others wait on the shared future; the result stays until NewPass. Other commands go
 * straight to the inner runner.
 */
#include "agent/utils/pass_memo_runner.h"

#include <utility>

namespace vestro {

PassMemoRunner::PassMemoRunner(CommandRunner& inner, std::set<std::string> memoised)
    : inner_(inner), memoised_(std::move(memoised)) {}

void PassMemoRunner::NewPass() {
  std::lock_guard lock(mu_);
  // Callers already waiting hold their own shared_future, so they still get their result.
  memo_.clear();
}

Result<std::string> PassMemoRunner::Execute(const std::vector<std::string>& argv,
                                            const CommandOptions& options) {
  if (argv.empty()) return inner_.Run(argv, options);
  const std::string& program = argv[0];
  const auto slash = program.rfind('/');
  // Only the file name decides here, yet the key keeps argv[0] as given: "/sbin/zpool" and "zpool"
  // are both memoised, but separately.
  if (!memoised_.count(slash == std::string::npos ? program : program.substr(slash + 1))) {
    return inner_.Run(argv, options);
  }
  std::string key;
  for (const auto& a : argv) (key += a) += '\0';

  std::promise<Result<std::string>> mine;
  std::shared_future<Result<std::string>> result;
  {
    std::lock_guard lock(mu_);
    auto [it, first] = memo_.try_emplace(key);
    if (first) it->second = mine.get_future().share();
    else result = it->second;
  }
  if (result.valid()) return result.get();  // run, or running, for another caller

  try {
    auto out = inner_.Run(argv, options);
    mine.set_value(out);
    return out;
  } catch (...) {
    mine.set_exception(std::current_exception());
    throw;
  }
}

}  // namespace vestro
