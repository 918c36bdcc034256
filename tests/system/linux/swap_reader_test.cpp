/*
 * Compares what is read from a /proc/swaps table with what swapon printed for the same table. One
 * path goes straight to devices and is held against the parsed swapon text; the other renders
 * swapon-like text and is compared without its column widths. Hand-written tables then show which
 * damaged lines are dropped and how odd bytes in names come out.
 */
#include "agent/system/linux/swap_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/utils/strings.h"
#include "support/test_support.h"

namespace vestro {

// Stands in the namespace of SwapDevice, outside the unnamed one, so that argument-dependent
// lookup finds it when the vectors below are compared.
bool operator==(const SwapDevice& a, const SwapDevice& b) {
  return a.path == b.path && a.size_bytes == b.size_bytes && a.used_bytes == b.used_bytes &&
         a.usage_percent == b.usage_percent;
}

namespace {

using ::vestro::testing::Fixture;

// Each directory under paging/native holds a swap table and what
// `swapon --show --bytes --noheadings` printed for it (capture.sh there).
class SwapSamenessTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SwapSamenessTest, ReaderGivesWhatTheParserReadsFromSwapon) {
  const std::string dir = "paging/native/" + GetParam() + "/";
  const std::vector<SwapDevice> want = ParseSwapon(Fixture(dir + "swapon"));
  EXPECT_EQ(SwapDevicesFromProcSwaps(Fixture(dir + "swaps")), want);
}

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
    // One blank goes between fields and none before the first, so two texts differ only if a field
    // or its place differs, not the padding.
    for (auto f : Fields(line)) joined += (joined.empty() ? "" : " ") + std::string(f);
    out.push_back(joined);
  }
  return out;
}

TEST(SwapReaderTest, PrintsWhatSwaponPrints) {
  for (const std::string dir : {"partition_and_file", "blanks_in_names", "odd_lines"}) {
    const std::string base = "paging/native/" + dir + "/";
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
  // The cut-off sda3 line and the size too large for 64 bits give no device, while good lines
  // beside a bad one survive. In names, the escape \000 ends the path, a valid UTF-8 pair stays, a
  // lone \xe9 byte is spelled out as text, and a backslash that starts no octal escape becomes
  // \x5c.
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {head, {}},
           {head + "/dev/sda2\tpartition\t1024\t0\t-2\n/dev/sda3\tpartition\t10", {"/dev/sda2"}},
           {head + "/dev/sda2 partition 1024 0 -2\n\xff\xfe garbage\n", {"/dev/sda2"}},
           {head + "/dev/sda2 partition 99999999999999999999 0 -2\n", {}},
           {head + "/dev/sd\\000a2 partition 1024 0 -2\n", {"/dev/sd"}},
           {head + "/dev/\xc3\xa9t\xe9 partition 1024 0 -2\n", {"/dev/\xc3\xa9t\\xe9"}},
           {head + "/dev/\\x41 partition 1024 0 -2\r\n", {"/dev/\\x5cx41"}},
       }) {
    std::vector<std::string> got;
    for (const SwapDevice& d : SwapDevicesFromProcSwaps(c.swaps)) got.push_back(d.path);
    EXPECT_EQ(got, c.paths) << c.swaps;
  }
}

}  // namespace
}  // namespace vestro
