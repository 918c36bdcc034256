// Termination signals of the service: SIGTERM and SIGINT.
//
// `TerminationSignals` blocks both signals in the calling thread, so every
// thread started afterwards inherits the block (create it before any other
// thread), and waits for them on a thread of its own:
//   - the first signal runs the stop action set with `OnStop` on a thread of
//     its own; with no action set yet, `on_early` runs instead (the process
//     has nothing to deliver yet and may exit at once);
//   - a second signal ends the process at once with status 128 + signal.
// Commands started by the agent reset their signal mask, so they are not
// affected.
//
// Thread safety: `OnStop` may be called from any thread. The object lives
// until the process exits (its threads are detached).
#pragma once

#include <functional>
#include <mutex>

namespace vestro {

class TerminationSignals {
 public:
  explicit TerminationSignals(std::function<void()> on_early);
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  void OnStop(std::function<void()> action);

 private:
  void Wait();

  std::mutex mu_;
  std::function<void()> on_early_;
  std::function<void()> action_;  // guarded by mu_
};

}  // namespace vestro
