// Threads that outlive their tasks.
//
// A collection pass runs every collector at once, each on a thread of its
// own, once a minute. Starting and ending some twenty threads a pass costs
// the host more CPU than most collectors' own work; `WorkerPool` keeps them:
// a task goes to a worker that is idle, and a new worker starts only when
// none is, so a task that hangs (a command waiting for its deadline) holds up
// no other task, exactly as with a thread per task. A worker idle for
// `idle_limit` ends, so the pool shrinks back after a burst; between passes
// one minute apart the workers stay.
//
// Thread safety: `Submit` from any thread. The destructor waits for every
// task that is queued or running, then for every worker to end.
//
// `SharedWorkers()` is the agent's one pool, for work that a caller starts
// and waits for before it returns (the collectors of a pass, the commands a
// collector runs side by side). It is never destroyed: at exit its idle
// workers simply end with the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace vestro {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle_limit = std::chrono::minutes(3));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on an idle worker, or on a new one when none is idle; when
  // no thread can be started, throws std::system_error and the task does
  // not run. With `done`, counts it down once the task has run and its
  // worker is idle again: a caller that waits for the latch finds every
  // worker it used ready for its next tasks.
  void Submit(std::function<void()> task, std::latch* done = nullptr);

  // Workers alive now, running a task or idle; of them, idle.
  size_t Workers() const;
  size_t IdleWorkers() const;

 private:
  void Work();

  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  struct Task {
    std::function<void()> run;
    std::latch* done;
  };
  std::deque<Task> queue_;
  size_t workers_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

WorkerPool& SharedWorkers();

// Runs `fn` on a worker of `pool`; its result comes through the future. The
// future does not wait in its destructor: a caller whose task refers to its
// own locals must wait for the result before they go.
template <typename Fn>
std::future<std::invoke_result_t<Fn&>> RunOnWorker(WorkerPool& pool, Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  std::future<R> result = task->get_future();
  pool.Submit([task] { (*task)(); });
  return result;
}

}  // namespace vestro
