/*
 * Checks the functions that turn lsblk text into records, mostly by comparing whole results, so an
 * extra record fails a test as much as an absent one. Two shapes of input are covered: KEY="value"
 * pairs, looked up by key, and plain columns, where blanks in a name move the columns and the
 * parser has to find its place from the size or the major:minor number. The tests share no state
 * and can run in any order.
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
  // Five pairs are given but TYPE comes twice, so four keys remain. The count is taken before the
  // lookups because operator[] adds a key that is absent.
  EXPECT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs["NAME"], "vg0-root");
  EXPECT_EQ(pairs["KNAME"], "dm-0");
  EXPECT_EQ(pairs["MOUNTPOINT"], "/srv/my data");
  EXPECT_EQ(pairs["TYPE"], "part");
  EXPECT_EQ(ParseLsblkPLine(R"(MOUNTPOINT="")")["MOUNTPOINT"], "");
  EXPECT_TRUE(ParseLsblkPLine("sda 8:0 disk").empty());
}

TEST(ParseLsblkPLineTest, ValuesAreWholeWithTheirEscapesDecoded) {
  struct Case {
    std::string value, want;
  };
  // The doubled backslash is C++ spelling: the parser sees \x09 as four characters. Decoding is a
  // single pass, so a\x5cxb becomes a\xb and the new backslash does not start another escape.
  for (const Case& c : std::vector<Case>{
           {"/mnt/my dir\\x09tab", "/mnt/my dir\ttab"},
           {"odd \\x22name\\x22 \\x24x\\x60y\\x5cz \\xc3\\xa9", "odd \"name\" $x`y\\z \xc3\xa9"},
           {"a\\x5cxb", "a\\xb"},
           {"new\\x0aline", "new\nline"},
           {"bad\\xff", "bad\xEF\xBF\xBD"},  // not UTF-8: repaired
       }) {
    EXPECT_EQ(ParseLsblkPLine("MOUNTPOINT=\"" + c.value + "\"")["MOUNTPOINT"], c.want) << c.value;
  }
}

TEST(ParseLsblkLvmDevicesTest, KeepsLvmLinesWithAKernelName) {
  auto devices = ParseLsblkLvmDevices(Fixture("lvm/lsblk_pairs"));
  ASSERT_TRUE(devices.has_value());
  // Rows come in input order and a repeated device is kept twice, as dm-3 is.
  std::vector<LsblkLvmDevice> want = {
      {"dm-0", "/"},         {"dm-1", "[SWAP]"},   {"dm-3", "/srv/data"},
      {"dm-3", "/srv/data"}, {"dm-4", "/mnt/abc"}, {"dm-6", "/home"},
  };
  EXPECT_EQ(*devices, want);

  auto none = ParseLsblkLvmDevices(Fixture("lvm/lsblk_no_lvm"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // A row with a blank KNAME is dropped, yet the result is an empty list and not an error, because
  // the text itself was not blank.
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
  // The first field is the line's position, with skipped lines counted too. zdx and the bare sr
  // stay: the prefix alone does not drop a disk.
  std::vector<LsblkDisk> want = {
      {0, "sda", 480103981056u}, {3, "nvme0n1", 1000204886016u}, {6, "sr", 2147483648u},
      {7, "zdx", 4096u},         {8, "loop0", 67108864u},       {9, "zram0", 4294967296u},
      {10, "sdd", 2000398934016u},
  };
  EXPECT_EQ(disks, want);

  auto odd = ParseLsblkDisks("sda 100 extra\nsdb\nsdc -5\nsdd 12.5\n\nsde 7\n", {});
  EXPECT_EQ(odd, (std::vector<LsblkDisk>{{5, "sde", 7u}}));
}

// The size column fixes the name: everything before it, blanks included,
// escapes decoded.
TEST(ParseLsblkDisksTest, NamesAreReadFromTheRight) {
  EXPECT_EQ(ParseLsblkDisks(Fixture("lvm/native/odd/lsblk_disks"), {}),
            (std::vector<LsblkDisk>{{0, "sda", 1073741824u},
                                    {1, "cciss/c0d0", 146778685440u},
                                    {2, "odd \"name\" $x`y\\z \xc3\xa9", 209715200u},
                                    {3, "a\\xb", 209715200u}}));
  // Blanks between name and size are padding and go; blanks inside the name stay, so the second
  // name keeps its two.
  EXPECT_EQ(ParseLsblkDisks("my disk      100\nmy  disk 200\ntab\\x09name 300\nsdb 400\n", {"sdb"}),
            (std::vector<LsblkDisk>{
                {0, "my disk", 100u}, {1, "my  disk", 200u}, {2, "tab\tname", 300u}}));
  // Left out by name, whole: "sr 0" is no optical drive, "zd0" is a volume.
  EXPECT_EQ(ParseLsblkDisks("sr 0 5\nzd0 6\nmy disk 7\n", {"my disk"}),
            (std::vector<LsblkDisk>{{0, "sr 0", 5u}}));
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
  EXPECT_TRUE(ParsePhysicalDisks("NAME MAJ:MIN\nlonely\n").empty());
}

// A name with blanks shifts the columns: MAJ:MIN is found by its shape and
// the RM column after it; continuation lines of MOUNTPOINTS give nothing.
TEST(ParsePhysicalDisksTest, NamesWithBlanksDoNotShiftTheColumn) {
  EXPECT_EQ(ParsePhysicalDisks(Fixture("lvm/native/odd/lsblk_d")),
            (std::set<std::string>{"8:0", "104:0", "253:0", "253:1"}));
  struct Case {
    std::string line;
    std::set<std::string> want;
  };
  // Digits are needed on both sides of the colon, which rules out 8:x and :0.
  for (const Case& c : std::vector<Case>{
           {"my disk 8:16 0 1G 0 disk", {"8:16"}},
           {"x 1:2 y 8:32 1 1G 0 disk /mnt/a 3:4 b", {"8:32"}},  // the one RM follows
           {"x 1:2 y", {"1:2"}},                                 // no RM column: the first
           {"                     /mnt/a b", {}},
           {"sda 8:x 0", {}},
           {"sda :0 0", {}},
       }) {
    EXPECT_EQ(ParsePhysicalDisks(c.line), c.want) << c.line;
  }
}

}  // namespace
}  // namespace vestro
