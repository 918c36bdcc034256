/*
 * Checks how the text df prints becomes rows. The tests hand ParseDf either a header with one
 * written line or a stored capture, then compare the skip reason, row number and split fields that
 * come back. Skipped lines stay in the result together with their reason, so kept rows are
 * recognised by kNone and not by what is absent. The device predicates, the item id and the JSON
 * form of a table entry are checked directly, with no df text involved.
 */
#include "agent/system/linux/filesystem_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::Fixture;

// Ends in a newline so a data line can be appended as it is. ParseDf drops this first line, which
// makes the appended line row 0.
constexpr char kHeader[] = "Filesystem     1024-blocks      Used Available Capacity Mounted on\n";

// `want` is kNone for a line that must be reported; otherwise it names the one rule that has to
// stop it.
struct SkipCase {
  const char* line;
  DfSkip want;
};

// One data line after a header: which rule, if any, keeps it out.
TEST(ParseDfTest, EverySkipRuleAndItsNearMisses) {
  // Each group uses lines that pass the checks before it, so the expected rule is the one that
  // decides. In the second group, for instance, /dev/sda1 gets through the device check and leaves
  // the decision to the mount point.
  const std::vector<SkipCase> cases = {
      // first check: the device
      {"/dev/sr0 4698112 4698112 0 100% /mnt/dvd", DfSkip::kFirstCheck},
      {"/dev/sr10 716800 716800 0 100% /mnt/disc", DfSkip::kNone},  // one digit only
      {"/dev/cdrom1 716800 716800 0 100% /mnt/cd", DfSkip::kFirstCheck},
      {"/dev/loop12 76544 76544 0 100% /mnt/lxd", DfSkip::kFirstCheck},
      {"/dev/loop0p1 76544 76544 0 100% /mnt/part", DfSkip::kFirstCheck},
      {"/dev/loopback 76544 76544 0 100% /mnt/lb", DfSkip::kNone},
      {"/snap/image 1024 1024 0 100% /mnt/snap", DfSkip::kFirstCheck},
      {"/run/media.img 1024 1024 0 100% /mnt/img", DfSkip::kFirstCheck},
      // second check: the mount point
      {"/dev/sda1 1024 10 1014 1% /sys/fs/bpf", DfSkip::kSecondCheck},
      {"/dev/sda1 1024 10 1014 1% /swap", DfSkip::kSecondCheck},
      {"/dev/sda1 1024 10 1014 1% /swapfile.img", DfSkip::kSecondCheck},
      {"/dev/sda1 1024 10 1014 1% /run/lock", DfSkip::kSecondCheck},
      {"/dev/sda1 1024 10 1014 1% /dev/shm", DfSkip::kSecondCheck},
      {"/dev/sda1 1024 10 1014 1% /system", DfSkip::kNone},
      {"/dev/sda1 1024 10 1014 1% /SWAP", DfSkip::kNone},  // case-sensitive
      // third check: the whole row
      {"efivarfs 184 134 46 75% /mnt/efi", DfSkip::kThirdCheck},
      {"/dev/sdb1 716800 716800 0 100% /media/CDROM", DfSkip::kThirdCheck},
      {"/dev/sdb1 716800 716800 0 100% /media/cdrom", DfSkip::kNone},
      {"overlay 61255492 9812904 48301260 17% /", DfSkip::kThirdCheck},
      {"overlayfs 61255492 9812904 48301260 17% /", DfSkip::kNone},  // needs the blank
      {"shm 65536 0 65536 0% /var/shm", DfSkip::kThirdCheck},
      {"cgmfs 100 0 100 0% /opt/cgmanager", DfSkip::kThirdCheck},
      // value checks
      {"/dev/sdc1 10485760 - - - /mnt/unknown", DfSkip::kMissingValues},
      {"/dev/sdc1 - 1 1 1% /mnt/unknown", DfSkip::kMissingValues},
      {"/dev/sdc1 10 1 1 - /mnt/unknown", DfSkip::kMissingValues},
      {"/dev/sdd1 0 0 0 0% /mnt/empty", DfSkip::kZeroSize},
      {"/dev/sde1 00 0 0 0% /mnt/zeros", DfSkip::kNone},
      // reported
      {"tmpfs 16777216 0 16777216 0% /tmp", DfSkip::kNone},
      {"/dev/nvme0n1p2 490617784 187654320 277924464 41% /", DfSkip::kNone},
      // malformed
      {"tmpfs 100 0 100 0% nowhere", DfSkip::kNoSlash},
      {"/dev/mapper/vg0-lv_home", DfSkip::kTooFewFields},
      {"/dev/sda1 1024 10 1014 /mnt", DfSkip::kTooFewFields},
  };
  for (const SkipCase& c : cases) {
    // The line goes in without a final newline, so an unterminated last line is covered as well.
    std::vector<DfRow> rows = ParseDf(std::string(kHeader) + c.line);
    // Even a malformed line must give one row, as the bare /dev/mapper name does with
    // kTooFewFields. The assertion also stops the test before rows[0] is read from an empty
    // vector.
    ASSERT_EQ(rows.size(), 1u) << c.line;
    EXPECT_EQ(rows[0].skip, c.want) << c.line;
    EXPECT_EQ(rows[0].row, 0) << c.line;
    EXPECT_EQ(rows[0].line, c.line);
  }
}

TEST(ParseDfTest, ChecksRunInOrderSoTheFirstHitNamesTheRule) {
  // A loop device mounted under /run/ with "-" values: the device check wins.
  auto rows = ParseDf(std::string(kHeader) + "/dev/loop1 - - - - /run/x");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].skip, DfSkip::kFirstCheck);
  // efivarfs under /sys/: the mount point check comes before the row check.
  rows = ParseDf(std::string(kHeader) + "efivarfs 184 134 46 75% /sys/firmware/efi/efivars");
  EXPECT_EQ(rows[0].skip, DfSkip::kSecondCheck);
}

TEST(ParseDfTest, RealUbuntuCaptureKeepsTheLocalDisksAndTmp) {
  std::vector<DfRow> rows = ParseDf(Fixture("filesystem/df_klP_ubuntu"));
  ASSERT_EQ(rows.size(), 11u);
  std::vector<int> kept;
  for (const DfRow& r : rows) {
    if (r.skip == DfSkip::kNone) kept.push_back(r.row);
  }
  // tmpfs on /run (no trailing slash), /, /boot/efi and tmpfs on /tmp.
  EXPECT_EQ(kept, (std::vector<int>{0, 1, 5, 9}));
  EXPECT_EQ(rows[1].device, "/dev/nvme0n1p2");
  // Sizes stay as the text df printed, with no conversion to numbers. Usage is text too but loses
  // its percent sign, so 41% becomes 41.
  EXPECT_EQ(rows[1].total_kb, "490617784");
  EXPECT_EQ(rows[1].used_kb, "187654320");
  EXPECT_EQ(rows[1].available_kb, "277924464");
  EXPECT_EQ(rows[1].usage, "41");
  EXPECT_EQ(rows[1].mount_point, "/");
  EXPECT_EQ(rows[9].device, "tmpfs");
  EXPECT_EQ(rows[9].mount_point, "/tmp");
  EXPECT_EQ(rows[9].usage, "0");
  EXPECT_EQ(rows[4].skip, DfSkip::kSecondCheck);  // efivarfs on /sys/...
  EXPECT_EQ(rows[10].skip, DfSkip::kFirstCheck);  // /dev/sr0
}

TEST(ParseDfTest, RowNumbersCountSkippedLines) {
  std::vector<DfRow> rows = ParseDf(Fixture("filesystem/df_rownumbers"));
  ASSERT_EQ(rows.size(), 5u);
  // Index and row number agree for skipped lines too. Numbering the kept rows only would shift
  // everything after the loop device at index 2.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rows[i].row, i);
  EXPECT_EQ(rows[2].skip, DfSkip::kFirstCheck);   // loop device
  EXPECT_EQ(rows[4].skip, DfSkip::kSecondCheck);  // cgmfs on /run/cgmanager/fs
}

TEST(ParseDfTest, MountPointWithBlanksIsCutAtTheFirstBlank) {
  std::vector<DfRow> rows = ParseDf(Fixture("filesystem/df_odd_rows"));
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].skip, DfSkip::kTooFewFields);
  EXPECT_EQ(rows[4].skip, DfSkip::kNone);
  // Fields are split at blanks, so the rest of the name is lost, yet the row still counts as
  // reported.
  EXPECT_EQ(rows[4].mount_point, "/mnt/My");
}

TEST(ParseDfTest, UsageLosesOnlyOneTrailingPercentSign) {
  auto rows = ParseDf(std::string(kHeader) + "/dev/sda1 1024 10 1014 7%% /a");
  ASSERT_EQ(rows.size(), 1u);
  // The field ends in two percent signs and one remains, which shows that the suffix is cut once
  // and not in a loop.
  EXPECT_EQ(rows[0].usage, "7%");
}

TEST(ParseDfTest, HeaderOnlyOrEmptyOutputHasNoRows) {
  EXPECT_TRUE(ParseDf("").empty());
  // There is no newline after this header, so it must be dropped even when it is also the last
  // line.
  EXPECT_TRUE(ParseDf("Filesystem 1024-blocks Used Available Capacity Mounted on").empty());
}

TEST(DeviceMatchTest, OpticalAndLoopDevices) {
  struct Case {
    const char* device;
    bool optical;
    bool loop;
  };
  // Optical names take exactly one digit after "sr", so sr9 matches and sr10 does not. Loop names
  // need at least one digit but may have more. Both matches start at the beginning of the string,
  // which is why "x/dev/sr0" and "dev/loop0" fail.
  const std::vector<Case> cases = {
      {"/dev/sr0", true, false},    {"/dev/sr9", true, false},    {"/dev/sr10", false, false},
      {"/dev/sr", false, false},    {"/dev/srx", false, false},   {"x/dev/sr0", false, false},
      {"/dev/loop0", false, true},  {"/dev/loop12", false, true}, {"/dev/loop", false, false},
      {"/dev/loopX", false, false}, {"/dev/sda", false, false},   {"dev/loop0", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsOpticalDevice(c.device), c.optical) << c.device;
    EXPECT_EQ(IsLoopDevice(c.device), c.loop) << c.device;
  }
}

TEST(FilesystemItemIdTest, HostThenTheHashesOfMountPointAndDevice) {
  // The mount point's ten hex digits come before the device's ten. The full strings are pinned
  // because a change in order, length or hash would give the same filesystem a different id.
  EXPECT_EQ(FilesystemItemId("Linux_abc", "/", "/dev/nvme0n1p2"),
            "Linux_abc_d79dd925c9_0ff313c230");
  EXPECT_EQ(FilesystemItemId("Linux_abc", "/tmp", "tmpfs"), "Linux_abc_cb6925acad_580181600e");
}

TEST(FsTableTest, JsonKeys) {
  // The members are filled in the order mount point, device, total, used, available, usage, while
  // the dumped keys are sorted by name. The device appears under "label", and the figures stay
  // strings.
  nlohmann::json j = FsTable{"/", "/dev/sda1", "19.56", "9.00", "9.55", "49"};
  EXPECT_EQ(j.dump(), R"({"available":"9.55","label":"/dev/sda1","mounted_on":"/","total":"19.56",)"
                      R"("usage":"49","used":"9.00"})");
}

}  // namespace
}  // namespace vestro
