// Named loggers writing into one process-wide sink.
//
// A line is "[LEVEL] [logger] message", prefixed by the local date and time
// ("YYYY-MM-DD hh:mm:ss ") when timestamps are on. DEBUG and INFO go to the
// standard-output writer, WARN and ERROR to the standard-error writer (both
// are the log file when one is configured). INFO is dropped when the global
// level is above INFO; DEBUG lines are written only for loggers named in the
// debug component list, whatever the level; WARN and ERROR always pass.
//
// Messages are printf-style (`logger.Info("collected %d entities", n)`),
// formatted before the sink's lock is taken; the lock keeps lines whole.
// Any thread may log at any time.
//
// One message is one line: what it holds from outside (a host name, a
// command's output, a path) cannot end the line or reach the terminal as a
// control sequence. The sink writes every message through `EscapeControl`;
// only line ends at the very end of a message are written as they are (a
// message may end in "\n" to leave an empty line after it). Lines of plain
// text, which are nearly all of them, come out unchanged.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/printf.h>

namespace vestro {

enum class Level : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "DEBUG", "INFO", "WARN", "ERROR", or "UNKNOWN" for any other value.
std::string_view LevelName(int level);
inline std::string_view LevelName(Level level) { return LevelName(static_cast<int>(level)); }

// Case-insensitive "debug", "info", "warn"/"warning", "error"; anything else
// is INFO. Blanks are not trimmed.
Level ParseLevel(std::string_view text);

// `text` with every control character written as an escape: "\n", "\t",
// "\r", "\e" (ESC), "\xNN" (two lower-case hex digits) for the other bytes
// below 0x20 and for 0x7f; the control characters U+0080 to U+009F and every
// byte that is not part of well-formed UTF-8 as "\xNN" per byte. Backslashes
// themselves are kept, so that paths and patterns read as they are; a
// backslash in the text and an escape therefore look alike. Text without
// any of these comes back unchanged.
std::string EscapeControl(std::string_view text);
void AppendEscaped(std::string& out, std::string_view text);

class LogManager {
 public:
  // Writers are file descriptors; the manager does not close them.
  LogManager(Level level, const std::vector<std::string>& debug_components, int stdout_fd,
             int stderr_fd, bool timestamp);

  void Log(Level level, std::string_view logger_name, std::string_view message);
  bool IsDebugComponent(std::string_view name) const;

  // Cuts every path that this process writes to down to its last
  // `max_lines` lines; holds the writer lock for the whole run. Errors are
  // reported as "logger: failed to trim <path>: <error>" on the error writer.
  void TrimAll(int max_lines, const std::vector<std::string>& paths);

  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  bool timestamp() const { return timestamp_; }
  Level global_level() const { return global_level_; }

 private:
  void WriteLocked(int fd, std::string_view text);

  std::mutex mu_;
  Level global_level_;
  std::set<std::string, std::less<>> debug_components_;
  int stdout_fd_;
  int stderr_fd_;
  bool timestamp_;
};

class Logger {
 public:
  Logger() = default;
  Logger(std::string name, std::shared_ptr<LogManager> manager);

  const std::string& name() const { return name_; }
  bool debug_enabled() const { return debug_enabled_; }

  template <typename... Args>
  void Debug(std::string_view format, const Args&... args) const {
    if (debug_enabled_) Write(Level::kDebug, format, args...);
  }
  template <typename... Args>
  void Info(std::string_view format, const Args&... args) const {
    Write(Level::kInfo, format, args...);
  }
  template <typename... Args>
  void Warn(std::string_view format, const Args&... args) const {
    Write(Level::kWarn, format, args...);
  }
  template <typename... Args>
  void Error(std::string_view format, const Args&... args) const {
    Write(Level::kError, format, args...);
  }

 private:
  template <typename... Args>
  void Write(Level level, std::string_view format, const Args&... args) const {
    if (!manager_) return;
    if (level == Level::kInfo && manager_->global_level() > Level::kInfo) return;
    if constexpr (sizeof...(Args) == 0) {
      manager_->Log(level, name_, format);
    } else {
      std::string message;
      try {
        message = fmt::sprintf(format, args...);
      } catch (const std::exception& e) {
        // A line with a bad format still shows what it was about.
        message = std::string(format) + " (bad format: " + e.what() + ")";
      }
      manager_->Log(level, name_, message);
    }
  }

  std::string name_;
  bool debug_enabled_ = false;
  std::shared_ptr<LogManager> manager_;
};

// Creates the process-wide sink. Only the first call (or the first
// GetLogger) has an effect. Prints the "Initializing logger ..." line.
void Init(std::string_view level, const std::vector<std::string>& debug_components,
          const std::string& log_file, bool timestamp);

// A logger on the process-wide sink (created with level "info", no debug
// components, the console and timestamps when Init has not run yet).
Logger GetLogger(std::string name);

// Trims the paths at once and then every 24 hours, in the background, for
// the life of the process. Nothing happens for max_lines <= 0 or no paths.
void StartTrimming(int max_lines, std::vector<std::string> paths);

// Used by the trimming task: cuts one file to its last `max_lines` lines
// through `writer_fd`. Exposed for tests.
namespace logtrim {
struct Tail {
  bool trim = false;      // false: the file has no more than max_lines lines
  long long offset = 0;   // where the kept tail starts
};
// Scans backwards in blocks of at most 64 KiB through one reused buffer.
[[nodiscard]] bool FindTail(int fd, long long size, int max_lines, Tail& out, std::string& error);
}  // namespace logtrim

}  // namespace vestro
