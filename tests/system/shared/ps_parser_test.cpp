#include "agent/system/shared/ps_parser.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vestro {
namespace {

using ::testing::IsEmpty;
using ::vestro::testing::Fixture;
using std::chrono::hours;
using std::chrono::seconds;

std::vector<int> Pids(const std::vector<ProcessInfo>& list) {
  std::vector<int> pids;
  for (const auto& p : list) pids.push_back(p.Pid);
  return pids;
}

TEST(FormatProcessStartTest, ClockTimeMonthDayOrYear) {
  const TimePoint now = LocalTime(2024, 3, 8, 12, 0, 0);
  struct Case {
    TimePoint start;
    std::string want;
  };
  const std::vector<Case> cases = {
      {now - hours(3), "09:00:00"},
      {now, "12:00:00"},
      {now - seconds(86399), "12:00:01"},                     // just under a day
      {now - hours(24), "Mar 07"},                            // a whole day
      {now - hours(72), "Mar 05"},                            // three days
      {LocalTime(2024, 1, 1, 0, 0, 0), "Jan 01"},             // still this year
      {LocalTime(2023, 12, 31, 23, 59, 59), "2023"},          // last year
      {LocalTime(2019, 6, 1, 8, 0, 0), "2019"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatProcessStart(c.start, now), c.want) << c.want;
  }
}

TEST(ParsePsSnapshotTest, ReadsEveryColumn) {
  const TimePoint now = LocalTime(2024, 3, 8, 12, 0, 0);
  const auto list = ParsePsSnapshot(Fixture("ps/ps_snapshot.txt"), false, now);
  // PID 1 is never listed; the short last line is skipped.
  ASSERT_EQ(Pids(list), (std::vector<int>{2, 812, 1021, 2201, 3100}));

  const ProcessInfo& pg = list[1];
  EXPECT_EQ(pg.Ppid, 0);  // parent PID 1 is stored as 0
  EXPECT_EQ(pg.User, "postgres");
  EXPECT_DOUBLE_EQ(pg.Cpu, 1.5);
  EXPECT_DOUBLE_EQ(pg.Mem, 2.3);
  EXPECT_EQ(pg.Vsz, 215000);
  EXPECT_EQ(pg.Rss, 48000);
  EXPECT_EQ(pg.Tty, "?");
  EXPECT_EQ(pg.Stat, "Ss");
  EXPECT_EQ(pg.Start, "09:00:00");  // 3 hours ago
  EXPECT_EQ(pg.Time, "00:02:10");
  EXPECT_EQ(pg.Command, "postgres: checkpointer");

  EXPECT_EQ(list[0].Ppid, 0);
  EXPECT_EQ(list[0].Start, "2023");  // 100 days ago
  EXPECT_EQ(list[2].Start, "Mar 05");  // 3 days ago
  EXPECT_EQ(list[2].Command, "sshd: /usr/sbin/sshd -D [listener] 0 of 10-100 startups");
  EXPECT_EQ(list[3].Ppid, 1021);
  EXPECT_EQ(list[3].Tty, "pts/0");
  EXPECT_EQ(list[3].Start, "12:00:01");
  EXPECT_EQ(list[3].Command, "-bash");
  EXPECT_EQ(list[4].Time, "2-03:04:05");  // kept as text
  EXPECT_EQ(list[4].Start, "Mar 07");
}

TEST(ParsePsSnapshotTest, HeadingBadNumbersAndElapsedReader) {
  const TimePoint now = LocalTime(2024, 3, 8, 12, 0, 0);
  const std::string text =
      "PID PPID USER %CPU %MEM VSZ RSS TT STAT ELAPSED TIME COMMAND\n"
      "x12 1 root n/a 0.0 1k 2 ? S zz 00:00:00 /bin/sleep   100\n"
      "   1   0 root 0.0 0.0 1 1 ? Ss 10 00:00:01 /sbin/init\n"
      "  44 abc root 0.0 0.0 1 1 ? S 99999999999999999 00:00:00 w\n";
  const auto list = ParsePsSnapshot(text, true, now);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Pid, 0);
  EXPECT_EQ(list[0].Ppid, 0);
  EXPECT_EQ(list[0].Cpu, 0);
  EXPECT_EQ(list[0].Vsz, 0);
  EXPECT_EQ(list[0].Rss, 2);
  EXPECT_EQ(list[0].Start, "12:00:00");  // elapsed 0
  EXPECT_EQ(list[0].Command, "/bin/sleep 100");
  EXPECT_EQ(list[1].Pid, 44);
  EXPECT_EQ(list[1].Ppid, 0);
  EXPECT_FALSE(list[1].Start.empty());  // an absurd elapsed value stays in range

  // Without the heading flag the heading is an ordinary (unparsable) line.
  EXPECT_EQ(ParsePsSnapshot(text, false, now).size(), 3u);

  const auto custom =
      ParsePsSnapshot(text, true, now, [](std::string_view) { return int64_t{7200}; });
  EXPECT_EQ(custom.at(0).Start, "10:00:00");
}

TEST(ParsePsSnapshotTest, Empty) {
  EXPECT_THAT(ParsePsSnapshot("", false, LocalTime(2024, 3, 8, 12, 0, 0)), IsEmpty());
}

}  // namespace
}  // namespace vestro
