/*
 * Checks how a ps job listing becomes ProcessSample records: the readers for CPU and elapsed time,
 * the key made from a sample, and the listing parser, which is handed the elapsed reader as an
 * argument. Numbers that cannot be read are expected to become 0 rather than to fail or drop the
 * line. The tests share no state, so their order does not matter.
 */
#include "agent/system/shared/job_parser.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vestro {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::vestro::testing::Fixture;

TEST(ParseCPUTimestampTest, ReadsEveryLayoutPsWrites) {
  struct Case {
    std::string text;
    int64_t seconds;
  };
  // A bad part loses just its own share, so xx:10:05 still gives 10 * 60 + 5 = 605, while a wrong
  // number of parts gives 0 for the whole text. The two overflow rows multiply as unsigned, where
  // wrapping is defined, and then cast: (2^63 - 1) * 86400 modulo 2^64 becomes -86400.
  const std::vector<Case> cases = {
      {"01:02:03", 3723},
      {"12:34", 754},
      {"00:00:00", 0},
      {"5", 0},                               // one part: not a time
      {"1:2:3:4", 0},                         // four parts
      {"", 0},
      {"2-03:04:05", 2 * 86400 + 3 * 3600 + 4 * 60 + 5},  // with a day count
      {"123-00:00:01", 123 * 86400 + 1},
      {"xx:10:05", 605},                      // a bad part counts as 0
      {"01:zz:05", 3605},
      {"a-01:00:00", 3600},                   // bad day count
      {"1000:00:00", 3600000},
      // Numbers too large for the arithmetic wrap around instead of being
      // undefined.
      {"222222222222222222:00",
       static_cast<int64_t>(222222222222222222ull * 60u)},
      {"9223372036854775807-00:00:00",
       static_cast<int64_t>(9223372036854775807ull * 86400u)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCPUTimestamp(c.text), c.seconds) << c.text;
  }
}

TEST(ParseElapsedSecondsTest, DecimalOrZero) {
  // Plain seconds are read; the day-and-clock form is refused as a whole, giving 0 and not the
  // leading 10.
  EXPECT_EQ(ParseElapsedSeconds("864000"), 864000);
  EXPECT_EQ(ParseElapsedSeconds("10-00:00:00"), 0);
  EXPECT_EQ(ParseElapsedSeconds(""), 0);
}

TEST(ProcessKeyTest, PidUserAndWholeCommand) {
  ProcessSample s;
  s.PID = 1234;
  s.User = "root";
  s.Command = "/usr/sbin/sshd -D";
  EXPECT_EQ(ProcessKey(s), "1234-root-/usr/sbin/sshd -D");
}

TEST(ParseJobListingTest, ReadsAllColumnsAndSkipsHeadingAndShortLines) {
  const auto samples = ParseJobListing(Fixture("jobs/ps_t0.txt"), true, ParseElapsedSeconds);
  ASSERT_EQ(samples.size(), 10u);  // the heading and the two-field line are gone

  // The fields are not in column order: the command comes third and the elapsed seconds last.
  EXPECT_EQ(samples[0], (ProcessSample{1, "root", "/sbin/init splash", 5, 12000, 168000, 864000}));
  EXPECT_EQ(samples[1].Command, "[kthreadd]");
  EXPECT_EQ(samples[3], (ProcessSample{1021, "root", "/usr/sbin/sshd -D", 3723, 7000, 15000,
                                       864000}));
  EXPECT_EQ(samples[5].CPUTime, 754);  // "12:34"
  EXPECT_EQ(samples[5].Command, "nginx: worker process");
  EXPECT_EQ(samples[7], (ProcessSample{3100, "app", "/usr/bin/java -Xmx4g -jar /opt/app/app.jar",
                                       86400 + 2 * 3600, 1048576, 4194304, 400000}));
}

TEST(ParseJobListingTest, WithoutElapsedColumn) {
  // With the flag false the reader may be null. ElapsedSecs is then -1, which keeps a missing
  // column apart from an unreadable one, read as 0.
  const auto samples = ParseJobListing(Fixture("jobs/ps_no_elapsed.txt"), false, nullptr);
  EXPECT_THAT(samples,
              ElementsAre(ProcessSample{1, "root", "/sbin/init splash", 5, 12000, 168000, -1},
                          ProcessSample{812, "postgres", "postgres: checkpointer", 600, 2048,
                                        10240, -1}));
}

TEST(ParseJobListingTest, BadNumbersCountAsZeroAndBlanksCollapse) {
  // 1k and 2M count as 0, not as 1 and 2, because trailing text spoils the number. Blanks collapse
  // even inside the quotes of the command.
  const std::string text =
      "PID USER TIME ELAPSED VSZ RSS COMMAND\n"
      "abc root 00:00:07 x 1k 2M /bin/sh   -c    'sleep  5'\n"
      "\n"
      "   \n";
  const auto samples = ParseJobListing(text, true, ParseElapsedSeconds);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0], (ProcessSample{0, "root", "/bin/sh -c 'sleep 5'", 7, 0, 0, 0}));

  // A custom elapsed reader is used for the fourth column.
  const auto custom = ParseJobListing(text, true, [](std::string_view) { return int64_t{42}; });
  EXPECT_EQ(custom.at(0).ElapsedSecs, 42);
}

TEST(ParseJobListingTest, EmptyAndHeadingOnly) {
  EXPECT_THAT(ParseJobListing("", true, ParseElapsedSeconds), IsEmpty());
  EXPECT_THAT(ParseJobListing("PID USER TIME ELAPSED VSZ RSS COMMAND", true, ParseElapsedSeconds),
              IsEmpty());
}

}  // namespace
}  // namespace vestro
