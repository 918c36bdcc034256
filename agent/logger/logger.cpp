/*
 * Turns log calls into escaped lines written straight to file descriptors, and cuts log files down
 * to their last lines. Loggers share one LogManager, created by Init or, failing that, by
 * EnsureManager with defaults; for its settings to count, Init has to run before EnsureManager
 * does. A message goes from Logger to LogManager::Log, which builds the whole line first and takes
 * mu_ just for the write. StartTrimming runs TrimAll on a background thread under the same mu_, so
 * a log line lands either before or after a trim.
 */
#include "agent/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "agent/utils/clock.h"
#include "agent/utils/strings.h"

namespace vestro {

std::string_view LevelName(int level) {
  switch (level) {
    case 0: return "DEBUG";
    case 1: return "INFO";
    case 2: return "WARN";
    case 3: return "ERROR";
    default: return "UNKNOWN";
  }
}

Level ParseLevel(std::string_view text) {
  std::string lower = ToLower(text);
  if (lower == "debug") return Level::kDebug;
  if (lower == "info") return Level::kInfo;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return Level::kInfo;
}

namespace {

// The length of the well-formed UTF-8 sequence at `p` (2 to 4), or 0.
size_t SequenceLength(const unsigned char* p, size_t n) {
  // The check against `n` comes first, so a sequence cut off by the end of the text yields 0.
  // `p[0]` is read unchecked: `n` must be at least 1.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  const unsigned char b = p[0];
  if (b >= 0xc2 && b <= 0xdf) return cont(1) ? 2 : 0;
  // A second byte below A0 would make an overlong form: E0 80 80 would be U+0000.
  if (b == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
  if ((b >= 0xe1 && b <= 0xec) || b == 0xee || b == 0xef) return cont(1) && cont(2) ? 3 : 0;
  // ED A0 80 and up would encode the surrogates U+D800 to U+DFFF, which UTF-8 excludes.
  if (b == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
  if (b == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xf1 && b <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void AppendHex(std::string& out, unsigned char b) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[b >> 4];
  out += kDigits[b & 0xf];
}

}  // namespace

// Copies unchanged stretches in one go: `plain` marks where the current one starts, and it is
// flushed when something needs an escape. For "a\nb" the stretch "a" is copied at i = 1, a
// backslash and an n are added, `plain` becomes 2, and the last append copies "b".
void AppendEscaped(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t plain = 0;  // start of the run not yet copied
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b >= 0x20 && b < 0x7f) {
      ++i;
      continue;
    }
    size_t len = 0;
    if (b >= 0x80) {
      len = SequenceLength(p + i, n - i);
      // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
      if (len != 0 && !(b == 0xc2 && p[i + 1] < 0xa0)) {
        i += len;
        continue;
      }
    }
    out.append(text.substr(plain, i - plain));
    // Only C1 controls get here with length 2, other well-formed sequences having moved on above.
    // C2 9B becomes \xc2\x9b.
    if (len == 2) {
      AppendHex(out, p[i]);
      AppendHex(out, p[i + 1]);
      i += 2;
    } else {
      if (b == '\n') {
        out += "\\n";
      } else if (b == '\t') {
        out += "\\t";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == 0x1b) {
        out += "\\e";
      } else {
        // A byte that starts no valid sequence is consumed alone, so decoding resumes at the next
        // one: E2 41 gives \xe2 and then a plain A.
        AppendHex(out, b);
      }
      ++i;
    }
    plain = i;
  }
  out.append(text.substr(plain));
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

LogManager::LogManager(Level level, const std::vector<std::string>& debug_components,
                       int stdout_fd, int stderr_fd, bool timestamp)
    : global_level_(level), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd), timestamp_(timestamp) {
  // Trimmed because IsDebugComponent compares whole names exactly: " net" in the list has to match
  // the logger "net".
  for (const auto& c : debug_components) debug_components_.emplace(TrimSpace(c));
}

bool LogManager::IsDebugComponent(std::string_view name) const {
  return debug_components_.find(name) != debug_components_.end();
}

// The caller must hold mu_. write may take only part of the text, and without the lock another
// thread's line could land before the rest.
void LogManager::WriteLocked(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write errors are ignored
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void LogManager::Log(Level level, std::string_view logger_name, std::string_view message) {
  std::string line;
  line.reserve(message.size() + logger_name.size() + 40);
  if (timestamp_) {
    line += FormatLocalTime(WallClock::now());
    line += ' ';
  }
  line += '[';
  line += LevelName(level);
  line += "] [";
  line += logger_name;
  line += "] ";
  // Line ends closing the message are the message's own (an empty line
  // after it); any other is escaped with the rest.
  const size_t body = message.find_last_not_of('\n') + 1;  // npos + 1 == 0
  // For "done\n\n" `body` is 4: "done" is escaped, both line ends are copied as they are, and one
  // more closes the line.
  AppendEscaped(line, message.substr(0, body));
  line += message.substr(body);
  line += '\n';
  int fd = level <= Level::kInfo ? stdout_fd_ : stderr_fd_;
  std::lock_guard lock(mu_);
  WriteLocked(fd, line);
}

namespace logtrim {

// Counts line ends from the back. With "a\nb\nc\n" (size 6) and max_lines 2 it skips the one at 5,
// counts those at 3 and 1, and sets the offset to 2, which keeps "b\nc\n".
bool FindTail(int fd, long long size, int max_lines, Tail& out, std::string& error) {
  out = Tail{};
  if (size < 2 || max_lines <= 0) return true;
  constexpr long long kBlock = 65536;
  std::string buffer(static_cast<size_t>(std::min(kBlock, size)), '\0');
  // The last byte ends the last line; start counting before it.
  long long end = size - 1;
  int newlines = 0;
  while (end > 0) {
    // Each block ends where the one read before it began, and `newlines` carries over, so lines
    // may span blocks.
    long long start = std::max(0LL, end - kBlock);
    auto len = static_cast<size_t>(end - start);
    size_t got = 0;
    while (got < len) {
      ssize_t n = pread(fd, buffer.data() + got, len - got, start + static_cast<long long>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        error = ToLower(std::strerror(errno));
        return false;
      }
      if (n == 0) {
        error = "unexpected end of file";
        return false;
      }
      got += static_cast<size_t>(n);
    }
    for (size_t i = len; i-- > 0;) {
      if (buffer[i] == '\n' && ++newlines == max_lines) {
        out.trim = true;
        out.offset = start + static_cast<long long>(i) + 1;
        return true;
      }
    }
    end = start;
  }
  return true;
}

}  // namespace logtrim

namespace {

bool SameFile(int fd, const struct stat& st) {
  struct stat fst;
  if (fd < 0 || fstat(fd, &fst) != 0) return false;
  return S_ISREG(fst.st_mode) && fst.st_dev == st.st_dev && fst.st_ino == st.st_ino;
}

// Returns an error text, or empty on success (including "left alone").
std::string TrimFile(const std::string& path, int max_lines, int out_fd, int err_fd) {
  if (path.empty()) return {};
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return "stat " + path + ": " + ToLower(std::strerror(errno));
  }
  int writer = -1;
  // The standard descriptors are tried too, since the process's output may be redirected into a
  // log file while the manager writes elsewhere.
  for (int fd : {out_fd, err_fd, STDOUT_FILENO, STDERR_FILENO}) {
    if (SameFile(fd, st)) {
      writer = fd;
      break;
    }
  }
  if (writer < 0) return {};  // not written by this process: never touched

  int rfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (rfd < 0) return "open " + path + ": " + ToLower(std::strerror(errno));
  struct stat rst;
  if (fstat(rfd, &rst) != 0) {
    close(rfd);
    return "stat " + path + ": " + ToLower(std::strerror(errno));
  }
  logtrim::Tail tail;
  std::string error;
  if (!logtrim::FindTail(rfd, rst.st_size, max_lines, tail, error)) {
    close(rfd);
    return "read " + path + ": " + error;
  }
  if (!tail.trim) {
    close(rfd);
    return {};
  }
  // The whole tail is in memory before the file is cut, so a failed read leaves the file as it
  // was.
  std::string kept(static_cast<size_t>(rst.st_size - tail.offset), '\0');
  size_t got = 0;
  while (got < kept.size()) {
    ssize_t n = pread(rfd, kept.data() + got, kept.size() - got,
                      tail.offset + static_cast<long long>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(rfd);
      return "read " + path + ": " + (n < 0 ? ToLower(std::strerror(errno)) : "short read");
    }
    got += static_cast<size_t>(n);
  }
  close(rfd);
  if (ftruncate(writer, 0) != 0) return "truncate " + path + ": " + ToLower(std::strerror(errno));
  // A writer without O_APPEND would otherwise go on at its old position, leaving a hole of zero
  // bytes before the tail.
  lseek(writer, 0, SEEK_SET);
  std::string_view rest = kept;
  while (!rest.empty()) {
    ssize_t n = write(writer, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return "write " + path + ": " + ToLower(std::strerror(errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

void LogManager::TrimAll(int max_lines, const std::vector<std::string>& paths) {
  // Held from reading a tail to writing it back; a line logged in between would be lost in the
  // truncation. Errors use WriteLocked because Log would lock mu_ a second time.
  std::lock_guard lock(mu_);
  for (const auto& path : paths) {
    std::string error = TrimFile(path, max_lines, stdout_fd_, stderr_fd_);
    if (!error.empty()) {
      WriteLocked(stderr_fd_, "logger: failed to trim " + EscapeControl(path) + ": " +
                                  EscapeControl(error) + "\n");
    }
  }
}

Logger::Logger(std::string name, std::shared_ptr<LogManager> manager)
    : name_(std::move(name)), manager_(std::move(manager)) {
  // Reads the members, as the parameters have been moved from. The answer can be cached because
  // the component set is fixed once the manager is built.
  debug_enabled_ = manager_ && manager_->IsDebugComponent(name_);
}

namespace {

std::mutex g_init_mu;
std::shared_ptr<LogManager> g_manager;

std::shared_ptr<LogManager> EnsureManager() {
  {
    // The scope releases the mutex before Init, which locks it itself. If another thread gets to
    // Init first, the call below returns early and that thread's manager is used.
    std::lock_guard lock(g_init_mu);
    if (g_manager) return g_manager;
  }
  Init("info", {}, "", true);
  std::lock_guard lock(g_init_mu);
  return g_manager;
}

}  // namespace

void Init(std::string_view level, const std::vector<std::string>& debug_components,
          const std::string& log_file, bool timestamp) {
  std::lock_guard lock(g_init_mu);
  if (g_manager) return;
  if (std::getenv("VESTRO_PROCESS_ID") == nullptr) timestamp = true;
  // The values come from the configuration file: escaped as in log lines.
  std::printf("Initializing logger with level=%s, debugComponents=%s, logFile=%s, timestamp=%s\n",
              EscapeControl(level).c_str(), EscapeControl(FormatList(debug_components)).c_str(),
              EscapeControl(log_file).c_str(), timestamp ? "true" : "false");
  // Log lines bypass stdio, so this buffered line has to leave first to stay ahead of them.
  std::fflush(stdout);
  int out_fd = STDOUT_FILENO;
  int err_fd = STDERR_FILENO;
  if (!log_file.empty()) {
    // O_APPEND puts each write at the current end of the file, also after a trim has shortened it.
    int fd = open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      out_fd = err_fd = fd;
    } else {
      const int err = errno;
      const std::string shown = EscapeControl(log_file);
      std::fprintf(stderr,
                   "logger: failed to open log file %s: open %s: %s, falling back to "
                   "stdout/stderr\n",
                   shown.c_str(), shown.c_str(), ToLower(std::strerror(err)).c_str());
    }
  }
  g_manager = std::make_shared<LogManager>(ParseLevel(level), debug_components, out_fd, err_fd,
                                           timestamp);
}

Logger GetLogger(std::string name) { return Logger(std::move(name), EnsureManager()); }

void StartTrimming(int max_lines, std::vector<std::string> paths) {
  if (max_lines <= 0 || paths.empty()) return;
  auto manager = EnsureManager();
  static std::jthread trimmer;
  static std::mutex start_mu;
  std::lock_guard lock(start_mu);
  if (trimmer.joinable()) return;
  // At process exit the static jthread requests a stop and joins; the token passed to SleepFor
  // carries that request into the wait.
  trimmer = std::jthread([manager, max_lines, paths = std::move(paths)](std::stop_token stop) {
    do {
      manager->TrimAll(max_lines, paths);
    } while (DefaultClock().SleepFor(std::chrono::hours(24), stop));
  });
}

}  // namespace vestro
