#include "agent/system/linux/cpu_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::Fixture;

// Each directory under cpu/native holds two /proc/stat texts and what
// `vmstat 2 2` printed for them (captured together by capture.sh there).
class VmstatSamenessTest : public ::testing::TestWithParam<std::string> {};

TEST_P(VmstatSamenessTest, ReaderGivesWhatTheParserReadsFromVmstat) {
  const std::string dir = "cpu/native/" + GetParam() + "/";
  auto want = ParseVmstat(Fixture(dir + "vmstat"));
  ASSERT_TRUE(want.has_value()) << want.error().message;
  auto got = VmstatFromProcStat(Fixture(dir + "stat1"), Fixture(dir + "stat2"));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->values, want->values);
  EXPECT_EQ(got->problems, want->problems);
}

INSTANTIATE_TEST_SUITE_P(Captures, VmstatSamenessTest,
                         ::testing::Values("live_x86_64",        // this machine, 5 s apart
                                           "guest_time",         // user holds guest time
                                           "guest_above_user",   // us floors at 0
                                           "zero_delta",         // id 100, b from the file
                                           "jiffies_backwards",  // CPUs went away: empty
                                           "idle_backwards",     // one counter back: 0
                                           "rounding_halves",    // .5 rounds up
                                           "old_kernel"));       // 8 counters, no b

std::string Stat(const std::string& cpu, const std::string& rest = "procs_blocked 0\n") {
  return "cpu  " + cpu + "\ncpu0 " + cpu + "\nintr 1\n" + rest;
}

TEST(VmstatFromProcStatTest, FailsWhereVmstatGivesUp) {
  const std::string good = Stat("1 2 3 4 5 6 7 8 9 10");
  const std::vector<std::string> bad = {
      "",
      "cpu  1 2 3 4 5 6 7\ncpu0 1 2 3 4 5 6 7\n",  // truncated: 7 counters
      "intr 1\ncpu  1 2 3 4 5 6 7 8\n",            // no summary line first
      "cpu  1 2 3 4 5 6 7 8",                      // nothing after the summary
      "cpu  1 2 x 4 5 6 7 8\n",                    // garbled counter
  };
  for (const std::string& text : bad) {
    auto first = VmstatFromProcStat(text, good);
    ASSERT_FALSE(first.has_value()) << text;
    EXPECT_TRUE(first.error().message.starts_with("unexpected /proc/stat content: ")) << text;
    EXPECT_FALSE(VmstatFromProcStat(good, text).has_value()) << text;
  }
}

TEST(VmstatFromProcStatTest, OutOfRangeFiguresGetTheParserProblemLine) {
  // A blocked count beyond 32 bits prints fine but does not parse back.
  auto stats = VmstatFromProcStat(Stat("100 0 0 100 0 0 0 0"),
                                  Stat("200 0 0 200 0 0 0 0", "procs_blocked 4294967296\n"));
  ASSERT_TRUE(stats.has_value());
  auto want = ParseVmstat(
      "procs\n r  b us sy id wa st\n 0 0 0 0 0 0 0\n 1 4294967296 50 0 50 0 0\n");
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(stats->values, want->values);
  EXPECT_EQ(stats->problems, want->problems);
  EXPECT_EQ(stats->problems.size(), 1u);
}

TEST(VmstatFromProcStatTest, HugeCountersDoNotBreakTheArithmetic) {
  const std::string max = "18446744073709551615";
  for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"0 0 0 0 0 0 0 0 0 0", max + " " + max + " 0 0 0 0 0 0 " + max + " 0"},
           {"0 0 0 0 0 0 0 0", "9223372036854775807 9223372036854775807 9223372036854775807 "
                               "9223372036854775807 1 1 1 1"},
           {"0 0 0 0 0 0 0 0", "-1 -1 -1 -1 -1 -1 -1 -1"},
           {"0 0 0 0 0 0 0 0", "4294967295 0 0 2147483648 0 0 0 0"},
       }) {
    auto stats = VmstatFromProcStat(Stat(a), Stat(b));
    ASSERT_TRUE(stats.has_value()) << b;
    EXPECT_FALSE(stats->values.empty() && stats->problems.empty()) << b;
  }
}

TEST(VmstatFromProcStatTest, CountsAsScanfDoes) {
  // Counters may sit behind any white space and carry a sign; procs_blocked
  // is found wherever it is after the summary line.
  auto stats = VmstatFromProcStat("cpu\t0 0 0 0 0 0 0 0\nprocs_blocked 1\n",
                                  "cpu 100 +0 0 100\t0 0 0 0\nx procs_blocked  7 y\n");
  ASSERT_TRUE(stats.has_value()) << stats.error().message;
  EXPECT_EQ(stats->values, (CpuIntMetrics{{"blocked_processes", 7},
                                          {"cpu_usr", 50},
                                          {"cpu_sys", 0},
                                          {"cpu_idle", 50},
                                          {"cpu_wait", 0},
                                          {"st_cpu", 0}}));
}

TEST(CoreCountFromAffinityTest, FallsBackAsNprocDoes) {
  struct Case {
    std::optional<long> affinity;
    long online;
    int32_t want;
  };
  for (const Case& c : std::vector<Case>{
           {6, 8, 6},               // the affinity mask wins
           {std::nullopt, 8, 8},    // the call failed: online processors
           {0, 4, 4},               // an empty mask counts as failed
           {std::nullopt, -1, 1},   // nothing known: 1
       }) {
    const CoreCount got = CoreCountFromAffinity(c.affinity, c.online);
    EXPECT_EQ(got.count, c.want);
    EXPECT_EQ(got.problem, "");
  }
}

}  // namespace
}  // namespace vestro
