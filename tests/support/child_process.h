// Runs a piece of a test in a forked child, for limits (a file size limit,
// a mount namespace) that must not reach the test process itself.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace vestro::testing {

// Runs `child` in a forked child process and returns the text it returns
// (its report), once the child has exited; "pipe failed" when no pipe can
// be made.
inline std::string InChild(const std::function<std::string()>& child) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    const std::string report = child();
    (void)!write(pipe_fds[1], report.data(), report.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return report;
}

// Runs `body` in a child process whose files may not grow past `limit`
// bytes (writes beyond fail with EFBIG, as on a full disk); returns what the
// child reports.
inline std::string InChildWithFileLimit(rlim_t limit, const std::function<std::string()>& body) {
  return InChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit rl{};
    getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = limit;
    return setrlimit(RLIMIT_FSIZE, &rl) == 0 ? body() : std::string("setrlimit failed");
  });
}

}  // namespace vestro::testing
