/*
 * Checks a bounded file read against real file system objects, and the text form of byte limits.
 * The read tests build their files in a temporary directory or use /proc and /dev, call
 * ReadRegularFile with a path and a limit, and compare the returned text or the exact error
 * message. The message wording is thus part of what is pinned down here: rewording an error means
 * changing these expectations too. A small socket holder supplies the one file type that needs an
 * open descriptor to create.
 */
#include "agent/utils/file.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/test_support.h"

namespace vestro {
namespace {

using testing::TempDir;

// A Unix socket bound at `path` for as long as it lives.
class BoundSocket {
 public:
  explicit BoundSocket(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; since addr starts zeroed, the last byte
    // stays null even when a long path is cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Closing the descriptor does not remove the name that bind created in the file system.
  ~BoundSocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(ReadRegularFileTest, WhatIsReadAndWhatIsRefused) {
  TempDir dir;
  const std::string ten = dir.Write("ten", "0123456789");
  const std::string eleven = dir.Write("eleven", "0123456789a");
  const std::string empty = dir.Write("empty", "");
  std::filesystem::create_directory(dir.Join("dir"));
  // A plain blocking open of a FIFO for reading waits until a writer appears, so this entry also
  // shows that the call returns.
  ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(ten, dir.Join("link"));
  std::filesystem::create_symlink(dir.Join("loop"), dir.Join("loop"));
  // The target need not exist when a symbolic link is made, so b can point to a before a is there.
  std::filesystem::create_symlink(dir.Join("a"), dir.Join("b"));
  std::filesystem::create_symlink(dir.Join("b"), dir.Join("a"));
  std::filesystem::create_symlink(dir.Join("gone"), dir.Join("dangling"));
  // Reading this device never reaches an end, so the refusal has to come from the file type and
  // not from the size.
  std::filesystem::create_symlink("/dev/zero", dir.Join("zero"));
  // Short: a socket path has room for about 100 bytes.
  const std::string sock = dir.Join("s");
  BoundSocket socket(sock);
  ASSERT_TRUE(socket.bound()) << std::strerror(errno);

  struct Case {
    std::string name;
    std::string path;
    size_t max;
    std::string text;   // when read
    std::string error;  // when refused
  };
  const std::vector<Case> cases = {
      {"regular file", ten, 100, "0123456789", ""},
      {"exactly the bound", ten, 10, "0123456789", ""},
      {"empty file", empty, 10, "", ""},
      {"one byte past the bound", eleven, 10, "",
       "read " + eleven + ": larger than 10 bytes (11 bytes)"},
      {"a link to a regular file", dir.Join("link"), 10, "0123456789", ""},
      {"missing", dir.Join("none"), 10, "",
       "open " + dir.Join("none") + ": no such file or directory"},
      {"a link to a missing file", dir.Join("dangling"), 10, "",
       "open " + dir.Join("dangling") +
           ": no such file or directory (a symbolic link to a missing file)"},
      {"a link to itself", dir.Join("loop"), 10, "",
       "open " + dir.Join("loop") + ": too many levels of symbolic links"},
      {"two links in a ring", dir.Join("a"), 10, "",
       "open " + dir.Join("a") + ": too many levels of symbolic links"},
      {"a path through a file", ten + "/x", 10, "", "open " + ten + "/x: not a directory"},
      {"directory", dir.Join("dir"), 10, "",
       "read " + dir.Join("dir") + ": is a directory, not a regular file"},
      {"FIFO without a writer", dir.Join("fifo"), 10, "",
       "read " + dir.Join("fifo") + ": is a FIFO, not a regular file"},
      {"character device", "/dev/null", 10, "",
       "read /dev/null: is a character device, not a regular file"},
      {"a link to /dev/zero", dir.Join("zero"), 1 << 20, "",
       "read " + dir.Join("zero") + ": is a character device, not a regular file"},
      {"socket", sock, 10, "", "read " + sock + ": is a socket, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadRegularFile(c.path, c.max);
    // The error field picks the branch, because an empty text is also the right result for the
    // empty file.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.text);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(ReadRegularFileTest, SizeGivenAsZeroIsStillBounded) {
  // Files of /proc are regular files of size 0 that hold text all the same:
  // read to their end, and only up to the bound.
  auto whole = ReadRegularFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_NE(whole->find("Pid:"), std::string::npos);
  auto cut = ReadRegularFile("/proc/self/status", 16);
  ASSERT_FALSE(cut);
  // The size reported for this file is 0, so the message carries no actual size, unlike the
  // refusal of a file whose size is known beforehand.
  EXPECT_EQ(cut.error().message, "read /proc/self/status: larger than 16 bytes");
}

TEST(ReadRegularFileTest, LargerThanOneBlock) {
  TempDir dir;
  const std::string text(200000, 'x');
  const std::string path = dir.Write("big", text);
  // The limit is inclusive: 200000 bytes pass with a limit of 200000 and are refused with 199999.
  auto got = ReadRegularFile(path, text.size());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, text);
  auto refused = ReadRegularFile(path, text.size() - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "read " + path + ": larger than 199999 bytes (200000 bytes)");
}

TEST(FormatByteBoundTest, WholeUnitsOnly) {
  EXPECT_EQ(FormatByteBound(4 << 20), "4 MiB");
  EXPECT_EQ(FormatByteBound(1 << 20), "1 MiB");
  EXPECT_EQ(FormatByteBound(64 << 10), "64 KiB");
  // 1049600 bytes are not a whole number of MiB but are exactly 1025 KiB, so the smaller unit is
  // used instead of rounding.
  EXPECT_EQ(FormatByteBound((1 << 20) + 1024), "1025 KiB");
  EXPECT_EQ(FormatByteBound(1000), "1000 bytes");
  EXPECT_EQ(FormatByteBound(0), "0 bytes");
}

}  // namespace
}  // namespace vestro
