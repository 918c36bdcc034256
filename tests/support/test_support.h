// Helpers shared by the tests: temporary directories, files, captured
// standard streams, fixture paths.
#pragma once

#include <filesystem>
#include <string>

namespace vestro::testing {

// A fresh directory removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `rel` (parents created) and returns the full path.
  std::string Write(const std::string& rel, const std::string& content) const;
  std::string Join(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

std::string ReadWholeFile(const std::string& path);
std::string FixturePath(const std::string& rel);
std::string Fixture(const std::string& rel);

// Captures what is written to a standard stream (1 or 2) at the descriptor
// level while alive.
class CaptureFd {
 public:
  explicit CaptureFd(int fd);
  ~CaptureFd();
  // Stops capturing (if still capturing) and returns what was written.
  std::string Finish();

 private:
  int fd_;
  int saved_ = -1;
  std::string file_;
  bool done_ = false;
  std::string text_;
};

// Runs `command` through the shell and returns its exit status; standard
// output and error are stored in `out` and `err`.
int RunProgram(const std::string& command, std::string& out, std::string& err);

}  // namespace vestro::testing

#include <memory>
#include <vector>

#include "agent/logger/logger.h"

namespace vestro::testing {

// A log sink writing into two files, so tests can read the lines back.
// Debug lines are enabled for the names in `debug_components`.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> debug_components = {},
                      Level level = Level::kInfo);
  ~LogCapture();
  Logger Get(const std::string& name) const { return Logger(name, manager_); }
  std::string Out() const;  // DEBUG and INFO lines
  std::string Err() const;  // WARN and ERROR lines
  std::string All() const { return Out() + Err(); }

 private:
  TempDir dir_;
  int out_ = -1;
  int err_ = -1;
  std::shared_ptr<LogManager> manager_;
};

}  // namespace vestro::testing
