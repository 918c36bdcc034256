// Benchmark helpers around the receiver program: a temporary directory, and
// a `vestro-receiver` process whose CPU is measured apart from the
// benchmark's own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace vestro::bench {

// A fresh directory under the temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vestro-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A `vestro-receiver` process on a free loopback port. What it records goes
// through a pipe to a `grep` that keeps only the end of each line (the
// record's keys are sorted, so each line ends with the method, the time it
// was received and, for a call answered with an error, the status), so that
// the benchmark can check what arrived without holding it.
class ReceiverProcess {
 public:
  ~ReceiverProcess() { Stop(); }

  // Empty on success, else what went wrong. `extra` is added to the
  // receiver's arguments (a database, ...).
  std::string Start(const std::string& dir, const std::vector<std::string>& extra = {}) {
    const std::string binary = VESTRO_RECEIVER_PATH;
    if (access(binary.c_str(), X_OK) != 0) return "no receiver at " + binary;
    port_file_ = dir + "/port";
    tails_file_ = dir + "/calls";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {binary, "--listen", "127.0.0.1:0", "--port-file", port_file_};
    args.insert(args.end(), extra.begin(), extra.end());
    int rc = Spawn(binary, args, fa, &receiver_pid_);
    posix_spawn_file_actions_destroy(&fa);

    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, tails_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    args = {"grep", "-oE", R"("method":"[A-Za-z]+","received":"[^"]*"(,"status":"[A-Z_]+")?}$)"};
    if (rc == 0) rc = Spawn("/usr/bin/grep", args, fa, &grep_pid_);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    close(fds[1]);
    if (rc != 0) return "cannot start the receiver or grep";

    for (int i = 0; i < 1000; ++i) {
      std::ifstream in(port_file_);
      int port = 0;
      if (in >> port && port > 0) {
        address_ = fmt::format("127.0.0.1:{}", port);
        return {};
      }
      int status = 0;
      if (waitpid(receiver_pid_, &status, WNOHANG) == receiver_pid_) {
        receiver_pid_ = -1;
        return "the receiver ended at its start";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "the receiver wrote no port in 10 s";
  }

  const std::string& address() const { return address_; }

  // The receiver's CPU so far (user and system), in milliseconds.
  double CpuMs() const {
    std::ifstream in(fmt::format("/proc/{}/stat", receiver_pid_));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    // utime and stime are fields 14 and 15; the rest starts at field 3.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
    }
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // The receiver's CPU over its whole life (user and system), in
  // milliseconds, once `Stop` has run.
  double FinalCpuMs() const { return final_cpu_ms_; }

  // Stops the receiver (which writes what it still holds first) and
  // returns, per method, the calls it answered with OK ("<method>") or with
  // an error ("<method> <status>").
  std::map<std::string, size_t> Stop() {
    std::map<std::string, size_t> seen;
    if (receiver_pid_ > 0) {
      kill(receiver_pid_, SIGTERM);
      rusage usage{};
      wait4(receiver_pid_, nullptr, 0, &usage);
      final_cpu_ms_ = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                      (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
      receiver_pid_ = -1;
    }
    if (grep_pid_ > 0) {
      waitpid(grep_pid_, nullptr, 0);
      grep_pid_ = -1;
      std::ifstream in(tails_file_);
      std::string line;
      while (std::getline(in, line)) {
        const size_t m = line.find("\"method\":\"") + 10;
        std::string key = line.substr(m, line.find('"', m) - m);
        if (const size_t st = line.find("\"status\":\""); st != std::string::npos) {
          key += " " + line.substr(st + 10, line.find('"', st + 10) - st - 10);
        }
        ++seen[key];
      }
    }
    return seen;
  }

 private:
  static int Spawn(const std::string& path, const std::vector<std::string>& args,
                   const posix_spawn_file_actions_t& fa, pid_t* pid) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return posix_spawn(pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  }

  pid_t receiver_pid_ = -1;
  pid_t grep_pid_ = -1;
  std::string port_file_;
  std::string tails_file_;
  std::string address_;
  double final_cpu_ms_ = 0;
};

}  // namespace vestro::bench
