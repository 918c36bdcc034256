// Running the agent binary end to end (a debug run, or the service in the
// background until the test signals it): a run on the fixture host
// (fixture /proc, /sys, /dev, /etc trees through the HOST_* roots, the fake
// commands of tests/fakes/bin first on PATH and, through the preloaded tool
// redirect, in place of the programs the agent starts by absolute path)
// against the recording receiver; or a debug run on this machine as it is.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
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
  bool use_commands = true;                // false: the readers of the fixture files
  std::string extra_yaml;                  // put before the servers section
  std::map<std::string, std::string> env;  // added to (or replacing) the defaults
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
  r.status =
      RunProgram("cd '" + dir.path().string() + "' && env" + assignments + " timeout " +
                     std::to_string(options.timeout_seconds) + " " + VESTRO_AGENT_BINARY + " -d",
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

// How a service run is set up (see ServiceAgent).
struct ServiceOptions {
  bool use_commands = true;                // false: the readers of the fixture files
  std::string extra_yaml;                  // put before the servers section
  std::map<std::string, std::string> env;  // added to (or replacing) the defaults
  // The agent runs in this mount namespace (an open /proc/<pid>/ns/mnt, see
  // MountNamespace); -1: in the test's own.
  int mount_namespace = -1;
};

// The agent started in the background in `dir`, output to files there.
class ServiceAgent {
 public:
  // `extra_yaml` goes before the servers section.
  ServiceAgent(const TempDir& dir, const std::string& server, const std::string& extra_yaml = "")
      : ServiceAgent(dir, std::vector<std::string>{server}, WithYaml(extra_yaml)) {}
  // The servers ("host:port") in the order given.
  ServiceAgent(const TempDir& dir, const std::vector<std::string>& servers,
               const ServiceOptions& options)
      : dir_(dir) {
    std::string yaml = (options.use_commands ? kUseCommandsYaml : std::string()) +
                       options.extra_yaml + "servers:\n";
    for (const auto& s : servers) {
      auto colon = s.rfind(':');
      yaml += "  - host: " + s.substr(0, colon) + "\n    port: " + s.substr(colon + 1) + "\n";
    }
    dir.Write("agent.yaml", yaml);
    std::map<std::string, std::string> vars = FixtureHostEnv(dir);
    for (const auto& [k, v] : options.env) vars[k] = v;
    std::vector<std::string> env;
    for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
    env.push_back("GRPC_VERBOSITY=NONE");
    // Sanitizer builds pass their settings on.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    const int ns = options.mount_namespace;
    // What an earlier run in `dir` wrote is not this run's.
    std::filesystem::remove(dir.Join("out.txt"));
    std::filesystem::remove(dir.Join("err.txt"));
    started_ = std::chrono::system_clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      if (ns >= 0 && setns(ns, CLONE_NEWNS) != 0) _exit(126);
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
  static ServiceOptions WithYaml(const std::string& extra_yaml) {
    ServiceOptions options;
    options.extra_yaml = extra_yaml;
    return options;
  }
  // The wall-clock time just before the agent was started.
  std::chrono::system_clock::time_point started() const { return started_; }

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
  std::chrono::system_clock::time_point started_;
};

// How often `needle` occurs in `text`.
inline size_t CountOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Polls `done` until it holds or `limit` has passed; whether it held.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A copy of the fixture host and of the fake commands under `dir`, for runs
// that need a host of their own: the host tree at dir/host (a copy of
// tests/fixtures/host), the commands at dir/fakes/bin (links to those of
// tests/fakes/bin, which find their captures through dir/fixtures, a link to
// tests/fixtures). Files and commands are then added or replaced there.
class FixtureOverlay {
 public:
  explicit FixtureOverlay(const TempDir& dir) : dir_(dir) {
    namespace fs = std::filesystem;
    fs::copy(kFixtureHost, Host(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::create_directories(Bin());
    fs::create_symlink(VESTRO_FIXTURES_DIR, dir.Join("fixtures"));
    for (const auto& e : fs::directory_iterator(kFakeBin)) {
      fs::create_symlink(e.path(), fs::path(Bin()) / e.path().filename());
    }
  }
  std::string Host() const { return dir_.Join("host"); }
  std::string Bin() const { return dir_.Join("fakes/bin"); }
  // Writes a file of the host tree ("proc/4242/stat"), atomically.
  std::string WriteHost(const std::string& rel, const std::string& content) const {
    const std::string path = dir_.Write("host/" + rel + ".new", content);
    std::filesystem::rename(path, Host() + "/" + rel);
    return Host() + "/" + rel;
  }
  // Puts the shell script `body` in place of the fake command `name`.
  void Command(const std::string& name, const std::string& body) const {
    const std::string path = Bin() + "/" + name;
    std::filesystem::remove(path);
    dir_.Write("fakes/bin/" + name + ".new", "#!/bin/sh\n" + body);
    std::filesystem::permissions(path + ".new", std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::group_read |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_read |
                                                    std::filesystem::perms::others_exec);
    std::filesystem::rename(path + ".new", path);
  }
  // The variables that point the agent at this host and these commands.
  std::map<std::string, std::string> Env() const {
    const std::string host = Host();
    return {
        {"PATH", Bin() + ":" + std::getenv("PATH")},
        {"HOST_PROC", host + "/proc"},
        {"HOST_SYS", host + "/sys"},
        {"HOST_ETC", host + "/etc"},
        {"HOST_VAR", host + "/var"},
        {"HOST_DEV", host + "/dev"},
        {"HOST_RUN", host + "/run"},
        {"VESTRO_FAKE_TOOLS", Bin()},
    };
  }

 private:
  const TempDir& dir_;
};

// A private mount namespace, held by a child process for as long as this
// object lives, so that what is mounted there (a small file system, a file
// bound over one of this machine's) outlasts the agent runs that join it
// (ServiceOptions::mount_namespace). Creating one needs CAP_SYS_ADMIN.
class MountNamespace {
 public:
  struct Mount {
    std::string source, target, type, data;  // as for mount(2)
    unsigned long flags = 0;
  };
  // `source` bound over `target`.
  static Mount Bind(const std::string& source, const std::string& target) {
    return Mount{source, target, "", "", MS_BIND};
  }
  // A tmpfs at `target` with these options ("size=1m").
  static Mount Tmpfs(const std::string& target, const std::string& options) {
    return Mount{"tmpfs", target, "tmpfs", options, 0};
  }
  // Null, with `why` set, when the namespace or one of the mounts cannot be
  // made here.
  static std::unique_ptr<MountNamespace> Create(const std::vector<Mount>& mounts,
                                                std::string& why) {
    int ready[2], hold[2];
    // Close-on-exec: an agent started meanwhile must not keep the holder.
    if (pipe2(ready, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(hold, O_CLOEXEC) != 0) return nullptr;
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(hold[1]);
      // Nothing of the test's (a receiver's listening socket) is held here.
      const unsigned low = static_cast<unsigned>(std::min(ready[1], hold[0]));
      const unsigned high = static_cast<unsigned>(std::max(ready[1], hold[0]));
      if (low > 3) close_range(3, low - 1, 0);
      if (high > low + 1) close_range(low + 1, high - 1, 0);
      close_range(high + 1, ~0u, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // 0: done; 1: unshare failed; 2: making / private; 3 + i: mount i.
      int failed = 0;
      if (unshare(CLONE_NEWNS) != 0) {
        failed = 1;
      } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        failed = 2;
      } else {
        for (size_t i = 0; i < mounts.size(); ++i) {
          const Mount& m = mounts[i];
          if (mount(m.source.c_str(), m.target.c_str(), m.type.empty() ? nullptr : m.type.c_str(),
                    m.flags, m.data.empty() ? nullptr : m.data.c_str()) != 0) {
            failed = 3 + static_cast<int>(i);
            break;
          }
        }
      }
      const int result[2] = {failed, errno};
      if (write(ready[1], result, sizeof result) != sizeof result) _exit(1);
      char c;
      while (read(hold[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    int result[2] = {-1, 0};
    const bool told = read(ready[0], result, sizeof result) == sizeof result;
    close(ready[0]);
    std::unique_ptr<MountNamespace> ns(new MountNamespace(pid, hold[1]));
    if (!told || result[0] != 0) {
      why = !told            ? "the namespace's holder died"
            : result[0] == 1 ? std::string("unshare(CLONE_NEWNS): ") + std::strerror(result[1])
            : result[0] == 2
                ? std::string("making / private: ") + std::strerror(result[1])
                : "mounting " + mounts[result[0] - 3].target + ": " + std::strerror(result[1]);
      return nullptr;
    }
    ns->fd_ = open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns->fd_ < 0) {
      why = std::string("opening the namespace: ") + std::strerror(errno);
      return nullptr;
    }
    return ns;
  }
  ~MountNamespace() {
    if (fd_ >= 0) close(fd_);
    close(hold_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int fd() const { return fd_; }
  // `path` as seen from inside the namespace.
  std::string View(const std::string& path) const {
    return "/proc/" + std::to_string(pid_) + "/root" + path;
  }

 private:
  MountNamespace(pid_t pid, int hold) : pid_(pid), hold_(hold) {}
  pid_t pid_;
  int hold_;
  int fd_ = -1;
};

}  // namespace vestro::testing
