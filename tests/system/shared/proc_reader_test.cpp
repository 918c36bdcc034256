#include "agent/system/shared/proc_reader.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/system/shared/job_parser.h"
#include "agent/system/shared/ps_parser.h"
#include "agent/utils/strings.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::Fixture;
using ::vestro::testing::FixturePath;

constexpr uint64_t kHz = 100;  // the tick rate of the machines the fixtures come from

// A fixture host: /proc files captured (or made) together with the two ps
// listings of the same moment, and the user names of its uids.
struct NativeCase {
  std::string dir;
  ProcHostFacts facts;
  std::map<uint32_t, std::string> users;
  std::vector<ProcRow> rows;
};

NativeCase LoadCase(const std::string& name) {
  NativeCase c;
  c.dir = "ps/native/" + name;
  c.facts.ticks_per_second = kHz;
  c.facts.boot_ticks = *BootTicks(Fixture(c.dir + "/proc/uptime"), kHz);
  c.facts.mem_total_kb = *MemTotalKb(Fixture(c.dir + "/proc/meminfo"));
  c.facts.pid_width = PidWidth(Fixture(c.dir + "/proc/sys/kernel/pid_max"));
  c.facts.utf8 = true;
  const std::string users = Fixture(c.dir + "/users");
  for (std::string_view line : Split(users, '\n')) {
    const auto gap = line.find(' ');
    if (gap == std::string_view::npos) continue;
    c.users[static_cast<uint32_t>(std::stoul(std::string(line.substr(0, gap))))] =
        std::string(line.substr(gap + 1));
  }
  std::vector<int> pids;
  for (const auto& e : std::filesystem::directory_iterator(FixturePath(c.dir + "/proc"))) {
    const std::string n = e.path().filename().string();
    if (std::all_of(n.begin(), n.end(), ::isdigit)) pids.push_back(std::stoi(n));
  }
  std::sort(pids.begin(), pids.end());
  for (int pid : pids) {
    const std::string p = c.dir + "/proc/" + std::to_string(pid) + "/";
    auto row = ReadProcRow(Fixture(p + "stat"), Fixture(p + "status"), Fixture(p + "cmdline"),
                           c.facts);
    EXPECT_TRUE(row.has_value()) << p;
    if (row) c.rows.push_back(std::move(*row));
  }
  return c;
}

std::string User(const NativeCase& c, const ProcRow& row) {
  auto it = c.users.find(row.euid);
  return UserColumn(it == c.users.end() ? std::nullopt : std::optional<std::string_view>(it->second),
                    row.euid);
}

std::string Tty(const ProcRow& row) {
  if (row.tty_nr == 0) return "?";
  auto guess = TtyGuess(row.tty_nr);
  return guess ? TtyColumn(*guess) : "?";
}

class NativeSamenessTest : public ::testing::TestWithParam<std::string> {};

// The reader over the /proc files gives, record for record, what the
// parsers give over the ps output of the same moment.
TEST_P(NativeSamenessTest, SnapshotRecordsEqualTheParsedListing) {
  const NativeCase c = LoadCase(GetParam());
  const TimePoint now = LocalTime(2024, 3, 8, 10, 0, 0);
  std::vector<ProcessInfo> read;
  for (const ProcRow& row : c.rows) {
    if (auto p = PsSnapshotRecord(row, User(c, row), Tty(row), c.facts.pid_width, true, now)) {
      read.push_back(std::move(*p));
    }
  }
  const std::vector<ProcessInfo> parsed =
      ParsePsSnapshot(Fixture(c.dir + "/ps_snapshot.txt"), false, now);
  ASSERT_EQ(read.size(), parsed.size());
  for (size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].ToJson().dump().substr(0, 400), parsed[i].ToJson().dump().substr(0, 400))
        << "record " << i;
    EXPECT_EQ(read[i].Command, parsed[i].Command) << "record " << i;
  }
}

TEST_P(NativeSamenessTest, JobRecordsEqualTheParsedListing) {
  const NativeCase c = LoadCase(GetParam());
  std::vector<ProcessSample> read;
  for (const ProcRow& row : c.rows) {
    if (auto s = JobRecord(row, User(c, row), c.facts.pid_width, true)) read.push_back(*s);
  }
  const std::vector<ProcessSample> parsed =
      ParseJobListing(Fixture(c.dir + "/ps_jobs.txt"), true, ParseElapsedSeconds);
  ASSERT_EQ(read.size(), parsed.size());
  for (size_t i = 0; i < read.size(); ++i) {
    EXPECT_TRUE(read[i] == parsed[i]) << "record " << i << ": " << read[i].Command.substr(0, 80)
                                      << " | " << parsed[i].Command.substr(0, 80) << " "
                                      << read[i].Command.size() << "/" << parsed[i].Command.size()
                                      << " " << read[i].User << "/" << parsed[i].User << " "
                                      << read[i].CPUTime << "/" << parsed[i].CPUTime << " "
                                      << read[i].ElapsedSecs << "/" << parsed[i].ElapsedSecs;
  }
}

// captured: stopped processes of this machine (names with blanks and
// parentheses, control and invalid UTF-8 bytes, a 5 KiB command line, a
// zombie, a niced multi-threaded process, another user, a terminal) and
// kernel threads; handmade: PID 1, a kernel thread named "a b)", a zombie
// named "(sd-pam)", a command line longer than ps shows, days of CPU time
// above 100 %CPU with every STAT flag and a long user name, a command line
// of blanks, one of NULs.
INSTANTIATE_TEST_SUITE_P(Fixtures, NativeSamenessTest, ::testing::Values("captured", "handmade"));

std::string ArgsOf(std::string_view cmdline, bool utf8, char state = 'S') {
  ProcHostFacts facts;
  facts.boot_ticks = 1000;
  facts.mem_total_kb = 1000;
  facts.utf8 = utf8;
  std::string stat = "42 (x y) ";
  stat += state;
  stat += " 1 42 42 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 10\n";
  auto row = ReadProcRow(stat, "", cmdline, facts);
  return row ? row->args : "<none>";
}

// How ps shows what a command line holds, in a UTF-8 and a single-byte
// locale.
TEST(ProcReaderTest, CommandLineEscapes) {
  using namespace std::string_literals;
  struct Case {
    std::string cmdline;
    std::string utf8, bytes;
  } cases[] = {
      {"a\0b\0"s, "a b", "a b"},
      {"a\nb\0\0\0"s, "a b", "a b"},
      {"trailing "s, "trailing", "trailing"},
      {"tab\tbell\a\0"s, "tab?bell?", "tab.bell."},
      {"caf\xc3\xa9\0"s, "caf\xc3\xa9", "caf??"},
      {"bad\xff\xc3\xa9\x01\0"s, "bad???.", "bad???."},
      {"c1\xc2\x85\0"s, "c1?", "c1??"},
      {"\0\0"s, "?", "?"},
      {""s, "[x y]", "[x y]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ArgsOf(c.cmdline, true), c.utf8) << c.cmdline;
    EXPECT_EQ(ArgsOf(c.cmdline, false), c.bytes) << c.cmdline;
  }
  EXPECT_EQ(ArgsOf("", true, 'Z'), "[x y] <defunct>");
}

// Garbled, truncated and empty stat texts give no row; missing status lines
// count as 0.
TEST(ProcReaderTest, BadStatGivesNoRow) {
  const ProcHostFacts facts;
  for (std::string_view stat : {"", "42 x S 1", "42 (x) S 1 42 42 0", "42 (x)", "42 (x", ")(\n"}) {
    EXPECT_FALSE(ReadProcRow(stat, "", "", facts).has_value()) << stat;
  }
  auto row = ReadProcRow("7 (a) b) c) S 1 7 7 0 -1 0 0 0 0 0 x y 0 0 20 0 1 0 zz\n", "Uid:\n",
                         "", facts);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->args, "[a) b) c]");
  EXPECT_EQ(row->euid, 0u);
  EXPECT_EQ(row->vsz_kb, 0u);
}

TEST(ProcReaderTest, Columns) {
  EXPECT_EQ(CpuTimeColumn(0), "00:00:00");
  EXPECT_EQ(CpuTimeColumn(86399), "23:59:59");
  EXPECT_EQ(CpuTimeColumn(86400 * 12 + 3723), "12-01:02:03");

  EXPECT_EQ(UserColumn("root", 0), "root");
  EXPECT_EQ(UserColumn("postgres", 5), "postgres");
  EXPECT_EQ(UserColumn("systemd-timesync", 999), "systemd+");
  EXPECT_EQ(UserColumn(std::nullopt, 1234), "1234");
  EXPECT_EQ(UserColumn(std::string(33, 'a'), 77), "77");
  EXPECT_EQ(UserColumn("abcdef\xc3\xa9xyz", 78), "78");

  EXPECT_EQ(PidWidth("4194304\n"), 7);
  EXPECT_EQ(PidWidth("32768\n"), 5);
  EXPECT_EQ(PidWidth("99\n"), 3);
  EXPECT_FALSE(BootTicks("", 100).has_value());
  EXPECT_FALSE(BootTicks("abc 1", 100).has_value());
  EXPECT_EQ(*BootTicks("1234.56 99.0\n", 100), 123456u);
  EXPECT_FALSE(MemTotalKb("MemFree: 1 kB\n").has_value());
}

TEST(ProcReaderTest, TerminalNames) {
  const std::vector<TtyDriver> drivers = ParseTtyDrivers(
      "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
      "/dev/console         /dev/console    5       1 system:console\n"
      "serial               /dev/ttyS       4 64-111 serial\n"
      "hvc                  /dev/hvc      229 0-7 system\n"
      "pty_slave            /dev/pts      136 0-1048575 pty:slave\n"
      "broken               /dev/none\n");
  ASSERT_EQ(drivers.size(), 5u);
  EXPECT_EQ(drivers.front().name, "pts");  // searched last line first
  const uint32_t console = (5 << 8) | 1;
  EXPECT_EQ(TtyCandidates(console, drivers),
            (std::vector<std::string>{"/dev/console1", "/dev/console/1", "/dev/console"}));
  const uint32_t hvc0 = 229 << 8;
  EXPECT_EQ(TtyCandidates(hvc0, drivers).front(), "/dev/hvc0");
  const uint32_t pts300 = (137 << 8) | 44;
  EXPECT_EQ(TtyGuess(pts300), "/dev/pts/300");
  EXPECT_EQ(TtyGuess((4 << 8) | 65), "/dev/ttyS1");
  EXPECT_EQ(TtyGuess((4 << 8) | 2), "/dev/tty2");
  EXPECT_FALSE(TtyGuess(1 << 8).has_value());
  EXPECT_EQ(TtyColumn("/dev/pts/3"), "pts/3");
  EXPECT_EQ(TtyColumn("/dev/odd name\xc3"), "odd?name?");
}

}  // namespace
}  // namespace vestro
