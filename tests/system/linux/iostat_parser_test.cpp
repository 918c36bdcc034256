/*
 * Feeds captured and hand-made `vmstat -d` tables to the parser, then checks the arithmetic and
 * text forms applied to disk counters. FormatVmStatCmd turns the table into ParsedIOStat rows,
 * dropping rows that are too short or whose device IsPhysicalDisk rejects. DiskCounters then
 * compares two readings taken in time order: DidCounterReset tells whether a counter went
 * backwards, and Diff gives the growth. AverageLatency and the formatters are checked on plain
 * numbers.
 */
#include "agent/system/linux/iostat_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::Fixture;

// Reduces the rows to their names, so one comparison shows which devices were kept and in what
// order.
std::vector<std::string> Devices(const std::vector<ParsedIOStat>& stats) {
  std::vector<std::string> out;
  for (const auto& s : stats) out.push_back(s.Device);
  return out;
}

TEST(FormatVmStatCmdTest, KeepsOnlyPhysicalDisksOfARealCapture) {
  auto stats = FormatVmStatCmd(Fixture("iostat/vmstat_d_x86_64"));
  EXPECT_EQ(Devices(stats), (std::vector<std::string>{"sda", "nvme0n1", "xvda", "vdb", "hdc"}));
  // The row below has merged-request counts in its third and seventh columns (9437 and 61230); the
  // parser skips both, so sectors come from the fourth and eighth.
  ASSERT_GE(stats.size(), 2u);
  // sda    48263   9437 3127524   21834  91626  61230 4590328  118373 0 99
  const ParsedIOStat& sda = stats[0];
  EXPECT_EQ(sda.IOPSRead, 48263);
  EXPECT_EQ(sda.SectorsRead, 3127524);
  EXPECT_EQ(sda.MSRead, 21834);
  EXPECT_EQ(sda.IOPSWrite, 91626);
  EXPECT_EQ(sda.SectorsWrite, 4590328);
  EXPECT_EQ(sda.MSWrite, 118373);
  EXPECT_EQ(stats[1].IOPSRead, 125431);
  EXPECT_EQ(stats[1].MSWrite, 98765);
}

TEST(FormatVmStatCmdTest, ShortLinesAndBadCounters) {
  auto stats = FormatVmStatCmd(Fixture("iostat/vmstat_d_malformed"));
  // sdb has 9 fields (kept), sdc only 8 (dropped); "nvmen1" lacks the
  // controller number.
  EXPECT_EQ(Devices(stats), (std::vector<std::string>{"sda", "sdb", "nvme1n2", "sdaa"}));
  // Stops the test here when rows are missing, because the indexing below would run past the end.
  ASSERT_EQ(stats.size(), 4u);
  EXPECT_EQ(stats[1].IOPSRead, 1);
  // The write time is the ninth field and the last one needed, so a row may end right after it.
  EXPECT_EQ(stats[1].MSWrite, 8);
  // "x", "nan" and "inf" count as 0.
  const ParsedIOStat& nvme = stats[2];
  EXPECT_EQ(nvme.IOPSRead, 0);
  EXPECT_EQ(nvme.MSRead, 0);
  EXPECT_EQ(nvme.SectorsWrite, 0);
  EXPECT_EQ(nvme.SectorsRead, 16);
  EXPECT_EQ(nvme.IOPSWrite, 2);
  EXPECT_EQ(nvme.MSWrite, 3);
  EXPECT_TRUE(FormatVmStatCmd("").empty());
}

TEST(IsPhysicalDiskTest, DeviceFilter) {
  struct Case {
    const char* device;
    bool want;
  };
  // The prefix needs a letter after sd, hd, vd or xvd, and nvme needs digits on both sides of the
  // n. Case matters.
  const std::vector<Case> cases = {
      {"sda", true},      {"sdab", true},     {"hdb", true},        {"vda", true},
      {"vdaa", true},     {"xvda", true},     {"xvdbc", true},      {"nvme0n1", true},
      {"nvme12n3", true}, {"nvme0n10", true}, {"sda1", true},  // anchored at the start only
      {"dm-0", false},    {"loop0", false},   {"sr0", false},       {"md127", false},
      {"sd", false},      {"sd1", false},     {"xvd", false},       {"nvme0", false},
      {"nvmen1", false},  {"nvme0n", false},  {"nvme0c0n1", false}, {"zram0", false},
      {"Sda", false},     {"", false},        {"total", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPhysicalDisk(c.device), c.want) << c.device;
}

TEST(DiskCountersTest, DiffAndReset) {
  DiskCounters before{100, 200, 800, 1600, 250, 500};
  DiskCounters after{200, 260, 1600, 2080, 500, 530};
  // The receiver is the earlier reading: 200 - 100 = 100 reads, 260 - 200 = 60 writes.
  EXPECT_EQ(before.Diff(after), (DiskCounters{100, 60, 800, 480, 250, 30}));
  EXPECT_FALSE(after.DidCounterReset(before));
  // Equal readings are an idle disk, not a reset.
  EXPECT_FALSE(before.DidCounterReset(before));
  // Any single field going backwards is a reset.
  for (int field = 0; field < 6; ++field) {
    // A fresh copy each round leaves exactly one field below its earlier value.
    DiskCounters now = after;
    double* f[] = {&now.IOPSRead,     &now.IOPSWrite, &now.SectorsRead,
                   &now.SectorsWrite, &now.MSRead,    &now.MSWrite};
    *f[field] = -1;
    EXPECT_TRUE(now.DidCounterReset(before)) << field;
  }
}

TEST(DiskCountersTest, FormatWithFieldNames) {
  // Large values switch to an exponent here, unlike in FormatShortestFixed, which writes 1e21 out
  // in full.
  EXPECT_EQ(FormatCounters(DiskCounters{100, 0, 2.5, 1e21, 1234567, 0.0001}),
            "{IOPSRead:100 IOPSWrite:0 SectorsRead:2.5 SectorsWrite:1e+21 MSRead:1234567 "
            "MSWrite:0.0001}");
}

TEST(LatencyTest, AverageAndText) {
  EXPECT_EQ(AverageLatency(250, 100), 2.5);
  EXPECT_EQ(AverageLatency(20, 0), 20);  // no operations: the sum itself
  EXPECT_EQ(FormatShortestFixed(2.5), "2.5");
  EXPECT_EQ(FormatShortestFixed(20), "20");
  EXPECT_EQ(FormatShortestFixed(0), "0");
  // Sixteen digits are the fewest that read back as the same double.
  EXPECT_EQ(FormatShortestFixed(1.0 / 3), "0.3333333333333333");
  EXPECT_EQ(FormatShortestFixed(1e-7), "0.0000001");
  EXPECT_EQ(FormatShortestFixed(1e21), "1000000000000000000000");
}

}  // namespace
}  // namespace vestro
