// The agent binary on a host whose every tool misbehaves, or whose files are
// missing: the debug run still completes, delivers what the sound sources
// gave and the host record, and exits 0.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "e2e/agent_run.h"
#include "fakes/fake_docker_engine.h"

namespace vestro {
namespace {

using testing::DebugRun;
using testing::RunOptions;
using testing::StartReceiver;
using testing::TempDir;

// A bin directory with one program per fake tool, each running `body`.
std::string ToolsThatAll(const TempDir& dir, const std::string& body) {
  std::filesystem::create_directories(dir.Join("bin"));
  for (const auto& entry : std::filesystem::directory_iterator(testing::kFakeBin)) {
    std::string name = entry.path().filename();
    std::string path = dir.Join("bin/" + name);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  return dir.Join("bin");
}

struct Mode {
  const char* name;
  std::string body;
};

TEST(FaultRunTest, EveryToolMisbehaving) {
  const std::vector<Mode> modes = {
      {"silent", "exit 0"},
      {"failing", "echo 'something broke' >&2; exit 3"},
      {"garbage", "head -c 4096 /dev/urandom; echo; echo '| : -- nan inf 1e999 -1 \"x'"},
      // The fake's own answer cut in the middle of a line (run without the
      // preload, which would send it back here).
      {"truncated", "env -u LD_PRELOAD \"" + testing::kFakeBin +
                        "/$(basename \"$0\")\" \"$@\" | head -c 700"},
      {"ten megabytes", "head -c 10485760 /dev/zero | tr '\\0' 'x'; echo"},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    auto server = StartReceiver();
    ASSERT_TRUE(server);
    TempDir dir;
    std::string bin = ToolsThatAll(dir, mode.body);
    RunOptions options;
    options.env = {{"PATH", bin + ":" + std::getenv("PATH")}, {"VESTRO_FAKE_TOOLS", bin}};
    auto run = DebugRun(dir, {server->address()}, options);
    ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000) << run.err.substr(0, 4000);
    EXPECT_NE(run.out.find("Debug run complete.\n"), std::string::npos);
    // The host record always arrives; the metric batch carries the sources
    // that do not depend on the tools (memory and pressure files).
    auto archs = server->CallsOf("SendArchitecture");
    ASSERT_EQ(archs.size(), 1u);
    EXPECT_EQ(archs[0].message["items"].back()["item_id"], testing::kFixtureHostUuid);
    auto batches = server->CallsOf("SendMetricBatch");
    ASSERT_EQ(batches.size(), 1u);
    const auto& sample = batches[0].message["system_samples"][0];
    EXPECT_TRUE(sample.contains("mem_util")) << sample;
    EXPECT_TRUE(sample.contains("psi_cpu_some")) << sample;
  }
}

TEST(FaultRunTest, MissingHostFiles) {
  auto server = StartReceiver();
  ASSERT_TRUE(server);
  TempDir dir;
  std::filesystem::create_directories(dir.Join("empty"));
  RunOptions options;
  // /proc and /sys are empty: no meminfo, pressure, vmstat, loadavg,
  // /sys/block or /sys/class/net. The identity still comes from /etc.
  options.env = {{"HOST_PROC", dir.Join("empty")}, {"HOST_SYS", dir.Join("empty")}};
  auto run = DebugRun(dir, {server->address()}, options);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Debug run complete.\n"), std::string::npos);
  auto archs = server->CallsOf("SendArchitecture");
  ASSERT_EQ(archs.size(), 1u);
  EXPECT_EQ(archs[0].message["items"].back()["item_id"], testing::kFixtureHostUuid);
  EXPECT_EQ(server->CallsOf("SendMetricBatch").size(), 1u);
}

TEST(FaultRunTest, NoMachineIdAnywhere) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("etc"));
  RunOptions options;
  options.env = {{"HOST_ETC", dir.Join("etc")}};
  auto run = DebugRun(dir, {"127.0.0.1:1"}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Cannot establish the host identity: "), std::string::npos) << run.err;
}

// A container engine that accepts every connection and never answers: each
// request is given up at the engine client's 30-second limit (the two
// probes at start-up one after the other, the pass's requests within one
// deadline), the pass completes without containers and volumes, and
// everything else is sent.
TEST(FaultRunTest, ContainerEngineThatNeverAnswers) {
  testing::FakeDockerEngine engine;
  for (const char* path : {"/containers/json?all=true&size=true", "/volumes", "/system/df"}) {
    engine.Set(path, "[]", 200, std::chrono::minutes(10));
  }
  auto server = StartReceiver();
  ASSERT_TRUE(server);
  TempDir dir;
  RunOptions options;
  options.env = {{"HOST_VAR", engine.var_root()}};
  options.timeout_seconds = 200;
  const auto started = std::chrono::steady_clock::now();
  auto run = DebugRun(dir, {server->address()}, options);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Debug run complete.\n"), std::string::npos);
  // Both engine collectors are kept at start-up, each after its 30
  // seconds and one WARN; the pass asks them again, side by side, quietly.
  const std::string log = run.out + run.err;
  EXPECT_NE(log.find("[WARN] [docker_container] Failed to list containers at start-up (GET "
                     "/containers/json?all=true&size=true failed: no answer within 30s); trying "
                     "again at every pass\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARN] [docker_volume] Failed to list volumes at start-up (GET /volumes "
                     "failed: no answer within 30s); trying again at every pass\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Failed to initialize configuration collector 'docker_"), std::string::npos);
  EXPECT_EQ(log.find("Failed to list containers: "), std::string::npos) << log;
  EXPECT_GE(took, std::chrono::seconds(90));
  EXPECT_LT(took, std::chrono::seconds(150));

  auto archs = server->CallsOf("SendArchitecture");
  ASSERT_EQ(archs.size(), 1u);
  for (const auto& a : archs[0].message["items"]) EXPECT_NE(a["subsystem"], "docker") << a;
  auto batches = server->CallsOf("SendMetricBatch");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].message["system_samples"][0].contains("mem_util"));
}

}  // namespace
}  // namespace vestro
