/*
 * Checks the small helpers for hashing, unit conversion, strict number parsing, text formatting
 * and host paths, mostly by comparing fixed inputs with exact results. The conversion cases also
 * capture standard output, because a bad input gives a zero value and a printed message instead of
 * an error. The HostPaths tests set environment variables, which belong to the whole process, so
 * they remove them again at once.
 */
#include "agent/utils/kb_conversions.h"
#include "agent/utils/units.h"

#include <gtest/gtest.h>

#include <limits>

#include "agent/utils/host_paths.h"
#include "agent/utils/numbers.h"
#include "agent/utils/strings.h"
#include "support/test_support.h"

namespace vestro {
namespace {

TEST(UnitsTest, HashKey) {
  EXPECT_EQ(CreateHashKey(""), "d41d8cd98f");
  // The key is the first ten hex digits of the MD5 digest, as the full digest of "abc" below
  // shows.
  EXPECT_EQ(CreateHashKey("abc"), "900150983c");
  // RFC 1321's vectors and every padding boundary: 55 bytes fit one final
  // block, 56 to 63 need a second, 64 is a whole block.
  const std::vector<std::pair<std::string, std::string>> digests = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {std::string(55, 'A'), "e38a93ffe074a99b3fed47dfbe37db21"},
      {std::string(56, 'B'), "ee0a6d91f573b47a98f7ce0b4d671c5f"},
      {std::string(63, 'C'), "50f27bb1fb90ec20f7248dc904d544cc"},
      {std::string(64, 'D'), "0889bbcdfc660e41589a50b83a9718e3"},
      {std::string(65, 'E'), "fa43f64620df1a542bb024fb378ab2a7"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(1000, 'F'), "0011108c6c5d36e0fe09a0be33019c73"},
  };
  // Padding adds at least one byte and an eight-byte length: 55 + 1 + 8 = 64 fills one block
  // exactly, and one more byte of text spills into the next.
  for (const auto& [text, hex] : digests) EXPECT_EQ(Md5Hex(text), hex) << text.size() << " bytes";
}

TEST(UnitsTest, Conversions) {
  struct Case {
    std::string (*fn)(std::string_view);
    std::string in, out, printed;
  };
  const std::vector<Case> cases = {
      {ConvertKbToBytes, "2", "2048", ""},
      {ConvertKbToBytes, "-3", "-3072", ""},
      {ConvertKbToBytes, "1.5", "0",
       "Error converting KB to Bytes: parsing \"1.5\": invalid syntax\n"},
      {ConvertKbToBytes, " 2", "0", "Error converting KB to Bytes: parsing \" 2\": invalid syntax\n"},
      {ConvertKbToGb, "1048576", "1.00", ""},
      {ConvertKbToGb, "1572864", "1.50", ""},
      {ConvertKbToGb, "0", "0.00", ""},
      {ConvertKbToGb, "x", "0", "Error converting KB to GB: parsing \"x\": invalid syntax\n"},
  };
  for (const auto& tc : cases) {
    // A new capture of descriptor 1 for each case, opened before the call, so a message cannot be
    // counted for the wrong input.
    testing::CaptureFd out(1);
    std::string got = tc.fn(tc.in);
    EXPECT_EQ(got, tc.out) << tc.in;
    EXPECT_EQ(out.Finish(), tc.printed) << tc.in;
  }
}

TEST(NumbersTest, StrictParsing) {
  EXPECT_EQ(*ParseInt32("12"), 12);
  EXPECT_EQ(*ParseInt32("-12"), -12);
  EXPECT_EQ(*ParseInt32("+12"), 12);
  for (std::string bad : {"12.5", " 12", "12 ", "", "3000000000", "1k", "+", "--1"}) {
    EXPECT_FALSE(ParseInt32(bad)) << bad;
  }
  // The text is a well-formed number but exceeds 2147483647, so the message names the range and
  // not the syntax.
  EXPECT_EQ(ParseInt32("3000000000").error().message,
            "parsing \"3000000000\": value out of range");
  EXPECT_DOUBLE_EQ(*ParseFloat64("12.5"), 12.5);
  EXPECT_DOUBLE_EQ(*ParseFloat64("1e3"), 1000);
  EXPECT_FALSE(ParseFloat64("abc"));
  // 1e40 fits a double but not a float, whose largest value is about 3.4e38.
  EXPECT_FALSE(ParseFloat32("1e40"));
  // One sign only.
  EXPECT_FALSE(ParseInt32("+-5"));
  EXPECT_FALSE(ParseFloat64("+-1.5"));
  // Rounded once, to the nearest float.
  EXPECT_EQ(*ParseFloat32("1.00000005960464477539062500000001"), 1.00000012f);
  // This lies just below the midpoint between the largest float and 2^128. Going through double
  // would round it up to that midpoint, and the second rounding would then overflow to infinity.
  EXPECT_EQ(*ParseFloat32("3.4028235677973366e38"), std::numeric_limits<float>::max());
  EXPECT_FALSE(ParseFloat32("inf"));
  EXPECT_FALSE(ParseFloat32("nan"));
}

TEST(StringsTest, Durations) {
  using namespace std::chrono;
  // Smaller units are written even when they are zero, down to the seconds.
  EXPECT_EQ(FormatDuration(hours(1)), "1h0m0s");
  EXPECT_EQ(FormatDuration(seconds(0)), "0s");
  EXPECT_EQ(FormatDuration(minutes(2)), "2m0s");
  EXPECT_EQ(FormatDuration(seconds(90)), "1m30s");
  EXPECT_EQ(FormatDuration(milliseconds(300)), "300ms");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
}

TEST(StringsTest, SplittingAndQuoting) {
  EXPECT_EQ(TrimSpace(" \t a b \n"), "a b");
  EXPECT_EQ(Fields("  a \t b\nc  ").size(), 3u);
  // A final newline ends the last line and does not start an empty third one.
  EXPECT_EQ(Lines("a\nb\n").size(), 2u);
  EXPECT_EQ(Lines("").size(), 0u);
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(Quote("a\"b\n"), "\"a\\\"b\\n\"");
}

TEST(HostPathsTest, RootsMoveWithTheirVariables) {
  HostPaths real;
  EXPECT_EQ(real.Resolve("/proc/meminfo"), "/proc/meminfo");
  HostPaths moved = HostPaths().With(HostPaths::kProc, "/fx/proc").With(HostPaths::kVar, "/fx/var/");
  EXPECT_EQ(moved.Resolve("/proc/meminfo"), "/fx/proc/meminfo");
  EXPECT_EQ(moved.Resolve("/proc"), "/fx/proc");
  // The root was given as "/fx/var/", yet the result has a single slash at the join.
  EXPECT_EQ(moved.Resolve("/var/run/docker.sock"), "/fx/var/run/docker.sock");
  EXPECT_EQ(moved.Resolve("/processes"), "/processes");  // not under /proc
  EXPECT_EQ(moved.Resolve("/usr/bin/x"), "/usr/bin/x");
  EXPECT_EQ(moved.Proc("pressure/cpu"), "/fx/proc/pressure/cpu");

  setenv("HOST_SYS", "/fx/sys", 1);
  setenv("HOST_ETC", "", 1);  // empty means the real path
  HostPaths env = HostPaths::FromEnvironment();
  // The object has already read the variables, so they can go before the checks, and later tests
  // in this process do not see them.
  unsetenv("HOST_SYS");
  unsetenv("HOST_ETC");
  EXPECT_EQ(env.Resolve("/sys/block"), "/fx/sys/block");
  EXPECT_EQ(env.Resolve("/etc/machine-id"), "/etc/machine-id");
}

TEST(HostPathsTest, HostRootMovesEveryPathButOnlyOnRequest) {
  HostPaths real;
  EXPECT_EQ(real.HostRoot("/mnt/data"), "/mnt/data");
  EXPECT_EQ(real.HostRoot(), "/");
  EXPECT_FALSE(real.ProcMoved());

  setenv("HOST_ROOT", "/host/root/", 1);
  setenv("HOST_PROC", "/host/proc", 1);
  HostPaths env = HostPaths::FromEnvironment();
  unsetenv("HOST_ROOT");
  unsetenv("HOST_PROC");
  EXPECT_EQ(env.HostRoot("/mnt/data"), "/host/root/mnt/data");
  // The root itself keeps a trailing slash, while the longer path above joins without doubling it.
  EXPECT_EQ(env.HostRoot("/"), "/host/root/");
  EXPECT_TRUE(env.ProcMoved());
  // The fixed roots keep their own variables; HOST_ROOT does not move them.
  EXPECT_EQ(env.Resolve("/etc/fstab"), "/etc/fstab");
  // /proc moves because HOST_PROC was set, not because of HOST_ROOT, which would have given
  // /host/root/proc.
  EXPECT_EQ(env.Resolve("/proc/1/mountinfo"), "/host/proc/1/mountinfo");
}

}  // namespace
}  // namespace vestro
