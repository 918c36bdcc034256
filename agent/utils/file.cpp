#include "agent/utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/utils/strings.h"

namespace vestro {

namespace {

std::string Reason(int err) { return ToLower(std::strerror(err)); }

// What a file of this mode is, for a message; null for a regular file.
const char* Kind(mode_t mode) {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file of a known kind";
}

std::unexpected<Error> NotRegular(const std::string& path, mode_t mode) {
  return Fail("read " + path + ": is " + Kind(mode) + ", not a regular file");
}

std::unexpected<Error> TooLarge(const std::string& path, size_t max_bytes, long long size) {
  std::string text = "read " + path + ": larger than " + FormatByteBound(max_bytes);
  if (size > 0) text += " (" + std::to_string(size) + " bytes)";
  return Fail(std::move(text));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + Reason(errno));
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return Fail("read " + path + ": " + Reason(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

std::string FormatByteBound(size_t bytes) {
  constexpr size_t kKiB = 1024;
  constexpr size_t kMiB = 1024 * kKiB;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  // The kind is known before the open: a device is never opened (opening
  // some has effects of its own), a FIFO never waited on.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    const int err = errno;
    std::string text = "open " + path + ": " + Reason(err);
    struct stat link;
    if (err == ENOENT && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      text += " (a symbolic link to a missing file)";
    }
    return Fail(std::move(text));
  }
  if (!S_ISREG(st.st_mode)) return NotRegular(path, st.st_mode);
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    return TooLarge(path, max_bytes, st.st_size);
  }

  // The path may have been replaced since: O_NONBLOCK keeps a FIFO put in
  // its place from holding the open, and the open file is checked again.
  Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return Fail("open " + path + ": " + Reason(errno));
  if (fstat(fd.get(), &st) != 0) return Fail("read " + path + ": " + Reason(errno));
  if (!S_ISREG(st.st_mode)) return NotRegular(path, st.st_mode);
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    return TooLarge(path, max_bytes, st.st_size);
  }

  // The size is a hint (files of /proc give 0, a file may grow): read until
  // the end, but never more than one byte past the bound.
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  constexpr size_t kBlock = 65536;
  while (true) {
    const size_t left = max_bytes - out.size();  // never negative: checked below
    const size_t want = left >= kBlock ? kBlock : left + 1;
    const size_t at = out.size();
    out.resize(at + want);
    ssize_t n = read(fd.get(), out.data() + at, want);
    if (n < 0) {
      if (errno == EINTR) {
        out.resize(at);
        continue;
      }
      return Fail("read " + path + ": " + Reason(errno));
    }
    out.resize(at + static_cast<size_t>(n));
    if (n == 0) break;
    if (out.size() > max_bytes) return TooLarge(path, max_bytes, 0);
  }
  return out;
}

}  // namespace vestro
