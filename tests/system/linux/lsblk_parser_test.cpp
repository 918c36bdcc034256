/*
 * Checks the parsers that turn lsblk output into records. One group reads the KEY="value" form,
 * where ParseLsblkPLine handles a single line and the LVM and WWN parsers select rows by type; the
 * other reads plain column output for disk sizes and major:minor numbers. Texts come from fixtures
 * or are written inline for the edge cases.
 */
#include "agent/system/linux/lsblk_parser.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::Fixture;

TEST(ParseLsblkPLineTest, ReadsEveryPairAndKeepsTheLastOfARepeatedKey) {
  auto pairs = ParseLsblkPLine(
      R"(NAME="vg0-root" KNAME="dm-0" TYPE="lvm" MOUNTPOINT="/srv/my data" TYPE="part")");
  // Five pairs go in, but TYPE occurs twice, so four keys remain and "part" replaces "lvm".
  EXPECT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs["NAME"], "vg0-root");
  EXPECT_EQ(pairs["KNAME"], "dm-0");
  EXPECT_EQ(pairs["MOUNTPOINT"], "/srv/my data");
  EXPECT_EQ(pairs["TYPE"], "part");
  EXPECT_EQ(ParseLsblkPLine(R"(MOUNTPOINT="")")["MOUNTPOINT"], "");
  EXPECT_TRUE(ParseLsblkPLine("sda 8:0 disk").empty());
}

TEST(ParseLsblkLvmDevicesTest, KeepsLvmLinesWithAKernelName) {
  auto devices = ParseLsblkLvmDevices(Fixture("lvm/lsblk_pairs"));
  ASSERT_TRUE(devices.has_value());
  // dm-3 is expected twice: repeated rows are passed on in listing order, not merged.
  std::vector<LsblkLvmDevice> want = {
      {"dm-0", "/"},         {"dm-1", "[SWAP]"},   {"dm-3", "/srv/data"},
      {"dm-3", "/srv/data"}, {"dm-4", "/mnt/abc"}, {"dm-6", "/home"},
  };
  EXPECT_EQ(*devices, want);

  auto none = ParseLsblkLvmDevices(Fixture("lvm/lsblk_no_lvm"));
  // Output without LVM rows is a success with an empty list; only blank output is an error.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto blank_kname = ParseLsblkLvmDevices(R"(NAME="x" KNAME="" TYPE="lvm" MOUNTPOINT="")");
  ASSERT_TRUE(blank_kname.has_value());
  EXPECT_TRUE(blank_kname->empty());
}

TEST(ParseLsblkLvmDevicesTest, BlankOutputIsAnError) {
  for (const std::string text : {"", "\n", "  \n "}) {
    auto r = ParseLsblkLvmDevices(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "no output from lsblk command");
  }
}

TEST(ParseLsblkDisksTest, SkipsMalformedNumberedZfsAndOpticalAndMembers) {
  auto disks = ParseLsblkDisks(Fixture("multipath/lsblk_disks"), {"sdb", "sdc"});
  std::vector<LsblkDisk> want = {
      {0, "sda", 480103981056u}, {3, "nvme0n1", 1000204886016u}, {6, "sr", 2147483648u},
      {7, "zdx", 4096u},         {8, "loop0", 67108864u},       {9, "zram0", 4294967296u},
      {10, "sdd", 2000398934016u},
  };
  EXPECT_EQ(disks, want);

  // The first field of a record is the zero-based line position, counting rejected and blank lines
  // too: "sde 7" follows five of them and gets 5.
  auto odd = ParseLsblkDisks("sda 100 extra\nsdb\nsdc -5\nsdd 12.5\n\nsde 7\n", {});
  EXPECT_EQ(odd, (std::vector<LsblkDisk>{{5, "sde", 7u}}));
}

TEST(ParseLsblkWwnDisksTest, DisksOnly) {
  auto disks = ParseLsblkWwnDisks(Fixture("multipath/lsblk_pairs"));
  std::vector<LsblkWwnDisk> want = {
      {"sda", "5000c500a1b2c3d4", "-"},
      {"sdb", "600508b4000156d700012000000b0000", "-"},
      {"sdc", "600508b4000156d700012000000b0000", "-"},
      {"nvme0n1", "-", "/data"},
  };
  EXPECT_EQ(disks, want);
}

TEST(ParsePhysicalDisksTest, MajorMinorColumnWithoutHeader) {
  EXPECT_EQ(ParsePhysicalDisks(Fixture("docker/lsblk_d")),
            (std::set<std::string>{"8:0", "8:16", "11:0", "259:0"}));
  EXPECT_TRUE(ParsePhysicalDisks("").empty());
  // Neither line counts: "MAJ:MIN" is not a device number and "lonely" has no second column.
  EXPECT_TRUE(ParsePhysicalDisks("NAME MAJ:MIN\nlonely\n").empty());
}

}  // namespace
}  // namespace vestro
