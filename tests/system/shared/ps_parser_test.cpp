#include "agent/system/shared/ps_parser.h"

#include <string>
#include <vector>

#include <fmt/format.h>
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

// Columns are separated by runs of any white space (blanks, tabs, carriage
// returns, vertical tabs, form feeds), whatever the layout of the line; the
// command's words are joined with single blanks. A large listing checks
// every record against the values it was written from.
TEST(ParsePsSnapshotTest, AnyWhiteSpaceSeparatesColumnsInALargeListing) {
  const TimePoint now = LocalTime(2024, 3, 8, 12, 0, 0);
  // Separators between the columns, cycled through line by line.
  const std::vector<std::string> seps = {" ", "   ", "\t", " \t ", "\v", "\f", "\r "};
  const std::vector<std::string> users = {"root", "app", "postgres", "www-data"};
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"/usr/bin/java -Xmx4g -jar /opt/app/app.jar", "/usr/bin/java -Xmx4g -jar /opt/app/app.jar"},
      {"postgres:\t\tcheckpointer", "postgres: checkpointer"},
      {"[kworker/3:2-events]   ", "[kworker/3:2-events]"},
      {"a \r b\fc", "a b c"},
  };
  struct Want {
    int pid, ppid;
    std::string user, tty, stat, time, command;
    double cpu;
    int64_t vsz, rss, elapsed;
  };
  std::string text;
  std::vector<Want> want;
  for (int i = 0; i < 5000; ++i) {
    const std::string& sep = seps[static_cast<size_t>(i) % seps.size()];
    const auto& [command, joined] = commands[static_cast<size_t>(i) % commands.size()];
    Want w{2 + i,
           i % 3 == 0 ? 0 : 2 + i / 2,
           users[static_cast<size_t>(i) % users.size()],
           i % 4 ? "?" : "pts/0",
           i % 7 ? "S" : "Rl",
           i % 2 ? "00:01:45" : "2-03:09:05",
           joined,
           (i % 997) / 10.0,
           40000 + i * 13,
           9000 + i * 7,
           int64_t{i} * 997};  // up to two months: clock times and dates
    const int ppid_column = i % 3 == 0 ? 1 : w.ppid;
    text += (i % 5 == 0 ? "   " : "") + std::to_string(w.pid) + sep + std::to_string(ppid_column) +
            sep + w.user + sep + fmt::format("{:.1f}", w.cpu) + sep + "0.5" + sep +
            std::to_string(w.vsz) + sep + std::to_string(w.rss) + sep + w.tty + sep + w.stat +
            sep + std::to_string(w.elapsed) + sep + w.time + sep + command + "\n";
    want.push_back(w);
    if (i % 1000 == 0) text += "   1 0 root 0.0 0.0 1 1 ? Ss 10 00:00:01 /sbin/init\n";
    if (i % 1000 == 1) text += "\t \r\n\n 9 9 root 0.0 0.0 1 1 ? S 10 00:00:01\n";
  }
  text += "77 1 root 0.0 0.0 1 1 ? S 10 00:00:01 last line without newline";
  want.push_back({77, 0, "root", "?", "S", "00:00:01", "last line without newline", 0, 1, 1, 10});

  const auto list = ParsePsSnapshot(text, false, now);
  ASSERT_EQ(list.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Want& w = want[i];
    const ProcessInfo& p = list[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(p.Pid, w.pid);
    EXPECT_EQ(p.Ppid, w.ppid);
    EXPECT_EQ(p.User, w.user);
    EXPECT_DOUBLE_EQ(p.Cpu, w.cpu);
    EXPECT_EQ(p.Vsz, w.vsz);
    EXPECT_EQ(p.Rss, w.rss);
    EXPECT_EQ(p.Tty, w.tty);
    EXPECT_EQ(p.Stat, w.stat);
    EXPECT_EQ(p.Start, FormatProcessStart(now - seconds(w.elapsed), now));
    EXPECT_EQ(p.Time, w.time);
    EXPECT_EQ(p.Command, w.command);
    if (HasFailure()) break;  // one record's report is enough
  }
}

TEST(ParsePsSnapshotTest, Empty) {
  EXPECT_THAT(ParsePsSnapshot("", false, LocalTime(2024, 3, 8, 12, 0, 0)), IsEmpty());
}

}  // namespace
}  // namespace vestro
