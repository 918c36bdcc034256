/*
 * Tests the parser that turns the text of an nfsiostat run with two reports into metrics per
 * mount. The parser skips the first report, takes a mount's two data lines in the second as its
 * read and write figures, and accepts a six-value and a four-value layout. Recorded fixtures check
 * whole results, and short handmade texts check how lines are paired and assigned to mounts.
 */
#include "agent/system/linux/nfsiostat_parser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "agent/utils/units.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::Fixture;
using Map = std::map<std::string, std::string>;

constexpr char kHost[] = "Linux_4b1e77";

// A map makes the comparison independent of the order of the metrics, and at() throws on a missing
// name instead of inventing an empty value.
Map AsMap(const NfsMountMetrics& m) { return Map(m.metrics.begin(), m.metrics.end()); }

TEST(NfsMountItemIdTest, HostUuidAndTenHexDigits) {
  const std::string id = NfsMountItemId(kHost, "/home");
  EXPECT_EQ(id, std::string(kHost) + "_" + CreateHashKey("Linux/home"));
  // The 11 extra characters are the underscore and ten hash digits: with the 12 characters of
  // kHost the id has 23.
  EXPECT_EQ(id.size(), std::string(kHost).size() + 11);
  EXPECT_EQ(id, NfsMountItemId(kHost, "/home"));
  EXPECT_NE(id, NfsMountItemId(kHost, "/mnt/backup"));
}

TEST(ParseNfsiostatTest, SixValuesTwoMountsSecondReportOnly) {
  NfsiostatReport r = ParseNfsiostat(Fixture("nfs/nfsiostat_six_values.txt"), kHost);
  ASSERT_EQ(r.mounts.size(), 2u);
  EXPECT_EQ(r.mounts[0].mount_point, "/home");
  EXPECT_EQ(r.mounts[0].item_id, NfsMountItemId(kHost, "/home"));
  EXPECT_TRUE(r.mounts[0].six_values);
  EXPECT_EQ(AsMap(r.mounts[0]), (Map{{"read_iops", "5.250"},
                                     {"read_data", "672.000"},
                                     {"read_retrans", "1"},
                                     {"read_exec_ms", "1.010"},
                                     {"read_queue_ms", "0.050"},
                                     {"read_errors", "0"},
                                     {"write_iops", "15.000"},
                                     {"write_data", "1920.000"},
                                     {"write_retrans", "3"},
                                     {"write_exec_ms", "2.200"},
                                     {"write_queue_ms", "0.100"},
                                     {"write_errors", "1"}}));
  EXPECT_EQ(r.mounts[1].mount_point, "/mnt/backup");
  EXPECT_EQ(AsMap(r.mounts[1]).at("read_iops"), "0.033");
  EXPECT_EQ(AsMap(r.mounts[1]).at("write_iops"), "0.000");
  // Only the second report's data lines are read: two per mount.
  ASSERT_EQ(r.data_lines.size(), 4u);
  // Entry 0 comes before the captured values, so six values make 7 entries and the first value is
  // at index 1.
  EXPECT_EQ(r.data_lines[0].match.size(), 7u);
  EXPECT_EQ(r.data_lines[0].match[1], "5.250");
}

TEST(ParseNfsiostatTest, FourValues) {
  NfsiostatReport r = ParseNfsiostat(Fixture("nfs/nfsiostat_four_values.txt"), kHost);
  ASSERT_EQ(r.mounts.size(), 1u);
  EXPECT_FALSE(r.mounts[0].six_values);
  EXPECT_EQ(AsMap(r.mounts[0]), (Map{{"read_iops", "2.500"},
                                     {"read_data", "160.000"},
                                     {"read_retrans", "4"},
                                     {"read_exec_ms", "1.400"},
                                     {"write_iops", "5.500"},
                                     {"write_data", "704.000"},
                                     {"write_retrans", "6"},
                                     {"write_exec_ms", "3.600"}}));
  // Four values after entry 0.
  EXPECT_EQ(r.data_lines[0].match.size(), 5u);
}

TEST(ParseNfsiostatTest, OneReportGivesNothing) {
  std::string text = Fixture("nfs/nfsiostat_four_values.txt");
  // Cuts at the last heading, which starts the second report, and leaves the first one whole. Its
  // figures must not be taken for a sample.
  text = text.substr(0, text.rfind("\nfiler:/vol/data mounted on"));
  EXPECT_TRUE(ParseNfsiostat(text, kHost).mounts.empty());
  EXPECT_TRUE(ParseNfsiostat("", kHost).mounts.empty());
}

// Handmade lines for the two layouts. Not every figure is kept: kFour has six besides the
// percentage, and its fourth, 9, comes out as the retransmissions.
const char kHeading[] = "srv:/x mounted on /x:\n";
const char kSix[] = "1.0 2.0 3.0 4 (0.0%) 5.0 6.0 7.0 8 (0.0%)\n";
const char kFour[] = "1.5 2.5 3.5 9 (0.0%) 5.5 6.5\n";

TEST(ParseNfsiostatTest, LayoutsAreNotMixed) {
  // A six-value read line and a four-value write line: no pair.
  std::string text =
      std::string(kHeading) + kHeading + "read: ops/s\n" + kSix + "write: ops/s\n" + kFour;
  NfsiostatReport r = ParseNfsiostat(text, kHost);
  // Without a pair there is no mount, but both lines stay in data_lines, each with its own layout.
  EXPECT_TRUE(r.mounts.empty());
  EXPECT_EQ(r.data_lines.size(), 2u);
  EXPECT_TRUE(r.data_lines[0].six_values);
  EXPECT_FALSE(r.data_lines[1].six_values);

  // Same layout: paired.
  text = std::string(kHeading) + kHeading + kFour + kFour;
  r = ParseNfsiostat(text, kHost);
  ASSERT_EQ(r.mounts.size(), 1u);
  EXPECT_EQ(AsMap(r.mounts[0]).at("write_retrans"), "9");
}

TEST(ParseNfsiostatTest, ReadLineDoesNotCarryToTheNextMount) {
  // The second report of /x has only a read line; /y's read line must not
  // become /x's... or /y's write line.
  std::string text = std::string(kHeading) + "srv:/y mounted on /y:\n" + kHeading +
                     "9.9 2.5 3.5 9 (0.0%) 5.5 6.5\n" + "srv:/y mounted on /y:\n" + kFour + kFour;
  NfsiostatReport r = ParseNfsiostat(text, kHost);
  ASSERT_EQ(r.mounts.size(), 1u);
  EXPECT_EQ(r.mounts[0].mount_point, "/y");
  // 9.9 here would mean that the read line of /x had been paired with a line of /y.
  EXPECT_EQ(AsMap(r.mounts[0]).at("read_iops"), "1.5");
}

TEST(ParseNfsiostatTest, MountPointWithBlanks) {
  std::string text =
      "srv:/a b mounted on /mnt/a b:\nsrv:/a b mounted on /mnt/a b:\n" + std::string(kFour) + kFour;
  NfsiostatReport r = ParseNfsiostat(text, kHost);
  ASSERT_EQ(r.mounts.size(), 1u);
  // The blank belongs to the name: the mount point runs up to the closing colon, not to the first
  // space.
  EXPECT_EQ(r.mounts[0].mount_point, "/mnt/a b");
}

}  // namespace
}  // namespace vestro
