/*
 * Checks the Linux memory and swap parsing by feeding it text, from fixtures or literals, and
 * comparing the results with fixed expectations. Memory takes two steps: ParseMeminfo turns the
 * text into a map in kilobytes, and ComputeMemoryMetrics then rewrites that same map in place, so
 * it has to run second. Swap activity goes from ParseVmstatPaging into a pair of counters, whose
 * difference and reset check are tested apart from PagingRate. ParseSwapon yields the devices, and
 * SwapDeviceItemId builds an id from a host and a path.
 */
#include "agent/system/linux/paging_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::Fixture;

// The whole map is compared, so an extra key fails the test just as a missing or wrong one does.
TEST(ParseMeminfoTest, ReadsOnlyTheMappedKeysOfARealFile) {
  MemoryValues values = ParseMeminfo(Fixture("paging/meminfo_x86_64"));
  MemoryValues want = {
      {"mem_total", 16311412}, {"mem_free", 1265740},   {"mem_available", 10843512},
      {"mem_buffer", 545604},  {"mem_cached", 8934816}, {"mem_shared", 402156},
      {"total_swap", 2097148}, {"free_swap", 1985532},
  };
  // "SwapCached:" must not be taken for "Cached:", nor "ShmemHugePages:" for
  // "Shmem:".
  EXPECT_EQ(values, want);
}

TEST(ParseMeminfoTest, SkipsValuesThatDoNotParseAndKeysWithoutTheirColon) {
  MemoryValues values = ParseMeminfo(Fixture("paging/meminfo_malformed"));
  // A skipped value leaves its key out of the map instead of storing 0: mem_free, mem_available,
  // mem_cached and mem_shared are absent here.
  MemoryValues want = {
      {"mem_total", 16311412},
      {"mem_buffer", 545604},
      {"total_swap", 2097148},  // no unit field: the value still counts
      {"free_swap", 1985532},
  };
  EXPECT_EQ(values, want);
}

// Number parsers in the style of strtod accept nan and inf, so a successful parse is not enough. A
// NaN let in here would spread into the sums and the percentage computed from it.
TEST(ParseMeminfoTest, NonFiniteValuesAreSkipped) {
  MemoryValues values = ParseMeminfo("MemTotal: nan kB\nMemFree: inf kB\nBuffers: 12 kB\n");
  EXPECT_EQ(values, (MemoryValues{{"mem_buffer", 12}}));
}

TEST(ComputeMemoryMetricsTest, ConvertsToBytesAndComputesTheUtilisation) {
  MemoryValues values = ParseMeminfo(Fixture("paging/meminfo_small"));
  // In kilobytes the input is total 1000, free 200, cached 300 and buffer 100. mem2 is total less
  // free, 800; mem_fs_cache is cached plus buffer, 400; mem_used is the rest, 800 - 400 = 400;
  // mem_util is 400 / 1000, or 40 percent.
  ComputeMemoryMetrics(values);
  EXPECT_DOUBLE_EQ(values["mem_total"], 1000.0 * 1024);
  EXPECT_DOUBLE_EQ(values["mem_free"], 200.0 * 1024);
  EXPECT_DOUBLE_EQ(values["mem2"], 800.0 * 1024);
  EXPECT_DOUBLE_EQ(values["mem_used"], 400.0 * 1024);
  EXPECT_DOUBLE_EQ(values["mem_fs_cache"], 400.0 * 1024);
  EXPECT_DOUBLE_EQ(values["mem_util"], 40.0);
  // These stay in kilobytes.
  EXPECT_DOUBLE_EQ(values["mem_available"], 600.0);
  EXPECT_DOUBLE_EQ(values["mem_shared"], 20.0);
  EXPECT_DOUBLE_EQ(values["mem_cached"], 300.0);
  EXPECT_DOUBLE_EQ(values["mem_buffer"], 100.0);
}

TEST(ComputeMemoryMetricsTest, MissingValuesCountAsZeroAndTheUtilisationNeverBecomesNaN) {
  MemoryValues values;  // a file without any of the keys
  ComputeMemoryMetrics(values);
  for (const char* key :
       {"mem_total", "mem_free", "mem2", "mem_used", "mem_fs_cache", "mem_util"}) {
    // The presence check comes first because operator[] inserts a zero for an absent key, which
    // would make the next check pass by itself.
    ASSERT_TRUE(values.contains(key)) << key;
    EXPECT_EQ(values[key], 0.0) << key;
  }
  EXPECT_FALSE(values.contains("mem_available"));
  EXPECT_FALSE(values.contains("total_swap"));
}

TEST(ComputeSwapMetricsTest, Table) {
  struct Case {
    double total, free;
    double pgs3;
    bool has_pgs4;
    double pgs4;
    double pg_used;
  };
  // First row: 2097148 - 1985532 = 111616 used, about 5.32 percent of the total. pgs3 is the total
  // divided by 1024, while pg_used stays in the unit of the input.
  const std::vector<Case> cases = {
      {2097148, 1985532, 2097148.0 / 1024, true, 100.0 * 111616 / 2097148, 111616},
      {1024, 1024, 1, true, 0, 0},
      {1024, 0, 1, true, 100, 1024},
      {0, 0, 0, false, 0, 0},  // no swap configured: no percentage
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.total << "/" << c.free);
    SwapMetrics m = ComputeSwapMetrics(c.total, c.free);
    EXPECT_DOUBLE_EQ(m.pgs3, c.pgs3);
    EXPECT_EQ(m.has_pgs4, c.has_pgs4);
    if (c.has_pgs4) EXPECT_DOUBLE_EQ(m.pgs4, c.pgs4);
    // This also runs for the row without swap, where dividing 0 by 0 would give NaN.
    EXPECT_FALSE(std::isnan(m.pgs4));
    EXPECT_DOUBLE_EQ(m.pg_used, c.pg_used);
  }
}

TEST(PgsCounterTest, DiffAndReset) {
  struct Case {
    PgsCounter prev, cur;
    bool reset;
    PgsCounter diff;
  };
  // A drop in either counter is a reset; equal values are not. Diff does not clamp: 99 after 100
  // gives -1, while the other counter still gives 500 - 200 = 300.
  const std::vector<Case> cases = {
      {{100, 200}, {220, 200}, false, {120, 0}},
      {{100, 200}, {100, 200}, false, {0, 0}},
      {{100, 200}, {99, 500}, true, {-1, 300}},
      {{100, 200}, {500, 199}, true, {400, -1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.cur.DidCounterReset(c.prev), c.reset);
    EXPECT_EQ(c.cur.Diff(c.prev), c.diff);
  }
}

TEST(ParseVmstatPagingTest, ReadsTheSwapCountersOfARealFile) {
  PagingParse parsed = ParseVmstatPaging(Fixture("paging/vmstat_x86_64"));
  EXPECT_EQ(parsed.counters, (PgsCounter{48213, 127906}));
  ASSERT_EQ(parsed.stats.size(), 2u);
  EXPECT_EQ(parsed.stats[0].name, "pgs1");
  EXPECT_EQ(parsed.stats[1].name, "pgs2");
  // thp_swpout, swap_ra and friends are not swap counters.
}

TEST(ParseVmstatPagingTest, AValueThatDoesNotParseLeavesItsCounterAtZero) {
  PagingParse parsed = ParseVmstatPaging(Fixture("paging/vmstat_malformed"));
  EXPECT_EQ(parsed.counters, (PgsCounter{0, 127906}));
  ASSERT_EQ(parsed.stats.size(), 2u);  // the bare "pswpin" line has no value field
  EXPECT_EQ(parsed.stats[0].name, "pgs1");
  EXPECT_EQ(parsed.stats[0].text, "48x13");
  // The error may be read only when there is no value, hence an ASSERT that ends the test first.
  ASSERT_FALSE(parsed.stats[0].value.has_value());
  EXPECT_EQ(parsed.stats[0].value.error().message, "parsing \"48x13\": invalid syntax");
  EXPECT_TRUE(parsed.stats[1].value.has_value());
}

// pgpgin looks much like pswpin but is no swap counter, so it adds neither a count nor a stats
// entry.
TEST(ParseVmstatPagingTest, NoCountersGivesZeros) {
  PagingParse parsed = ParseVmstatPaging("nr_free_pages 316435\npgpgin 27712860\n");
  EXPECT_EQ(parsed.counters, (PgsCounter{0, 0}));
  EXPECT_TRUE(parsed.stats.empty());
}

TEST(PagingRateTest, PagesPerIntervalInBytesPerSecond) {
  // 120 pages in 60 seconds are 2 a second, and 2 * 4096 bytes give 8192. The page size is an
  // argument, so 65536-byte pages give 131072.
  EXPECT_DOUBLE_EQ(PagingRate(120, 60, 4096), 8192);
  EXPECT_DOUBLE_EQ(PagingRate(240, 120, 4096), 8192);
  EXPECT_DOUBLE_EQ(PagingRate(120, 60, 65536), 131072);
}

TEST(ParseSwaponTest, TwoDevices) {
  auto devices = ParseSwapon(Fixture("paging/swapon_two_devices"));
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].path, "/dev/dm-1");
  EXPECT_DOUBLE_EQ(devices[0].size_bytes, 8589930496.0);
  EXPECT_DOUBLE_EQ(devices[0].used_bytes, 1073741824.0);
  // The size is 4096 bytes short of 8 GiB, so 1 GiB used is slightly more than 12.5 percent and
  // needs a tolerance.
  EXPECT_NEAR(devices[0].usage_percent, 12.5, 1e-3);
  EXPECT_EQ(devices[1].path, "/swapfile");
  EXPECT_DOUBLE_EQ(devices[1].usage_percent, 0);
}

TEST(ParseSwaponTest, SkipsZeroSizeShortAndUnparsableLinesAndClampsNegativeUse) {
  auto devices = ParseSwapon(Fixture("paging/swapon_odd_lines"));
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].path, "/dev/sdb2");
  EXPECT_EQ(devices[0].usage_percent, 0);  // used reported as -4096
  EXPECT_EQ(devices[1].path, "/swap/file");
  EXPECT_NEAR(devices[1].usage_percent, 50, 1e-3);
}

// swapon prints the decoded name, blanks and all: the columns are counted
// from the right, so the whole path is the device's and its sizes are not
// taken from pieces of it.
TEST(ParseSwaponTest, NamesWithBlanksKeepTheirWholePath) {
  struct Case {
    std::string line, path;
    double size;
  };
  // Counted from the left, the second line would give the path /srv/a, the type 1 and the size 2.
  for (const Case& c : std::vector<Case>{
           {"/var/swap file  file 1073737728 536870912   -4", "/var/swap file", 1073737728},
           {"/srv/a 1 2      file    2097152   1048576   -5", "/srv/a 1 2", 2097152},
           {"/dev/sdb2 partition 4294963200 0 10", "/dev/sdb2", 4294963200},
       }) {
    auto devices = ParseSwapon(c.line);
    ASSERT_EQ(devices.size(), 1u) << c.line;
    EXPECT_EQ(devices[0].path, c.path);
    EXPECT_EQ(devices[0].size_bytes, c.size);
  }
  auto fixture = ParseSwapon(Fixture("paging/native/blanks_in_names/swapon"));
  std::vector<std::string> paths;
  for (const auto& d : fixture) paths.push_back(d.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/var/swap file", "/srv/a b c", "/srv/tab\tx",
                                             "/srv/back\\slash", "/swapfile2", "/dev/sdb2"}));
}

TEST(ParseSwaponTest, EmptyOutput) { EXPECT_TRUE(ParseSwapon("").empty()); }

// The path enters the id only through ten hex digits, so its slashes and blanks never show up
// there.
TEST(SwapDeviceItemIdTest, HostUuidAndHashOfLinuxAndThePath) {
  // md5("Linux/dev/dm-1") begins with a764b931ab.
  EXPECT_EQ(SwapDeviceItemId("Linux_abc", "/dev/dm-1"), "Linux_abc_a764b931ab");
  EXPECT_EQ(SwapDeviceItemId("Linux_abc", "/swapfile"), "Linux_abc_4183efdb70");
}

}  // namespace
}  // namespace vestro
