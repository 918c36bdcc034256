/*
 * Reads in chunks until read returns 0 and never asks for a size, because /proc files commonly
 * report a size of zero.
 */
#include "agent/utils/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/utils/strings.h"

namespace vestro {

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + ToLower(std::strerror(errno)));
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the cause of the failed read is kept first.
      int err = errno;
      close(fd);
      return Fail("read " + path + ": " + ToLower(std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

}  // namespace vestro
