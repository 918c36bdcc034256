/*
 * Runs external programs and returns their standard output as trimmed, valid UTF-8 text or an
 * error. The text entry points split a line into arguments or hand it to bash, and both end in
 * Run, which cleans up what Execute delivers. Execute spawns the child in its own process group,
 * reads a pipe until it closes and then reaps the child, with one deadline over both phases.
 * Timeouts, read errors and oversized output kill the whole group.
 */
#include "agent/utils/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "agent/utils/strings.h"

extern char** environ;

namespace vestro {

namespace {

constexpr std::string_view kFailed = "command execution failed";

Error CommandError(std::string cause) { return Wrap(kFailed, Error(std::move(cause))); }

std::string SignalName(int sig) {
  std::string name = ToLower(strsignal(sig));
  return "signal: " + name;
}

std::string ErrnoText(int err) { return ToLower(std::strerror(err)); }

// Sole owner of a descriptor, closed on destruction; copying is deleted because two owners would
// close the same number twice. A negative value means none is held.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Kills the whole process group and reaps the child.
void KillGroup(pid_t pid) {
  // The negative pid addresses the group, so programs started by a bash child die with it. Only
  // the direct child is reaped here.
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<std::string> CommandRunner::Run(const std::vector<std::string>& argv,
                                       const CommandOptions& options) {
  auto out = Execute(argv, options);
  if (!out) return out;
  // What a command prints ends up in the wire messages' text fields, which
  // must be UTF-8: one stray byte would make a server refuse the whole call.
  return ToValidUtf8(std::string(TrimSpace(*out)));
}

// Decides whether a line means the same without a shell. "df -k" can run directly; "df -k | tail",
// "LANG=C df" and "echo hi" need bash. The syntax test is deliberately broad, since a needless
// shell costs only an extra process.
bool NeedsShell(std::string_view line) {
  // Characters with a meaning to the shell anywhere in a word.
  constexpr std::string_view kSyntax = "|&;<>()$`\\\"'*?[]#~{}!\n\r\v\f";
  if (line.find_first_of(kSyntax) != std::string_view::npos) return true;
  auto words = Fields(line);
  // A blank line goes to bash, which runs nothing and succeeds, where ExecuteArgs would fail with
  // "empty command".
  if (words.empty()) return true;
  // NAME=value before the program is an assignment.
  if (words.front().find('=') != std::string_view::npos) return true;
  // Keywords and builtins run inside the shell, not as a program.
  static const std::set<std::string_view, std::less<>> kInShell = {
      "alias", "bg", "bind", "break", "builtin", "caller", "case", "cd", "command",
      "compgen", "complete", "compopt", "continue", "coproc", "declare", "dirs", "disown",
      "do", "done", "echo", "elif", "else", "enable", "esac", "eval", "exec", "exit",
      "export", "false", "fc", "fg", "fi", "for", "function", "getopts", "hash", "help",
      "history", "if", "in", "jobs", "kill", "let", "local", "logout", "mapfile", "popd",
      "printf", "pushd", "pwd", "read", "readarray", "readonly", "return", "select", "set",
      "shift", "shopt", "source", "suspend", "test", "then", "time", "times", "trap",
      "true", "type", "typeset", "ulimit", "umask", "unalias", "unset", "until", "wait",
      "while"};
  return kInShell.count(words.front()) > 0;
}

Result<std::string> CommandRunner::ExecuteCmdCommand(std::string_view line,
                                                     const CommandOptions& options) {
  if (!NeedsShell(line)) return ExecuteArgs(line, options);
  return Run({"bash", "-c", std::string(line)}, options);
}

Result<std::string> CommandRunner::ExecuteArgs(std::string_view text,
                                               const CommandOptions& options) {
  std::vector<std::string> argv;
  // Splits without regard to quotes, so a quoted argument containing a blank would arrive as two
  // arguments with the quote marks still in them.
  for (auto f : Fields(text)) argv.emplace_back(f);
  if (argv.empty()) return Fail("empty command");
  return Run(argv, options);
}

Result<std::string> ProcessRunner::Execute(const std::vector<std::string>& argv,
                                           const CommandOptions& options) {
  using Clock = std::chrono::steady_clock;
  if (argv.empty()) return Fail("empty command");
  const auto deadline = Clock::now() + options.timeout;

  int pipe_fds[2];
  // Close-on-exec keeps both ends out of programs that other threads spawn meanwhile; an inherited
  // write end would delay end of file here.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(CommandError(ErrnoText(errno)));
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on descriptor 1 does not carry the close-on-exec flag, so it alone survives into
  // the program.
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  // Ignored signals and the signal mask are inherited across exec. Restoring the default lets a
  // pipeline's writer die when its reader has gone.
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  // Group 0 means a new group whose id is the child's pid, which is what KillGroup relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // The spawn call returns the error number itself instead of setting errno, hence rc in the
  // messages below.
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (rc == ENOENT) {
      return std::unexpected(
          CommandError("exec: " + Quote(argv[0]) + ": executable file not found in $PATH"));
    }
    return std::unexpected(CommandError("exec: " + Quote(argv[0]) + ": " + ErrnoText(rc)));
  }
  // The parent must drop its own write end, or the read loop would never see end of file.
  write_end.Reset();

  auto timed_out = [&] {
    KillGroup(pid);
    return std::unexpected(CommandError("timed out after " + FormatDuration(options.timeout)));
  };

  // Read straight into the output, in chunks growing to the pipe's size: a
  // 64 KiB buffer on the stack of every collector thread would stay resident
  // with the thread's stack.
  std::string output;
  size_t chunk = 4096;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return timed_out();
    pollfd pfd{read_end.get(), POLLIN, 0};
    // Waits at most one second at a time, then the loop checks the deadline again; the cap also
    // keeps the value within int.
    int n = poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      KillGroup(pid);
      return std::unexpected(CommandError(ErrnoText(errno)));
    }
    if (n == 0) continue;
    const size_t used = output.size();
    output.resize(used + chunk);
    ssize_t got = read(read_end.get(), output.data() + used, chunk);
    // Cuts the string back to what arrived; a failed read counts as 0 bytes, so a retry starts
    // from the old length.
    output.resize(used + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      KillGroup(pid);
      return std::unexpected(CommandError(ErrnoText(errno)));
    }
    if (got == 0) break;
    // A full read suggests more is waiting, so the chunk doubles from 4096 up to 65536 bytes.
    if (static_cast<size_t>(got) == chunk && chunk < 65536) chunk *= 2;
    // Checked after appending, so the string can pass the limit by at most one chunk before the
    // command is stopped.
    if (output.size() > kMaxCommandOutput) {
      KillGroup(pid);
      return std::unexpected(CommandError("output exceeds 64 MiB"));
    }
  }

  // Standard output is closed; wait for the program itself to end. Mostly it
  // has; otherwise sleep on a descriptor of the process until it ends (one
  // wake-up), or, on a kernel without such descriptors, poll with growing
  // pauses.
  int status = 0;
  Fd process;
  bool process_tried = false;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    // Does not block, so a program that closed its output but keeps running still meets the
    // deadline.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return std::unexpected(CommandError(ErrnoText(errno)));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return timed_out();
    if (!process_tried) {
      process_tried = true;
      // Opened once, and only if the first check found the child still running. Failure gives -1,
      // which selects the sleeping branch below.
      process.Reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    }
    if (process.get() >= 0) {
      pollfd pfd{process.get(), POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(pause, left));
      // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, each cut to the time left.
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
  if (WIFEXITED(status)) {
    // A non-zero exit turns the whole result into an error, and the output read so far is dropped.
    if (WEXITSTATUS(status) != 0) {
      return std::unexpected(CommandError("exit status " + std::to_string(WEXITSTATUS(status))));
    }
    return output;
  }
  if (WIFSIGNALED(status)) return std::unexpected(CommandError(SignalName(WTERMSIG(status))));
  return std::unexpected(CommandError("unexpected wait status"));
}

CommandRunner& DefaultCommandRunner() {
  static ProcessRunner runner;
  return runner;
}

}  // namespace vestro
