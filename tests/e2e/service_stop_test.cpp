// The agent binary in service mode, stopped by SIGTERM: it flushes what it
// has buffered to the servers, prints "Exiting agent." and exits 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/agent_run.h"

namespace vestro {
namespace {

using namespace std::chrono_literals;
using testing::StartReceiver;
using testing::TempDir;

// The agent started in the background in `dir`, output to files there.
class ServiceAgent {
 public:
  ServiceAgent(const TempDir& dir, const std::string& server) : dir_(dir) {
    auto colon = server.rfind(':');
    dir.Write("agent.yaml", testing::kUseCommandsYaml + "servers:\n  - host: " + server.substr(0, colon) +
                                "\n    port: " + server.substr(colon + 1) + "\n");
    std::vector<std::string> env;
    for (const auto& [k, v] : testing::FixtureHostEnv(dir)) env.push_back(k + "=" + v);
    env.push_back("GRPC_VERBOSITY=NONE");
    // Sanitizer builds pass their settings on.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(127);
      if (!freopen("out.txt", "w", stdout) || !freopen("err.txt", "w", stderr)) _exit(127);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(VESTRO_AGENT_BINARY), nullptr};
      execve(VESTRO_AGENT_BINARY, argv, envp.data());
      _exit(127);
    }
  }
  ~ServiceAgent() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void Signal(int sig) { kill(pid_, sig); }
  // The exit status within `limit`, or -1.
  int Wait(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  std::string Out() const { return Read("out.txt"); }
  std::string Err() const { return Read("err.txt"); }

 private:
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_.Join(name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  const TempDir& dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

bool WaitForCall(receiver::Receiver& r, const std::string& method, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!r.CallsOf(method).empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ServiceStopTest, SigtermFlushesTheBufferedSampleAndExits) {
  auto server = StartReceiver();
  ASSERT_TRUE(server);
  TempDir dir;
  ServiceAgent agent(dir, server->address());
  // The first pass runs on the next minute boundary and sends its topology
  // at once; its metric sample waits in the buffer for four more.
  ASSERT_TRUE(WaitForCall(*server, "SendArchitecture", 90s)) << agent.Out() << agent.Err();
  ASSERT_TRUE(server->CallsOf("SendMetricBatch").empty());

  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Out() << agent.Err();
  EXPECT_NE(agent.Out().find("Exiting agent.\n"), std::string::npos) << agent.Out();
  auto batches = server->CallsOf("SendMetricBatch");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].message["host_id"], testing::kFixtureHostUuid);
  EXPECT_EQ(batches[0].message["system_samples"].size(), 1u);
}

TEST(ServiceStopTest, SigtermBeforeTheFirstPassExitsAtOnce) {
  auto server = StartReceiver();
  ASSERT_TRUE(server);
  TempDir dir;
  ServiceAgent agent(dir, server->address());
  ASSERT_TRUE(WaitForCall(*server, "Initialize", 30s)) << agent.Out() << agent.Err();
  agent.Signal(SIGINT);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Out() << agent.Err();
  EXPECT_NE(agent.Out().find("Exiting agent.\n"), std::string::npos) << agent.Out();
  EXPECT_TRUE(server->CallsOf("SendMetricBatch").empty());
}

}  // namespace
}  // namespace vestro
