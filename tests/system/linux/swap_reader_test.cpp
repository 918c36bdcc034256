/*
 * Holds two ways of listing swap devices against each other: reading the kernel's swap table
 * directly, and reading what the swapon command printed for the same table. Both must give equal
 * devices in the same order. ReadProcSwaps and ReadSwapon return the devices together with the
 * lines they could not read, so a bad line is reported and not lost. SwaponTextFromProcSwaps goes
 * the other way and prints a table in swapon's form, which is compared with the captured output.
 */
#include "agent/system/linux/swap_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/utils/strings.h"
#include "support/test_support.h"

namespace vestro {

// Stays outside the unnamed namespace so that argument-dependent lookup finds it when vectors of
// devices are compared. The doubles are compared exactly, so both paths must arrive at identical
// values.
bool operator==(const SwapDevice& a, const SwapDevice& b) {
  return a.path == b.path && a.size_bytes == b.size_bytes && a.used_bytes == b.used_bytes &&
         a.usage_percent == b.usage_percent;
}

namespace {

using ::vestro::testing::Fixture;

// Each directory under paging/native holds a swap table and what
// `swapon --show --bytes --noheadings` printed for it (capture.sh there).
class SwapSamenessTest : public ::testing::TestWithParam<std::string> {};

// The table counts in kilobytes and swapon was asked for bytes, so equality covers the unit
// conversion as well as the names.
TEST_P(SwapSamenessTest, ReaderGivesWhatTheCommandPathReadsFromSwapon) {
  const std::string dir = "paging/native/" + GetParam() + "/";
  const std::vector<SwapDevice> want = ReadSwapon(Fixture(dir + "swapon")).devices;
  EXPECT_EQ(SwapDevicesFromProcSwaps(Fixture(dir + "swaps")), want);
}

// Names with blanks, a tab and a backslash: whole on both paths, the tab as
// a tab.
TEST(SwapReaderTest, NamesAreWholeOnBothPaths) {
  const std::string dir = "paging/native/blanks_in_names/";
  std::vector<std::string> reader, command, parser;
  for (const SwapDevice& d : ReadProcSwaps(Fixture(dir + "swaps")).devices)
    reader.push_back(d.path);
  for (const SwapDevice& d : ReadSwapon(Fixture(dir + "swapon")).devices) command.push_back(d.path);
  for (const SwapDevice& d : ParseSwapon(Fixture(dir + "swapon"))) parser.push_back(d.path);
  // Literal names are needed here, since comparing the two paths only with each other would miss a
  // mistake they share.
  const std::vector<std::string> want = {"/var/swap file",   "/srv/a b c", "/srv/tab\tx",
                                         "/srv/back\\slash", "/swapfile2", "/dev/sdb2"};
  EXPECT_EQ(reader, want);
  EXPECT_EQ(command, want);
  EXPECT_EQ(parser, want);
}

TEST(SwapReaderTest, SwaponLinesReadFromTheRight) {
  struct Case {
    std::string line;
    std::vector<std::string> paths;
    std::vector<std::string> unreadable;
  };
  // A line ends in one of three ways: a device, an entry in unreadable holding the whole line, or
  // neither, as for size 0 and blank lines. Escapes are decoded once: \x5cx41 becomes a backslash
  // followed by x41, which is not decoded again into A. The lone byte ff is not valid UTF-8 and
  // turns into U+FFFD.
  for (const Case& c : std::vector<Case>{
           {"/var/swap file  file 1073737728 536870912 -4", {"/var/swap file"}, {}},
           {"/a  b   file 1024 0 -2", {"/a  b"}, {}},  // inner blanks kept, padding not
           {"/srv/caf\\xc3\\xa9 file 1024 0 -2", {"/srv/caf\xc3\xa9"}, {}},
           {"/srv/a\\x5cx41 file 1024 0 -2", {"/srv/a\\x41"}, {}},
           {"/dev/\\xff file 1024 0 -2", {"/dev/\xEF\xBF\xBD"}, {}},  // repaired
           {"/dev/sda2 partition 1024 0", {"/dev/sda2"}, {}},         // no priority
           {"/dev/zram0 partition 0 0 100", {}, {}},                  // size 0: by design
           {"/dev/sdc1 partition n/a 0 -3", {}, {"/dev/sdc1 partition n/a 0 -3"}},
           {"/dev/sdd1 partition", {}, {"/dev/sdd1 partition"}},
           {"  ", {}, {}},
       }) {
    SwapRead read = ReadSwapon(c.line);
    std::vector<std::string> paths;
    for (const SwapDevice& d : read.devices) paths.push_back(d.path);
    EXPECT_EQ(paths, c.paths) << c.line;
    EXPECT_EQ(read.unreadable, c.unreadable) << c.line;
  }
}

// Each value names a directory under paging/native, which must hold both a swaps and a swapon
// file.
INSTANTIATE_TEST_SUITE_P(Captures, SwapSamenessTest,
                         ::testing::Values("live_none",           // this machine: no swap
                                           "partition_and_file",  // the fixture host's table
                                           "blanks_in_names",     // \040, \011, \134, (deleted)
                                           "odd_lines"));         // lines libmount leaves out

// The lines of a swapon text with the column alignment taken out.
std::vector<std::string> Unaligned(const std::string& text) {
  std::vector<std::string> out;
  for (auto line : Lines(text)) {
    std::string joined;
    // A single blank goes between fields and none before the first, so "/swapfile  file   1024"
    // becomes "/swapfile file 1024".
    for (auto f : Fields(line)) joined += (joined.empty() ? "" : " ") + std::string(f);
    out.push_back(joined);
  }
  return out;
}

TEST(SwapReaderTest, PrintsWhatSwaponPrints) {
  for (const std::string dir : {"partition_and_file", "blanks_in_names", "odd_lines"}) {
    const std::string base = "paging/native/" + dir + "/";
    // This also covers the type and priority columns, which the comparison of devices leaves out.
    EXPECT_EQ(Unaligned(SwaponTextFromProcSwaps(Fixture(base + "swaps"))),
              Unaligned(Fixture(base + "swapon")))
        << dir;
  }
}

TEST(SwapReaderTest, BadInputGivesNoDeviceRatherThanAWrongOne) {
  struct Case {
    std::string swaps;
    std::vector<std::string> paths;
  };
  const std::string head = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
  // A bad line costs only itself: the cut-off sda3 line is dropped and sda2 stays. The
  // twenty-digit size exceeds 64 bits and gives no device instead of a clamped size. Octal escapes
  // are decoded, so \012 is a newline and \000 ends the name, but \x41 stays as written, unlike in
  // swapon's output. A valid c3 a9 is kept, while the lone e9 becomes U+FFFD.
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {head, {}},
           {head + "/dev/sda2\tpartition\t1024\t0\t-2\n/dev/sda3\tpartition\t10", {"/dev/sda2"}},
           {head + "/dev/sda2 partition 1024 0 -2\n\xff\xfe garbage\n", {"/dev/sda2"}},
           {head + "/dev/sda2 partition 99999999999999999999 0 -2\n", {}},
           {head + "/dev/sd\\000a2 partition 1024 0 -2\n", {"/dev/sd"}},
           // Names as they are: not UTF-8 repaired, a backslash kept.
           {head + "/dev/\xc3\xa9t\xe9 partition 1024 0 -2\n", {"/dev/\xc3\xa9t\xEF\xBF\xBD"}},
           {head + "/dev/\\x41 partition 1024 0 -2\r\n", {"/dev/\\x41"}},
           {head + "/dev/a\\012b partition 1024 0 -2\n", {"/dev/a\nb"}},
       }) {
    std::vector<std::string> got;
    for (const SwapDevice& d : SwapDevicesFromProcSwaps(c.swaps)) got.push_back(d.path);
    EXPECT_EQ(got, c.paths) << c.swaps;
  }
}

TEST(SwapReaderTest, TableLinesThatAreNoAreaAreNamed) {
  const SwapRead read = ReadProcSwaps(Fixture("paging/native/odd_lines/swaps"));
  // A number must fill its whole field: -2garbage is not read as -2 but makes the line unreadable.
  EXPECT_EQ(read.unreadable, (std::vector<std::string>{"/dev/sdx9 partition notanumber 0 -2",
                                                       "/dev/sdy1 partition 1024",
                                                       "/dev/sdz1 partition 1024 0 -2garbage"}));
  // A device of size 0 is a valid line without usable swap, so it appears in neither list.
  EXPECT_EQ(read.devices.size(), 3u);  // sda3, nvme0n1p4, last; zram0 has size 0
}

}  // namespace
}  // namespace vestro
