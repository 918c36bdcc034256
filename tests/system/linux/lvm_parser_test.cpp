/*
 * Pins the LVM text helpers and the volume group builder: splitting a device-mapper name into
 * group and volume, reducing by-id link names and wwid texts to one lower-case form, vetting
 * kernel names, and merging per-volume rows into groups. The helpers are checked as plain input
 * and output. The builder runs in order: Add once per row, Finish once, then the JSON text and the
 * WWN list are derived from its result.
 */
#include "agent/system/linux/lvm_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::Fixture;

// Device-mapper doubles a hyphen that belongs to a name, so a pair is unescaped and only a lone
// one separates. In "vg---lv" the first two become "-" and the third splits, giving "vg-" and
// "lv". Without a separator, or with an empty side, both parts are "?".
TEST(ParseVGLVTest, SplitsAtTheFirstSingleHyphen) {
  struct Case {
    std::string name;
    std::string vg;
    std::string lv;
  };
  const std::vector<Case> cases = {
      {"vg0-root", "vg0", "root"},
      {"my--vg-my--lv", "my-vg", "my-lv"},
      {"vg--data-lv--home", "vg-data", "lv-home"},
      {"vg0-lv-real", "vg0", "lv-real"},  // a snapshot layer keeps its suffix
      {"vg---lv", "vg-", "lv"},           // a group name ending in a hyphen
      {"abc", "?", "?"},
      {"a--b", "?", "?"},
      {"-abc", "?", "?"},
      {"abc-", "?", "?"},
      {"", "?", "?"},
  };
  for (const Case& c : cases) {
    auto [vg, lv] = ParseVGLV(c.name);
    EXPECT_EQ(vg, c.vg) << c.name;
    EXPECT_EQ(lv, c.lv) << c.name;
  }
}

TEST(WwnFromByIdNameTest, OnlyWholeDeviceWwnLinks) {
  EXPECT_EQ(WwnFromByIdName("wwn-0x5000C500A1B2C3D4"), "5000c500a1b2c3d4");
  EXPECT_EQ(WwnFromByIdName("wwn-600508b1001c"), "600508b1001c");
  EXPECT_FALSE(WwnFromByIdName("wwn-0x5000c500a1b2c3d4-part1"));
  EXPECT_FALSE(WwnFromByIdName("ata-ST2000DM008_ZFL1ABCD"));
  EXPECT_FALSE(WwnFromByIdName("dm-uuid-mpath-3600508b4000156d7"));
  // A prefix with no digits after it yields nothing, not an empty WWN.
  EXPECT_FALSE(WwnFromByIdName("wwn-0x"));
}

TEST(NormalizeWwidTest, LowerCaseWithoutNaaPrefix) {
  EXPECT_EQ(NormalizeWwid("naa.600508B1001C\n"), "600508b1001c");
  EXPECT_EQ(NormalizeWwid("t10.ATA     QEMU HARDDISK"), "t10.ata     qemu harddisk");
  EXPECT_EQ(NormalizeWwid("  \n"), "");
}

TEST(IsKernelNameTest, RejectsNamesThatLeaveTheDirectory) {
  EXPECT_TRUE(IsKernelName("dm-0"));
  EXPECT_TRUE(IsKernelName("nvme0n1p2"));
  EXPECT_FALSE(IsKernelName(""));
  EXPECT_FALSE(IsKernelName("."));
  EXPECT_FALSE(IsKernelName(".."));
  EXPECT_FALSE(IsKernelName("../../etc"));
  // The explicit length 4 keeps the bytes from the NUL on; without it the string would be just
  // "sd" and the case would test nothing.
  EXPECT_FALSE(IsKernelName(std::string("sd\0a", 4)));
}

TEST(VolumeGroupBuilderTest, MergesVolumesAndDisks) {
  VolumeGroupBuilder b;
  b.Add("vg0", "root", "/", {"/dev/sdb", "/dev/sda2"}, {"5000c500a1b2c3d4", "-"});
  b.Add("vg0", "var", "", {"/dev/sdb"}, {"5000c500a1b2c3d4"});
  // The same disk given twice keeps the later WWN, 600a0b80002.
  b.Add("vg1", "data", "/data", {"/dev/mapper/mpatha", "/dev/mapper/mpatha"},
        {"600a0b80001", "600a0b80002"});
  // A repeated volume takes the newer filesystem and gains the new disks; "unknown" becomes "-",
  // and the empty path is dropped along with its WWN.
  b.Add("vg1", "data", "/srv", {"/dev/sdz", ""}, {"unknown", "x"});
  b.Add("vg2", "empty", "", {}, {});
  VolumeGroups groups = std::move(b).Finish();

  ASSERT_EQ(groups.size(), 3u);
  const LVInfo& vg0 = groups["vg0"];
  EXPECT_EQ(vg0.Disks, (std::map<std::string, std::string>{{"/dev/sda2", "-"},
                                                          {"/dev/sdb", "5000c500a1b2c3d4"}}));
  EXPECT_EQ(vg0.LogicalVolumes.at("root"),
            (LVDetail{"/", {"/dev/sda2", "/dev/sdb"}}));
  EXPECT_EQ(vg0.LogicalVolumes.at("var"), (LVDetail{"-", {"/dev/sdb"}}));

  const LVInfo& vg1 = groups["vg1"];
  EXPECT_EQ(vg1.Disks, (std::map<std::string, std::string>{{"/dev/mapper/mpatha", "600a0b80002"},
                                                          {"/dev/sdz", "-"}}));
  EXPECT_EQ(vg1.LogicalVolumes.at("data"),
            (LVDetail{"/srv", {"/dev/mapper/mpatha", "/dev/sdz"}}));

  EXPECT_EQ(nlohmann::json(groups).dump(),
            R"({"vg0":{"disks":{"/dev/sda2":"-","/dev/sdb":"5000c500a1b2c3d4"},)"
            R"("logical_volumes":{"root":{"disks":["/dev/sda2","/dev/sdb"],"filesystem":"/"},)"
            R"("var":{"disks":["/dev/sdb"],"filesystem":"-"}}},)"
            R"("vg1":{"disks":{"/dev/mapper/mpatha":"600a0b80002","/dev/sdz":"-"},)"
            R"("logical_volumes":{"data":{"disks":["/dev/mapper/mpatha","/dev/sdz"],)"
            R"("filesystem":"/srv"}}},)"
            R"("vg2":{"disks":{},"logical_volumes":{"empty":{"disks":[],"filesystem":"-"}}}})");

  // The "-" of sda2 and sdz is no WWN and is left out.
  EXPECT_EQ(VolumeGroupWWNs(groups),
            (std::vector<std::string>{"5000c500a1b2c3d4", "600a0b80002"}));
}

}  // namespace
}  // namespace vestro
