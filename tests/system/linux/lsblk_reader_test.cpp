#include "agent/system/linux/lsblk_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/system/linux/lsblk_parser.h"
#include "agent/utils/strings.h"
#include "support/test_support.h"

namespace vestro {
namespace {

namespace fs = std::filesystem;
using ::vestro::testing::Fixture;
using ::vestro::testing::FixturePath;

std::optional<std::string> Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  return names;
}

// A fixture host (tests/fixtures/lvm/native/<name>) read the way the
// collector layer reads a host, files as they are.
SysBlockEntry LoadEntry(const fs::path& root, const fs::path& dir, const std::string& name,
                        bool partition) {
  SysBlockEntry e;
  e.name = name;
  e.dev = Slurp(dir / "dev");
  e.size = Slurp(dir / "size");
  e.holders = Names(dir / "holders");
  if (partition) return e;
  e.hidden = Slurp(dir / "hidden");
  e.slaves = Names(dir / "slaves").size();
  if (IsDeviceMapperName(name)) {
    e.dm_name = Slurp(dir / "dm/name");
    e.dm_uuid = Slurp(dir / "dm/uuid");
    auto mapper = e.dm_name ? DmMapperName(*e.dm_name) : std::nullopt;
    e.mapper_node = mapper && fs::exists(root / "dev/mapper" / *mapper);
    return e;
  }
  e.loop_backing_file = Slurp(dir / "loop/backing_file");
  e.md_level = Slurp(dir / "md/level");
  e.scsi_type = Slurp(dir / "device/type");
  if (e.dev) e.udev = Slurp(root / "run/udev/data" / ("b" + std::string(TrimSpace(*e.dev))));
  for (const std::string& sub : Names(dir)) {
    if (IsPartitionName(name, sub)) e.partitions.push_back(LoadEntry(root, dir / sub, sub, true));
  }
  return e;
}

BlockDeviceFacts LoadHost(const std::string& name) {
  const fs::path root = FixturePath("lvm/native/" + name);
  BlockDeviceFacts facts;
  for (const std::string& dev : Names(root / "sys/block")) {
    facts.devices.push_back(LoadEntry(root, root / "sys/block" / dev, dev, false));
  }
  facts.mountinfo = Slurp(root / "proc/1/mountinfo").value_or("");
  facts.swaps = Slurp(root / "proc/swaps").value_or("");
  return facts;
}

// The listing as the command's text, trimmed as the command runner trims.
std::string Listing(const std::string& host, const std::string& form) {
  return std::string(TrimSpace(Fixture("lvm/native/" + host + "/" + form)));
}

// Rows written as `lsblk -P -o NAME,KNAME,TYPE,MOUNTPOINT[,WWN]` writes them.
std::string PairsText(const std::vector<LsblkRow>& rows, bool wwn) {
  std::string out;
  for (const LsblkRow& r : rows) {
    if (!out.empty()) out += '\n';
    out += "NAME=\"" + LsblkPairValue(r.name) + "\" KNAME=\"" + LsblkPairValue(r.kname) +
           "\" TYPE=\"" + LsblkPairValue(r.type) + "\" MOUNTPOINT=\"" +
           LsblkPairValue(r.mountpoint) + "\"";
    if (wwn) out += " WWN=\"" + LsblkPairValue(r.wwn) + "\"";
  }
  return out;
}

// Hosts captured together with their listings: this machine ("vm", by
// capture.sh) and the hand-made ones (make_cases.py, listed by lsblk
// --sysroot): disks with WWNs from udev, LVM over a partition, a swap
// volume, a multipath map over two paths with a volume and a kpartx
// partition on it, RAID over two partitions, an encrypted layer, loop and
// CD-ROM devices, hidden, RAM and unbound loop devices, odd characters in
// names and mount points, a kernel name holding "!".
class LsblkReaderSamenessTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LsblkReaderSamenessTest, RowsAreTheListingLineForLine) {
  const BlockDeviceFacts facts = LoadHost(GetParam());
  EXPECT_EQ(PairsText(ListBlockDevices(facts, false), false),
            Listing(GetParam(), "lsblk_pairs_lvm"));
  EXPECT_EQ(PairsText(ListBlockDevices(facts, false), true),
            Listing(GetParam(), "lsblk_pairs_wwn"));
}

TEST_P(LsblkReaderSamenessTest, RecordsAreTheParsersRecords) {
  const BlockDeviceFacts facts = LoadHost(GetParam());

  auto lvm = ReadLsblkLvmDevices(facts);
  auto lvm_want = ParseLsblkLvmDevices(Listing(GetParam(), "lsblk_pairs_lvm"));
  ASSERT_EQ(lvm.has_value(), lvm_want.has_value());
  if (lvm) {
    EXPECT_EQ(*lvm, *lvm_want);
  }

  EXPECT_EQ(ReadLsblkWwnDisks(facts), ParseLsblkWwnDisks(Listing(GetParam(), "lsblk_pairs_wwn")));

  for (const std::set<std::string, std::less<>>& members :
       {std::set<std::string, std::less<>>{}, std::set<std::string, std::less<>>{"sdb", "vda"}}) {
    EXPECT_EQ(ReadLsblkDisks(facts, members),
              ParseLsblkDisks(Listing(GetParam(), "lsblk_disks"), members));
  }
  EXPECT_EQ(ReadPhysicalDisks(facts), ParsePhysicalDisks(Listing(GetParam(), "lsblk_d")));
}

INSTANTIATE_TEST_SUITE_P(Hosts, LsblkReaderSamenessTest,
                         ::testing::Values("vm", "lvm_wwn", "multipath", "odd"));

TEST(LsblkReaderTest, HandMadeHostsShowWhatTheyAreMadeFor) {
  // Guards the fixtures themselves: each shows its case in the records.
  auto lvm = ReadLsblkLvmDevices(LoadHost("lvm_wwn"));
  ASSERT_TRUE(lvm.has_value());
  EXPECT_EQ(*lvm, (std::vector<LsblkLvmDevice>{{"dm-0", "/"}, {"dm-1", "[SWAP]"}}));

  std::vector<LsblkWwnDisk> wwn = ReadLsblkWwnDisks(LoadHost("multipath"));
  ASSERT_GE(wwn.size(), 2u);
  EXPECT_EQ(wwn[0], (LsblkWwnDisk{"sdb", "600508b4000156d700012000000b0000", "-"}));

  // Blanks, quotes, a backslash, a tab and bytes past ASCII in a name or a
  // mount point: whole, as they are.
  const BlockDeviceFacts odd = LoadHost("odd");
  EXPECT_EQ(ReadPhysicalDisks(odd), (std::set<std::string>{"104:0", "253:0", "253:1", "8:0"}));
  std::vector<std::string> names;
  for (const LsblkDisk& d : ReadLsblkDisks(odd, {})) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"sda", "cciss/c0d0", "odd \"name\" $x`y\\z \xc3\xa9",
                                             "a\\xb"}));
  auto odd_lvm = ReadLsblkLvmDevices(odd);
  ASSERT_TRUE(odd_lvm.has_value());
  EXPECT_EQ(*odd_lvm, (std::vector<LsblkLvmDevice>{{"dm-0", "/mnt/my dir\ttab"}}));
}

// A small host written by hand.
SysBlockEntry Disk(std::string name, std::string dev, std::vector<std::string> holders = {}) {
  SysBlockEntry e;
  e.name = std::move(name);
  e.dev = dev + "\n";
  e.size = "2048\n";
  e.holders = std::move(holders);
  return e;
}
SysBlockEntry Mapper(std::string name, std::string dev, std::string dm_name, std::string uuid,
                     size_t slaves, std::vector<std::string> holders = {}) {
  SysBlockEntry e = Disk(std::move(name), std::move(dev), std::move(holders));
  e.dm_name = dm_name + "\n";
  e.dm_uuid = uuid + "\n";
  e.mapper_node = true;
  e.slaves = slaves;
  return e;
}
std::vector<std::string> KNames(const std::vector<LsblkRow>& rows) {
  std::vector<std::string> out;
  for (const LsblkRow& r : rows) out.push_back(r.kname);
  return out;
}

TEST(LsblkReaderTest, DeviceNumbersOrderAsMakedevOrdersThem) {
  // 7:256 encodes above 8:0 (the minor's high bits sit above the major's).
  BlockDeviceFacts facts;
  facts.devices = {Disk("loop256", "7:256"), Disk("sda", "8:0"), Disk("loop0", "7:0")};
  EXPECT_EQ(KNames(ListBlockDevices(facts, false)),
            (std::vector<std::string>{"loop0", "sda", "loop256"}));
}

TEST(LsblkReaderTest, DevicesLsblkLeavesOut) {
  BlockDeviceFacts facts;
  SysBlockEntry no_node = Mapper("dm-0", "253:0", "gone", "LVM-x", 1);
  no_node.mapper_node = false;  // no /dev/mapper/gone: lsblk cannot name it
  SysBlockEntry no_dev = Disk("sdb", "8:16");
  no_dev.dev.reset();  // vanished while read
  SysBlockEntry garbage_dev = Disk("sdc", "eight:32");
  SysBlockEntry empty_name = Mapper("dm-1", "253:1", "", "LVM-y", 0);
  SysBlockEntry unbound_loop = Disk("loop3", "7:3");
  unbound_loop.size = "0\n";
  SysBlockEntry bound_empty_loop = Disk("loop4", "7:4");
  bound_empty_loop.size = "0\n";
  bound_empty_loop.loop_backing_file = "/img (deleted)\n";
  SysBlockEntry garbage_size = Disk("sdd", "8:48");
  garbage_size.size = "many\n";
  facts.devices = {Disk("sda", "8:0", {"dm-0"}), no_node,     no_dev,       garbage_dev,
                   empty_name,  unbound_loop,   bound_empty_loop, garbage_size};
  std::vector<LsblkRow> rows = ListBlockDevices(facts, false);
  EXPECT_EQ(KNames(rows), (std::vector<std::string>{"loop4", "sda", "sdd"}));
  EXPECT_EQ(rows.back().size, 0u);  // an unreadable size is size 0, shown
}

TEST(LsblkReaderTest, TypesFromTheDeviceMapperUuidMdLevelAndScsiType) {
  BlockDeviceFacts facts;
  SysBlockEntry rom = Disk("sr0", "11:0");
  rom.scsi_type = "5\n";
  SysBlockEntry tape = Disk("st0", "9:128");
  tape.scsi_type = "1\n";
  SysBlockEntry unknown_type = Disk("sdx", "8:240");
  unknown_type.scsi_type = "31\n";
  SysBlockEntry md = Disk("md1", "9:1");
  md.md_level = "RAID10\n";
  SysBlockEntry md_unknown = Disk("md2", "9:2");
  facts.devices = {rom,
                   tape,
                   unknown_type,
                   md,
                   md_unknown,
                   Mapper("dm-0", "253:0", "a", "CRYPT-LUKS2-abc", 0),
                   Mapper("dm-1", "253:1", "b", "Part3-mpath-xyz", 0),
                   Mapper("dm-2", "253:2", "c", "", 0),
                   Mapper("dm-3", "253:3", "d", "nohyphen", 0)};
  std::vector<std::string> types;
  for (const LsblkRow& r : ListBlockDevices(facts, false)) types.push_back(r.type);
  EXPECT_EQ(types, (std::vector<std::string>{"disk", "raid10", "md", "tape", "rom", "crypt",
                                             "part", "dm", "nohyphen"}));
}

TEST(LsblkReaderTest, MountPointsFromMountTableAndSwaps) {
  BlockDeviceFacts facts;
  facts.devices = {Disk("sda", "8:0", {"dm-1"}), Mapper("dm-1", "253:1", "vg-swap", "LVM-s", 1),
                   Disk("sdb", "8:16"), Disk("sdc", "8:32")};
  // A swap volume is listed by its real node /dev/dm-1; sdb is mounted by
  // source path on a file system with an anonymous device number; sdc's
  // last mount is a subdirectory, its "/" mount wins.
  facts.swaps = "Filename Type Size Used Priority\n/dev/dm-1 partition 1024 0 -2\n";
  facts.mountinfo =
      "1 0 0:33 / /btr rw - btrfs /dev/sdb rw\n"
      "2 0 8:32 / /c rw - ext4 /dev/sdc rw\n"
      "garbage line\n"
      "3 0 8:32 /sub /c/sub\\040x rw - ext4 /dev/sdc rw\n";
  std::vector<LsblkRow> rows = ListBlockDevices(facts, false);
  ASSERT_EQ(KNames(rows), (std::vector<std::string>{"sda", "dm-1", "sdb", "sdc"}));
  EXPECT_EQ(rows[1].mountpoint, "[SWAP]");
  EXPECT_EQ(rows[2].mountpoint, "/btr");
  EXPECT_EQ(rows[3].mountpoint, "/c");
  EXPECT_EQ(rows[3].mountpoints, (std::vector<std::string>{"/c/sub x", "/c"}));
}

TEST(LsblkReaderTest, BadInputNeverBreaksTheListing) {
  // A holders loop (made up; the kernel has none) is cut where it closes.
  BlockDeviceFacts loop;
  loop.devices = {Disk("sda", "8:0", {"dm-0"}), Mapper("dm-0", "253:0", "a", "LVM-a", 1, {"dm-1"}),
                  Mapper("dm-1", "253:1", "b", "LVM-b", 1, {"dm-0"})};
  EXPECT_EQ(KNames(ListBlockDevices(loop, false)),
            (std::vector<std::string>{"sda", "dm-0", "dm-1"}));

  // Nothing listed: the error the command path gives for empty output.
  auto none = ReadLsblkLvmDevices(BlockDeviceFacts{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "no output from lsblk command");
  EXPECT_TRUE(ReadLsblkWwnDisks(BlockDeviceFacts{}).empty());
  EXPECT_TRUE(ReadPhysicalDisks(BlockDeviceFacts{}).empty());

  // Holders naming devices that are not there are skipped.
  BlockDeviceFacts dangling;
  dangling.devices = {Disk("sda", "8:0", {"dm-9", "", "sda"})};
  EXPECT_EQ(KNames(ListBlockDevices(dangling, false)), (std::vector<std::string>{"sda"}));
}

TEST(LsblkReaderTest, FileTextHelpers) {
  EXPECT_EQ(ParseDevNumber("8:16\n"), (DevNumber{8, 16}));
  EXPECT_EQ(ParseDevNumber(" 259: 3"), (DevNumber{259, 3}));
  EXPECT_FALSE(ParseDevNumber("8 :16").has_value());
  EXPECT_FALSE(ParseDevNumber("816").has_value());
  EXPECT_FALSE(ParseDevNumber(":").has_value());
  EXPECT_EQ(DmMapperName("vg0-root\n"), "vg0-root");
  EXPECT_EQ(DmMapperName("mpatha"), "mpath");  // lsblk drops the last character
  EXPECT_FALSE(DmMapperName("\n").has_value());
  EXPECT_TRUE(IsPartitionName("sda", "sda1"));
  EXPECT_TRUE(IsPartitionName("nvme0n1", "nvme0n1p2"));
  EXPECT_FALSE(IsPartitionName("sda", "sdaa"));
  EXPECT_FALSE(IsPartitionName("sda", "sda"));
  EXPECT_FALSE(IsPartitionName("nvme0n1", "nvme0n1p"));
  EXPECT_EQ(LsblkPairValue("a \"b\" $c`d\\e\tf\xc3\xa9"),
            "a \\x22b\\x22 \\x24c\\x60d\\x5ce\\x09f\\xc3\\xa9");
  EXPECT_EQ(LsblkCellValue("a\\xb c\\d\n\x01"), "a\\x5cxb c\\d\\x0a\\x01");
  EXPECT_EQ(LsblkCellValue("a\nb", true), "a\nb");
}

}  // namespace
}  // namespace vestro
