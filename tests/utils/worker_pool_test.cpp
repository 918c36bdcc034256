#include "agent/utils/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

namespace vestro {
namespace {

using namespace std::chrono_literals;

// Waits until `done` holds or `limit` has passed; returns whether it held.
template <typename Done>
bool Eventually(Done done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Tasks that can only finish together (each waits for all the others) all
// finish: no task waits for a worker held by another, as a task that hangs
// on a command holds its worker.
TEST(WorkerPoolTest, EveryTaskRunsAtOnceWhateverTheOthersDo) {
  WorkerPool pool;
  constexpr int kTasks = 24;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> met{0};
  std::latch finished(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    pool.Submit([&] {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lock, 10s, [&] { return arrived == kTasks; })) ++met;
      finished.count_down();
    });
  }
  finished.wait();
  EXPECT_EQ(met.load(), kTasks);
  EXPECT_EQ(pool.Workers(), static_cast<size_t>(kTasks));
}

// Pass after pass, the same workers run the tasks: a latch given with the
// tasks opens once their workers are idle again, so the next pass finds them
// and starts no new thread.
TEST(WorkerPoolTest, IdleWorkersTakeTheNextTasks) {
  WorkerPool pool;
  for (int pass = 0; pass < 20; ++pass) {
    std::latch done(3);
    for (int i = 0; i < 3; ++i) pool.Submit([] {}, &done);
    done.wait();
    ASSERT_EQ(pool.IdleWorkers(), pool.Workers()) << "pass " << pass;
    ASSERT_LE(pool.Workers(), 3u) << "pass " << pass;
  }
}

// A worker idle for the limit ends; the pool starts new ones when work comes.
TEST(WorkerPoolTest, IdleWorkersEndAfterTheLimitAndComeBackForWork) {
  WorkerPool pool(50ms);
  {
    std::latch done(4);
    std::latch all_running(4);
    for (int i = 0; i < 4; ++i) {
      pool.Submit([&] {
        all_running.arrive_and_wait();
        done.count_down();
      });
    }
    done.wait();
  }
  EXPECT_TRUE(Eventually([&] { return pool.Workers() == 0; }));
  std::atomic<bool> ran{false};
  pool.Submit([&] { ran = true; });
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

// Destroying the pool waits for the tasks still queued or running.
TEST(WorkerPoolTest, DestructionWaitsForEveryTask) {
  std::atomic<int> finished{0};
  {
    WorkerPool pool;
    for (int i = 0; i < 5; ++i) {
      pool.Submit([&] {
        std::this_thread::sleep_for(50ms);
        ++finished;
      });
    }
  }
  EXPECT_EQ(finished.load(), 5);
}

}  // namespace
}  // namespace vestro
