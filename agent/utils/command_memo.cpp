/*
 * The first caller of a command line claims its map entry and runs it outside the lock; later
 * callers wait on the shared future and get that same result, failures included.
 */
#include "agent/utils/command_memo.h"

#include <utility>

namespace vestro {

Result<std::string> CommandMemo::Execute(const std::vector<std::string>& argv,
                                         const CommandOptions& options) {
  if (argv.empty()) return inner_.Run(argv, options);
  std::string key;
  // Ending each argument with a NUL keeps {"a b"} and {"a", "b"} apart.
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
