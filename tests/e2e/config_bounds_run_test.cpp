// The agent binary refusing configuration files it must not read: each run
// ends by itself, at once, with one line naming the file, and with little
// memory. The run is waited on to its exit (a watchdog kills it after a
// generous cap, so that a hanging start fails the test instead of holding
// it); the time it took is reported, not asserted.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace vestro {
namespace {

using testing::ReadWholeFile;
using testing::TempDir;

constexpr std::chrono::seconds kCap{20};
constexpr long kMaxRssKiB = 50 * 1024;
// What a refused file may add to the peak of a start refused at once for an
// ordinary mistake: the same bound, less what such a start takes in a plain
// build. It holds in sanitizer builds too, whose own reservations make the
// absolute figure meaningless.
constexpr long kMaxGrowthKiB = 36 * 1024;

struct Ended {
  bool by_itself = false;  // false: killed at the cap
  int status = -1;         // exit status
  long max_rss_kib = 0;    // the child's peak resident set
  std::chrono::milliseconds took{0};
  std::string out, err;
};

// Runs the agent in `dir` (HOME there too) and waits for its end.
Ended RunAgent(const TempDir& dir) {
  const std::string home = "HOME=" + dir.path().string();
  std::vector<std::string> env = {home, "VESTRO_PROCESS_ID=1", "GRPC_VERBOSITY=NONE",
                                  "PATH=/usr/bin:/bin"};
  std::fflush(nullptr);  // nothing buffered here is written twice
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // An agent that read a device without end would take the machine's
    // memory before the cap: its address space is held to 1 GiB (the
    // sanitizers reserve more than that for themselves).
    struct rlimit as {};
    as.rlim_cur = as.rlim_max = rlim_t{1} << 30;
    setrlimit(RLIMIT_AS, &as);
#endif
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    if (!freopen("out.txt", "w", stdout) || !freopen("err.txt", "w", stderr)) _exit(127);
    if (!freopen("/dev/null", "r", stdin)) _exit(127);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(VESTRO_AGENT_BINARY), nullptr};
    execve(VESTRO_AGENT_BINARY, argv, envp.data());
    _exit(127);
  }
  Ended r;
  if (pid < 0) return r;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool killed = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kCap, [&] { return done; })) {
      killed = true;
      kill(pid, SIGKILL);
    }
  });
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  r.by_itself = !killed;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.max_rss_kib = usage.ru_maxrss;
  r.out = ReadWholeFile(dir.Join("out.txt"));
  r.err = ReadWholeFile(dir.Join("err.txt"));
  return r;
}

std::string Repeat(const std::string& item, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + item;
  return out;
}

TEST(ConfigBoundsRunTest, RefusedFilesEndTheStartAtOnce) {
  const std::string bomb_text = "big: &a " + std::string(100000, 'x') + "\n";
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> setup;
    std::string err;  // the start of standard error
  };
  const std::vector<Case> cases = {
      {"alias bomb in the blacklist",
       [&](const TempDir& dir) {
         dir.Write("agent.yaml", "servers: [{host: 127.0.0.1, port: 1}]\n" + bomb_text +
                                     "process_collection:\n  blacklist: [" + Repeat("*a", 20000) +
                                     "]\n");
       },
       "Error loading configuration: failed to parse config file agent.yaml: yaml: line 4, "
       "column 175: process_collection.blacklist[40]: the document is too large: with its "
       "aliases expanded it holds more than 4 MiB of text\n"},
      {"alias bomb in the interfaces",
       [&](const TempDir& dir) {
         dir.Write("agent.yaml", "servers: [{host: 127.0.0.1, port: 1}]\n" + bomb_text +
                                     "network:\n  include_interfaces: [" + Repeat("*a", 20000) +
                                     "]\n");
       },
       "Error loading configuration: failed to parse config file agent.yaml: yaml: line 4, "
       "column 184: network.include_interfaces[40]: the document is too large: with its aliases "
       "expanded it holds more than 4 MiB of text\n"},
      {"agent.yaml a link to /dev/zero",
       [](const TempDir& dir) {
         std::filesystem::create_symlink("/dev/zero", dir.Join("agent.yaml"));
       },
       "Error loading configuration: failed to read config file agent.yaml: read agent.yaml: is "
       "a character device, not a regular file\n"},
      {"ca_file /dev/zero",
       [](const TempDir& dir) {
         dir.Write("agent.yaml",
                   "servers: [{host: 127.0.0.1, port: 1}]\nsecurity:\n  tls: true\n"
                   "  ca_file: /dev/zero\n");
       },
       "Error loading configuration: configuration validation failed: failed to read CA file "
       "/dev/zero: read /dev/zero: is a character device, not a regular file\n"},
      {"agent.yaml a FIFO",
       [](const TempDir& dir) { ASSERT_EQ(mkfifo(dir.Join("agent.yaml").c_str(), 0600), 0); },
       "Error loading configuration: failed to read config file agent.yaml: read agent.yaml: is "
       "a FIFO, not a regular file\n"},
      {"agent.yaml a link loop",
       [](const TempDir& dir) {
         std::filesystem::create_symlink("agent.yml", dir.Join("agent.yaml"));
         std::filesystem::create_symlink("agent.yaml", dir.Join("agent.yml"));
       },
       "Error loading configuration: failed to read config file agent.yaml: open agent.yaml: too "
       "many levels of symbolic links\n"},
  };
  // The baseline: a start refused for want of a server.
  long baseline_kib = 0;
  {
    TempDir dir;
    dir.Write("agent.yaml", "agent:\n  debug: false\n");
    Ended r = RunAgent(dir);
    ASSERT_TRUE(r.by_itself);
    ASSERT_EQ(r.status, 1) << r.err;
    baseline_kib = r.max_rss_kib;
    std::cout << "[ run ] no server: peak RSS " << baseline_kib << " KiB" << std::endl;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir);
    // A valid configuration further down the search must not be taken
    // instead.
    dir.Write(".solvenar/agent.yaml", "agent:\n  debug: true\n");
    Ended r = RunAgent(dir);
    std::cout << "[ run ] " << c.name << ": ended " << (r.by_itself ? "by itself" : "at the cap")
              << " after " << r.took.count() << " ms, peak RSS " << r.max_rss_kib << " KiB"
              << std::endl;
    ASSERT_TRUE(r.by_itself) << "still running after " << kCap.count() << " s; out: " << r.out;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("Initializing logger"), std::string::npos) << r.out;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(r.max_rss_kib, kMaxRssKiB);
#endif
    EXPECT_LT(r.max_rss_kib - baseline_kib, kMaxGrowthKiB) << "baseline " << baseline_kib;
  }
}

}  // namespace
}  // namespace vestro
