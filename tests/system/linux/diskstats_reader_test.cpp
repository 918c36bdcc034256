#include "agent/system/linux/diskstats_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::Fixture;
using ::vestro::testing::FixturePath;

// The entry names of a fixture's sys/block, or nullopt when it has none
// (as when /sys/block cannot be listed).
std::optional<std::vector<std::string>> BlockDevices(const std::string& fixture_case) {
  const std::filesystem::path dir = FixturePath("iostat/native/" + fixture_case + "/sys/block");
  if (!std::filesystem::is_directory(dir)) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

void ExpectSameRecords(const std::vector<ParsedIOStat>& got,
                       const std::vector<ParsedIOStat>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].Device);
    EXPECT_EQ(got[i].Device, want[i].Device);
    EXPECT_EQ(got[i].IOPSRead, want[i].IOPSRead);
    EXPECT_EQ(got[i].IOPSWrite, want[i].IOPSWrite);
    EXPECT_EQ(got[i].SectorsRead, want[i].SectorsRead);
    EXPECT_EQ(got[i].SectorsWrite, want[i].SectorsWrite);
    EXPECT_EQ(got[i].MSRead, want[i].MSRead);
    EXPECT_EQ(got[i].MSWrite, want[i].MSWrite);
  }
}

// Each case holds /proc/diskstats, /sys/block and the `vmstat -d` output
// over them: captured together on a host ("captured"), or printed by the
// real vmstat with the hand-made files mounted in their place.
TEST(DiskstatsReaderTest, SameRecordsAsTheParserOfVmstat) {
  struct Case {
    const char* name;
    size_t disks;  // records the parser keeps
  };
  const std::vector<Case> cases = {
      {"captured", 1},      // vda; loop*, zram0 are no disks of the filter
      {"kinds", 4},         // partitions left out; 20/18/14-field lines; a repeated name
      {"no_sys_block", 7},  // every device counts, partitions too
      {"empty", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = std::string("iostat/native/") + c.name;
    const auto want = FormatVmStatCmd(Fixture(dir + "/vmstat_d"));
    auto got = ReadDiskstats(Fixture(dir + "/proc/diskstats"), BlockDevices(c.name));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->size(), c.disks);
    ExpectSameRecords(*got, want);
  }
}

TEST(DiskstatsReaderTest, LinesVmstatRefusesFailTheReading) {
  const std::vector<std::string> bad = {
      "   8       0 sda 1 2 3\n",                            // too few counters
      "   8       0 sda 1 2 3 4 5 6 7 8 9 10 11\n\n",        // an empty line
      "   8       0 sda 1 2 3 4 5 6 7 x 9 10 11\n",          // a counter that is no number
      "sda 1 2 3 4 5 6 7 8 9 10 11 12 13\n",                 // no major/minor
      "   8 0 " + std::string(40, 's') + " 1 2 3 4 5 6 7 8 9 10 11\n",  // name past 34
  };
  for (const std::string& text : bad) {
    auto got = ReadDiskstats(text, std::vector<std::string>{"sda"});
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(got.error().message.starts_with("/proc/diskstats line ")) << got.error().message;
  }
  auto second = ReadDiskstats("   8 0 sda 1 2 3 4 5 6 7 8 9 10 11\n   8 1 sda1 7 0\n",
                              std::vector<std::string>{"sda"});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "/proc/diskstats line 2 does not scan: \"   8 1 sda1 7 0\"");
}

TEST(DiskstatsReaderTest, NumbersAndNamesAsVmstatPrintsThem) {
  // "-1" wraps and a value past 64 bits saturates, as strtoul reads them;
  // the last line lacks its newline; a name with a byte that is no UTF-8
  // comes back the way the runner hands on the command's output.
  auto got = ReadDiskstats(
      "8 0 sda -1 0 99999999999999999999999 1 2 0 3 4 0 0 0\n"
      "8 16 sdb\xff 1 0 2 3 4 0 5 6 0 0 0",
      std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].IOPSRead, 18446744073709551615.0);
  EXPECT_EQ((*got)[0].SectorsRead, 18446744073709551615.0);
  EXPECT_EQ((*got)[1].Device, "sdb\xEF\xBF\xBD");
  EXPECT_EQ((*got)[1].MSWrite, 6);
}

}  // namespace
}  // namespace vestro
