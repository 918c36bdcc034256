// Running the agent binary end to end (a debug run, or the service in the
// background until the test signals it): a run on the fixture host
// (fixture /proc, /sys, /dev, /etc trees through the HOST_* roots, the fake
// commands of tests/fakes/bin first on PATH and, through the preloaded tool
// redirect, in place of the programs the agent starts by absolute path)
// against the recording receiver; or a debug run on this machine as it is.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/receiver/receiver.h"

namespace vestro::testing {

inline const std::string kFixtureHost = std::string(VESTRO_FIXTURES_DIR) + "/host";
inline const std::string kFixtureHostUuid = "Linux_4f3c2b1a0e9d8c7b6a5f4e3d2c1b0a99";
inline const std::string kFakeBin = std::string(VESTRO_SOURCE_DIR) + "/tests/fakes/bin";

inline std::unique_ptr<receiver::Receiver> StartReceiver(receiver::Replies replies = {}) {
  receiver::Options options;
  options.address = "127.0.0.1:0";
  options.replies = replies;
  auto r = receiver::Receiver::Start(std::move(options));
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? std::move(*r) : nullptr;
}

// The environment of an agent on the fixture host, HOME being `dir`.
inline std::map<std::string, std::string> FixtureHostEnv(const TempDir& dir) {
  return {
      {"PATH", kFakeBin + ":" + std::getenv("PATH")},
      {"HOST_PROC", kFixtureHost + "/proc"},
      {"HOST_SYS", kFixtureHost + "/sys"},
      {"HOST_ETC", kFixtureHost + "/etc"},
      {"HOST_VAR", kFixtureHost + "/var"},
      {"HOST_DEV", kFixtureHost + "/dev"},
      {"HOST_RUN", kFixtureHost + "/run"},
      {"VESTRO_PROCESS_ID", "1"},
      {"HOME", dir.path().string()},
      {"LD_PRELOAD", VESTRO_TOOL_REDIRECT_LIB},
      {"VESTRO_FAKE_TOOLS", kFakeBin},
  };
}

// The variables that point an agent at the fixture host. A run on this
// machine unsets them, whatever the test program was started with.
inline const std::vector<std::string> kFixtureHostVariables = {
    "HOST_PROC", "HOST_SYS",  "HOST_ETC",      "HOST_VAR",   "HOST_DEV",
    "HOST_RUN",  "HOST_ROOT", "HOST_HOSTNAME", "LD_PRELOAD", "VESTRO_FAKE_TOOLS",
};

// The environment of an agent on this machine as it is (its /proc, /sys and
// commands, the test program's PATH), HOME being `dir`.
inline std::map<std::string, std::string> RealHostEnv(const TempDir& dir) {
  return {
      {"VESTRO_PROCESS_ID", "1"},
      {"HOME", dir.path().string()},
  };
}

struct AgentRun {
  int status;
  std::string out, err;
};

// The fake commands stand for the fixture host: the runs gather through
// them unless a test asks for the in-process readers.
inline const std::string kUseCommandsYaml = "collection:\n  use_commands: true\n";

struct RunOptions {
  bool use_commands = true;               // false: the readers of the fixture files
  std::string extra_yaml;                 // put before the servers section
  std::map<std::string, std::string> env; // added to (or replacing) the defaults
  int timeout_seconds = 60;
  bool real_host = false;  // true: this machine as it is, not the fixture host
};

// Runs `vestro-agent -d` in `dir` with a configuration naming `servers`
// ("host:port").
inline AgentRun DebugRun(const TempDir& dir, const std::vector<std::string>& servers,
                         const RunOptions& options = {}) {
  std::string yaml =
      (options.use_commands ? kUseCommandsYaml : std::string()) + options.extra_yaml + "servers:\n";
  for (const auto& s : servers) {
    auto colon = s.rfind(':');
    yaml += "  - host: " + s.substr(0, colon) + "\n    port: " + s.substr(colon + 1) + "\n";
  }
  dir.Write("agent.yaml", yaml);
  std::map<std::string, std::string> env =
      options.real_host ? RealHostEnv(dir) : FixtureHostEnv(dir);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::string assignments;
  if (options.real_host) {
    for (const auto& name : kFixtureHostVariables) {
      if (!env.count(name)) assignments += " -u " + name;
    }
  }
  for (const auto& [k, v] : env) assignments += " '" + k + "=" + v + "'";
  AgentRun r;
  r.status = RunProgram("cd '" + dir.path().string() + "' && env" + assignments + " timeout " +
                            std::to_string(options.timeout_seconds) + " " + VESTRO_AGENT_BINARY +
                            " -d",
                        r.out, r.err);
  return r;
}

// The methods called, in order. A run in minute 0 of an hour also delivers
// the hourly process snapshot last; that call depends on the wall clock and
// is left out here.
inline std::vector<std::string> Methods(const receiver::Receiver& r) {
  std::vector<std::string> out;
  for (const auto& c : r.Calls()) out.push_back(c.method);
  if (!out.empty() && out.back() == "SendProcessSnapshots") out.pop_back();
  return out;
}

// The agent started in the background in `dir`, output to files there.
class ServiceAgent {
 public:
  // `extra_yaml` goes before the servers section.
  ServiceAgent(const TempDir& dir, const std::string& server, const std::string& extra_yaml = "")
      : dir_(dir) {
    auto colon = server.rfind(':');
    dir.Write("agent.yaml", kUseCommandsYaml + extra_yaml + "servers:\n  - host: " +
                                server.substr(0, colon) + "\n    port: " +
                                server.substr(colon + 1) + "\n");
    std::vector<std::string> env;
    for (const auto& [k, v] : FixtureHostEnv(dir)) env.push_back(k + "=" + v);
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
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

}  // namespace vestro::testing
