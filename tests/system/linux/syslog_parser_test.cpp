/*
 * Pins the two layers that read dmesg output. One turns a single ISO stamp into Unix seconds or an
 * error; the other walks the output of one level from its last line back to its first, collecting
 * entries until a line is older than the window. Broken stamps do not end that walk but are handed
 * back beside the entries, so the caller can log them.
 */
#include "agent/system/linux/syslog_parser.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vestro {
namespace {

using testing::Fixture;

// The offset is subtracted to get UTC: 07:01:02+01:00 and 11:31:02+05:30 are both 06:01:02 and
// give the same 1797314462. 00:30 on 1 March 2024 at +01:00 becomes 23:30 on 29 February.
TEST(SyslogParserTest, Timestamps) {
  struct Case {
    std::string text;
    int64_t want;
  };
  const std::vector<Case> cases = {
      // 09:23:45 UTC.
      {"2024-01-15T10:23:45,123456+01:00", 1705310625},
      // 06:01:02 UTC; the fraction is dropped, not rounded.
      {"2026-12-15T07:01:02,123456+01:00", 1797314462},
      {"2026-12-15T07:01:02,999999+01:00", 1797314462},
      {"2026-12-15T06:01:02.000000+00:00", 1797314462},
      {"2026-12-15T01:01:02,000000-05:00", 1797314462},
      {"2026-12-15T11:31:02,000000+05:30", 1797314462},
      // The offset moves the date back over midnight and a leap day.
      {"2024-03-01T00:30:00,000000+01:00", 1709249400},
      {"1970-01-01T00:00:00,000000+00:00", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto got = ParseDmesgTimestamp(tc.text);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, tc.want);
  }
}

// The form is strict: exactly six fraction digits, a "T", and a signed offset written with a
// colon. Impossible dates such as 30 February are refused and not carried over into the next
// month.
TEST(SyslogParserTest, BadTimestamps) {
  const std::vector<std::string> cases = {
      "",
      "[  125.667788]",
      "2026-12-15T07:01:02+01:00",
      "2026-12-15T07:01:02,123+01:00",
      "2026-12-15T07:01:02,1234567+01:00",
      "2026-12-15T07:01:02,123456Z",
      "2026-12-15T07:01:02,123456+0100",
      "2026-12-15T07:01:02,123456",
      "2026-12-15 07:01:02,123456+01:00",
      "2026-13-15T07:01:02,123456+01:00",
      "2026-02-30T07:01:02,123456+01:00",
      "2026-12-15T24:01:02,123456+01:00",
      "2026-12-15T07:60:02,123456+01:00",
      "2026-12-15T07:01:02,12345x+01:00",
      "2026-12-15T07:01:02,123,456+01:00",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto got = ParseDmesgTimestamp(text);
    ASSERT_FALSE(got) << *got;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the quoted input.
    EXPECT_EQ(got.error().message.rfind("parsing time " + std::string("\"") + text + "\": ", 0), 0u)
        << got.error().message;
  }
}

TEST(SyslogParserTest, LevelOutputNewestFirstWithinTheWindow) {
  // Window from 06:30:00+01:00: the line stamped 06:29:59,999999 is one
  // second too old and ends the walk.
  DmesgLevelEntries got =
      ParseDmesgLevel(Fixture("syslog/dmesg_err.txt"), "err", "Linux_h1", 1797312600);
  EXPECT_TRUE(got.bad_timestamps.empty());
  ASSERT_EQ(got.entries.size(), 2u);
  EXPECT_EQ(got.entries[0].Timestamp, 1797314462);
  EXPECT_EQ(got.entries[0].Message,
            "Buffer I/O error on dev sdb1, logical block 0, async page read");
  EXPECT_EQ(got.entries[1].Timestamp, 1797312600);
  EXPECT_EQ(got.entries[1].Message,
            "blk_update_request: I/O error, dev sdb, sector 2048 op 0x0:(READ) flags 0x80700 "
            "phys_seg 1 prio class 0");
  for (const auto& e : got.entries) {
    EXPECT_EQ(e.ItemId, "Linux_h1");
    EXPECT_EQ(e.Level, "err");
    EXPECT_EQ(e.Metadata, "");
  }

  // An earlier window takes everything, still newest first.
  got = ParseDmesgLevel(Fixture("syslog/dmesg_err.txt"), "err", "Linux_h1", 0);
  ASSERT_EQ(got.entries.size(), 5u);
  for (size_t i = 1; i < got.entries.size(); ++i) {
    // Equal times are allowed, since stamps are cut to whole seconds.
    EXPECT_GE(got.entries[i - 1].Timestamp, got.entries[i].Timestamp);
  }
  EXPECT_EQ(got.entries.back().Message,
            "ACPI Error: No handler for Region [SYSI] (00000000d4c8a0f2) [IPMI] "
            "(20220331/evregion-130)");
}

TEST(SyslogParserTest, MessageKeepsItsOwnBlanks) {
  DmesgLevelEntries got = ParseDmesgLevel(Fixture("syslog/dmesg_warn.txt"), "warn", "h", 0);
  ASSERT_EQ(got.entries.size(), 4u);
  // The two blanks after "cookies." must survive, so the message cannot be rebuilt from split
  // fields.
  EXPECT_EQ(got.entries[1].Message,
            "TCP: request_sock_TCP: Possible SYN flooding on port 443. Sending cookies.  Check "
            "SNMP counters.");
}

TEST(SyslogParserTest, BrokenLinesAreSkippedAndReported) {
  DmesgLevelEntries got =
      ParseDmesgLevel(Fixture("syslog/dmesg_malformed.txt"), "warn", "h", 1797312600);
  ASSERT_EQ(got.entries.size(), 2u);
  EXPECT_EQ(got.entries[0].Message, "good line after the broken ones");
  EXPECT_EQ(got.entries[0].Timestamp, 1797313560);
  EXPECT_EQ(got.entries[1].Message, "good line before the broken ones");
  EXPECT_EQ(got.entries[1].Timestamp, 1797313200);
  // Six broken stamps, met from the last line to the first; the line
  // without a blank is skipped silently.
  std::vector<std::string> stamps;
  for (const auto& bad : got.bad_timestamps) stamps.push_back(bad.timestamp);
  // A stamp is the text up to the first blank, which is why a line starting with a bracket and
  // padding is reported as just "[". All six lie between the two good lines, so reaching the older
  // one proves that the walk went on past them.
  EXPECT_EQ(stamps, (std::vector<std::string>{
                        "2026-13-15T06:45:00,123456+01:00", "2026-12-15T06:44:00,123456+0100",
                        "2026-12-15T06:43:00,123456Z", "2026-12-15T06:42:00,123+01:00",
                        "2026-12-15T06:41:00+01:00", "["}));
}

TEST(SyslogParserTest, EmptyOutput) {
  DmesgLevelEntries got = ParseDmesgLevel("", "emerg", "h", 0);
  EXPECT_TRUE(got.entries.empty());
  EXPECT_TRUE(got.bad_timestamps.empty());
}

}  // namespace
}  // namespace vestro
