#include "agent/system/linux/kmsg_source.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstring>

#include "agent/utils/strings.h"

namespace vestro {
namespace {

// `dmesg` reads one record into a buffer of this size less one; a record
// that does not fit ends its reading.
constexpr size_t kRecordBuffer = 8192;

Error ErrnoError(std::string_view what, const std::string& path, int err) {
  return Error{std::string(what) + " " + path + ": " + ToLower(std::strerror(err))};
}

// The agent's locale as a program started with its environment sets it up
// (all categories from the environment, or the C locale when one of them
// is not installed).
locale_t CommandLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr));
  return loc;
}

bool WidePrints(char32_t c) {
  const locale_t loc = CommandLocale();
  return iswprint_l(static_cast<wint_t>(c), loc) != 0 ||
         iswspace_l(static_cast<wint_t>(c), loc) != 0;
}

std::expected<int, KmsgReadError> OpenKmsg(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) return fd;
  const int err = errno;
  const bool missing = err == ENOENT || err == EACCES || err == EPERM || err == ENXIO ||
                       err == ENODEV || err == ENOTDIR;
  return std::unexpected(KmsgReadError{missing, ErrnoError("open", path, err)});
}

}  // namespace

std::expected<void, KmsgReadError> ProbeKmsg(const std::string& path) {
  auto fd = OpenKmsg(path);
  if (!fd) return std::unexpected(fd.error());
  close(*fd);
  return {};
}

std::expected<std::string, KmsgReadError> ReadKmsg(const std::string& path) {
  auto opened = OpenKmsg(path);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  // Start where a clearing of the log left it; a regular file stays at 0.
  (void)lseek(fd, 0, SEEK_DATA);
  std::string out;
  char buf[kRecordBuffer];
  bool first = true;
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      first = false;
      continue;
    }
    if (n == 0) break;  // end of a regular file
    const int err = errno;
    if (err == EINTR || err == EPIPE) continue;  // EPIPE: records overwritten, on to the next
    if (err == EAGAIN) break;                    // no more records
    if (err == EINVAL && !first) break;          // a record too long for dmesg ends it too
    close(fd);
    // A kernel that opens /dev/kmsg but does not read it: dmesg asks syslog(2).
    return std::unexpected(KmsgReadError{first && err == EINVAL, ErrnoError("read", path, err)});
  }
  close(fd);
  return out;
}

int64_t DmesgBootSeconds() {
  timeval now{};
  gettimeofday(&now, nullptr);
  timespec boot{}, mono{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const timeval uptime{boot.tv_sec, static_cast<suseconds_t>(boot.tv_nsec / 1000)};
  timeval booted{};
  timersub(&now, &uptime, &booted);
  return static_cast<int64_t>(booted.tv_sec) + (boot.tv_sec - mono.tv_sec);
}

KmsgView CommandKmsgView(int64_t boot_seconds) {
  KmsgView view;
  view.boot_seconds = boot_seconds;
  const locale_t loc = CommandLocale();
  if (loc != static_cast<locale_t>(nullptr)) {
    view.utf8 = std::strcmp(nl_langinfo_l(CODESET, loc), "UTF-8") == 0;
    view.wide_prints = &WidePrints;
  }
  return view;
}

}  // namespace vestro
