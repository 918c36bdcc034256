#include "agent/system/shared/proc_source.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/collector/pass_context.h"
#include "agent/system/shared/job_collector.h"
#include "agent/system/shared/ps_collector.h"
#include "agent/system/shared/ps_parser.h"
#include "agent/utils/look_path.h"
#include "agent/utils/strings.h"
#include "fakes/fake_command_runner.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::vestro::testing::FakeCommandRunner;
using ::vestro::testing::Fixture;
using ::vestro::testing::FixturePath;
using ::vestro::testing::LogCapture;
using ::vestro::testing::TempDir;

constexpr char kHost[] = "Linux_abc";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The log lines without their time stamps.
std::string Unstamped(const std::string& log) {
  std::string out;
  for (std::string_view line : Split(log, '\n')) {
    const size_t bracket = line.find('[');
    if (bracket != std::string_view::npos) out.append(line.substr(bracket)).append("\n");
  }
  return out;
}

class ProcSourceTest : public ::testing::Test {
 protected:
  // The text escapes follow the locale of the environment (as the ps the
  // agent starts would); the captured listing was made in C.UTF-8.
  static void SetUpTestSuite() { setenv("LC_ALL", "C.UTF-8", 1); }

  ProcSourceTest() : clock_(LocalTime(2024, 3, 8, 10, 0, 0)) {
    paths_ = HostPaths().With(HostPaths::kProc, FixturePath("ps/native/captured/proc"))
                 .With(HostPaths::kDev, empty_dev_.path().string());
    runner_.Set(std::string(kPsCommand), Fixture("ps/native/captured/ps_snapshot.txt"));
    runner_.Set(std::string(kJobPsCommand), Fixture("ps/native/captured/ps_jobs.txt"));
  }

  HostContext Host(bool use_commands) {
    HostContext host;
    host.runner = &runner_;
    host.clock = &clock_;
    host.paths = &paths_;
    host.use_commands = use_commands;
    return host;
  }

  // The hourly snapshot of one pass at 10:00.
  std::vector<ProcessInfo> Snapshot(bool use_commands, LogCapture& logs, bool fails = false) {
    const HostContext host = Host(use_commands);
    auto c = NewLinuxPsCollector(host, kHost, nullptr, false, logs.Get("linux_ps"));
    StandalonePass pass;
    auto r = c->Collect(pass.pass());
    EXPECT_EQ(r.has_value(), !fails) << (r ? "" : r.error().message);
    if (!r || r->size() != 1) return {};
    return (*r)[0].Processes;
  }

  TempDir empty_dev_;
  HostPaths paths_;
  FakeCommandRunner runner_;
  FakeClock clock_;
};

// The snapshot read from the captured /proc equals the one parsed from the
// ps output captured with it; only the command path runs ps.
TEST_F(ProcSourceTest, SnapshotFromProcEqualsSnapshotFromPs) {
  LogCapture read_logs, command_logs;
  const std::vector<ProcessInfo> read = Snapshot(false, read_logs);
  EXPECT_EQ(runner_.CountCalls(std::string(kPsCommand)), 0);
  const std::vector<ProcessInfo> parsed = Snapshot(true, command_logs);
  EXPECT_EQ(runner_.CountCalls(std::string(kPsCommand)), 1);
  ASSERT_EQ(read.size(), 15u);
  ASSERT_EQ(read.size(), parsed.size());
  for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i].ToJson(), parsed[i].ToJson());
  EXPECT_EQ(Unstamped(read_logs.All()), Unstamped(command_logs.All()));
}

// The job collector keeps the same baseline (and skips the same young
// processes) from /proc as from ps: its debug lines name every process.
TEST_F(ProcSourceTest, JobBaselineFromProcEqualsBaselineFromPs) {
  std::string logs[2];
  for (bool use_commands : {false, true}) {
    LogCapture capture({std::string(kJobLoggerName)}, Level::kDebug);
    const HostContext host = Host(use_commands);
    auto c = NewLinuxProcessCollector(host, kHost, nullptr, capture.Get(std::string(kJobLoggerName)));
    StandalonePass pass;
    ASSERT_TRUE(c->Collect(pass.pass()).has_value());
    logs[use_commands ? 1 : 0] = Unstamped(capture.All());
  }
  EXPECT_EQ(runner_.CountCalls(std::string(kJobPsCommand)), 1);
  EXPECT_THAT(logs[0], HasSubstr("Initialized baseline for PID=2 User=root Command=[kthreadd]"));
  EXPECT_THAT(logs[0], HasSubstr("Skipping PID=10247 (sleep 123462)"));
  EXPECT_EQ(logs[0], logs[1]);
}

// Both collectors of one pass share one scan.
TEST_F(ProcSourceTest, OnePassScansOnce) {
  StandalonePass pass;
  int scans = 0;
  auto scan = [&] {
    ++scans;
    return std::make_shared<const ProcessScan>(ScanProcesses(paths_));
  };
  auto first = pass.pass().Processes(scan);
  auto second = pass.pass().Processes(scan);
  EXPECT_EQ(scans, 1);
  EXPECT_EQ(first, second);
  ASSERT_TRUE(first->table);
  EXPECT_EQ(first->table->processes.size(), 15u);
  StandalonePass next;
  next.pass().Processes(scan);
  EXPECT_EQ(scans, 2);
}

// A /proc without what the reader needs: one WARN, then ps, in this pass
// and the later ones.
TEST_F(ProcSourceTest, MissingProcFallsBackToPsForGood) {
  TempDir empty_proc;
  paths_ = HostPaths().With(HostPaths::kProc, empty_proc.path().string());
  LogCapture logs;
  const HostContext host = Host(false);
  auto c = NewLinuxProcessCollector(host, kHost, nullptr, logs.Get(std::string(kJobLoggerName)));
  for (int pass_no = 0; pass_no < 3; ++pass_no) {
    StandalonePass pass;
    ASSERT_TRUE(c->Collect(pass.pass()).has_value());
    clock_.Advance(std::chrono::seconds(300));
  }
  EXPECT_EQ(runner_.CountCalls(std::string(kJobPsCommand)), 3);
  EXPECT_EQ(Count(logs.Err(), "Cannot read /proc/<pid>/{stat,status,cmdline} (open " +
                                  empty_proc.path().string() + "/uptime"),
            1u);
  EXPECT_THAT(logs.Err(), HasSubstr("using `ps -aeo pid,user,time,etimes,vsize,rssize,args` instead"));
}

// Bad data in a present /proc is no fallback: the snapshot fails with a
// logged error, or leaves out what ps would not show.
TEST_F(ProcSourceTest, BadDataIsLoggedNotFallenBackFrom) {
  TempDir proc;
  proc.Write("uptime", "garbage\n");
  proc.Write("meminfo", "MemTotal: 1000 kB\n");
  paths_ = HostPaths().With(HostPaths::kProc, proc.path().string());
  {
    LogCapture logs;
    EXPECT_TRUE(Snapshot(false, logs, true).empty());
    EXPECT_THAT(logs.Err(), HasSubstr("Failed to read processes: no uptime in"));
    EXPECT_THAT(logs.Err(), Not(HasSubstr("Cannot read")));
    EXPECT_EQ(runner_.CountCalls(std::string(kPsCommand)), 0);
  }

  proc.Write("uptime", "1000.00 1.00\n");
  proc.Write("7/stat", "7 (ok) S 2 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 50\n");
  proc.Write("7/status", "");
  proc.Write("7/cmdline", "");
  proc.Write("8/stat", "8 (garbled S 2\n");  // cut short
  proc.Write("8/status", "");
  proc.Write("8/cmdline", "");
  proc.Write("9/stat", "");  // an empty file
  proc.Write("9/status", "");
  proc.Write("9/cmdline", "");
  std::filesystem::create_directories(proc.path() / "10");  // vanished: no files left
  proc.Write("11/stat", "11 (no status) S 2 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 50\n");
  LogCapture logs;
  const std::vector<ProcessInfo> read = Snapshot(false, logs);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].Pid, 7);
  EXPECT_EQ(read[0].Command, "[ok]");
  EXPECT_THAT(logs.Err(), HasSubstr("Left out 1 processes whose /proc/<pid>/stat did not parse"));
}

// The end-to-end fixture host: its /proc describes what its fake ps prints
// (user names of uids 33 and 65534 as Debian's base system has them).
TEST_F(ProcSourceTest, FixtureHostProcMatchesItsFakePs) {
  const HostPaths host = HostPaths()
                             .With(HostPaths::kProc, FixturePath("host/proc"))
                             .With(HostPaths::kDev, empty_dev_.path().string());
  ProcessScan scan = ScanProcesses(host);
  ASSERT_TRUE(scan.table) << scan.error.message;
  const TimePoint now = clock_.Now();
  const std::vector<ProcessInfo> read = PsSnapshotFromTable(*scan.table, now);
  const std::vector<ProcessInfo> parsed =
      ParsePsSnapshot(Fixture("ps/host_snapshot.txt"), false, now);
  ASSERT_EQ(read.size(), parsed.size());
  for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i].ToJson(), parsed[i].ToJson());
  EXPECT_EQ(JobListingFromTable(*scan.table),
            ParseJobListing(Fixture("jobs/host_listing.txt"), true, ParseElapsedSeconds));
}

// This machine: the reader and ps back to back agree on every process both
// list, but for the figures that move between the two readings.
TEST(ProcSourceLiveTest, ReaderAgreesWithPsOnThisMachine) {
  const char* path = std::getenv("PATH");
  if (!LookPath("ps", path ? path : "") || access("/proc/self/stat", R_OK) != 0) {
    GTEST_SKIP() << "no ps or /proc";
  }
  // Reads the snapshot both ways the collector does, without waiting for a
  // trigger.
  auto list = [&](bool use_commands) -> std::map<int, ProcessInfo> {
    std::map<int, ProcessInfo> out;
    std::vector<ProcessInfo> processes;
    if (use_commands) {
      auto text = DefaultCommandRunner().ExecuteArgs(std::string(kPsCommand));
      EXPECT_TRUE(text.has_value());
      if (text) processes = ParsePsSnapshot(*text, false, WallClock::now());
    } else {
      ProcessScan scan = ScanProcesses(DefaultHostPaths());
      EXPECT_TRUE(scan.table) << scan.error.message;
      if (scan.table) processes = PsSnapshotFromTable(*scan.table, WallClock::now());
    }
    for (ProcessInfo& p : processes) out.emplace(p.Pid, std::move(p));
    return out;
  };
  const std::map<int, ProcessInfo> read = list(false);
  const std::map<int, ProcessInfo> parsed = list(true);
  size_t common = 0, changed = 0;
  for (const auto& [pid, r] : read) {
    auto it = parsed.find(pid);
    if (it == parsed.end()) continue;  // ended in between
    const ProcessInfo& p = it->second;
    ++common;
    // A process may exec, or a kernel worker take another work queue's
    // name, between the two readings: it is then another process.
    if (r.Command != p.Command || r.Ppid != p.Ppid) {
      ++changed;
      continue;
    }
    SCOPED_TRACE(p.Command);
    EXPECT_EQ(r.User, p.User);
    EXPECT_EQ(r.Tty, p.Tty);
    if (r.Vsz == 0) {  // kernel threads hold still
      EXPECT_EQ(r.Rss, p.Rss);
      EXPECT_EQ(r.Mem, p.Mem);
    }
  }
  EXPECT_LE(changed * 10, common) << "too many processes differ";
  EXPECT_GE(common * 10, parsed.size() * 9) << "too few processes in common";
  EXPECT_GT(common, 1u);
}

}  // namespace
}  // namespace vestro
