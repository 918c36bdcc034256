/*
 * Checks, mostly through tables of input and wanted result, the functions that turn engine and
 * kernel text and raw counters into memory, CPU, disk and rate figures. The tests need no running
 * engine, no live cgroup and no real clock: text comes from fixtures or literals, and times are
 * passed in as arguments. They share no state, so each one can be read or run alone. Together they
 * fix the rounding, which differs by figure, and the inputs that yield no figure instead of zero.
 */
#include "agent/system/linux/docker/container_parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::Fixture;

TEST(ContainerParserTest, IoStatLines) {
  auto entries = ParseIOStat(Fixture("docker/io.stat"));
  // Sizes are checked before indexing because operator[] on a map adds a default entry for a
  // missing key.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries["8:0"], (IoStatEntry{4096, 0, 1, 0}));
  EXPECT_EQ(entries["259:0"], (IoStatEntry{2433024, 1052672, 91, 38}));

  // Unknown names, bad values, short lines, repeated keys.
  auto odd = ParseIOStat("8:0 rbytes=x wbytes=10 rios wios=3 foo=9\n8:16\n8:0 rios=7\n");
  // The bare "8:16" line leaves no entry behind, not even a zeroed one.
  ASSERT_EQ(odd.size(), 1u);
  // The second 8:0 line replaces the first as a whole. A merge would have kept the 10 and the 3
  // beside the 7.
  EXPECT_EQ(odd["8:0"], (IoStatEntry{0, 0, 7, 0}));
}

// The 0:: entry supplies the path, which is trimmed, resolved step by step and put under
// /sys/fs/cgroup, with no trailing slash for the root. Normalising "/../../etc" alone would
// quietly give "/etc", so climbing above the root has to be detected, not folded away. A lone v1
// controller line gives no directory.
TEST(ContainerParserTest, CgroupDirectoryFromProc) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {Fixture("docker/proc_cgroup_v2"),
       "/sys/fs/cgroup/system.slice/"
       "docker-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.scope"},
      {Fixture("docker/proc_cgroup_hybrid"),
       "/sys/fs/cgroup/docker/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
      {"  0::/  \n", "/sys/fs/cgroup"},
      {"0::/a/./b/../c\n", "/sys/fs/cgroup/a/c"},
      {"0::/../../etc\n", std::nullopt},  // would leave the cgroup tree
      {"12:blkio:/docker/x\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CgroupV2Directory(c.text), c.want) << c.text;
}

TEST(ContainerParserTest, PlainContainerIds) {
  EXPECT_TRUE(IsPlainContainerId("0123456789abcdef"));
  // Refused are the empty id, the directory steps "." and "..", and ids holding a slash or a
  // space.
  for (const char* bad : {"", ".", "..", "a/b", "../x", "a b"}) {
    EXPECT_FALSE(IsPlainContainerId(bad)) << bad;
  }
}

// Used memory is usage minus cache; when cache is zero or absent, inactive_file is subtracted
// instead. If the subtraction would go below zero, usage stays as it is, as with usage 100 and
// cache 300. Free is the limit minus used, and the percentage is rounded up, not to nearest: 1001
// of 4000 is 25.025 and gives 26.
TEST(ContainerParserTest, Memory) {
  struct Case {
    int64_t usage, limit;
    std::map<std::string, int64_t> stats;
    MemoryFigures want;
  } cases[] = {
      {1000, 4000, {{"cache", 0}, {"inactive_file", 200}}, {800, 4000, 3200, 20}},
      {1000, 4000, {{"inactive_file", 200}}, {800, 4000, 3200, 20}},
      {1000, 4000, {{"cache", 300}, {"inactive_file", 200}}, {700, 4000, 3300, 18}},  // 17.5 up
      {100, 4000, {{"cache", 300}}, {100, 4000, 3900, 3}},                            // 2.5 up
      {1001, 4000, {}, {1001, 4000, 2999, 26}},
  };
  for (const auto& c : cases) {
    MemoryFigures got = ComputeMemory(MemoryStats{c.usage, c.limit, c.stats});
    EXPECT_EQ(got.used, c.want.used) << c.usage;
    EXPECT_EQ(got.available, c.want.available);
    EXPECT_EQ(got.free, c.want.free);
    EXPECT_EQ(got.usage_percent, c.want.usage_percent) << c.usage;
  }
}

TEST(ContainerParserTest, Cpu) {
  // Usage is the container delta over the system delta, times CPUs, times 100, cut to a whole
  // number. For the first row that is 90/240 * 4 * 100 = 150, and cores shows the same value
  // divided by 100. Previous readings of 0 make the full counters the delta.
  struct Case {
    int64_t total, system, cpus, prev_total, prev_system;
    int64_t want_cpus, want_usage;
    std::string want_cores;
  } cases[] = {
      {90'000'000'000, 240'000'000'000, 4, 0, 0, 4, 150, "1.50"},  // 1.5 CPUs of 4
      {1'000, 5'000, 4, 0, 5'000, 4, 0, "0.00"},                   // system delta 0
      {1'000, 4'000, 4, 0, 5'000, 4, 0, "0.00"},                   // system delta negative
      {1'000, 10'000, 0, 0, 0, 1, 10, "0.10"},                     // no online CPUs reported
      {2'999, 10'000, 2, 0, 0, 2, 59, "0.59"},                     // 59.98 down
      {1'000, 8'000, 8, 0, 0, 8, 100, "1.00"},                     // one full CPU of 8
  };
  for (const auto& c : cases) {
    CPUStats now{{c.total}, c.system, c.cpus};
    auto got = ComputeCpu(now, c.prev_total, c.prev_system);
    // A system counter that stands still or falls still yields a result, with usage 0. Only the
    // container's own counter falling gives nullopt, as checked after the loop.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->cpus, c.want_cpus);
    EXPECT_EQ(got->usage, c.want_usage) << c.total;
    EXPECT_EQ(got->cores, c.want_cores);
  }
  // The container's own counter went down: no figure for that interval.
  EXPECT_FALSE(ComputeCpu(CPUStats{{10}, 100'000, 4}, 500, 0).has_value());
}

TEST(ContainerParserTest, BlockCountersAndDeltas) {
  BlkioStats blkio;
  // Operation names match in either case, "Total" is ignored, and devices outside the list passed
  // in (8:1 and 253:0) are dropped.
  blkio.IoServiceBytesRecursive = {{8, 0, "Read", 10}, {8, 0, "Write", 20},  {8, 0, "Total", 30},
                                   {8, 1, "Read", 99}, {253, 0, "read", 99}, {8, 0, "read", 11}};
  blkio.IoServicedRecursive = {{8, 0, "READ", 3}, {259, 0, "write", 4}};
  BlockCounters c = BlockCountersFrom(blkio, {"8:0", "259:0"});
  // Two reads for 8:0 leave the later value, 11, not the sum of 21.
  EXPECT_EQ(c.read_bytes, (DeviceCounters{{"8:0", 11}}));
  EXPECT_EQ(c.write_bytes, (DeviceCounters{{"8:0", 20}}));
  // A device without a matching row gets no key at all: 259:0 is missing here, not zero.
  EXPECT_EQ(c.read_io, (DeviceCounters{{"8:0", 3}}));
  EXPECT_EQ(c.write_io, (DeviceCounters{{"259:0", 4}}));

  // Fallen counters and one-sided keys add nothing.
  EXPECT_EQ(CounterDelta({{"8:0", 100}, {"8:16", 500}, {"259:0", 7}},
                         {{"8:0", 160}, {"8:16", 20}, {"11:0", 900}}),
            60);
}

TEST(ContainerParserTest, RatesOverTheInterval) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // Division rounds up, so any activity shows as at least 1 while a delta of 0 stays 0. For
  // example, 121 over 60 s is 2.02 and becomes 3.
  struct Case {
    int64_t delta;
    nanoseconds interval;
    std::optional<int64_t> want;
  } cases[] = {
      {0, seconds(60), 0},
      {1, seconds(60), 1},  // rounded up
      {120, seconds(60), 2},
      {121, seconds(60), 3},
      {9000, seconds(90), 100},  // two thirds of the 150 a minute would give
      {9000, seconds(60), 150},
      {6000, milliseconds(60'500), 100},  // 99.17 up
      {6000, seconds(0), std::nullopt},   // no interval: no rate
      {6000, seconds(-5), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PerSecondOver(c.delta, c.interval), c.want) << c.delta << " over " << c.interval;
  }
}

TEST(ContainerParserTest, EngineReadTimes) {
  using namespace std::chrono;
  const TimePoint base = sys_days(2024y / January / 10) + 9h;
  // An offset is taken off to reach UTC: 10:30 at +01:30 and 04:00 at -05:00 are both 09:00.
  // Fraction digits count by place, so ".5" is 500 ms. An impossible date such as 30 February is
  // refused, not rolled over into March.
  struct Case {
    std::string text;
    std::optional<TimePoint> want;
  } cases[] = {
      {"2024-01-10T09:00:00.123456789Z", base + 123456789ns},
      {"2024-01-10T09:00:00Z", base},
      {"2024-01-10T09:00:00.5Z", base + 500ms},
      {"2024-01-10T10:30:00.25+01:30", base + 250ms},
      {"2024-01-10T04:00:00-05:00", base},
      {"2024-01-10T09:00:00.1234567891Z", base + 123456789ns},  // beyond nanoseconds: cut
      {"0001-01-01T00:00:00Z", std::nullopt},                   // the engine's zero time
      {"", std::nullopt},
      {"2024-01-10 09:00:00Z", std::nullopt},
      {"2024-01-10T09:00:00", std::nullopt},  // no zone
      {"2024-01-10T09:00:00.Z", std::nullopt},
      {"2024-02-30T09:00:00Z", std::nullopt},
      {"2024-01-10T09:00:00Zjunk", std::nullopt},
      {"9999-01-01T00:00:00Z", std::nullopt},  // beyond the clock's range
  };
  for (const auto& c : cases) EXPECT_EQ(ParseEngineTime(c.text), c.want) << c.text;
}

TEST(ContainerParserTest, IntervalFromTheEngineElseTheClock) {
  using namespace std::chrono;
  const TimePoint t0 = sys_days(2024y / January / 10) + 9h;
  // The clock runs 5 s apart from the engine, so mixing the two sources would show up as a wrong
  // value, such as clock1 - t0 = 66 s.
  const TimePoint clock0 = t0 + 5s;
  const TimePoint clock1 = clock0 + 61s;
  // The engine's times win only when both exist and the later one has advanced. Engine and clock
  // spans differ (90.001 s against 61 s), so the wanted value tells which source was used.
  struct Case {
    const char* name;
    std::optional<TimePoint> prev, now;
    nanoseconds want;
  } cases[] = {
      {"both engine times", t0, t0 + 90s + 1ms, 90s + 1ms},
      {"no previous engine time", std::nullopt, t0 + 90s, 61s},
      {"no engine time now", t0, std::nullopt, 61s},
      {"engine time unchanged", t0, t0, 61s},
      {"engine time went back", t0 + 90s, t0, 61s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadingInterval(c.prev, c.now, clock0, clock1), c.want) << c.name;
  }
  // Neither the engine nor the clock moved forward: the interval says so.
  EXPECT_EQ(ReadingInterval(std::nullopt, std::nullopt, clock1, clock1), 0ns);
  // A negative clock span comes back unclamped; PerSecondOver answers such an interval with
  // nullopt.
  EXPECT_EQ(ReadingInterval(t0, t0, clock1, clock0), -61s);
}

}  // namespace
}  // namespace vestro
