/*
 * Keeps SIGTERM and SIGINT pending until one detached thread collects them with sigwait, so no
 * handler runs and the stop action may use locks and allocate like ordinary code.
 */
#include "agent/utils/termination_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <utility>

namespace vestro {
namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void()> on_early)
    : on_early_(std::move(on_early)) {
  sigset_t set = TerminationSet();
  // Must precede the thread: sigwait needs the signals blocked in its own thread too.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([this] { Wait(); }).detach();
}

void TerminationSignals::OnStop(std::function<void()> action) {
  std::lock_guard lock(mu_);
  action_ = std::move(action);
}

void TerminationSignals::Wait() {
  sigset_t set = TerminationSet();
  bool stopping = false;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    // SIGINT (2) gives status 130, SIGTERM (15) gives 143; _exit skips destructors a running stop
    // may depend on.
    if (stopping) _exit(128 + sig);
    stopping = true;
    std::function<void()> action;
    {
      std::lock_guard lock(mu_);
      action = action_;
    }
    // The stop runs apart, so that a second signal is still heard.
    std::thread(action ? std::move(action) : on_early_).detach();
  }
}

}  // namespace vestro
