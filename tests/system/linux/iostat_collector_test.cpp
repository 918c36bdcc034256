/*
 * Checks how running disk counters become rates and latencies for a whole host. A typical test
 * sets the counters, collects once to store a baseline, advances a fake clock, sets new counters
 * and collects again, so the expected figures follow from two snapshots and a known interval. The
 * collector is driven through two sources, the output of `vmstat -d` and the kernel's
 * /proc/diskstats, which must give equal metrics for equal state. Other tests cover what becomes
 * of the baseline when a snapshot fails, a counter falls, a disk appears or the source is missing.
 */
#include "agent/system/linux/iostat_collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/printf.h>

#include "agent/system/linux/diskstats_reader.h"
#include "agent/utils/file.h"
#include "fakes/fake_command_runner.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::FakeCommandRunner;
using ::vestro::testing::FixturePath;
using ::vestro::testing::LogCapture;
using ::vestro::testing::TempDir;
using namespace std::chrono_literals;

constexpr char kHost[] = "Linux_5f3c9a";
// The fake runner is keyed by this exact text and records it, so tests can both set the output and
// count the runs.
constexpr char kVmstat[] = "vmstat -d";

// 2024-05-01 10:00:00 UTC.
const TimePoint kStart = TimePoint(std::chrono::seconds(1714557600));

// The command prints two header lines above the disks, and neither may be taken for a disk.
constexpr char kHeader[] =
    "disk- ------------reads------------ ------------writes----------- -----IO------\n"
    "       total merged sectors      ms  total merged sectors      ms    cur    sec\n";

// One `vmstat -d` disk line.
struct Disk {
  std::string name;
  // The tests fill these by position: reads, sectors read, read time, then the same three for
  // writes. They are running totals, so a test states the new total and not the growth.
  long reads = 0, sectors_read = 0, ms_read = 0;
  long writes = 0, sectors_written = 0, ms_write = 0;
};

std::string Vmstat(const std::vector<Disk>& disks) {
  std::string out = kHeader;
  for (const Disk& d : disks) {
    // Constants fill the merged, cur and sec columns. A collector that took one of them for a
    // counter would see no change between snapshots, and the expected rates would not come out.
    out +=
        fmt::sprintf("%-7s %6d %6d %7d %7d %6d %6d %7d %7d %6d %6d\n", d.name, d.reads, 7,
                     d.sectors_read, d.ms_read, d.writes, 3, d.sectors_written, d.ms_write, 0, 1);
  }
  return out;
}

// A host with a fake runner, a fake clock and the fixture /sys tree
// (hardware sector sizes: sda 512, nvme0n1 4096, vdb unreadable text).
struct FakeHost {
  FakeCommandRunner runner;
  FakeClock clock{kStart};
  HostPaths paths;
  HostContext ctx;

  // ctx holds pointers to this object's own members, so a FakeHost must stay where it is while a
  // collector uses it. A copy would still point at the first object's runner, clock and paths.
  FakeHost() {
    paths.With(HostPaths::kSys, FixturePath("iostat/sys"));
    ctx.runner = &runner;
    ctx.clock = &clock;
    ctx.paths = &paths;
  }
  // Sets what later vmstat runs print. Time does not move with it; a test advances the clock
  // separately.
  void Disks(const std::vector<Disk>& disks) { runner.Set(kVmstat, Vmstat(disks)); }
};

std::map<std::string, std::string> HostMetrics(const CollectResult& r) {
  std::map<std::string, std::string> out;
  const MetricSet* set = r.metrics.GetEntity(kHost);
  // A pass without metrics has no entry for the host and gives an empty map. Looking up a metric
  // that is not there then yields an empty string, so the comparison fails without a crash.
  if (set == nullptr) return out;
  for (const auto& [name, metric] : set->metrics()) out[name] = metric->Value;
  return out;
}

std::unique_ptr<LinuxIOStatCollector> Make(FakeHost& host) {
  return NewLinuxIOStatCollector(host.ctx, kHost, GetLogger("linux_iostat"));
}

TEST(LinuxIOStatCollectorTest, Identity) {
  FakeHost host;
  auto c = Make(host);
  EXPECT_EQ(c->Name(), "linux_io");
  EXPECT_EQ(c->GetEntityType(), "server");
  // Succeeds although no vmstat output has been set.
  EXPECT_TRUE(c->TryInit().has_value());
}

TEST(LinuxIOStatCollectorTest, FirstPassStoresTheBaselineOnly) {
  FakeHost host;
  host.Disks({{"sda", 1000, 8000, 500, 10, 80, 5}});
  auto c = Make(host);
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  // Rates need two snapshots, so the first pass succeeds with an empty result and is not an error.
  EXPECT_TRUE(r->configurations.empty());
  EXPECT_TRUE(r->metrics.empty());
  EXPECT_TRUE(r->architectures.empty());
  EXPECT_EQ(host.runner.calls(), std::vector<std::string>{kVmstat});
}

TEST(LinuxIOStatCollectorTest, RatesAndLatenciesOverOneMinute) {
  FakeHost host;
  auto c = Make(host);
  host.Disks({{"sda", 1000, 8000, 500, 10, 80, 5}});
  ASSERT_TRUE(c->Collect().has_value());

  host.clock.Advance(60s);
  // 100 reads taking 250 ms, 2000 sectors read; 30 writes taking 90 ms,
  // 600 sectors written.
  host.Disks({{"sda", 1100, 10000, 750, 40, 680, 95}});
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  // Rates divide by the 60 seconds: 100 / 60 is 1.67 and 30 / 60 is 0.50. Latencies divide by the
  // operations: 250 ms / 100 is 2.5 and 90 ms / 30 is 3. Rates carry two decimals, while latencies
  // drop trailing zeros.
  std::map<std::string, std::string> want = {
      {"read_iops", "1.67"},     {"read_latency", "2.5"},
      {"read_data", "17066.67"},  // 2000 * 512 / 60
      {"write_iops", "0.50"},    {"write_latency", "3"},
      {"write_data", "5120.00"},  // 600 * 512 / 60
  };
  EXPECT_EQ(HostMetrics(*r), want);
  // One host entity holding six metrics.
  EXPECT_EQ(r->metrics.Size(), (std::pair<size_t, size_t>{1, 6}));
  // The value is the time of the second pass in Unix seconds: the start, 1714557600, plus 60.
  EXPECT_EQ(r->configurations.GetValue(kHost, "disk-total"), "1714557660");
  EXPECT_EQ(r->configurations.size(), 1u);
  EXPECT_TRUE(r->architectures.empty());
}

TEST(LinuxIOStatCollectorTest, OnlyPhysicalDisksAreSummed) {
  FakeHost host;
  auto c = Make(host);
  // Every disk starts at zero, so the second set of totals is also the growth.
  host.Disks({{"sda", 0, 0, 0, 0, 0, 0},
              {"dm-0", 0, 0, 0, 0, 0, 0},
              {"loop0", 0, 0, 0, 0, 0, 0},
              {"sr0", 0, 0, 0, 0, 0, 0},
              {"md127", 0, 0, 0, 0, 0, 0},
              {"xvda", 0, 0, 0, 0, 0, 0}});
  ASSERT_TRUE(c->Collect().has_value());
  host.clock.Advance(10s);
  // The four disks that must be left out grow by 1000 reads each. Counting them would give 4030 /
  // 10, or 403.00, so even one slipping through is plain to see.
  host.Disks({{"sda", 10, 0, 0, 0, 0, 0},
              {"dm-0", 1000, 0, 0, 0, 0, 0},
              {"loop0", 1000, 0, 0, 0, 0, 0},
              {"sr0", 1000, 0, 0, 0, 0, 0},
              {"md127", 1000, 0, 0, 0, 0, 0},
              {"xvda", 20, 0, 0, 0, 0, 0}});
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(HostMetrics(*r)["read_iops"], "3.00");  // (10 + 20) / 10
}

TEST(LinuxIOStatCollectorTest, SectorsAreKernelUnitsWhateverTheHardwareSectorSize) {
  FakeHost host;
  auto c = Make(host);
  // Ten sectors read on each disk in 10 s. nvme0n1 has 4096-byte hardware
  // sectors in the fixture /sys: the kernel still counts its transfers in
  // 512-byte sectors, so it adds 512 bytes per counted sector like the rest.
  const std::vector<std::string> names = {"sda", "nvme0n1", "vdb", "xvda", "sdz"};
  std::vector<Disk> before, after;
  for (const auto& n : names) {
    before.push_back({n, 0, 100, 0, 0, 0, 0});
    after.push_back({n, 0, 110, 0, 0, 0, 0});
  }
  host.Disks(before);
  ASSERT_TRUE(c->Collect().has_value());
  host.clock.Advance(10s);
  host.Disks(after);
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  // Taking 4096 bytes for nvme0n1 would give (40 * 512 + 10 * 4096) / 10, or 6144.00.
  EXPECT_EQ(HostMetrics(*r)["read_data"], "2560.00");  // 5 disks * 10 * 512 / 10 s
  // Only the two vmstat runs: nothing else is started or read per disk.
  EXPECT_EQ(host.runner.calls().size(), 2u);
}

TEST(LinuxIOStatCollectorTest, NewDiskIsCountedFromTheNextInterval) {
  FakeHost host;
  auto c = Make(host);
  host.Disks({{"sda", 100, 0, 0, 0, 0, 0}});
  ASSERT_TRUE(c->Collect().has_value());
  host.clock.Advance(60s);
  // sdb has no earlier total to subtract. Treating all 5000 reads as growth would add about 83 per
  // second to the 1.00 that sda contributes.
  host.Disks({{"sda", 160, 0, 0, 0, 0, 0}, {"sdb", 5000, 0, 0, 0, 0, 0}});
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(HostMetrics(*r)["read_iops"], "1.00");  // sdb ignored
  host.clock.Advance(60s);
  // Each disk grows by 60 reads, now that the previous pass has stored sdb's total of 5000: 120 /
  // 60 gives 2.00.
  host.Disks({{"sda", 220, 0, 0, 0, 0, 0}, {"sdb", 5060, 0, 0, 0, 0, 0}});
  r = c->Collect();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(HostMetrics(*r)["read_iops"], "2.00");  // both now
}

TEST(LinuxIOStatCollectorTest, CounterResetSkipsThatDiskOnly) {
  FakeHost host;
  LogCapture logs({"linux_iostat"});
  auto c = NewLinuxIOStatCollector(host.ctx, kHost, logs.Get("linux_iostat"));
  host.Disks({{"sda", 5000, 0, 900, 0, 0, 0}, {"nvme0n1", 100, 0, 100, 0, 0, 0}});
  ASSERT_TRUE(c->Collect().has_value());
  host.clock.Advance(60s);
  // sda was re-attached: its counters start again from small values.
  host.Disks({{"sda", 20, 0, 10, 0, 0, 0}, {"nvme0n1", 220, 0, 340, 0, 0, 0}});
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  auto m = HostMetrics(*r);
  // sda fell from 5000 to 20. A difference of -4980 would make the sum negative, and the 20 reads
  // made since the reset are not counted either.
  EXPECT_EQ(m["read_iops"], "2.00");  // nvme0n1's 120 reads only
  EXPECT_EQ(m["read_latency"], "2");  // 240 ms / 120
  // DEBUG lines are looked for in Out, whereas the warnings and errors in the other tests are
  // looked for in Err.
  EXPECT_NE(logs.Out().find("[DEBUG] [linux_iostat] Counter reset detected for device sda, "
                            "skipping this interval\n"),
            std::string::npos);
  EXPECT_NE(logs.Out().find("[DEBUG] [linux_iostat] Device: nvme0n1, Diff: {IOPSRead:120 "
                            "IOPSWrite:0 SectorsRead:0 SectorsWrite:0 MSRead:240 MSWrite:0}\n"),
            std::string::npos);
  // The new counters are the baseline for the next interval.
  host.clock.Advance(60s);
  host.Disks({{"sda", 80, 0, 70, 0, 0, 0}, {"nvme0n1", 220, 0, 340, 0, 0, 0}});
  r = c->Collect();
  ASSERT_TRUE(r.has_value());
  // sda is measured from the 20 reads stored in the pass that skipped it: 60 / 60 gives 1.00.
  // nvme0n1 did not move and adds nothing.
  EXPECT_EQ(HostMetrics(*r)["read_iops"], "1.00");
}

TEST(LinuxIOStatCollectorTest, IdleIntervalsAndReadTimeWithoutReads) {
  FakeHost host;
  auto c = Make(host);
  host.Disks({{"sda", 100, 800, 40, 10, 80, 5}});
  ASSERT_TRUE(c->Collect().has_value());
  host.clock.Advance(60s);
  // The runner keeps its output until it is set again, so this pass reads the same totals.
  auto r = c->Collect();  // nothing moved
  ASSERT_TRUE(r.has_value());
  // An idle interval reports zeros and does not drop the metrics. Latency would be 0 ms over 0
  // operations, and it must come out as 0.
  std::map<std::string, std::string> idle = {
      {"read_iops", "0.00"},  {"write_iops", "0.00"}, {"read_data", "0.00"},
      {"write_data", "0.00"}, {"read_latency", "0"},  {"write_latency", "0"},
  };
  EXPECT_EQ(HostMetrics(*r), idle);

  host.clock.Advance(60s);
  host.Disks({{"sda", 100, 800, 60, 10, 80, 5}});  // 20 ms of read time, no read done
  r = c->Collect();
  ASSERT_TRUE(r.has_value());
  // With no finished read to divide by, the 20 ms are reported as they are, as if one read had
  // taken them.
  EXPECT_EQ(HostMetrics(*r)["read_latency"], "20");
}

TEST(LinuxIOStatCollectorTest, NoElapsedTimeReportsNoRates) {
  FakeHost host;
  auto c = Make(host);
  host.Disks({{"sda", 100, 800, 40, 10, 80, 5}});
  ASSERT_TRUE(c->Collect().has_value());
  host.Disks({{"sda", 110, 880, 60, 10, 80, 5}});  // the clock did not move
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  // The four rates would divide by zero seconds, so they are absent and not zero. Latency does not
  // depend on the interval and stays: 20 ms / 10 reads is 2.
  std::map<std::string, std::string> want = {{"read_latency", "2"}, {"write_latency", "0"}};
  EXPECT_EQ(HostMetrics(*r), want);
  for (const auto& [name, value] : HostMetrics(*r)) {
    EXPECT_EQ(value.find("inf"), std::string::npos) << name;
    EXPECT_EQ(value.find("nan"), std::string::npos) << name;
  }
}

TEST(LinuxIOStatCollectorTest, FailedFirstSnapshotLeavesTheCollectorWithoutBaseline) {
  FakeHost host;
  LogCapture logs;
  auto c = NewLinuxIOStatCollector(host.ctx, kHost, logs.Get("linux_iostat"));
  host.runner.SetFailure(kVmstat);
  auto r = c->Collect();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "command execution failed: exit status 1");
  // One failure is logged twice with the same cause, once for the command and once for the
  // snapshot that needed it.
  EXPECT_NE(logs.Err().find("[ERROR] [linux_iostat] Failed to execute vmstat -d command: "
                            "command execution failed: exit status 1\n"),
            std::string::npos);
  EXPECT_NE(logs.Err().find("[ERROR] [linux_iostat] Failed to take initial IO stat snapshot: "
                            "command execution failed: exit status 1\n"),
            std::string::npos);
  // The next successful pass is again a first pass.
  host.clock.Advance(60s);
  host.Disks({{"sda", 100, 0, 0, 0, 0, 0}});
  r = c->Collect();
  ASSERT_TRUE(r.has_value());
  // Empty metrics show that the failure stored nothing: with a baseline in place, this pass would
  // have reported figures.
  EXPECT_TRUE(r->metrics.empty());
  EXPECT_TRUE(r->configurations.empty());
}

TEST(LinuxIOStatCollectorTest, FailedLaterSnapshotKeepsTheOldBaseline) {
  FakeHost host;
  LogCapture logs;
  auto c = NewLinuxIOStatCollector(host.ctx, kHost, logs.Get("linux_iostat"));
  host.Disks({{"sda", 100, 0, 0, 0, 0, 0}});
  ASSERT_TRUE(c->Collect().has_value());
  host.clock.Advance(60s);
  host.runner.SetFailure(kVmstat, "signal: killed");
  auto r = c->Collect();
  ASSERT_FALSE(r.has_value());
  // The text says "current" where a failed first pass says "initial", so the log tells whether a
  // baseline existed.
  EXPECT_NE(logs.Err().find("[ERROR] [linux_iostat] Failed to take current IO stat snapshot: "
                            "command execution failed: signal: killed\n"),
            std::string::npos);
  host.clock.Advance(60s);
  host.Disks({{"sda", 340, 0, 0, 0, 0, 0}});
  r = c->Collect();
  ASSERT_TRUE(r.has_value());
  // Both the totals and the time of the first pass must survive the failure. If only the time had
  // moved on, 240 reads over 60 s would give 4.00.
  EXPECT_EQ(HostMetrics(*r)["read_iops"], "2.00");  // 240 reads over 120 s
}

TEST(LinuxIOStatCollectorTest, OverlappingCallsRunOneAfterTheOther) {
  FakeHost host;
  host.Disks({{"sda", 100, 0, 0, 0, 0, 0}});
  auto c = Make(host);
  constexpr int kThreads = 8;
  // Each thread writes to its own element, so the vector needs no lock.
  std::vector<Result<CollectResult>> results(kThreads);
  {
    // A jthread joins when it is destroyed, so closing this block waits for all the calls before
    // the results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { results[i] = c->Collect(); });
    }
  }
  int baselines = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    // The clock stands still, so later calls report no rates, but they still carry the two
    // latencies. Empty metrics therefore mark the call that stored the baseline. If calls
    // overlapped inside the collector, more than one could find no previous snapshot.
    if (r->metrics.empty()) ++baselines;
  }
  // Exactly one call found no previous snapshot.
  EXPECT_EQ(baselines, 1);
}

// /proc/diskstats lines for the same disks (kernel 5.5 layout), and a
// /sys/block that lists them and a partition of sda that must not count.
std::string Diskstats(const std::vector<Disk>& disks) {
  // The partition's counters are large and never change; its name is missing from the /sys/block
  // tree that goes with this text.
  std::string out = "   8       1 sda1 999 0 999 999 999 0 999 999 0 1 1 0 0 0 0 0 0\n";
  for (const Disk& d : disks) {
    // The merged counts 7 and 3 are the same as in Vmstat, so both texts describe one state. All
    // disks share the number 8:0, which leaves the name as the only thing that tells them apart.
    out += fmt::sprintf("   8       0 %s %d 7 %d %d %d 3 %d %d 0 1 9 0 0 0 0 0 0\n", d.name,
                        d.reads, d.sectors_read, d.ms_read, d.writes, d.sectors_written,
                        d.ms_write);
  }
  return out;
}

// The same host state twice: as kernel files under a temporary root for the
// reader, and as `vmstat -d` output for the command path.
struct TwoWays {
  FakeHost reader;
  FakeHost command;
  TempDir root;

  // Only the reader side is switched to kernel files; the command side keeps the defaults of
  // FakeHost. The context already points at `paths`, so changing the roots here is enough.
  TwoWays() {
    reader.ctx.use_commands = false;
    reader.paths.With(HostPaths::kProc, root.Join("proc"));
    reader.paths.With(HostPaths::kSys, root.Join("sys"));
  }
  // Feeds both sides from one list. Writing the dev file creates the disk's directory under
  // sys/block, which is what lists it as a whole disk. Directories from earlier calls stay, so a
  // disk left out later would still be listed there.
  void Disks(const std::vector<Disk>& disks) {
    root.Write("proc/diskstats", Diskstats(disks));
    for (const Disk& d : disks) root.Write("sys/block/" + d.name + "/dev", "8:0\n");
    command.Disks(disks);
  }
  // Both clocks must move together, or the rates and the disk-total time would differ for reasons
  // unrelated to the source.
  void Advance(std::chrono::seconds s) {
    reader.clock.Advance(s);
    command.clock.Advance(s);
  }
};

TEST(LinuxIOStatCollectorTest, ReaderReportsWhatTheCommandReports) {
  TwoWays host;
  auto by_reader = Make(host.reader);
  auto by_command = Make(host.command);
  host.Disks({{"sda", 1000, 8000, 500, 10, 80, 5}, {"nvme0n1", 7, 56, 3, 9, 72, 4}});
  ASSERT_TRUE(by_reader->Collect().has_value());
  ASSERT_TRUE(by_command->Collect().has_value());
  host.Advance(60s);
  // vdb appears only in the second snapshot, so neither side may count its 5 reads. With them the
  // rate would be 155 / 60, or 2.58.
  host.Disks({{"sda", 1100, 10000, 750, 40, 680, 95},
              {"nvme0n1", 57, 856, 33, 9, 72, 4},
              {"vdb", 5, 40, 1, 0, 0, 0}});
  auto r = by_reader->Collect();
  auto c = by_command->Collect();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(HostMetrics(*r), HostMetrics(*c));
  EXPECT_EQ(HostMetrics(*r)["read_iops"], "2.50");  // (100 + 50) / 60; sda1 left out
  EXPECT_EQ(r->configurations.GetValue(kHost, "disk-total"),
            c->configurations.GetValue(kHost, "disk-total"));
  // Without this check, a reader that had quietly run vmstat would also pass the comparisons
  // above.
  EXPECT_TRUE(host.reader.runner.calls().empty());
}

TEST(LinuxIOStatCollectorTest, ReaderOverTheCapturedFilesTakesTheCommandsDisks) {
  // One pass over each fixture tree, then the same tree again a minute
  // later: the reader and the command over the output captured with the
  // files keep the same disks (an idle interval on both).
  for (const char* name : {"captured", "kinds"}) {
    SCOPED_TRACE(name);
    const std::string dir = std::string("iostat/native/") + name;
    FakeHost reader, command;
    reader.ctx.use_commands = false;
    reader.paths.With(HostPaths::kProc, FixturePath(dir + "/proc"));
    reader.paths.With(HostPaths::kSys, FixturePath(dir + "/sys"));
    command.runner.Set(kVmstat, ::vestro::testing::Fixture(dir + "/vmstat_d"));
    LogCapture logs({"linux_iostat"});
    auto by_reader = NewLinuxIOStatCollector(reader.ctx, kHost, logs.Get("linux_iostat"));
    auto by_command = Make(command);
    ASSERT_TRUE(by_reader->Collect().has_value());
    ASSERT_TRUE(by_command->Collect().has_value());
    reader.clock.Advance(60s);
    command.clock.Advance(60s);
    auto r = by_reader->Collect();
    auto c = by_command->Collect();
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(HostMetrics(*r), HostMetrics(*c));
    EXPECT_TRUE(reader.runner.calls().empty());
    // Idle metrics are equal whichever disks are kept, so the comparison above cannot show a wrong
    // choice. The number of disks is therefore taken from the debug log: one for "captured", four
    // for "kinds".
    const int disks = std::string(name) == "captured" ? 1 : 4;
    EXPECT_NE(logs.Out().find(fmt::sprintf(", length: %d\n", disks)), std::string::npos);
  }
}

TEST(LinuxIOStatCollectorTest, MissingDiskstatsFallsBackToVmstatForGood) {
  FakeHost host;
  host.ctx.use_commands = false;
  TempDir empty;
  host.paths.With(HostPaths::kProc, empty.Join("proc"));  // no diskstats there
  LogCapture logs;
  auto c = NewLinuxIOStatCollector(host.ctx, kHost, logs.Get("linux_iostat"));
  host.Disks({{"sda", 100, 0, 0, 0, 0, 0}});
  ASSERT_TRUE(c->Collect().has_value());
  // The fallback happens within the same pass: the call succeeds, and the snapshot it stores comes
  // from the command.
  EXPECT_EQ(host.runner.calls(), std::vector<std::string>{kVmstat});
  // The message names the usual /proc/diskstats first; the path that was really tried, under the
  // moved root, stands in the parentheses.
  const std::string warn = "[WARN] [linux_iostat] Cannot read /proc/diskstats (open " +
                           empty.Join("proc") +
                           "/diskstats: no such file or directory); using `vmstat -d` instead\n";
  EXPECT_NE(logs.Err().find(warn), std::string::npos) << logs.Err();

  // Later passes go to the command at once, even when the file shows up.
  empty.Write("proc/diskstats", Diskstats({{"sda", 5000, 0, 0, 0, 0, 0}}));
  host.clock.Advance(60s);
  host.Disks({{"sda", 160, 0, 0, 0, 0, 0}});
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  // Computed from the command's totals, 160 - 100 over 60 s. Had this pass read the new file, the
  // growth of 4900 reads would give 81.67.
  EXPECT_EQ(HostMetrics(*r)["read_iops"], "1.00");
  EXPECT_EQ(host.runner.CountCalls(kVmstat), 2);
  // The first and the last "[WARN]" are at the same position, so there is only one.
  EXPECT_EQ(logs.Err().find("[WARN]"), logs.Err().rfind("[WARN]"));  // warned once
}

TEST(LinuxIOStatCollectorTest, UseCommandsRunsVmstatWhateverTheFilesSay) {
  FakeHost host;  // use_commands as the context's default
  // Readable kernel files are in place, so running vmstat here follows from the setting and is not
  // a fallback.
  host.paths.With(HostPaths::kProc, FixturePath("iostat/native/kinds/proc"));
  host.Disks({{"sda", 100, 0, 0, 0, 0, 0}});
  auto c = Make(host);
  ASSERT_TRUE(c->Collect().has_value());
  EXPECT_EQ(host.runner.calls(), std::vector<std::string>{kVmstat});
}

TEST(LinuxIOStatCollectorTest, BadDiskstatsFailsThePassLikeVmstatWithoutFallingBack) {
  struct Case {
    const char* name;
    std::string diskstats;
    bool ok;
  };
  // A blank line after a good one fails the whole pass, while a file with no lines is accepted.
  // Bytes in a disk name that are not plain text do not make the line bad.
  const std::vector<Case> cases = {
      {"garbled line", ::vestro::testing::Fixture("iostat/native/garbled/proc/diskstats"), false},
      {"empty line", "   8 0 sda 1 2 3 4 5 6 7 8 9 10 11\n\n", false},
      {"empty file", "", true},
      {"odd name", "   8 0 sd\xff\x01q 1 2 3 4 5 6 7 8 9 10 11\n", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeHost host;
    host.ctx.use_commands = false;
    TempDir root;
    root.Write("proc/diskstats", k.diskstats);
    host.paths.With(HostPaths::kProc, root.Join("proc"));
    LogCapture logs;
    auto c = NewLinuxIOStatCollector(host.ctx, kHost, logs.Get("linux_iostat"));
    auto r = c->Collect();
    EXPECT_EQ(r.has_value(), k.ok);
    // Only a file that cannot be read leads to the command. With bad content the pass must fail
    // without running vmstat and without the fallback warning.
    EXPECT_TRUE(host.runner.calls().empty());
    EXPECT_EQ(logs.Err().find("[WARN]"), std::string::npos);
    if (!k.ok) {
      // Both searches stop before the line number, so the same text fits either failing case.
      EXPECT_NE(logs.Err().find("[ERROR] [linux_iostat] Failed to read " + root.Join("proc") +
                                "/diskstats: /proc/diskstats line "),
                std::string::npos)
          << logs.Err();
      EXPECT_NE(logs.Err().find("Failed to take initial IO stat snapshot: /proc/diskstats line "),
                std::string::npos);
    }
  }
}

// This host, both ways back to back: the command first, then the files, so
// a counter may only have grown in between.
TEST(LinuxIOStatCollectorTest, LiveReaderMatchesVmstat) {
  if (!std::filesystem::exists("/proc/diskstats")) GTEST_SKIP() << "no /proc/diskstats";
  auto output = DefaultCommandRunner().Run({"vmstat", "-d"});
  // A machine where vmstat cannot be run skips the comparison and does not fail it.
  if (!output) GTEST_SKIP() << "vmstat -d: " << output.error().message;
  auto text = ReadFile("/proc/diskstats");
  ASSERT_TRUE(text.has_value());
  // Stays unset when /sys/block cannot be opened or holds nothing, so an unreadable directory is
  // not handed on as an empty list of disks.
  std::optional<std::vector<std::string>> block;
  std::error_code ec;
  // With the error_code argument, a missing directory ends the loop at once and does not throw.
  for (std::filesystem::directory_iterator it("/sys/block", ec), end; !ec && it != end; ++it) {
    if (!block) block.emplace();
    block->push_back(it->path().filename().string());
  }
  const auto want = FormatVmStatCmd(*output);
  auto got = ReadDiskstats(*text, block);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The loop below uses one index for both lists, so a length mismatch must stop the test first.
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].Device);
    // Disks are matched by position, so both ways must keep the same disks in the same order.
    EXPECT_EQ((*got)[i].Device, want[i].Device);
    EXPECT_GE((*got)[i].IOPSRead, want[i].IOPSRead);
    EXPECT_GE((*got)[i].IOPSWrite, want[i].IOPSWrite);
    EXPECT_GE((*got)[i].SectorsRead, want[i].SectorsRead);
    EXPECT_GE((*got)[i].SectorsWrite, want[i].SectorsWrite);
    EXPECT_GE((*got)[i].MSRead, want[i].MSRead);
    EXPECT_GE((*got)[i].MSWrite, want[i].MSWrite);
  }
}

}  // namespace
}  // namespace vestro
