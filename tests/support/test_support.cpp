/*
 * Runs commands and catches output for the tests by way of files on disk. RunProgram redirects a
 * command's streams into a temporary directory, CaptureFd points a descriptor of this process at a
 * temporary file, and LogCapture hands two open files to a log manager; all three read the text
 * back with ReadWholeFile. The files vanish with their owner, so log text must be read while the
 * LogCapture is alive.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace vestro::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vestro-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& rel, const std::string& content) const {
  auto full = path_ / rel;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << content;
  return full.string();
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string FixturePath(const std::string& rel) { return std::string(VESTRO_FIXTURES_DIR) + "/" + rel; }
std::string Fixture(const std::string& rel) { return ReadWholeFile(FixturePath(rel)); }

CaptureFd::CaptureFd(int fd) : fd_(fd) {
  // Text still buffered by stdio was written before the capture; flushing it now keeps it out of
  // the file.
  std::fflush(nullptr);
  char tmpl[] = "/tmp/vestro-capture-XXXXXX";
  int tmp = mkstemp(tmpl);
  file_ = tmpl;
  saved_ = dup(fd_);
  dup2(tmp, fd_);
  close(tmp);
}

CaptureFd::~CaptureFd() { Finish(); }

std::string CaptureFd::Finish() {
  // The destructor calls Finish() too; a second call returns the kept text and does not close
  // saved_ again.
  if (done_) return text_;
  done_ = true;
  // Buffered output must reach the file before fd_ is pointed back at the saved stream.
  std::fflush(nullptr);
  dup2(saved_, fd_);
  close(saved_);
  text_ = ReadWholeFile(file_);
  unlink(file_.c_str());
  return text_;
}

int RunProgram(const std::string& command, std::string& out, std::string& err) {
  TempDir dir;
  std::string o = dir.Join("out"), e = dir.Join("err");
  // The redirections bind to the last command of a list: in "cd d && agent" they apply to agent.
  int status = std::system((command + " >" + o + " 2>" + e + " </dev/null").c_str());
  out = ReadWholeFile(o);
  err = ReadWholeFile(e);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace vestro::testing

namespace vestro::testing {

LogCapture::LogCapture(std::vector<std::string> debug_components, Level level) {
  out_ = open(dir_.Join("out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  err_ = open(dir_.Join("err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  manager_ = std::make_shared<LogManager>(level, debug_components, out_, err_, false);
}

LogCapture::~LogCapture() {
  close(out_);
  close(err_);
}

std::string LogCapture::Out() const { return ReadWholeFile(dir_.Join("out")); }
std::string LogCapture::Err() const { return ReadWholeFile(dir_.Join("err")); }

}  // namespace vestro::testing
