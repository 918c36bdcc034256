// One whole collection pass (every registered collector through the Linux
// adapter) on the fixture host, again and again: the agent's own CPU per
// pass once it runs, after the one-time work of its first pass (compiling
// its regular expressions, binding library symbols, creating thread stacks)
// is done. The commands are the fake tools of tests/fakes/bin, which answer
// at once; the CPU column counts the agent's threads only, not the commands.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/logger/logger.h"
#include "agent/system/linux_system_adapter.h"

namespace vestro {
namespace {

const std::string kFakeBin = std::string(VESTRO_SOURCE_DIR) + "/tests/fakes/bin";
const std::string kHostRoot = std::string(VESTRO_SOURCE_DIR) + "/tests/fixtures/host";

// Real processes; programs named by an absolute path come from the fakes.
class FakeToolRunner : public CommandRunner {
 protected:
  Result<std::string> Execute(const std::vector<std::string>& argv,
                              const CommandOptions& options) override {
    std::vector<std::string> real = argv;
    if (!real.empty() && real[0].starts_with('/')) {
      std::string fake =
          kFakeBin + "/" + std::filesystem::path(real[0]).filename().string();
      if (std::filesystem::exists(fake)) real[0] = fake;
    }
    return process_.Run(real, options);
  }

 private:
  ProcessRunner process_;
};

void BM_CollectionPass(benchmark::State& state) {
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
  for (auto _ : state) {
    auto pass = adapter.Collect();
    benchmark::DoNotOptimize(pass);
  }
}
// CPU of every thread of the process (the collectors run on threads of their
// own), commands excluded.
BENCHMARK(BM_CollectionPass)->Unit(benchmark::kMillisecond)->Iterations(20)->MeasureProcessCPUTime();

}  // namespace
}  // namespace vestro
