/*
 * Checks that reading kernel log records directly gives the same entries as parsing the text
 * printed by dmesg. ParseKmsgRecords splits the raw text into records, and ReadKmsgLevels selects
 * them by level and time window, using the boot second and locale flag in KmsgView. The expected
 * side goes through FromCommand, which cleans saved dmesg output and passes it to ParseDmesgLevel.
 * The remaining tests pin down prefix decoding, escaping, dates beyond four-digit years and
 * unknown level names.
 */
#include "agent/system/linux/kmsg_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "agent/utils/strings.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::Fixture;

// Ordered by kernel severity, so the index equals the level number: emerg is 0, err is 3 and debug
// is 7. The comparison below also uses this index to pair results with saved outputs.
constexpr std::array<std::string_view, 8> kAllLevels = {"emerg",  "alert", "crit", "err",
                                                        "warn",   "notice", "info", "debug"};

// What the collector's command path makes of one captured dmesg output: the
// runner trims it and hands it on as UTF-8.
DmesgLevelEntries FromCommand(const std::string& output, std::string_view level,
                              int64_t window_start) {
  // Trimming comes before the UTF-8 conversion, as in the command path, so white space at either
  // end of the output never reaches the parser.
  return ParseDmesgLevel(ToValidUtf8(std::string(TrimSpace(output))), level, "host",
                         window_start);
}

// Sizes are asserted before indexing. A failed ASSERT leaves only this helper, so the caller still
// goes on to compare the other levels.
void ExpectSame(const DmesgLevelEntries& got, const DmesgLevelEntries& want) {
  ASSERT_EQ(got.entries.size(), want.entries.size());
  for (size_t i = 0; i < want.entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.entries[i].Timestamp, want.entries[i].Timestamp);
    EXPECT_EQ(got.entries[i].Level, want.entries[i].Level);
    EXPECT_EQ(got.entries[i].Message, want.entries[i].Message);
    EXPECT_EQ(got.entries[i].ItemId, want.entries[i].ItemId);
  }
  ASSERT_EQ(got.bad_timestamps.size(), want.bad_timestamps.size());
  for (size_t i = 0; i < want.bad_timestamps.size(); ++i) {
    EXPECT_EQ(got.bad_timestamps[i].timestamp, want.bad_timestamps[i].timestamp);
    EXPECT_EQ(got.bad_timestamps[i].error, want.bad_timestamps[i].error);
  }
}

// Each case holds the records of /dev/kmsg, the boot second dmesg reckoned,
// and per level the output of `dmesg --time-format=iso --level=<level>`:
// captured together on a host ("captured", in a UTF-8 locale at UTC and in
// the C locale at -03:30), or written by hand from dmesg's rules
// ("handmade": a record of each level, facilities, escapes, a message over
// several lines, dictionary lines, empty texts, white space at the end).
TEST(KmsgReaderTest, SameEntriesAsTheParserOfDmesg) {
  // The records file is shared by two cases, since the locale changes only what dmesg prints, not
  // what the kernel holds. An entries value of 0 means that only a lower bound is checked.
  struct Case {
    const char* records;
    const char* outputs;
    bool utf8;
    size_t entries;  // over all levels, whole window
  };
  const std::vector<Case> cases = {
      {"captured", "captured/utf8", true, 0},
      {"captured", "captured/st_johns_c", false, 0},
      {"handmade", "handmade/utf8", true, 14},
      {"handmade", "handmade/c", false, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outputs);
    const std::string dir = "syslog/native/";
    const std::vector<KmsgRecord> records = ParseKmsgRecords(Fixture(dir + c.records + "/kmsg"));
    KmsgView view;
    // The iso stamps of dmesg are wall-clock times while records count microseconds since boot, so
    // the same boot second must be used or every timestamp would differ.
    view.boot_seconds = std::stoll(Fixture(dir + c.records + "/boot_seconds"));
    view.utf8 = c.utf8;
    std::vector<std::string> outputs;
    for (std::string_view level : kAllLevels) {
      outputs.push_back(Fixture(dir + c.outputs + "/dmesg_" + std::string(level) + ".txt"));
    }
    // The whole log, and a window that cuts through it.
    size_t total = 0;
    // Both paths get the same window start. The second one lies 9 seconds after boot, so records
    // near the start of the log fall outside it.
    for (int64_t window : {int64_t{0}, view.boot_seconds + 9}) {
      SCOPED_TRACE(window);
      auto got = ReadKmsgLevels(records, view, kAllLevels, "host", window);
      ASSERT_EQ(got.size(), kAllLevels.size());
      for (size_t i = 0; i < kAllLevels.size(); ++i) {
        SCOPED_TRACE(kAllLevels[i]);
        ExpectSame(got[i], FromCommand(outputs[i], kAllLevels[i], window));
        // Counts only the unrestricted pass; adding the second window would count late entries
        // twice.
        if (window == 0) total += got[i].entries.size();
      }
    }
    if (c.entries > 0) {
      EXPECT_EQ(total, c.entries);
    } else {
      EXPECT_GT(total, 300u);  // the captured log: 350 lines, most of them info
    }
  }
}

TEST(KmsgReaderTest, RecordFields) {
  struct Case {
    const char* record;
    int facility;
    int level;
    uint64_t usec;
    std::string text;
  };
  // The prefix number is facility * 8 + level: 30 gives 3 and 6, 12 gives 1 and 4. For 108 the
  // facility would be 13, which is reported as -1 while level 4 is kept. A prefix of -1 still
  // yields level 7 from its low three bits, but an unreadable one yields -1 for both. An
  // unreadable time becomes 0 and the text survives.
  const std::vector<Case> cases = {
      {"6,339,5140900,-;NET: Registered\n", 0, 6, 5140900, "NET: Registered"},
      {"30,2,7,-,caller=T1;systemd[1]: x\n SUBSYSTEM=a\n", 3, 6, 7, "systemd[1]: x"},
      {"12,1,9;a\\x5c\\x41\\x4\\xzz\n", 1, 4, 9, "a\\A\\x4\\xzz"},
      {"3,1,abc,-;time unread\n", 0, 3, 0, "time unread"},
      {"108,1,5,-;facility 13\n", -1, 4, 5, "facility 13"},
      {"-1,1,5,-;negative prefix\n", -1, 7, 5, "negative prefix"},
      {"junk;text\n", -1, -1, 0, "text"},
      {"3,1,2,-;\n", 0, 3, 2, ""},
      {"3,1,2,-;no newline at the end", 0, 3, 2, "no newline at the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    auto records = ParseKmsgRecords(c.record);
    // The indented SUBSYSTEM line belongs to the record before it, so it must not add a second
    // one.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].facility, c.facility);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].usec, c.usec);
    EXPECT_EQ(records[0].text, c.text);
  }
  EXPECT_TRUE(ParseKmsgRecords("").empty());
}

TEST(KmsgReaderTest, EscapesWhatTheLocaleCannotPrint) {
  struct Case {
    std::string text;
    std::string utf8;
    std::string c_locale;
  };
  // The explicit length 5 keeps the NUL and the x after it, which a plain C string would lose. In
  // UTF-8 the two bytes of \xc3\xa9 form a printable letter and stay, while \xc2\x85 is well
  // formed but encodes a control character, so it is escaped in both locales. Broken, overlong and
  // surrogate sequences are escaped byte by byte.
  const std::vector<Case> cases = {
      {"plain\ttab", "plain\ttab", "plain\ttab"},
      {std::string("nul\0x", 5), "nul\\x00x", "nul\\x00x"},
      {"esc\x1b[0m del\x7f", "esc\\x1b[0m del\\x7f", "esc\\x1b[0m del\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\\xc3\\xa9"},
      {"c1 \xc2\x85", "c1 \\xc2\\x85", "c1 \\xc2\\x85"},
      {"bad \xff\xc3", "bad \\xff\\xc3", "bad \\xff\\xc3"},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80",
       "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80",
       "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80"},
  };
  for (const Case& c : cases) {
    KmsgView view;
    view.utf8 = true;
    EXPECT_EQ(DmesgEscape(c.text, view), c.utf8) << c.text;
    view.utf8 = false;
    EXPECT_EQ(DmesgEscape(c.text, view), c.c_locale) << c.text;
  }
}

TEST(KmsgReaderTest, TimesPastYear9999AreReportedLikeTheCommandsStamp) {
  KmsgView view;
  // With this boot second, 4000000 microseconds lands on 23:59:59 of the last day, and 6000001
  // lands one second and one microsecond into year 10000.
  view.boot_seconds = 253402300800 - 5;  // 9999-12-31T23:59:55Z
  auto records = ParseKmsgRecords("3,1,4000000,-;last of the year\n3,2,6000001,-;too late\n");
  auto got = ReadKmsgLevels(records, view, std::array<std::string_view, 1>{"err"}, "host", 0);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].entries.size(), 1u);
  EXPECT_EQ(got[0].entries[0].Message, "last of the year");
  ASSERT_EQ(got[0].bad_timestamps.size(), 1u);
  EXPECT_EQ(got[0].bad_timestamps[0].timestamp, "10000-01-01T00:00:01,000001+00:00");
  // The expected error comes from parsing the same stamp as command output would be, which ties
  // the two paths to one wording.
  EXPECT_EQ(ParseDmesgTimestamp(got[0].bad_timestamps[0].timestamp).error(),
            got[0].bad_timestamps[0].error);
}

TEST(KmsgReaderTest, UnknownLevelNamesGiveNothing) {
  auto records = ParseKmsgRecords("3,1,4000000,-;x\n");
  // The name is "err", so "error" matches no record even though the record has level 3. The result
  // still holds one slot for the requested name.
  auto got = ReadKmsgLevels(records, KmsgView{}, std::array<std::string_view, 1>{"error"}, "h", 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].entries.empty());
}

}  // namespace
}  // namespace vestro
