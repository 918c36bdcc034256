// One whole collection pass (every registered collector through the Linux
// adapter) on the fixture host, again and again: the agent's own CPU per
// pass once it runs, after the one-time work of its first pass (compiling
// its regular expressions, binding library symbols, creating thread stacks)
// is done. The commands are the fake tools of tests/fakes/bin, which answer
// at once; the CPU column counts the agent's threads only, not the commands.
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/logger/logger.h"
#include "agent/startup.h"
#include "agent/system/linux_system_adapter.h"

namespace vestro {
namespace {

const std::string kFakeBin = std::string(VESTRO_SOURCE_DIR) + "/tests/fakes/bin";
const std::string kHostRoot = std::string(VESTRO_SOURCE_DIR) + "/tests/fixtures/host";

// Real processes; programs named by an absolute path come from the fakes.
class FakeToolRunner : public CommandRunner {
 public:
  std::atomic<long> commands{0};
  // Once set, a command line run before gets its recorded result back
  // without a process.
  std::atomic<bool> replay{false};

 protected:
  Result<std::string> Execute(const std::vector<std::string>& argv,
                              const CommandOptions& options) override {
    ++commands;
    std::string line;
    for (const auto& a : argv) line += a + '\n';
    if (replay) {
      std::lock_guard lock(mu_);
      if (auto it = recorded_.find(line); it != recorded_.end()) return it->second;
    }
    auto result = Spawn(argv, options);
    std::lock_guard lock(mu_);
    recorded_.insert_or_assign(line, result);
    return result;
  }

 private:
  Result<std::string> Spawn(const std::vector<std::string>& argv, const CommandOptions& options) {
    std::vector<std::string> real = argv;
    if (!real.empty() && real[0].starts_with('/')) {
      std::string fake =
          kFakeBin + "/" + std::filesystem::path(real[0]).filename().string();
      if (std::filesystem::exists(fake)) real[0] = fake;
    }
    return process_.Run(real, options);
  }

  ProcessRunner process_;
  std::mutex mu_;
  std::map<std::string, Result<std::string>> recorded_;
};

// Passes on the fixture host; with `replay`, every command after the first
// pass answers from memory, which leaves the agent's own work.
void RunPasses(benchmark::State& state, bool replay) {
  ConfigureAllocator();  // as the agent's main does
  Init("error", {}, "/dev/null", false);
  setenv("PATH", (kFakeBin + ":" + std::getenv("PATH")).c_str(), 1);
  static FakeToolRunner runner;
  static HostPaths paths = HostPaths()
                               .With(HostPaths::kProc, kHostRoot + "/proc")
                               .With(HostPaths::kSys, kHostRoot + "/sys")
                               .With(HostPaths::kEtc, kHostRoot + "/etc")
                               .With(HostPaths::kDev, kHostRoot + "/dev")
                               .With(HostPaths::kRun, kHostRoot + "/run")
                               .With(HostPaths::kVar, kHostRoot + "/var");
  HostContext host{&runner, &DefaultClock(), &paths};
  AgentConfig config;
  auto sys = std::make_unique<LinuxSystem>("Linux_h", config, host, "", std::nullopt);
  LinuxSystemAdapter adapter(std::move(sys), host);
  adapter.InitCollectorManager();
  // The first pass pays the one-time costs.
  if (auto first = adapter.Collect(); !first || first->metrics.size() == 0) {
    state.SkipWithError("the first pass collected nothing");
    return;
  }
  runner.replay = replay;
  const long before = runner.commands;
  for (auto _ : state) {
    auto pass = adapter.Collect();
    benchmark::DoNotOptimize(pass);
  }
  state.counters["commands"] = benchmark::Counter(static_cast<double>(runner.commands - before),
                                                  benchmark::Counter::kAvgIterations);
  runner.replay = false;
}

void BM_CollectionPass(benchmark::State& state) { RunPasses(state, false); }
// CPU of every thread of the process (the collectors run on threads of their
// own), commands excluded.
BENCHMARK(BM_CollectionPass)->Unit(benchmark::kMillisecond)->Iterations(20)->MeasureProcessCPUTime();

// The same passes with no process started: each command answers at once
// with what it printed in the first pass. The difference to the pass above
// is what the commands cost the agent.
void BM_CollectionPassCommandsReplayed(benchmark::State& state) { RunPasses(state, true); }
BENCHMARK(BM_CollectionPassCommandsReplayed)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->MeasureProcessCPUTime();

// What starting one command and reaping it costs the agent itself (its own
// CPU, the command's excluded): the kernel's work of creating and ending a
// process, charged to the parent, which no agent code can avoid. A pass pays
// it once per command.
void BM_CommandStartAndReap(benchmark::State& state) {
  ProcessRunner runner;
  if (auto out = runner.Run({"/bin/true"}); !out) {
    state.SkipWithError(out.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto out = runner.Run({"/bin/true"});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CommandStartAndReap)->Unit(benchmark::kMillisecond)->Iterations(300)->MeasureProcessCPUTime();

}  // namespace
}  // namespace vestro
