// A preload library for end-to-end tests: programs the agent starts by an
// absolute path ("/bin/lsblk", "/usr/sbin/multipathd", "/usr/sbin/nfsiostat")
// are taken from the directory named by VESTRO_FAKE_TOOLS when it holds a
// program of the same base name, so the real binary runs against fake tools
// without depending on what this machine has installed.
//
// Loaded with LD_PRELOAD into the agent (whose runner uses posix_spawnp) and
// inherited by the shells it starts (which use execve). Paths inside the
// fake directory, relative paths and names without a fake are left alone.
//
// With VESTRO_SPAWN_LOG naming a file, every program the agent itself starts
// (posix_spawn, posix_spawnp) is appended to it as one line of its
// arguments, for the footprint report. With VESTRO_SPAWN_LOG_STAMP set too,
// each line starts with the wall-clock time in seconds (three decimals) and
// the id of the process that started it, so that a long run can be cut into
// its passes and a program started by a command (which inherits the
// library) told from one started by the agent.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The fake for `path`, or `path` itself.
const char* Redirect(const char* path, std::string& storage) {
  const char* dir = std::getenv("VESTRO_FAKE_TOOLS");
  if (path == nullptr || path[0] != '/' || dir == nullptr || dir[0] == '\0') return path;
  const size_t dir_len = std::strlen(dir);
  if (std::strncmp(path, dir, dir_len) == 0 && path[dir_len] == '/') return path;
  const char* base = std::strrchr(path, '/') + 1;
  if (*base == '\0') return path;
  storage = std::string(dir) + "/" + base;
  if (access(storage.c_str(), X_OK) != 0) return path;
  return storage.c_str();
}

void LogSpawn(char* const argv[]) {
  const char* log = std::getenv("VESTRO_SPAWN_LOG");
  if (log == nullptr || *log == '\0' || argv == nullptr) return;
  std::string line;
  if (const char* stamp = std::getenv("VESTRO_SPAWN_LOG_STAMP"); stamp != nullptr && *stamp) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    line = std::to_string(now.tv_sec) + "." + std::to_string(1000 + now.tv_nsec / 1000000).substr(1) +
           " " + std::to_string(getpid()) + " ";
  }
  const size_t start = line.size();
  for (char* const* a = argv; *a != nullptr; ++a) {
    if (line.size() > start) line += ' ';
    for (const char* c = *a; *c != '\0'; ++c) line += *c == '\n' ? ' ' : *c;
  }
  line += '\n';
  int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  using Fn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                     const posix_spawnattr_t*, char* const[], char* const[]);
  static Fn next = Next<Fn>("posix_spawn");
  LogSpawn(argv);
  std::string storage;
  return next(pid, Redirect(path, storage), actions, attr, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  using Fn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                     const posix_spawnattr_t*, char* const[], char* const[]);
  static Fn next = Next<Fn>("posix_spawnp");
  LogSpawn(argv);
  std::string storage;
  return next(pid, Redirect(file, storage), actions, attr, argv, envp);
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  using Fn = int (*)(const char*, char* const[], char* const[]);
  static Fn next = Next<Fn>("execve");
  std::string storage;
  return next(Redirect(path, storage), argv, envp);
}

}  // extern "C"
