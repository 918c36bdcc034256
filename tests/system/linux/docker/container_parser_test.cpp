#include "agent/system/linux/docker/container_parser.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::Fixture;

TEST(ContainerParserTest, IoStatLines) {
  auto entries = ParseIOStat(Fixture("docker/io.stat"));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries["8:0"], (IoStatEntry{4096, 0, 1, 0}));
  EXPECT_EQ(entries["259:0"], (IoStatEntry{2433024, 1052672, 91, 38}));

  // Unknown names, bad values, short lines, repeated keys.
  auto odd = ParseIOStat("8:0 rbytes=x wbytes=10 rios wios=3 foo=9\n8:16\n8:0 rios=7\n");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd["8:0"], (IoStatEntry{0, 0, 7, 0}));
}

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
  for (const char* bad : {"", ".", "..", "a/b", "../x", "a b"}) {
    EXPECT_FALSE(IsPlainContainerId(bad)) << bad;
  }
}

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
  struct Case {
    int64_t total, system, cpus, prev_total, prev_system;
    int64_t want_cpus, want_usage;
    std::string want_cores;
  } cases[] = {
      {90'000'000'000, 240'000'000'000, 4, 0, 0, 4, 150, "6.00"},
      {1'000, 5'000, 4, 0, 5'000, 4, 0, "0.00"},  // system delta 0
      {1'000, 4'000, 4, 0, 5'000, 4, 0, "0.00"},  // system delta negative
      {1'000, 10'000, 0, 0, 0, 1, 10, "0.10"},    // no online CPUs reported
      {2'999, 10'000, 2, 0, 0, 2, 59, "1.18"},    // 59.98 down
  };
  for (const auto& c : cases) {
    CPUStats now{{c.total}, c.system, c.cpus};
    auto got = ComputeCpu(now, c.prev_total, c.prev_system);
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
  blkio.IoServiceBytesRecursive = {{8, 0, "Read", 10}, {8, 0, "Write", 20},  {8, 0, "Total", 30},
                                   {8, 1, "Read", 99}, {253, 0, "read", 99}, {8, 0, "read", 11}};
  blkio.IoServicedRecursive = {{8, 0, "READ", 3}, {259, 0, "write", 4}};
  BlockCounters c = BlockCountersFrom(blkio, {"8:0", "259:0"});
  EXPECT_EQ(c.read_bytes, (DeviceCounters{{"8:0", 11}}));
  EXPECT_EQ(c.write_bytes, (DeviceCounters{{"8:0", 20}}));
  EXPECT_EQ(c.read_io, (DeviceCounters{{"8:0", 3}}));
  EXPECT_EQ(c.write_io, (DeviceCounters{{"259:0", 4}}));

  // Fallen counters and one-sided keys add nothing.
  EXPECT_EQ(CounterDelta({{"8:0", 100}, {"8:16", 500}, {"259:0", 7}},
                         {{"8:0", 160}, {"8:16", 20}, {"11:0", 900}}),
            60);
  EXPECT_EQ(PerSecondOverMinute(0), 0);
  EXPECT_EQ(PerSecondOverMinute(1), 1);
  EXPECT_EQ(PerSecondOverMinute(120), 2);
  EXPECT_EQ(PerSecondOverMinute(121), 3);
}

}  // namespace
}  // namespace vestro
