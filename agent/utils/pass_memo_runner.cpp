#include "agent/utils/pass_memo_runner.h"

#include <utility>

namespace vestro {

PassMemoRunner::PassMemoRunner(CommandRunner& inner, std::set<std::string> memoised)
    : inner_(inner), memoised_(std::move(memoised)) {}

void PassMemoRunner::NewPass() {
  std::lock_guard lock(mu_);
  memo_.clear();
}

Result<std::string> PassMemoRunner::Execute(const std::vector<std::string>& argv,
                                            const CommandOptions& options) {
  std::string key;
  for (const auto& a : argv) key += (key.empty() ? "" : " ") + a;
  if (!memoised_.count(key)) return inner_.Run(argv, options);
  std::lock_guard lock(mu_);
  auto it = memo_.find(key);
  if (it == memo_.end()) it = memo_.emplace(key, inner_.Run(argv, options)).first;
  return it->second;
}

}  // namespace vestro
