// The agent binary against a container engine that misbehaves: a debug run
// on the fixture host with the fake engine on the host's
// /var/run/docker.sock, the agent's process watched as it ends (its wall
// time and, through wait4, its peak resident size).
//
// - An engine whose every answer is 200 MB: the answers are refused past
//   their bound, the run stays small and quick, its log lines short, and
//   the host's own topology and properties reach the server.
// - An engine whose stats never answer for six running containers: the
//   six are asked at once and cost one deadline (30 s) together, so the
//   pass ends within its minute; the containers are reported without
//   metrics, with one WARN.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/agent_run.h"
#include "fakes/fake_docker_engine.h"

namespace vestro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeDockerEngine;
using testing::Fixture;
using testing::StartReceiver;
using testing::TempDir;

const std::string kHost = testing::kFixtureHostUuid;
const std::string kList = "/containers/json?all=true&size=true";

// Peak resident size an agent run may reach (the agent alone, gRPC and
// libcurl loaded, takes some 22 MB of it). Sanitizer builds take several
// times as much and are not held to it.
constexpr long kMaxRssKb = 50 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRssBounded = false;
#else
constexpr bool kRssBounded = true;
#endif
// A debug run lasts one pass; its minute is the bound.
constexpr auto kPassMinute = 60s;

struct MeasuredRun {
  int status = -1;  // exit status, 128 + signal, or -1 when it had to be killed
  std::string out, err;
  std::chrono::steady_clock::duration took{};
  long max_rss_kb = 0;
};

// `vestro-agent -d` in `dir` on the fixture host, with `env` added, sending
// to `server`; killed after `limit`.
MeasuredRun MeasuredDebugRun(const TempDir& dir, const std::string& server,
                             const std::map<std::string, std::string>& env,
                             std::chrono::seconds limit) {
  const auto colon = server.rfind(':');
  dir.Write("agent.yaml", testing::kUseCommandsYaml +
                              "servers:\n  - host: " + server.substr(0, colon) +
                              "\n    port: " + server.substr(colon + 1) + "\n");
  std::map<std::string, std::string> vars = testing::FixtureHostEnv(dir);
  for (const auto& [k, v] : env) vars[k] = v;
  vars["GRPC_VERBOSITY"] = "NONE";
  std::vector<std::string> envs;
  for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) envs.push_back(std::string(name) + "=" + v);
  }

  MeasuredRun run;
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    if (!freopen("out.txt", "w", stdout) || !freopen("err.txt", "w", stderr)) _exit(127);
    if (!freopen("/dev/null", "r", stdin)) _exit(127);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    char debug[] = "-d";
    char* argv[] = {const_cast<char*>(VESTRO_AGENT_BINARY), debug, nullptr};
    execve(VESTRO_AGENT_BINARY, argv, envp.data());
    _exit(127);
  }
  // Wait for the end as an event (a pidfd), or until the limit.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ended = poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) == 1;
    close(pidfd);
  } else {
    ended = testing::WaitUntil(
        [&] {
          siginfo_t info{};
          return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
        },
        limit);
  }
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.took = std::chrono::steady_clock::now() - started;
  run.max_rss_kb = usage.ru_maxrss;
  if (ended) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("agent run: %.1f s, peak resident size %ld KiB\n",
              std::chrono::duration<double>(run.took).count(), run.max_rss_kb);
  run.out = testing::ReadWholeFile(dir.Join("out.txt"));
  run.err = testing::ReadWholeFile(dir.Join("err.txt"));
  return run;
}

size_t LongestLine(const std::string& text) {
  size_t longest = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  return longest;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

json Architectures(const receiver::Receiver& server) {
  json all = json::array();
  for (const auto& call : server.CallsOf("SendArchitecture")) {
    for (const auto& item : call.message["items"]) all.push_back(item);
  }
  return all;
}

json Properties(const receiver::Receiver& server) {
  json all = json::object();
  for (const auto& call : server.CallsOf("SendItemProperties")) {
    for (const auto& [id, item] : call.message["items"].items()) all[id] = item;
  }
  return all;
}

TEST(HostileEngineRunTest, AnswersOf200MBAreRefusedAndTheHostIsStillReported) {
  // 200 MB each, in lines of 64 KiB inside one text (one container's name,
  // one volume's name), with and without the length announced.
  const std::string unit = std::string(65535, 'x') + "\n";
  const size_t repeat = 200'000'000 / unit.size();
  FakeDockerEngine engine;
  engine.SetGenerated(kList, R"([{"Id":")" + std::string(64, 'a') + R"(","Names":["/)", unit,
                      repeat, R"("],"State":"running"}])", false);
  engine.SetGenerated("/volumes", R"({"Volumes":[{"Name":")", unit, repeat, R"("}]})", true);
  engine.SetGenerated("/system/df", R"({"Volumes":[{"Name":")", unit, repeat, R"("}]})", false);

  auto server = StartReceiver();
  ASSERT_NE(server, nullptr);
  TempDir dir;
  auto run =
      MeasuredDebugRun(dir, server->address(),
                       {{"HOST_VAR", engine.var_root()}, {"HOST_HOSTNAME", "engine-host"}}, 150s);
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000) << run.err.substr(0, 4000);
  EXPECT_LT(run.took, kPassMinute) << Seconds(run.took) << " s";
  if (kRssBounded) EXPECT_LT(run.max_rss_kb, kMaxRssKb);
  engine.Stop();  // what the engine sent is counted once its threads end
  for (const std::string path : {kList, std::string("/volumes"), std::string("/system/df")}) {
    EXPECT_GE(engine.CountRequests(path), 1) << path;
    EXPECT_LT(engine.BytesSent(path), size_t{48} << 20) << path;
  }

  // One short line for each refusal; nothing of the answers in the log.
  EXPECT_LT(run.out.size() + run.err.size(), size_t{1} << 20);
  EXPECT_LT(LongestLine(run.out), 4096u);
  EXPECT_LT(LongestLine(run.err), 4096u);
  EXPECT_EQ(run.err.find("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"), std::string::npos);
  EXPECT_EQ(testing::CountOf(run.err,
                             "[WARN] [docker_container] Failed to list containers at "
                             "start-up (GET " +
                                 kList + " failed: answer larger than 8388608 bytes)"),
            1u)
      << run.err;
  EXPECT_EQ(testing::CountOf(run.err,
                             "[WARN] [docker_volume] Failed to list volumes at start-up "
                             "(GET /volumes failed: answer larger than 8388608 bytes)"),
            1u)
      << run.err;

  // The host's own topology and properties arrive; no container item does.
  json archs = Architectures(*server);
  bool host_seen = false;
  for (const auto& a : archs) {
    if (a["item_id"] == kHost) host_seen = true;
    EXPECT_NE(a["object_id"], "docker") << a.dump().substr(0, 200);
  }
  EXPECT_TRUE(host_seen) << archs.dump().substr(0, 2000);
  EXPECT_TRUE(Properties(*server).contains(kHost));
}

TEST(HostileEngineRunTest, SixStalledStatsCostOneDeadlineAndThePassEndsWithinItsMinute) {
  FakeDockerEngine engine;
  json list = json::array();
  json summary = json::parse(Fixture("docker/containers_mixed.json"))[0];
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    json c = summary;
    const std::string id = std::string(63, 'e') + std::to_string(i);
    c["Id"] = id;
    c["Names"] = json::array({"/stalled-" + std::to_string(i)});
    c["State"] = "running";
    list.push_back(c);
    ids.push_back(id);
    engine.Hold("/containers/" + id + "/stats?stream=false",
                Fixture("docker/stats_cgroup_v1.json"));
    engine.Set("/containers/" + id + "/json", Fixture("docker/inspect_running.json"));
  }
  engine.Set(kList, list.dump());
  engine.Set("/volumes", Fixture("docker/volumes.json"));
  engine.Set("/system/df", Fixture("docker/system_df.json"));

  auto server = StartReceiver();
  ASSERT_NE(server, nullptr);
  TempDir dir;
  auto run =
      MeasuredDebugRun(dir, server->address(),
                       {{"HOST_VAR", engine.var_root()}, {"HOST_HOSTNAME", "engine-host"}}, 150s);
  const int peak = engine.PeakHeld();
  engine.Release();
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000) << run.err.substr(0, 4000);

  // All six were asked at once: one deadline for them together.
  EXPECT_EQ(peak, 6);
  EXPECT_LT(run.took, kPassMinute) << Seconds(run.took) << " s";
  if (kRssBounded) EXPECT_LT(run.max_rss_kb, kMaxRssKb);
  EXPECT_EQ(testing::CountOf(run.err,
                             "[WARN] [docker_container] No stats within 30s from 6 "
                             "running containers (stalled-0, stalled-1, stalled-2, "
                             "stalled-3, stalled-4 and 1 more): no metrics for them this "
                             "pass\n"),
            1u)
      << run.err;
  EXPECT_EQ(run.err.find("Failed to get stats"), std::string::npos) << run.err;

  // Each of them is reported, without metrics; the volumes as usual.
  json archs = Architectures(*server);
  json props = Properties(*server);
  size_t volumes = 0;
  for (const auto& a : archs) {
    if (a["subsystem"] == "volume") ++volumes;
  }
  EXPECT_EQ(volumes, 4u);
  for (int i = 0; i < 6; ++i) {
    const std::string& id = ids[i];
    bool seen = false;
    for (const auto& a : archs) {
      if (a["item_id"] == id) {
        seen = true;
        EXPECT_EQ(a["label"], "stalled-" + std::to_string(i));
      }
    }
    EXPECT_TRUE(seen) << id;
    EXPECT_EQ(props[id]["properties"]["state"], "running") << id;
    for (const auto& batch : server->CallsOf("SendMetricBatch")) {
      const json samples = batch.message.value("docker_container_samples", json::array());
      for (const auto& s : samples) EXPECT_NE(s.value("item_id", ""), id);
    }
  }
}

}  // namespace
}  // namespace vestro
