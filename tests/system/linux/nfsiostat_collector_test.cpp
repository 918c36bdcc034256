/*
 * Tests an NFS metrics collector along its two sources: running nfsiostat, and reading a
 * mountstats file twice, 30 seconds apart. Command tests give a fake runner recorded output or
 * failures and move a fake clock to follow the switch-off after a failed probe and the return at
 * midnight. Reader tests put fixture text under a temporary proc root, swap it while the collector
 * sleeps on the fake clock, and compare the outcome with what the command path makes of the
 * recorded tool output. A live test compares the reader with the machine's real nfsiostat where
 * there is one.
 */
#include "agent/system/linux/nfsiostat_collector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include "agent/system/linux/nfsiostat_parser.h"
#include "agent/system/linux/nfsiostat_reader.h"
#include "agent/utils/file.h"
#include "agent/utils/strings.h"
#include "fakes/fake_command_runner.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::CaptureFd;
using ::vestro::testing::FakeCommandRunner;
using ::vestro::testing::Fixture;
using ::vestro::testing::LogCapture;
using ::vestro::testing::ReadWholeFile;
using ::vestro::testing::TempDir;

constexpr char kHost[] = "Linux_4b1e77";
constexpr char kProbe[] = "/usr/sbin/nfsiostat";
// The fake runner keeps results and call counts by the whole command line, so the sampling run and
// the bare probe are set, failed and counted apart.
constexpr char kRun[] = "/usr/sbin/nfsiostat 30 2";

// ctx points at the runner and clock inside the same object, so a host must stay in place and
// outlive its collector. The tests declare the host first, which destroys it last.
struct NfsHost {
  FakeCommandRunner runner;
  // The start time fixes the next midnight at 16 December 00:00, which the switch-off tests step
  // up to and past.
  FakeClock clock{LocalTime(2026, 12, 15, 10, 15, 0)};
  HostContext ctx;
  LogCapture logs{{"linux_nfs"}};

  NfsHost() {
    ctx.runner = &runner;
    ctx.clock = &clock;
    // The probe succeeds by default, so a test that only sets kRun gets as far as the sampling
    // run.
    runner.Set(kProbe, "probe output");
  }
  std::unique_ptr<LinuxNFSCollector> Collector() {
    return NewLinuxNFSCollector(ctx, kHost, true, logs.Get("linux_nfs"));
  }
};

TEST(LinuxNFSCollectorTest, Identity) {
  NfsHost host;
  auto c = host.Collector();
  EXPECT_EQ(c->Name(), "linux_nfs");
  EXPECT_EQ(c->GetEntityType(), "nfs");
  EXPECT_TRUE(c->TryInit().has_value());
  EXPECT_TRUE(c->can_collect());
}

TEST(LinuxNFSCollectorTest, OneSetAndOneRecordPerMount) {
  NfsHost host;
  host.runner.Set(kRun, Fixture("nfs/nfsiostat_six_values.txt"));
  auto c = host.Collector();
  // The collector writes its summary straight to stdout, so the capture has to start before
  // Collect and end before the text is compared.
  CaptureFd out(1);
  auto r = c->Collect().value();
  // Two mounts in the six-value layout give 2 x 12 = 24 metrics, six for reads and six for writes
  // on each mount.
  EXPECT_EQ(out.Finish(), "Collection: MetricsCollection{entities: 2, totalMetrics: 24}\n");

  const std::string home = NfsMountItemId(kHost, "/home");
  ASSERT_NE(r.metrics.GetEntity(home), nullptr);
  EXPECT_EQ(r.metrics.GetEntity(home)->size(), 12u);
  EXPECT_EQ(r.metrics.GetEntityMetric(home, "write_errors").value()->Value, "1");
  // A fatal check, because the lines below index both records.
  ASSERT_EQ(r.architectures.size(), 2u);
  const Architecture& a = r.architectures[0];
  EXPECT_EQ(a.item_id, home);
  EXPECT_EQ(a.label, "/home");
  EXPECT_EQ(a.subsystem, "nfs_iostat");
  EXPECT_EQ(a.object_id, "linux");
  EXPECT_EQ(a.hw_type, "linux");
  EXPECT_EQ(a.agent_type, "linux");
  EXPECT_EQ(a.parents, (std::vector<std::string>{kHost}));
  EXPECT_EQ(r.architectures[1].label, "/mnt/backup");
  // The sampling run has a deadline beyond its 30 seconds.
  EXPECT_EQ(host.runner.LastOptions(kRun).timeout, kNfsiostatTimeout);
  EXPECT_GT(kNfsiostatTimeout, std::chrono::milliseconds(std::chrono::seconds(30)));
}

TEST(LinuxNFSCollectorTest, FourValueLayoutGivesEightKeys) {
  NfsHost host;
  host.runner.Set(kRun, Fixture("nfs/nfsiostat_four_values.txt"));
  auto c = host.Collector();
  CaptureFd out(1);
  auto r = c->Collect().value();
  // The four-value layout has no queue time or error count, which leaves 4 read and 4 write
  // metrics for the one mount.
  EXPECT_EQ(out.Finish(), "Collection: MetricsCollection{entities: 1, totalMetrics: 8}\n");
  EXPECT_EQ(r.metrics.GetEntity(NfsMountItemId(kHost, "/data"))->size(), 8u);
}

TEST(LinuxNFSCollectorTest, NoMountsAndFailedRun) {
  for (bool fail : {false, true}) {
    NfsHost host;
    if (fail) {
      // Only the sampling run fails here. The probe still succeeds, which is why can_collect()
      // stays true below, unlike after a failed probe.
      host.runner.SetFailure(kRun);
    } else {
      host.runner.Set(kRun, Fixture("nfs/nfsiostat_no_mounts.txt"));
    }
    auto c = host.Collector();
    CaptureFd out(1);
    auto r = c->Collect().value();
    EXPECT_TRUE(r.metrics.empty());
    EXPECT_TRUE(r.architectures.empty());
    EXPECT_TRUE(c->can_collect());
    // The two empty results differ in what they print: a failed run still gives the summary with
    // zeros, while a report without mounts ends in a DEBUG line and prints no summary.
    if (fail) {
      EXPECT_EQ(out.Finish(), "Collection: MetricsCollection{entities: 0, totalMetrics: 0}\n");
    } else {
      EXPECT_EQ(out.Finish(), "");
      EXPECT_NE(host.logs.Out().find("[DEBUG] [linux_nfs] No NFS mount points were found"),
                std::string::npos);
    }
  }
}

TEST(LinuxNFSCollectorTest, FailedProbeSkipsUntilMidnight) {
  NfsHost host;
  host.runner.SetFailure(kProbe, "exit status 1");
  host.runner.Set(kRun, Fixture("nfs/nfsiostat_six_values.txt"));
  auto c = host.Collector();

  // 10:15: the probe fails; one WARN line.
  EXPECT_TRUE(c->Collect().value().metrics.empty());
  EXPECT_FALSE(c->can_collect());
  EXPECT_NE(host.logs.Err().find("[WARN] [linux_nfs] Failed to execute nfsiostat command: command "
                                 "execution failed: exit status 1. Will skip NFS metrics "
                                 "collection till the next day."),
            std::string::npos);
  EXPECT_EQ(host.runner.CountCalls(kProbe), 1);

  // From here the probe would succeed, so staying off at 23:59 can only come from the clock. The
  // empty output also shows that the probe is judged by its success and not by its text.
  host.runner.Set(kProbe, "");
  // 23:59: still off, nothing is run.
  host.clock.Set(LocalTime(2026, 12, 15, 23, 59, 0));
  EXPECT_TRUE(c->Collect().value().metrics.empty());
  EXPECT_FALSE(c->can_collect());
  EXPECT_EQ(host.runner.CountCalls(kProbe), 1);

  // 00:00: switched back on, without collecting.
  host.clock.Set(LocalTime(2026, 12, 16, 0, 0, 0));
  EXPECT_TRUE(c->Collect().value().metrics.empty());
  EXPECT_TRUE(c->can_collect());
  // The pass that switches collection on runs neither command; the count is still the one from
  // 10:15.
  EXPECT_EQ(host.runner.CountCalls(kProbe), 1);
  EXPECT_EQ(host.runner.CountCalls(kRun), 0);
  EXPECT_NE(host.logs.Out().find("Setting canCollect to true for NFS metrics collection"),
            std::string::npos);

  // 00:01: probes and collects again.
  host.clock.Set(LocalTime(2026, 12, 16, 0, 1, 0));
  CaptureFd out(1);
  auto r = c->Collect().value();
  out.Finish();
  // One probe at 10:15 and one at 00:01; the two passes between them added none.
  EXPECT_EQ(host.runner.CountCalls(kProbe), 2);
  EXPECT_EQ(r.architectures.size(), 2u);
}

TEST(LinuxNFSCollectorTest, MissedMidnightPassStillReenables) {
  NfsHost host;
  host.runner.SetFailure(kProbe);
  auto c = host.Collector();
  ASSERT_TRUE(c->Collect().has_value());
  ASSERT_FALSE(c->can_collect());
  // No pass ran in the minute 00:00; the first pass after midnight switches
  // collection back on.
  host.clock.Set(LocalTime(2026, 12, 16, 0, 3, 0));
  ASSERT_TRUE(c->Collect().has_value());
  EXPECT_TRUE(c->can_collect());
  // As at 00:00 sharp, the pass that re-enables collection does not probe, so the count stays at
  // the first failed one.
  EXPECT_EQ(host.runner.CountCalls(kProbe), 1);
}

TEST(LinuxNFSCollectorTest, StartingSwitchedOff) {
  NfsHost host;
  // Built directly because Collector() passes true for the initial state. A collector that starts
  // off runs no command and follows the same midnight rule as one that a failed probe switched
  // off.
  auto c = NewLinuxNFSCollector(host.ctx, kHost, false, host.logs.Get("linux_nfs"));
  ASSERT_TRUE(c->Collect().has_value());
  EXPECT_FALSE(c->can_collect());
  EXPECT_TRUE(host.runner.calls().empty());
  host.clock.Set(LocalTime(2026, 12, 16, 0, 0, 0));
  ASSERT_TRUE(c->Collect().has_value());
  EXPECT_TRUE(c->can_collect());
}

// The reader's host: a fixture /proc root holding 1/mountstats, and a
// runner that knows no command unless a test sets one.
struct ReaderHost : NfsHost {
  TempDir root;
  HostPaths paths;

  // The base constructor has already filled ctx and made the probe succeed. This body redirects
  // /proc and takes the probe away again, so a reader test that falls back to the tool by mistake
  // finds no command to run.
  explicit ReaderHost(bool use_commands = false) {
    paths.With(HostPaths::kProc, root.path().string());
    ctx.paths = &paths;
    ctx.use_commands = use_commands;
    runner.Remove(kProbe);
  }
  std::string Mountstats() const { return root.Join("1/mountstats"); }
  void WriteMountstats(const std::string& text) const { root.Write("1/mountstats", text); }
};

// What a pass gave, in a form that compares as a whole.
struct Pass {
  std::string metrics;        // JSON keyed by item id, then metric name
  std::string architectures;  // one line per record
  std::string stdout_text;
  std::string log;  // DEBUG..ERROR lines without their time stamps
};

// Cuts each line down to what starts at its first bracket, so a time stamp followed by "[WARN]
// [linux_nfs] x" becomes "[WARN] [linux_nfs] x". Lines without a bracket are dropped, among them
// the empty piece after the last newline.
std::string WithoutTimes(const std::string& log) {
  std::string out;
  for (std::string_view line : Split(log, '\n')) {
    const size_t bracket = line.find('[');
    if (bracket != std::string_view::npos) out += std::string(line.substr(bracket)) + "\n";
  }
  return out;
}

// Call this once Collect has returned, since it ends the stdout capture. It takes the whole log of
// the host so far, so a host that made several passes would show the lines of all of them.
Pass Finish(const CollectResult& r, CaptureFd& out, const LogCapture& logs) {
  Pass p;
  p.metrics = r.metrics.ToJSON();
  for (const Architecture& a : r.architectures) {
    p.architectures += a.item_id + " " + a.label + " " + a.object_id + " " + a.hw_type + " " +
                       a.subsystem + " " + a.agent_type + " " + FormatList(a.parents) + "\n";
  }
  p.stdout_text = out.Finish();
  p.log = WithoutTimes(logs.All());
  return p;
}

// One reader pass: the first read sees `first`; once the collector waits
// on the clock, the file becomes `second` (or goes, when none) and 30
// seconds pass.
Pass ReaderPass(ReaderHost& host, LinuxNFSCollector& c, const std::string& first,
                const std::optional<std::string>& second) {
  // The file has to be in place before the thread starts, because the first read can happen at
  // once.
  host.WriteMountstats(first);
  CaptureFd out(1);
  Result<CollectResult> r;
  // Collect blocks on the fake clock between its two reads, so it needs its own thread while this
  // one changes the file and moves the time.
  std::thread pass([&] { r = c.Collect(); });
  auto sample = ParseMountstats(first);
  // Predicts from the same text whether the collector will sleep. With no mounts or bad data it
  // returns without sleeping, and WaitForSleepers would wait for a sleeper that never comes.
  if (sample && sample->HasNfsMounts() && NfsiostatFirstReport(*sample)) {
    // A sleeping collector has finished its first read, so the file can change from here on
    // without that read seeing the new text.
    host.clock.WaitForSleepers(1);
    if (second) {
      host.WriteMountstats(*second);
    } else {
      std::filesystem::remove(host.Mountstats());
    }
    // Time moves only after the swap, because waking the collector lets it make the second read.
    host.clock.Advance(kNfsiostatInterval);
  }
  // The join comes before any use of r, which the thread writes, and before the captured locals go
  // out of scope.
  pass.join();
  EXPECT_TRUE(r.has_value());
  // value_or lets a failed pass return an empty Pass after the expectation above has reported it.
  return Finish(r.value_or(CollectResult{}), out, host.logs);
}

std::string Native(const std::string& name, const std::string& file) {
  return ReadWholeFile(::vestro::testing::FixturePath("nfs/native/" + name + "/" + file));
}

TEST(LinuxNFSCollectorReaderTest, SameMetricsRecordsAndLinesAsTheTool) {
  for (const char* name : {"v3_v4", "four_values", "odd_names", "mount_gone", "autofs", "edges",
                           "none_left", "this_host", "backwards"}) {
    SCOPED_TRACE(name);
    const std::string first = Native(name, "mountstats.1");
    // A fixture without a mountstats.2 stands for a file that did not change, so both reads see
    // the same text.
    const std::string second =
        std::filesystem::exists(::vestro::testing::FixturePath(
            std::string("nfs/native/") + name + "/mountstats.2"))
            ? Native(name, "mountstats.2")
            : first;

    ReaderHost reader;
    auto rc = reader.Collector();
    const Pass got = ReaderPass(reader, *rc, first, second);
    // No command ran, so the result below comes from the file alone.
    EXPECT_TRUE(reader.runner.calls().empty());

    NfsHost tool;
    // The recorded output for the same pair of reads goes through the command path. Both hosts use
    // kHost, so the item ids can be compared directly.
    tool.runner.Set(kRun, Native(name, "nfsiostat.txt"));
    auto tc = tool.Collector();
    CaptureFd out(1);
    const Pass want = Finish(tc->Collect().value(), out, tool.logs);

    EXPECT_EQ(got.metrics, want.metrics);
    EXPECT_EQ(got.architectures, want.architectures);
    EXPECT_EQ(got.stdout_text, want.stdout_text);
    EXPECT_EQ(got.log, want.log);
  }
  // The cases above are not all empty.
  ReaderHost reader;
  auto c = reader.Collector();
  const Pass got =
      ReaderPass(reader, *c, Native("v3_v4", "mountstats.1"), Native("v3_v4", "mountstats.2"));
  EXPECT_EQ(got.stdout_text, "Collection: MetricsCollection{entities: 2, totalMetrics: 24}\n");
}

TEST(LinuxNFSCollectorReaderTest, MissingFileFallsBackToTheToolForGood) {
  ReaderHost host;
  host.runner.Set(kProbe, "probe output");
  host.runner.Set(kRun, Fixture("nfs/nfsiostat_six_values.txt"));
  auto c = host.Collector();
  // The file is missing in the first pass and written at its end. The second pass could read it,
  // yet the run count must still rise to 2.
  for (int pass = 1; pass <= 2; ++pass) {
    CaptureFd out(1);
    auto r = c->Collect().value();
    out.Finish();
    EXPECT_EQ(r.architectures.size(), 2u);
    EXPECT_EQ(host.runner.CountCalls(kRun), pass);
    // Once the file is there, the tool still serves.
    host.WriteMountstats(Native("v3_v4", "mountstats.1"));
  }
  const std::string warning = "[WARN] [linux_nfs] Cannot read " + host.Mountstats() + " (open " +
                              host.Mountstats() +
                              ": no such file or directory); using `/usr/sbin/nfsiostat 30 2` "
                              "instead";
  const std::string err = host.logs.Err();
  ASSERT_NE(err.find(warning), std::string::npos) << err;
  // Searches again from one character past the first hit: the warning must appear once, not once
  // per pass.
  EXPECT_EQ(err.find(warning, err.find(warning) + 1), std::string::npos);
}

TEST(LinuxNFSCollectorReaderTest, MissingFileAndMissingToolSwitchOffAsBefore) {
  ReaderHost host;  // neither the file nor the tool
  auto c = host.Collector();
  EXPECT_TRUE(c->Collect().value().metrics.empty());
  EXPECT_FALSE(c->can_collect());
  // One probe in the same pass shows that the missing file led to the tool before collection was
  // switched off.
  EXPECT_EQ(host.runner.CountCalls(kProbe), 1);
  EXPECT_NE(host.logs.Err().find("Will skip NFS metrics collection till the next day."),
            std::string::npos);
}

TEST(LinuxNFSCollectorReaderTest, UseCommandsRunsTheTool) {
  ReaderHost host(/*use_commands=*/true);
  host.WriteMountstats(Native("v3_v4", "mountstats.1"));
  host.runner.Set(kProbe, "probe output");
  host.runner.Set(kRun, Fixture("nfs/nfsiostat_six_values.txt"));
  auto c = host.Collector();
  CaptureFd out(1);
  auto r = c->Collect().value();
  out.Finish();
  EXPECT_EQ(host.runner.CountCalls(kRun), 1);
  ASSERT_EQ(r.architectures.size(), 2u);
  EXPECT_EQ(r.architectures[1].label, "/mnt/backup");  // the tool's, not the file's mounts
  // The fake clock has not moved: on this path the 30 seconds belong to the tool's own run and the
  // collector does not sleep.
  EXPECT_EQ(host.clock.Now(), LocalTime(2026, 12, 15, 10, 15, 0));
}

TEST(LinuxNFSCollectorReaderTest, HostsProcessOneUnderAMovedRoot) {
  // "self" is the reading process, whose mounts inside a container are the container's. Under a
  // moved root the path names process 1 instead, to get the host's mounts. The trailing slash of
  // the root must not be doubled.
  EXPECT_EQ(MountstatsPath(HostPaths()), "/proc/self/mountstats");
  EXPECT_EQ(MountstatsPath(HostPaths().With(HostPaths::kProc, "/host/proc/")),
            "/host/proc/1/mountstats");
}

// Data nfsiostat dies on: in the first read its probe fails too, so the
// collector switches off for the day; in the second read only the sampling
// run fails, which loses that pass.
TEST(LinuxNFSCollectorReaderTest, BadDataDoesWhatTheToolsFailureDoes) {
  struct Case {
    std::string name;
    // Plays no part in the two switched_off cases: their first read already fails, so ReaderPass
    // does not reach the swap.
    std::optional<std::string> second;  // none: the file goes between the reads
    bool switched_off;
    std::string log;
  } cases[] = {
      {"bad_events_short", std::nullopt, true,
       "[WARN] [linux_nfs] Failed to execute nfsiostat command: %s: line 11: events: has 3 "
       "fields, wants 25. Will skip NFS metrics collection till the next day."},
      {"bad_utf8", std::nullopt, true,
       "[WARN] [linux_nfs] Failed to execute nfsiostat command: %s: byte 169 is not UTF-8."},
      {"bad_op_garbled", Native("bad_op_garbled", "mountstats.2"), false,
       "[ERROR] [linux_nfs] Cannot compute the NFS figures from %s: line 18: per-op line field "
       "\"5x3\" is not a number"},
      {"mount_gone", std::nullopt, false,
       "[ERROR] [linux_nfs] Cannot compute the NFS figures from %s: open %s: no such file or "
       "directory"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ReaderHost host;
    auto c = host.Collector();
    const Pass got = ReaderPass(host, *c, Native(k.name, "mountstats.1"), k.second);
    std::string log = k.log;
    // Puts the temporary file's path in place of every %s, as it is only known once the host
    // exists.
    for (size_t at; (at = log.find("%s")) != std::string::npos;) {
      log.replace(at, 2, host.Mountstats());
    }
    EXPECT_NE(got.log.find(log), std::string::npos) << got.log;
    EXPECT_EQ(c->can_collect(), !k.switched_off);
    EXPECT_EQ(got.metrics, MetricsCollection().ToJSON());
    EXPECT_TRUE(got.architectures.empty());
    // What the agent prints after a failed sampling run of the tool.
    EXPECT_EQ(got.stdout_text, k.switched_off
                                   ? ""
                                   : "Collection: MetricsCollection{entities: 0, totalMetrics: 0}\n");
    // Bad data does not lead to the tool, and neither does a file that vanishes after a good first
    // read; only a file missing at the first read does.
    EXPECT_TRUE(host.runner.calls().empty());
  }
}

TEST(LinuxNFSCollectorReaderTest, EmptyFileHasNoMountsAndDoesNotWait) {
  ReaderHost host;
  auto c = host.Collector();
  // ReaderPass does not advance the clock for a text without mounts, so a collector that slept
  // here would hang the join instead of failing a check.
  const Pass got = ReaderPass(host, *c, "", std::nullopt);
  EXPECT_NE(got.log.find("[DEBUG] [linux_nfs] No NFS mount points were found"), std::string::npos);
  EXPECT_EQ(got.stdout_text, "");
  EXPECT_EQ(host.clock.Now(), LocalTime(2026, 12, 15, 10, 15, 0));
  EXPECT_TRUE(c->can_collect());
}

// This machine's own mountstats against its own nfsiostat (the plain run,
// the figures since mount): equal but for counters that moved between the
// reads around the tool's run.
TEST(LinuxNFSCollectorLiveTest, ReaderAgreesWithTheToolHere) {
  if (access("/usr/sbin/nfsiostat", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/nfsiostat here";
  // Makes the reader's text for the counters at this moment. The error messages are streamed only
  // when a check fails, so error() is not called on a result that holds a value.
  auto report = [] {
    auto text = ReadFile("/proc/self/mountstats");
    EXPECT_TRUE(text.has_value());
    auto sample = ParseMountstats(text.value_or(""));
    EXPECT_TRUE(sample.has_value()) << sample.error().message;
    auto out = sample ? NfsiostatFirstReport(*sample) : Result<std::string>(Fail("no sample"));
    EXPECT_TRUE(out.has_value()) << out.error().message;
    return std::string(TrimSpace(out.value_or("")));
  };
  // The two reports enclose the tool's run, so a line that is equal in both shows figures the tool
  // should have seen too.
  const std::string before = report();
  auto tool = DefaultCommandRunner().Run({"/usr/sbin/nfsiostat"});
  const std::string after = report();
  ASSERT_TRUE(tool.has_value()) << tool.error().message;

  const auto lines = [](const std::string& s) { return Split(s, '\n'); };
  const auto got = lines(*tool), was = lines(before), now = lines(after);
  // Both size checks are fatal because the loop indexes the three lists with one counter.
  ASSERT_EQ(was.size(), now.size()) << "mounts changed during the test";
  ASSERT_EQ(got.size(), now.size()) << *tool;
  for (size_t i = 0; i < got.size(); ++i) {
    if (was[i] == now[i]) {
      EXPECT_EQ(got[i], now[i]);
      continue;
    }
    // A line whose figures moved: the tool's has the same words where
    // both reads agree.
    const auto w = Fields(was[i]), n = Fields(now[i]), g = Fields(got[i]);
    ASSERT_EQ(g.size(), n.size()) << got[i];
    for (size_t k = 0; k < g.size(); ++k) {
      // If a line reads "1.0 2.0 3" before and "1.0 2.5 3" after, the first and third words must
      // match the tool's and the second is left alone.
      if (w[k] == n[k]) {
        EXPECT_EQ(g[k], n[k]) << got[i];
      }
    }
  }
  if (before.find(kNoNfsMountsText.substr(0, 6)) != std::string::npos) {
    GTEST_SKIP() << "no NFS mount here: only the answer for none compared";
  }
}

TEST(NextLocalMidnightTest, NextDayAtZero) {
  EXPECT_EQ(NextLocalMidnight(LocalTime(2026, 12, 15, 10, 15, 0)),
            LocalTime(2026, 12, 16, 0, 0, 0));
  // Midnight itself counts as part of the day it starts, so the result is a full day later, here
  // across the end of the year.
  EXPECT_EQ(NextLocalMidnight(LocalTime(2026, 12, 31, 0, 0, 0)), LocalTime(2027, 1, 1, 0, 0, 0));
}

}  // namespace
}  // namespace vestro
