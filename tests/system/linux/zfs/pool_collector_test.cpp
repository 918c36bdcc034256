/*
 * Checks the ZFS pool collector with scripted `zpool` output, from a normal pass to failing
 * commands, odd rows and two concurrent passes. Capacities and health come from `zpool list -Hp`,
 * rates from `zpool iostat -Hp <step> 2`, and the two are joined by pool name, so losing the
 * second costs only the rates. Tests arrange the ZfsHost first, then Ready() runs TryInit(), then
 * Collect() is called. The concurrency test swaps in a runner that holds iostat runs at a gate,
 * which makes an overlap observable.
 */
#include "agent/system/linux/zfs/pool_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "system/linux/zfs/zfs_test_host.h"

namespace vestro {
namespace {

using namespace ::vestro::testing;
using namespace std::chrono_literals;
using Map = std::map<std::string, std::string>;

std::unique_ptr<LinuxZFSPoolCollector> Ready(ZfsHost& host, int step = 60) {
  auto c = NewLinuxZFSPoolCollector(host.ctx, kZfsHost, step);
  EXPECT_TRUE(c->TryInit().has_value());
  return c;
}

TEST(LinuxZFSPoolCollectorTest, Identity) {
  ZfsHost host;
  host.runner.SetFailure("which zpool");
  auto c = NewLinuxZFSPoolCollector(host.ctx, kZfsHost, 60);
  EXPECT_EQ(c->Name(), "zfs_pool");
  EXPECT_EQ(c->GetEntityType(), "zfs-pool");
  EXPECT_EQ(c->TryInit().error().message, "zfs command not found, skipping ZFS pool collection");
}

TEST(LinuxZFSPoolCollectorTest, TwoPools) {
  ZfsHost host;
  host.TwoPools();
  auto r = Ready(host)->Collect().value();

  // Nine metrics: the first five come from the list row, the last four from iostat. The figures
  // agree with each other: 536870912 allocated plus 1073741824 free gives 1610612736, of which the
  // allocated part is 33 percent.
  EXPECT_EQ(MetricsOf(r.metrics, Id("tank")), (Map{{"memory_size", "1610612736"},
                                                   {"memory_allocated", "536870912"},
                                                   {"memory_free", "1073741824"},
                                                   {"capacity_used_percent", "33"},
                                                   {"fragmentation_percent", "3"},
                                                   {"read_iops", "1"},
                                                   {"write_iops", "2"},
                                                   {"read_data", "16384"},
                                                   {"write_data", "32768"}}));
  EXPECT_EQ(MetricsOf(r.metrics, Id("backup")).at("read_iops"), "5");
  EXPECT_EQ(PropsOf(r.configurations, Id("tank")),
            (Map{{"size-pool", "1.5"}, {"health-pool", "ONLINE"}}));
  // Sizes are bytes divided by 1073741824 with one decimal: 3985729650688 gives 3712.0.
  EXPECT_EQ(PropsOf(r.configurations, Id("backup")),
            (Map{{"size-pool", "3712.0"}, {"health-pool", "DEGRADED"}}));
  EXPECT_EQ(PropsOf(r.configurations, kZfsHost), (Map{{"zfs-pool", std::to_string(kZfsNow)}}));

  ASSERT_EQ(r.architectures.size(), 2u);
  // Entries follow the order of the list output, where backup comes first, so tank is at index 1.
  const Architecture& a = r.architectures[1];
  EXPECT_EQ(a.item_id, Id("tank"));
  EXPECT_EQ(a.label, "tank");
  EXPECT_EQ(a.subsystem, "zfs_pool");
  EXPECT_EQ(a.object_id, "linux");
  EXPECT_EQ(a.hw_type, "linux");
  EXPECT_EQ(a.agent_type, "linux");
  EXPECT_EQ(a.parents, (std::vector<std::string>{kZfsHost}));
  EXPECT_TRUE(a.children.empty());
}

TEST(LinuxZFSPoolCollectorTest, IostatFailureDropsOnlyTheRates) {
  ZfsHost host;
  host.TwoPools();
  host.runner.SetFailure("/usr/sbin/zpool iostat -Hp 60 2");
  auto r = Ready(host)->Collect().value();
  Map tank = MetricsOf(r.metrics, Id("tank"));
  // What remains is size, allocated, free, percent used and fragmentation.
  EXPECT_EQ(tank.size(), 5u);
  EXPECT_FALSE(tank.contains("read_iops"));
  EXPECT_EQ(PropsOf(r.configurations, Id("tank")).at("size-pool"), "1.5");
  EXPECT_EQ(r.architectures.size(), 2u);
  EXPECT_TRUE(PropsOf(r.configurations, kZfsHost).contains("zfs-pool"));
}

TEST(LinuxZFSPoolCollectorTest, PoolMissingFromTheReportKeepsItsCapacities) {
  ZfsHost host;
  host.TwoPools();
  // A one-pool report for two pools: the only row is tank's.
  host.runner.Set("/usr/sbin/zpool iostat -Hp 60 2", "tank\t1\t2\t7\t8\t9\t10");
  auto r = Ready(host)->Collect().value();
  // The rates start at the fourth field of an iostat row, so 7 is the read rate; the 1 and 2
  // before it are capacity columns and are not used here.
  EXPECT_EQ(MetricsOf(r.metrics, Id("tank")).at("read_iops"), "7");
  Map backup = MetricsOf(r.metrics, Id("backup"));
  EXPECT_EQ(backup.size(), 5u);
  EXPECT_EQ(backup.at("memory_size"), "3985729650688");
}

TEST(LinuxZFSPoolCollectorTest, UnparsableSizeAndEmptyHealthAreLeftOut) {
  ZfsHost host;
  host.TwoPools();
  // Fields are separated by runs of whitespace, so the empty health column disappears and the "-"
  // after it moves up to tenth place, where health is read.
  host.runner.Set("/usr/sbin/zpool list -Hp", "odd\t-\t1\t2\t-\t-\t3\t4\t1.00\t\t-\t");
  auto r = Ready(host)->Collect().value();
  // Ten fields: the health field is "-", the size does not parse.
  EXPECT_EQ(PropsOf(r.configurations, Id("odd")), (Map{{"health-pool", "-"}}));
}

// Both a failing list command and a list without a usable row end in a successful but empty pass,
// not in an error.
TEST(LinuxZFSPoolCollectorTest, NothingWithoutPools) {
  for (bool fail : {true, false}) {
    ZfsHost host;
    host.TwoPools();
    if (fail) {
      host.runner.SetFailure("/usr/sbin/zpool list -Hp");
    } else {
      // This row has nine fields and a row needs more than nine, so it is dropped and no pool is
      // left.
      host.runner.Set("/usr/sbin/zpool list -Hp", "short\t1\t2\t3\t-\t-\t3\t33\t1.00");
    }
    auto r = Ready(host)->Collect().value();
    EXPECT_TRUE(r.metrics.empty());
    EXPECT_TRUE(r.configurations.empty());
    EXPECT_TRUE(r.architectures.empty());
  }
}

// A configured step of zero or less falls back to 60 seconds. The deadline is the effective step
// plus 30 seconds: 60 gives 90s, 30 gives 60s.
TEST(LinuxZFSPoolCollectorTest, StepRule) {
  struct Case {
    int configured;
    std::string command;
    std::chrono::milliseconds deadline;
  };
  for (const Case& c : {Case{0, "iostat -Hp 60 2", 90s}, Case{-5, "iostat -Hp 60 2", 90s},
                        Case{30, "iostat -Hp 30 2", 60s}}) {
    ZfsHost host;
    host.TwoPools();
    // The report is registered under the exact command text this case should produce, so a wrong
    // step would ask for a different key.
    host.Answer(c.command, "iostat_hp_two_pools.txt");
    auto collector = Ready(host, c.configured);
    EXPECT_EQ(collector->step_seconds(), c.configured > 0 ? c.configured : 60);
    auto r = collector->Collect().value();
    const std::string key = std::string(kZpool) + " " + c.command;
    // One pass takes one sample; the streamed value names the failing case.
    EXPECT_EQ(host.runner.CountCalls(key), 1) << c.configured;
    EXPECT_EQ(host.runner.LastOptions(key).timeout, c.deadline);
    EXPECT_EQ(MetricsOf(r.metrics, Id("tank")).at("read_iops"), "1");
  }
}

// A runner whose iostat runs block until released, counting how many run at
// the same time.
class GateRunner : public FakeCommandRunner {
 public:
  // The gate is never closed again: after this call, runs that start later pass straight through
  // as well.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits (at most `limit`) until `n` iostat runs have started.
  bool WaitStarted(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // On timeout wait_for returns the predicate's value, so false means that fewer than `n` runs
    // have started. The count never goes down, so a run that has already finished still counts.
    return cv_.wait_for(lock, limit, [&] { return started_ >= n; });
  }
  int max_running() {
    std::lock_guard lock(mu_);
    return max_running_;
  }

 protected:
  // Holds back iostat runs only; `which` and `list` calls go straight to the base class, so
  // TryInit() and the listing work while the gate is closed.
  Result<std::string> Execute(const std::vector<std::string>& argv,
                              const CommandOptions& options) override {
    const bool iostat = argv.size() > 1 && argv[1] == "iostat";
    if (iostat) {
      std::unique_lock lock(mu_);
      ++started_;
      // The counter is raised before the comparison: a lone run records 1, and a second one
      // entering while the first is still inside would record 2.
      max_running_ = std::max(max_running_, ++running_);
      // Wakes WaitStarted(), which shares this condition variable; it must happen before the wait
      // below, or the test would see no start until its limit ran out.
      cv_.notify_all();
      // Waiting gives up the mutex, so other threads can still enter, read the counters or call
      // Release().
      cv_.wait(lock, [&] { return released_; });
    }
    auto out = FakeCommandRunner::Execute(argv, options);
    if (iostat) {
      // The run counts as running until the base class has answered, and the mutex is not held
      // during that call.
      std::lock_guard lock(mu_);
      --running_;
    }
    return out;
  }

 private:
  // Guards the flag and the three counters below, which the test thread and the collecting threads
  // share.
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int started_ = 0;
  int running_ = 0;
  int max_running_ = 0;
};

// Builds its own HostContext because the context has to point at the gated runner. The runner and
// clock are declared before the collector that uses them, so they outlive it.
TEST(LinuxZFSPoolCollectorTest, PassesOfOneCollectorRunOneAfterTheOther) {
  GateRunner runner;
  runner.Set("which zpool", kZpool);
  runner.Set("/usr/sbin/zpool list -Hp", Fixture("zfs/list_hp_two_pools.txt"));
  runner.Set("/usr/sbin/zpool iostat -Hp 60 2", Fixture("zfs/iostat_hp_two_pools.txt"));
  FakeClock clock{TimePoint(std::chrono::seconds(kZfsNow))};
  HostContext ctx;
  ctx.runner = &runner;
  ctx.clock = &clock;
  auto c = NewLinuxZFSPoolCollector(ctx, kZfsHost, 60);
  ASSERT_TRUE(c->TryInit().has_value());

  std::thread first([&] { EXPECT_EQ(c->Collect()->architectures.size(), 2u); });
  // Makes sure the first pass is inside its iostat run before the second thread exists; otherwise
  // the check below could pass without any contention.
  ASSERT_TRUE(runner.WaitStarted(1, 10s));
  std::thread second([&] { EXPECT_EQ(c->Collect()->architectures.size(), 2u); });
  // The second pass must not start its run while the first is still
  // sampling; give it every chance to do so wrongly.
  EXPECT_FALSE(runner.WaitStarted(2, 200ms));
  // Lets the first pass finish; the second then finds the gate open and completes without another
  // release.
  runner.Release();
  first.join();
  second.join();
  EXPECT_EQ(runner.max_running(), 1);
  // Two calls show that the second pass took its own sample and did not reuse the first one's
  // report.
  EXPECT_EQ(runner.CountCalls(std::string(kZpool) + " iostat -Hp 60 2"), 2);
}

}  // namespace
}  // namespace vestro
