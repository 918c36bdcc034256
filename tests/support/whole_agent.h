// The whole agent (manager, Linux adapter, every registered collector) on
// the fixture host and a fake clock, for the tests that drive it pass by
// pass: the host roots, the manager's options, the next pass, and the
// process's own threads and descriptors.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "agent/client/agent_client.h"
#include "agent/manager/manager.h"
#include "agent/utils/clock.h"
#include "agent/utils/host_paths.h"

namespace vestro::testing {

inline const std::string kFakeToolDir = std::string(VESTRO_SOURCE_DIR) + "/tests/fakes/bin";
inline const std::string kFixtureHostRoot = std::string(VESTRO_FIXTURES_DIR) + "/host";

// The fixture host's /proc, /sys, /etc, /dev and /run, with /var at
// `var_root` (where a fake container engine puts its socket).
inline HostPaths FixtureHostPaths(const std::string& var_root) {
  HostPaths paths;
  paths.With(HostPaths::kProc, kFixtureHostRoot + "/proc")
      .With(HostPaths::kSys, kFixtureHostRoot + "/sys")
      .With(HostPaths::kEtc, kFixtureHostRoot + "/etc")
      .With(HostPaths::kDev, kFixtureHostRoot + "/dev")
      .With(HostPaths::kRun, kFixtureHostRoot + "/run")
      .With(HostPaths::kVar, var_root);
  return paths;
}

// A program the agent names by an absolute path ("/bin/lsblk") taken from
// the fake tools in `bin` when a fake of that name is there; any other
// program unchanged.
inline std::string FakeToolFor(const std::string& program, const std::string& bin = kFakeToolDir) {
  if (!program.starts_with('/')) return program;
  std::string fake = bin + "/" + std::filesystem::path(program).filename().string();
  return std::filesystem::exists(fake) ? fake : program;
}

// The manager's options for the agent on `paths` running commands with
// `runner`, every clock on `clock`, calls to servers given 10 s.
inline ManagerOptions WholeAgentOptions(CommandRunner& runner, FakeClock& clock,
                                        const HostPaths& paths) {
  ManagerOptions options;
  options.host.runner = &runner;
  options.host.clock = &clock;
  options.host.paths = &paths;
  options.client_factory = [&clock](const std::string& address, const AgentConfig&) {
    ClientOptions o;
    o.clock = &clock;
    o.call_deadline = std::chrono::seconds(10);
    return NewAgentClient(address, false, false, {}, o);
  };
  return options;
}

// Moves the clock to the next minute boundary once the manager waits for
// it, and waits (really) until that pass has completed.
inline void RunNextPass(Manager& manager, FakeClock& clock) {
  clock.WaitForSleepers(1);
  const size_t before = manager.CompletedPasses();
  clock.Set(std::chrono::floor<std::chrono::minutes>(clock.Now()) + std::chrono::minutes(1));
  while (manager.CompletedPasses() == before) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Threads and open file descriptors of this process.
inline size_t ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = status.find("Threads:");
  return at == std::string::npos ? 0 : std::strtoul(status.c_str() + at + 8, nullptr, 10);
}
inline size_t OpenFdCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace vestro::testing
