// Seven simulated days of the whole agent (manager, Linux adapter and every
// registered collector) on the fixture host, on a fake clock, against the
// recording receivers, with process and container churn: new process ids
// and container ids on every pass. A second server is away (refuses every
// call) for the whole of day 3: its outbox holds that day within its bound
// and delivers it on day 4, so that by the end both servers have received
// the same metric samples, kernel log entries and process snapshots. At the
// start and at the end of every day it measures the buffers, the outbox, the
// largest message sent that day, heap use, open file descriptors and
// threads, prints them, and checks they stay bounded.
//
// Commands: the fake tools of tests/fakes/bin, each run once for real and
// replayed afterwards (a pass would otherwise start thirty processes), except
// `ps`, whose listings are generated per pass.
//
// Run: VESTRO_SOAK=1 build/tests/soak_soak_test (VESTRO_SOAK_DAYS=N for
// another length, VESTRO_SOAK_LOG=file to keep the agent's log,
// VESTRO_SOAK_EXIT_HELD=1 under a heap profiler).
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/config/config.h"
#include "agent/config/yaml_config.h"
#include "agent/logger/logger.h"
#include "agent/manager/manager.h"
#include "fakes/fake_docker_engine.h"
#include "support/test_support.h"
#include "support/whole_agent.h"
#include "tools/receiver/receiver.h"

namespace vestro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeDockerEngine;
using testing::Fixture;

using testing::kFakeToolDir;
constexpr int kProcesses = 150;
constexpr int kContainers = 3;

// Runs each fake tool once and replays its answer; `ps` answers from the
// churn of the current pass.
class ReplayRunner : public CommandRunner {
 public:
  void SetPass(int pass) {
    std::lock_guard lock(mu_);
    pass_ = pass;
  }
  size_t Replies() {
    std::lock_guard lock(mu_);
    return replies_.size();
  }

 protected:
  Result<std::string> Execute(const std::vector<std::string>& argv,
                              const CommandOptions& options) override {
    std::string key;
    for (const auto& a : argv) key += (key.empty() ? "" : " ") + a;
    int pass;
    {
      std::lock_guard lock(mu_);
      pass = pass_;
      if (argv[0] != "ps") {
        if (auto it = replies_.find(key); it != replies_.end()) return it->second;
      }
    }
    if (argv[0] == "ps") return key.find("ppid") != std::string::npos ? Snapshot(pass) : Jobs(pass);
    std::vector<std::string> real = argv;
    // Programs named by absolute path come from the fakes too.
    real[0] = testing::FakeToolFor(real[0]);
    auto out = process_.Run(real, options);
    std::lock_guard lock(mu_);
    replies_.emplace(key, out);
    return out;
  }

 private:
  static int Pid(int pass, int i) {
    static const bool fixed = std::getenv("VESTRO_SOAK_FIXED_PIDS") != nullptr;
    return 100000 + (fixed ? 0 : (pass % 20000) * kProcesses) + i;
  }
  static std::string Snapshot(int pass) {
    std::string out;
    for (int i = 0; i < kProcesses; ++i) {
      out += fmt::format("{:>7} {:>7} root      {:>3}.0  0.1 168000 12000 ?        Ss    {:>7} "
                         "00:00:05 /usr/bin/worker --task {}\n",
                         Pid(pass, i), 1, i % 90, 60 + i, Pid(pass, i));
    }
    return out;
  }
  static std::string Jobs(int pass) {
    std::string out = "    PID USER         TIME ELAPSED    VSZ   RSS COMMAND\n";
    for (int i = 0; i < kProcesses; ++i) {
      out += fmt::format("{:>7} root     00:00:{:02} {:>7} 168000 12000 /usr/bin/worker --task {}\n",
                         Pid(pass, i), i % 60, 60 + i, Pid(pass, i));
    }
    return out;
  }

  std::mutex mu_;
  int pass_ = 0;
  std::map<std::string, Result<std::string>> replies_;
  ProcessRunner process_;
};

// New running containers on every pass, with their statistics.
class ContainerChurn {
 public:
  explicit ContainerChurn(FakeDockerEngine& engine) : engine_(engine) {
    engine_.Set("/volumes", Fixture("docker/volumes.json"));
    engine_.Set("/system/df", Fixture("docker/system_df.json"));
  }
  void SetPass(int pass) {
    for (const auto& id : ids_) {
      engine_.Remove("/containers/" + id + "/stats?stream=false");
      engine_.Remove("/containers/" + id + "/json");
    }
    ids_.clear();
    json list = json::array();
    const json templ = json::parse(Fixture("docker/containers_mixed.json"))[0];
    const std::string stats = Fixture("docker/stats_cgroup_v1.json");
    const std::string inspect = Fixture("docker/inspect_running.json");
    for (int k = 0; k < kContainers; ++k) {
      std::string id = fmt::format("{:016x}{:048x}", pass, k);
      json c = templ;
      c["Id"] = id;
      c["Names"] = json::array({fmt::format("/job-{}-{}", pass, k)});
      list.push_back(c);
      json s = json::parse(stats);
      s["id"] = id;
      engine_.Set("/containers/" + id + "/stats?stream=false", s.dump());
      engine_.Set("/containers/" + id + "/json", inspect);
      ids_.push_back(id);
    }
    engine_.Set("/containers/json?all=true&size=true", list.dump());
  }

 private:
  FakeDockerEngine& engine_;
  std::vector<std::string> ids_;
};

// What a server took: metric samples (entity rows), kernel log entries and
// process snapshots.
struct Taken {
  size_t samples = 0, entries = 0, snapshots = 0;

  void Add(const receiver::Receiver& r) {
    for (const auto& c : r.Calls()) {
      if (!c.ok()) continue;
      if (c.method == "SendMetricBatch") {
        for (const auto& [field, rows] : c.message.items()) {
          if (field.ends_with("_samples")) samples += rows.size();
        }
      } else if (c.method == "SendSysLogEntries") {
        entries += c.message["entries"].size();
      } else if (c.method == "SendProcessSnapshots") {
        snapshots += c.message["snapshots"].size();
      }
    }
  }
};

struct Figures {
  Manager::BufferSizes buffers;
  size_t outbox_bytes = 0;
  size_t largest_message = 0;
  size_t heap_bytes = 0;
  size_t fds = 0;
  size_t threads = 0;
  // The fewest threads seen at the day's hourly checks: a thread that
  // leaks raises it, while threads that happen to be running at one check
  // (a pass ending, the library's own workers) do not.
  size_t fewest_threads = 0;
};

TEST(SoakTest, SevenDaysOfChurnStayBounded) {
  // About six minutes of real time for seven days: run on request
  // (VESTRO_SOAK=1), not with every test run.
  if (std::getenv("VESTRO_SOAK") == nullptr && std::getenv("VESTRO_SOAK_DAYS") == nullptr) {
    GTEST_SKIP() << "set VESTRO_SOAK=1 to run the seven-day soak";
  }
  testing::TempDir logs;
  // VESTRO_SOAK_LOG keeps the agent's log (level info) for investigations.
  const char* keep = std::getenv("VESTRO_SOAK_LOG");
  Init(keep ? "info" : "error", {}, keep ? keep : logs.Join("agent.log"), false);

  FakeDockerEngine engine;
  ContainerChurn containers(engine);
  ReplayRunner runner;
  FakeClock clock(LocalTime(2026, 3, 2, 0, 0, 30));
  const HostPaths paths = testing::FixtureHostPaths(engine.var_root());
  // `which zpool` and the commands named without a path come from the fakes.
  setenv("PATH", (kFakeToolDir + ":" + std::getenv("PATH")).c_str(), 1);

  receiver::Options ropts;
  ropts.address = "127.0.0.1:0";
  auto server = receiver::Receiver::Start(std::move(ropts));
  ASSERT_TRUE(server) << server.error().message;

  // A second server, away on day 3.
  receiver::Options away_opts;
  away_opts.address = "127.0.0.1:0";
  auto failing = receiver::Receiver::Start(std::move(away_opts));
  ASSERT_TRUE(failing) << failing.error().message;

  // The fake tools stand for the host: gather through them. The second
  // server is away for 24 hours: its calls are kept a little longer than
  // that, so that the first ones of the day are still there when it comes
  // back; the bound is small enough to matter.
  constexpr int kOutboxMb = 64;
  auto doc = ParseYAMLConfig(
      "collection:\n  use_commands: true\ndelivery:\n  retry_hours: 26\n  outbox_mb: " +
      std::to_string(kOutboxMb) + "\nservers:\n  - host: 127.0.0.1\n    port: " +
      std::to_string((*server)->port()) + "\n  - host: 127.0.0.1\n    port: " +
      std::to_string((*failing)->port()) + "\n");
  ASSERT_TRUE(doc) << doc.error().message;
  AgentConfig config = ToAgentConfig(*doc);

  containers.SetPass(0);  // the engine answers before the collectors start
  auto manager = NewManager(config, testing::WholeAgentOptions(runner, clock, paths));
  ASSERT_TRUE(manager) << manager.error().message;
  Manager& m = **manager;
  m.Init();
  std::jthread loop([&m] { m.StartManager(); });

  int pass = 0;
  auto next_pass = [&] {
    ++pass;
    runner.SetPass(pass);
    containers.SetPass(pass);
    testing::RunNextPass(m, clock);
  };
  auto measure = [&](size_t largest) {
    Figures f;
    f.buffers = m.Buffered();
    f.outbox_bytes = m.Outboxes()[1].bytes;
    f.largest_message = largest;
    f.heap_bytes = mallinfo2().uordblks;
    f.fds = testing::OpenFdCount();
    f.threads = testing::ThreadCount();
    return f;
  };
  auto print = [](int day, const char* when, const Figures& f) {
    std::printf(
        "day %d %-5s: buffers samples=%zu topology=%zu properties=%zu syslogs=%zu | outbox "
        "%.1f MiB | largest message %zu B | heap %.1f MiB | fds %zu | threads %zu\n",
        day, when, f.buffers.metric_samples, f.buffers.architectures, f.buffers.property_items,
        f.buffers.syslogs, f.outbox_bytes / 1048576.0, f.largest_message,
        f.heap_bytes / 1048576.0, f.fds, f.threads);
  };

  // VESTRO_SOAK_DAYS shortens (or lengthens) the run for investigations.
  int days = 7;
  if (const char* d = std::getenv("VESTRO_SOAK_DAYS")) days = std::max(2, std::atoi(d));
  std::vector<Figures> ends;
  Taken near, away;
  size_t largest_outbox = 0;
  size_t heap_before_away = 0, largest_heap_away = 0;
  constexpr int kAwayDay = 3;
  auto drain = [&](size_t& largest) {  // keep the fakes' records small
    for (const auto& c : (*server)->Calls()) largest = std::max(largest, c.line.size());
    near.Add(**server);
    away.Add(**failing);
    (*server)->ClearCalls();
    (*failing)->ClearCalls();
    engine.ClearRequests();
  };
  for (int day = 1; day <= days; ++day) {
    if (day == kAwayDay) {
      heap_before_away = mallinfo2().uordblks;
      (*failing)->RefuseFor(std::chrono::hours(24 * 365));
    }
    if (day == kAwayDay + 1) (*failing)->RefuseFor(0ms);
    print(day, "start", measure(0));
    size_t largest = 0;
    size_t fewest_threads = SIZE_MAX;
    for (int i = 0; i < 24 * 60; ++i) {
      next_pass();
      if (i % 60 == 59) {
        fewest_threads = std::min(fewest_threads, testing::ThreadCount());
        drain(largest);
        largest_outbox = std::max(largest_outbox, m.Outboxes()[1].bytes);
        if (day == kAwayDay) {
          largest_heap_away = std::max(largest_heap_away, size_t{mallinfo2().uordblks});
        }
      }
    }
    drain(largest);
    ends.push_back(measure(largest));
    ends.back().fewest_threads = fewest_threads;
    print(day, "end", ends.back());
    std::printf("        fewest threads at the hourly checks: %zu\n", fewest_threads);
    std::printf("        commands replayed: %zu distinct\n", runner.Replies());
  }
  // VESTRO_SOAK_EXIT_HELD ends the process here, before anything is freed,
  // so that a heap profiler run around it (heaptrack) reports as "leaked"
  // exactly what the agent holds after the last day.
  if (std::getenv("VESTRO_SOAK_EXIT_HELD") != nullptr) {
    std::fflush(stdout);
    std::_Exit(0);
  }
  m.StopManager();
  loop = {};
  size_t after_stop = 0;
  drain(after_stop);

  // Bounded: the buffers never exceed their flush sizes or a day of
  // reported items, and from day 2 on (a day of property items retained)
  // nothing grows from one day to the next beyond noise.
  for (const Figures& f : ends) {
    EXPECT_LT(f.buffers.metric_samples, kSamplesPerBatch);
    EXPECT_LT(f.buffers.syslogs, kSyslogBatchSize);
    EXPECT_LE(f.buffers.property_items, static_cast<size_t>(24 * 60 * kContainers + 200));
  }
  // The day away: the outbox within its bound, the heap grown by no more
  // than that, and everything delivered afterwards.
  std::printf("outbox: largest %.1f MiB; heap during the day away: %.1f MiB over the day before\n",
              largest_outbox / 1048576.0,
              (static_cast<double>(largest_heap_away) - heap_before_away) / 1048576.0);
  std::printf("taken: near %zu samples, %zu entries, %zu snapshots; away %zu, %zu, %zu\n",
              near.samples, near.entries, near.snapshots, away.samples, away.entries,
              away.snapshots);
  EXPECT_LE(largest_outbox, size_t{kOutboxMb} << 20);
  if (days >= kAwayDay) {
    EXPECT_GT(largest_outbox, 0u);
    EXPECT_LE(largest_heap_away, heap_before_away + (size_t{kOutboxMb} << 20) + (4u << 20));
  }
  EXPECT_EQ(away.samples, near.samples);
  EXPECT_EQ(away.entries, near.entries);
  EXPECT_EQ(away.snapshots, near.snapshots);

  const Figures& day2 = ends[1];
  const Figures& day7 = ends.back();
  EXPECT_LE(day7.buffers.property_items, day2.buffers.property_items + 10);
  EXPECT_LE(day7.largest_message, day2.largest_message * 5 / 4 + 4096);
  EXPECT_LE(day7.heap_bytes, day2.heap_bytes + (1u << 20));
  EXPECT_LE(day7.fds, day2.fds + 2);
  EXPECT_LE(day7.fewest_threads, day2.fewest_threads + 2);
}

}  // namespace
}  // namespace vestro
