#include "agent/utils/worker_pool.h"

#include <thread>
#include <utility>

namespace vestro {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_limit) : idle_limit_(idle_limit) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  // Workers drain the queue before they end; the last one out says so.
  ended_.wait(lock, [this] { return workers_ == 0; });
}

void WorkerPool::Submit(std::function<void()> task, std::latch* done) {
  std::lock_guard lock(mu_);
  queue_.push_back(Task{std::move(task), done});
  // Every queued task has an idle worker to take it, or gets a new one.
  if (queue_.size() <= idle_) {
    wake_.notify_one();
    return;
  }
  ++workers_;
  ++idle_;  // counted idle until it takes its first task
  // Detached: a worker that retires cannot join itself, and the destructor
  // waits on the count instead.
  try {
    std::thread([this] { Work(); }).detach();
  } catch (...) {
    // No thread to be had: the task is not taken, the caller hears why.
    --workers_;
    --idle_;
    queue_.pop_back();
    throw;
  }
}

WorkerPool& SharedWorkers() {
  static WorkerPool* const pool = new WorkerPool();
  return *pool;
}

size_t WorkerPool::Workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

size_t WorkerPool::IdleWorkers() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  auto idle_until = std::chrono::steady_clock::now() + idle_limit_;
  while (true) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      --idle_;
      lock.unlock();
      task.run();
      task.run = nullptr;  // the task's captures go before the lock is taken
      lock.lock();
      ++idle_;
      idle_until = std::chrono::steady_clock::now() + idle_limit_;
      if (task.done != nullptr) task.done->count_down();
      continue;
    }
    if (stopping_) break;
    if (wake_.wait_until(lock, idle_until) == std::cv_status::timeout && queue_.empty() &&
        std::chrono::steady_clock::now() >= idle_until) {
      break;
    }
  }
  --idle_;
  if (--workers_ == 0) ended_.notify_all();
}

}  // namespace vestro
