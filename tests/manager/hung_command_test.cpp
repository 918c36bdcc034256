// A command that never returns, with the whole agent (manager, Linux adapter
// and every registered collector) on the fixture host: `df` hangs, and so
// does a child it leaves behind. The runner kills the command's process group
// at its deadline, the filesystem collector reports nothing for that pass,
// every other collector reports as usual, the next passes run the same way,
// and neither processes nor threads pile up.
//
// The commands are the fake tools of tests/fakes/bin, run for real; their
// deadline is cut from two minutes to two seconds so the test stays short.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "agent/config/config.h"
#include "agent/config/yaml_config.h"
#include "agent/logger/logger.h"
#include "agent/manager/manager.h"
#include "support/test_support.h"
#include "support/whole_agent.h"
#include "tools/receiver/receiver.h"

namespace vestro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kDeadline = 2s;
// The hung `df` and the child it leaves behind are found by these arguments.
constexpr const char* kHungSleep = "86399";
constexpr const char* kOrphanSleep = "86398";

// Runs commands for real with their deadline capped at kDeadline; programs
// named by an absolute path come from the fake tools.
class CappedRunner : public CommandRunner {
 public:
  explicit CappedRunner(std::string bin) : bin_(std::move(bin)) {}

 protected:
  Result<std::string> Execute(const std::vector<std::string>& argv,
                              const CommandOptions& options) override {
    std::vector<std::string> real = argv;
    if (!real.empty()) real[0] = testing::FakeToolFor(real[0], bin_);
    CommandOptions capped = options;
    capped.timeout = std::min<std::chrono::milliseconds>(options.timeout, kDeadline);
    return process_.Run(real, capped);
  }

 private:
  std::string bin_;
  ProcessRunner process_;
};

// Processes (not zombies) whose command line is "sleep <arg>".
int SleepersWith(const std::string& arg) {
  int n = 0;
  const std::string wanted = std::string("sleep") + '\0' + arg + '\0';
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline == wanted) ++n;
  }
  return n;
}

// Whether every `sleep <arg>` has left /proc within `limit`.
bool GoneWithin(const std::string& arg, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (SleepersWith(arg) != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(HungCommandTest, KilledAtItsDeadlineWhileTheOtherCollectorsReport) {
  testing::TempDir dir;
  // The fake tools, with a `df` that never answers and leaves a child behind
  // holding its output open.
  const std::string bin = dir.Join("bin");
  fs::create_directories(bin);
  for (const auto& tool : fs::directory_iterator(testing::kFakeToolDir)) {
    if (tool.path().filename() == "df") continue;
    fs::create_symlink(tool.path(), bin + "/" + tool.path().filename().string());
  }
  {
    std::ofstream df(bin + "/df");
    df << "#!/bin/sh\nsleep " << kOrphanSleep << " &\nexec sleep " << kHungSleep << "\n";
  }
  fs::permissions(bin + "/df", fs::perms::owner_all, fs::perm_options::add);
  setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);

  const std::string log_file = dir.Join("agent.log");
  Init("info", {}, log_file, false);

  CappedRunner runner(bin);
  FakeClock clock(LocalTime(2026, 3, 2, 10, 0, 30));
  const HostPaths paths = testing::FixtureHostPaths(dir.Join("var"));

  receiver::Options ropts;
  ropts.address = "127.0.0.1:0";
  auto server = receiver::Receiver::Start(std::move(ropts));
  ASSERT_TRUE(server) << server.error().message;
  // The fake tools stand for the host: gather through them.
  auto doc = ParseYAMLConfig("collection:\n  use_commands: true\nservers:\n  - host: 127.0.0.1\n    port: " +
                             std::to_string((*server)->port()) + "\n");
  ASSERT_TRUE(doc) << doc.error().message;

  auto manager = NewManager(ToAgentConfig(*doc), testing::WholeAgentOptions(runner, clock, paths));
  ASSERT_TRUE(manager) << manager.error().message;
  Manager& m = **manager;
  m.Init();
  std::jthread loop([&m] { m.StartManager(); });

  std::vector<size_t> threads;
  for (int pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    const auto started = std::chrono::steady_clock::now();
    testing::RunNextPass(m, clock);
    const auto took = std::chrono::steady_clock::now() - started;
    // The pass waited for the deadline, and not much longer.
    EXPECT_GE(took, kDeadline);
    EXPECT_LT(took, kDeadline + 20s);
    // Killed with its process group: neither sleep is left running. The
    // kill is sent when the deadline passes; a killed process still shows
    // in /proc until the kernel has run its exit, which on a loaded machine
    // can be after the pass has returned.
    EXPECT_TRUE(GoneWithin(kHungSleep, 10s)) << SleepersWith(kHungSleep) << " left";
    EXPECT_TRUE(GoneWithin(kOrphanSleep, 10s)) << SleepersWith(kOrphanSleep) << " left";
    threads.push_back(testing::ThreadCount());
  }
  // No collector thread is left waiting on the hung command.
  EXPECT_LE(threads[2], threads[0] + 2);

  m.StopManager();
  loop = {};

  // Three samples of the host's own metrics, none of the filesystems.
  auto batches = (*server)->CallsOf("SendMetricBatch");
  ASSERT_EQ(batches.size(), 1u);
  const json& batch = batches[0].message;
  ASSERT_TRUE(batch.contains("system_samples")) << batch.dump().substr(0, 2000);
  EXPECT_EQ(batch.at("system_samples").size(), 3u);
  ASSERT_TRUE(batch.contains("lan_samples")) << batch.dump().substr(0, 2000);
  EXPECT_FALSE(batch.at("lan_samples").empty());
  EXPECT_FALSE(batch.contains("filesystem_samples")) << batch.at("filesystem_samples");
  for (const auto& call : (*server)->CallsOf("SendArchitecture")) {
    for (const auto& a : call.message.at("items")) EXPECT_NE(a.value("subsystem", ""), "fs") << a;
  }

  // Each pass logged the filesystem collector's failure with the deadline.
  std::ifstream in(log_file);
  int failures = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("'linux_fs'") != std::string::npos &&
        line.find("timed out after 2s") != std::string::npos) {
      ++failures;
    }
  }
  EXPECT_EQ(failures, 3);
}

}  // namespace
}  // namespace vestro
