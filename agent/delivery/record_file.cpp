/*
 * Frames payloads as records with a length and a checksum, reads them back from a file's content,
 * and wraps the POSIX calls for reading, writing, syncing and locking that such files need.
 * AppendRecord and ScanRecords have to agree on the layout: 4 bytes of length, 4 of CRC, both
 * little-endian, then the payload. System calls cut short by a signal are retried where they are
 * looped.
 */
#include "agent/delivery/record_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "agent/utils/crc32c.h"

namespace vestro {

std::string ErrnoText(int error) { return std::strerror(error); }

void PutLe(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint64_t GetLe(const unsigned char* p, int bytes) {
  uint64_t value = 0;
  // The cast comes before the shift: as a promoted int, a byte could not be shifted through all 64
  // bits.
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
  return value;
}

// The payload must stay within `kMaxRecordPayload`, since ScanRecords stops at a longer one. The
// CRC covers the payload, not the length.
uint32_t AppendRecord(std::string_view payload, std::string& out) {
  const uint32_t crc = Crc32c(payload);
  PutLe(out, payload.size(), 4);
  PutLe(out, crc, 4);
  out.append(payload);
  return crc;
}

RecordScan ScanRecords(std::string_view content, std::string_view header) {
  RecordScan scan;
  if (content.size() < header.size()) {
    // Content that ends inside the header is told apart from content that starts differently; an
    // empty file is neither.
    scan.header_cut = !content.empty() && header.starts_with(content);
    return scan;
  }
  if (content.substr(0, header.size()) != header) return scan;
  scan.header = true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
  size_t pos = header.size();
  while (pos < content.size()) {
    const size_t left = content.size() - pos;
    if (left < kRecordPrefix) {
      scan.cut_at = pos;
      break;
    }
    const uint64_t length = GetLe(bytes + pos, 4);
    // The check above keeps this subtraction from wrapping. A length of 30 with 20 bytes left
    // after the prefix ends the scan, as no later record start can be found.
    if (length > kMaxRecordPayload || length > left - kRecordPrefix) {
      scan.cut_at = pos;
      break;
    }
    RecordView view;
    view.offset = pos;
    view.record = content.substr(pos, kRecordPrefix + length);
    view.payload = content.substr(pos + kRecordPrefix, length);
    view.crc = static_cast<uint32_t>(GetLe(bytes + pos + 4, 4));
    pos += view.record.size();
    if (Crc32c(view.payload) != view.crc) {
      // The length still led to the next record, so one bad payload costs only its own record.
      ++scan.corrupt;
      continue;
    }
    scan.records.push_back(view);
  }
  return scan;
}

Result<std::string> ReadWhole(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      const int error = errno;
      close(fd);
      return Fail("read " + path + ": " + ErrnoText(error));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return content;
}

int WriteAt(int fd, std::string_view data, uint64_t offset) {
  while (!data.empty()) {
    const ssize_t n = pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

int SyncData(int fd) {
  while (fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

Status MakeDir(const std::string& path) {
  // EEXIST also covers a directory that another process made after the caller's stat.
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return Fail("create directory " + path + ": " + ErrnoText(errno));
}

Status MakeDirs(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return {};
  // Starting at 1 skips a leading slash. For "/a/b/c" the loop makes "/a" and "/a/b", and the last
  // call makes the full path.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    if (stat(parent.c_str(), &st) == 0) continue;
    if (auto made = MakeDir(parent); !made) return made;
  }
  return MakeDir(path);
}

Status SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail("open directory " + dir + ": " + ErrnoText(errno));
  int error = 0;
  while (fsync(fd) != 0) {
    if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  close(fd);
  if (error != 0) return Fail("sync directory " + dir + ": " + ErrnoText(error));
  return {};
}

// The lock lasts as long as the returned descriptor is open, so the caller must keep it and close
// it only when done with the directory.
Result<int> LockDirectory(const std::string& dir, std::string_view noun) {
  const std::string lock = dir + "/lock";
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("open " + lock + ": " + ErrnoText(errno));
  int locked;
  while ((locked = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) {
      return Fail(std::string(noun) + " directory " + dir + " is in use by another agent (" + lock +
                  " is locked)");
    }
    return Fail("lock " + lock + ": " + ErrnoText(error));
  }
  return fd;
}

std::string HexName(std::string_view prefix, uint64_t number, std::string_view suffix) {
  // Padding to 16 digits makes names with the same prefix and suffix sort by number: 255 ends in
  // "00000000000000ff".
  return fmt::format("{}{:016x}{}", prefix, number, suffix);
}

bool ParseHexName(std::string_view name, std::string_view prefix, std::string_view suffix,
                  uint64_t& number) {
  // The exact length keeps prefix and suffix from overlapping and leaves 16 digits, which fill 64
  // bits without overflow. Uppercase digits are rejected, as HexName writes none, and `number` is
  // untouched on failure.
  if (name.size() != prefix.size() + 16 + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return false;
  }
  uint64_t value = 0;
  for (char c : name.substr(prefix.size(), 16)) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  number = value;
  return true;
}

std::string Plural(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace vestro
