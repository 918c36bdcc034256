/*
 * Feeds df output to ParseDf and compares each resulting row with what is expected: the raw line,
 * its number, the split columns and the reason it is skipped, if any. Short literal lines exercise
 * single rules, while captured fixtures check whole listings. Skipped and malformed lines still
 * yield a row, so the tests look at `skip` rather than at absent rows. Lines whose names contain
 * blanks can be split in more than one way; those tests run ParseDf with and without a mount
 * table, and check the helpers that list the readings and tell when the table is needed. The last
 * tests pin device matching, item ids and JSON keys.
 */
#include "agent/system/linux/filesystem_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::Fixture;

// The newline at the end lets a test append one data line directly. That appended line has no
// newline of its own, so these tests also cover an unterminated last line.
constexpr char kHeader[] = "Filesystem     1024-blocks      Used Available Capacity Mounted on\n";

// `line` is both the input and the expected raw text of the row; a `want` of kNone means the row
// is reported.
struct SkipCase {
  const char* line;
  DfSkip want;
};

// One data line after a header: which rule, if any, keeps it out.
TEST(ParseDfTest, EverySkipRuleAndItsNearMisses) {
  // The rules match text, which the near misses pin down. "/system" passes because it merely
  // begins like "/sys/", and a total of "00" passes because the zero-size rule looks for "0", not
  // for a number equal to zero. "/dev/sda1 1024 10 1014 /mnt" has five fields where six are
  // needed, so it counts as too short, not as a row with a missing percentage.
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
    // The size is asserted before rows[0] is touched, since indexing an empty vector is undefined.
    // A failed ASSERT leaves the test, so later cases do not run.
    std::vector<DfRow> rows = ParseDf(std::string(kHeader) + c.line);
    ASSERT_EQ(rows.size(), 1u) << c.line;
    EXPECT_EQ(rows[0].skip, c.want) << c.line;
    EXPECT_EQ(rows[0].row, 0) << c.line;
    // The raw line must survive unchanged even for rows that are skipped or too short to split.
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
  // The same efivarfs device on /mnt/efi gives kThirdCheck in the table of cases above, so this
  // result shows the order and not a missing match.
  EXPECT_EQ(rows[0].skip, DfSkip::kSecondCheck);
}

TEST(ParseDfTest, RealUbuntuCaptureKeepsTheLocalDisksAndTmp) {
  std::vector<DfRow> rows = ParseDf(Fixture("filesystem/df_klP_ubuntu"));
  ASSERT_EQ(rows.size(), 11u);
  std::vector<int> kept;
  // `row` is the position among all data lines, so the kept numbers have gaps: four of the eleven
  // rows remain, numbered 0, 1, 5 and 9.
  for (const DfRow& r : rows) {
    if (r.skip == DfSkip::kNone) kept.push_back(r.row);
  }
  // tmpfs on /run (no trailing slash), /, /boot/efi and tmpfs on /tmp.
  EXPECT_EQ(kept, (std::vector<int>{0, 1, 5, 9}));
  EXPECT_EQ(rows[1].device, "/dev/nvme0n1p2");
  // Sizes stay as the text df printed; of these columns only the usage is altered, from "41%" to
  // "41".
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
  // The number must equal the index for skipped rows too; counting kept rows alone would shift
  // everything after the loop device in row 2.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rows[i].row, i);
  EXPECT_EQ(rows[2].skip, DfSkip::kFirstCheck);   // loop device
  EXPECT_EQ(rows[4].skip, DfSkip::kSecondCheck);  // cgmfs on /run/cgmanager/fs
}

TEST(ParseDfTest, MountPointWithBlanksIsWhole) {
  std::vector<DfRow> rows = ParseDf(Fixture("filesystem/df_odd_rows"));
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].skip, DfSkip::kTooFewFields);
  // Taking just the sixth blank-separated field would cut this mount point to "/mnt/My".
  EXPECT_EQ(rows[4].skip, DfSkip::kNone);
  EXPECT_EQ(rows[4].device, "/dev/sdf1");
  EXPECT_EQ(rows[4].mount_point, "/mnt/My Files");
  EXPECT_EQ(rows[4].total_kb, "409600");
  EXPECT_EQ(rows[4].usage, "50");
}

// The mount table of the lines below, as DfMountNames gives it.
std::vector<DfMountName> NamesTable() {
  // Each entry holds the real device and mount point, then the same two as df prints them, with
  // control characters turned into "?". The last two entries differ in their real names but share
  // the printed "/a?b", so a lookup by printed name cannot choose between them and the "?" has to
  // stay.
  return {
      {"odd dev", "/srv/m 1 2 3 4% /y", "odd dev", "/srv/m 1 2 3 4% /y"},
      {"dev 1 2 3 4% /z", "/n", "dev 1 2 3 4% /z", "/n"},
      {"tab\tdev", "/mnt/tab\tx", "tab?dev", "/mnt/tab?x"},
      {"/dev/sda1", "/what?", "/dev/sda1", "/what?"},
      {"tmpfs", "/a\tb", "tmpfs", "/a?b"},
      {"tmpfs", "/a\nb", "tmpfs", "/a?b"},
  };
}

// Names with blanks, read around the figures; what stays ambiguous, and what
// the mount table settles.
TEST(ParseDfTest, NamesWithBlanksAreReadAroundTheFigures) {
  // `readings` is the number of acceptable ways to split the line, and `guessed` tells that one
  // was picked without proof. The defaults also apply to the kUnreadable cases, which therefore
  // expect 1 and false along with empty names.
  struct Case {
    std::string line;
    bool with_table;
    DfSkip skip;
    std::string device, mount_point;
    int readings = 1;
    bool guessed = false;
  };
  // A split counts as a reading if a name, four figures with a percentage, and a mount point
  // starting with "/" line up. In "a 1 2 3 4% b 10 0 10 0% /m" the first run of figures would
  // leave "b 10 0 10 0% /m" as the mount point, so only the second run fits and `readings` is 1.
  // Blanks inside a name are kept exactly, as in "my  dev".
  const std::vector<Case> cases = {
      {"tmpfs                  8192        0      8192       0% /x y", false, DfSkip::kNone,
       "tmpfs", "/x y"},
      {"tmpfs 16384 0 16384 0% /x z", false, DfSkip::kNone, "tmpfs", "/x z"},
      {"my dev                 4096        0      4096       0% /data", false, DfSkip::kNone,
       "my dev", "/data"},
      {"/dev/my disk           2048        0      2048       0% /srv/both sides", false,
       DfSkip::kNone, "/dev/my disk", "/srv/both sides"},
      {"my  dev 4096 0 4096 0% /a  b", false, DfSkip::kNone, "my  dev", "/a  b"},
      // Missing and negative figures still fix the columns.
      {"my dev 10485760 - - - /mnt/x y", false, DfSkip::kMissingValues, "my dev", "/mnt/x y"},
      {"my dev 100 120 -20 100% /a b", false, DfSkip::kNone, "my dev", "/a b"},
      // The checks see the whole names.
      {"my dev 1 0 1 0% /run/x y", false, DfSkip::kSecondCheck, "my dev", "/run/x y"},
      {"/dev/loop0 x 1 0 1 0% /m n", false, DfSkip::kFirstCheck, "/dev/loop0 x", "/m n"},
      {"overlay x 1 0 1 0% /m n", false, DfSkip::kThirdCheck, "overlay x", "/m n"},
      {"my dev 0 0 0 0% /m n", false, DfSkip::kZeroSize, "my dev", "/m n"},
      // A reading whose mount point starts with "/" wins.
      {"a 1 2 3 4% b 10 0 10 0% /m", false, DfSkip::kNone, "a 1 2 3 4% b", "/m"},
      // Two readings with "/": without the table the shortest device is
      // taken, right for the first line, wrong for the second.
      {"odd dev 1024 0 1024 0% /srv/m 1 2 3 4% /y", false, DfSkip::kNone, "odd dev",
       "/srv/m 1 2 3 4% /y", 2, true},
      {"dev 1 2 3 4% /z        1024        0      1024       0% /n", false, DfSkip::kNone, "dev",
       "/z        1024        0      1024       0% /n", 2, true},
      // The table tells.
      {"odd dev 1024 0 1024 0% /srv/m 1 2 3 4% /y", true, DfSkip::kNone, "odd dev",
       "/srv/m 1 2 3 4% /y", 2, false},
      {"dev 1 2 3 4% /z        1024        0      1024       0% /n", true, DfSkip::kNone,
       "dev 1 2 3 4% /z", "/n", 2, false},
      // df's "?" for a control character: the table gives the name, where it
      // lists one name written that way.
      {"tab?dev 1024 0 1024 0% /mnt/tab?x", false, DfSkip::kNone, "tab?dev", "/mnt/tab?x"},
      {"tab?dev 1024 0 1024 0% /mnt/tab?x", true, DfSkip::kNone, "tab\tdev", "/mnt/tab\tx"},
      {"/dev/sda1 1 0 1 0% /what?", true, DfSkip::kNone, "/dev/sda1", "/what?"},
      {"tmpfs 1 0 1 0% /a?b", true, DfSkip::kNone, "tmpfs", "/a?b"},
      // No four figures and a percentage between two names: not made out.
      {"my dev has lots of words /mnt/x", false, DfSkip::kUnreadable, "", ""},
      {"/dev/a b c 1 2 3 4%", false, DfSkip::kUnreadable, "", ""},
      {"/dev/a b 1 2 3 4%% /m", false, DfSkip::kUnreadable, "", ""},
  };
  const std::vector<DfMountName> table = NamesTable();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + (c.with_table ? " (with the table)" : ""));
    // A null table makes ParseDf rely on the line alone, which is where `guessed` can become true.
    std::vector<DfRow> rows =
        ParseDf(std::string(kHeader) + c.line, c.with_table ? &table : nullptr);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].skip, c.skip);
    // This keeps df's own spelling: with the table, "tab?dev" stays in `line` while `device` gets
    // the real tab.
    EXPECT_EQ(rows[0].line, c.line);
    EXPECT_EQ(rows[0].device, c.device);
    EXPECT_EQ(rows[0].mount_point, c.mount_point);
    // The count stays at 2 when the table settles a line; just `guessed` changes to false.
    EXPECT_EQ(rows[0].readings, c.readings);
    EXPECT_EQ(rows[0].guessed, c.guessed);
  }
}

TEST(ParseDfTest, WhenTheMountTableCanTellMore) {
  // The lines are parsed without a table first, because the answer decides whether fetching one is
  // worthwhile.
  auto need = [](const std::string& line) {
    return DfNamesNeedMountTable(ParseDf(std::string(kHeader) + line));
  };
  EXPECT_FALSE(need("/dev/sda1 1 0 1 0% /"));
  // Blanks alone are no reason to ask for the table, as this line splits in one way.
  EXPECT_FALSE(need("my dev 1 0 1 0% /x y"));
  EXPECT_TRUE(need("odd dev 1 0 1 0% /m 1 2 3 4% /y"));  // two readings
  EXPECT_TRUE(need("tab?dev 1 0 1 0% /m"));
  // A genuine "?" looks the same as a replaced control character, so it has to ask for the table
  // as well.
  EXPECT_TRUE(need("/dev/sda1 1 0 1 0% /what?"));
}

TEST(ParseDfTest, ReadingsOfALine) {
  // With nothing after the percentage there is no mount point, hence no reading.
  EXPECT_TRUE(DfReadings("/dev/sda1 1 0 1 0%").empty());
  // "-" and negative numbers count as figures. The fields are returned as text with the percent
  // sign still on, and the blanks separating the columns are dropped.
  EXPECT_EQ(DfReadings("my dev  10 - -5 7% /x y"),
            (std::vector<DfReading>{{"my dev", "10", "-", "-5", "7%", "/x y"}}));
  // Readings come with the shortest device first, the one ParseDf falls back on when no table is
  // given.
  EXPECT_EQ(DfReadings("d 1 2 3 4% /a 5 6 7 8% /b"),
            (std::vector<DfReading>{{"d", "1", "2", "3", "4%", "/a 5 6 7 8% /b"},
                                    {"d 1 2 3 4% /a", "5", "6", "7", "8%", "/b"}}));
}

// A six-field line is split by position, so an odd percentage is tolerated here. With a blank in
// the device, as in "/dev/a b 1 2 3 4%% /m" above, the figures have to locate the columns and the
// doubled sign makes the line unreadable.
TEST(ParseDfTest, UsageLosesOnlyOneTrailingPercentSign) {
  auto rows = ParseDf(std::string(kHeader) + "/dev/sda1 1024 10 1014 7%% /a");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].usage, "7%");
}

TEST(ParseDfTest, HeaderOnlyOrEmptyOutputHasNoRows) {
  EXPECT_TRUE(ParseDf("").empty());
  // The first line is dropped as the header even when no newline ends it.
  EXPECT_TRUE(ParseDf("Filesystem 1024-blocks Used Available Capacity Mounted on").empty());
}

TEST(DeviceMatchTest, OpticalAndLoopDevices) {
  struct Case {
    const char* device;
    bool optical;
    bool loop;
  };
  // Both matches are anchored at the start of the name. An optical device needs exactly one digit
  // after "/dev/sr", so sr10 fails, while "/dev/loop" needs a digit next but accepts more after
  // it.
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
  // The expected ids are written out in full, with ten hex digits per hash, so a change to the
  // hashing, its length or the order of the parts fails here.
  EXPECT_EQ(FilesystemItemId("Linux_abc", "/", "/dev/nvme0n1p2"),
            "Linux_abc_d79dd925c9_0ff313c230");
  EXPECT_EQ(FilesystemItemId("Linux_abc", "/tmp", "tmpfs"), "Linux_abc_cb6925acad_580181600e");
}

TEST(FsTableTest, JsonKeys) {
  // The initializers follow the member order: mount point, device, total, used, available, usage.
  // The dump lists keys alphabetically because nlohmann::json sorts them by default, and the
  // values are strings, which preserves the zeros of "9.00".
  nlohmann::json j = FsTable{"/", "/dev/sda1", "19.56", "9.00", "9.55", "49"};
  EXPECT_EQ(j.dump(), R"({"available":"9.55","label":"/dev/sda1","mounted_on":"/","total":"19.56",)"
                      R"("usage":"49","used":"9.00"})");
}

}  // namespace
}  // namespace vestro
