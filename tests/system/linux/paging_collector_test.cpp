/*
 * Drives two collectors, one for memory and swap rates and one for swap devices, against a pretend
 * host: a temporary /proc tree, a scripted command runner and a clock moved by hand. A test writes
 * the files or sets the command's output, calls Collect and compares the delivered metrics,
 * properties, records and log lines. The collectors keep state between calls, namely the last
 * counter reading with its time and the time of the last failed swapon, so the order of writing,
 * advancing the clock and collecting decides the result. The last test compares both sources of
 * swap devices on the real machine.
 */
#include "agent/system/linux/paging_collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "agent/system/shared/serverstats.h"
#include "agent/utils/look_path.h"
#include "fakes/fake_command_runner.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::FakeCommandRunner;
using ::vestro::testing::Fixture;
using ::vestro::testing::LogCapture;
using ::vestro::testing::TempDir;
using namespace std::chrono_literals;

constexpr char kHost[] = "Linux_5f3c9a";
// Fixed page size in bytes, so the expected rates do not depend on the machine that runs the
// tests: 120 pages in 60 s give 120 * 4096 / 60 = 8192.
constexpr double kPage = 4096;

// 2024-05-01 10:00:00 UTC.
const TimePoint kStart = TimePoint(std::chrono::seconds(1714557600));

// A host whose /proc lives in a temporary tree, with a fake clock and runner.
struct FakeHost {
  TempDir dir;
  FakeCommandRunner runner;
  // Stands still until a test calls Advance, so two passes without it happen at the same instant.
  FakeClock clock{kStart};
  HostPaths paths;
  // Holds pointers to the members above, so a FakeHost must stay where it is and outlive its
  // collectors. Unless a test sets use_commands to false, the swap collector runs swapon even with
  // /proc/swaps present.
  HostContext ctx;

  FakeHost() {
    // Sends reads of /proc into the temporary tree, so a file there counts as missing until a test
    // writes it.
    paths.With(HostPaths::kProc, dir.Join("proc"));
    ctx.runner = &runner;
    ctx.clock = &clock;
    ctx.paths = &paths;
  }
  void Meminfo(const std::string& text) { dir.Write("proc/meminfo", text); }
  // The counters are cast to whole numbers because to_string on a double would write 1000.000000.
  // The neighbouring keys make the collector find its two counters by name and not by line.
  void Vmstat(double pswpin, double pswpout) {
    dir.Write("proc/vmstat",
              "nr_free_pages 316435\npgpgin 27712860\npgpgout 148931684\n"
              "pswpin " +
                  std::to_string(static_cast<long long>(pswpin)) + "\npswpout " +
                  std::to_string(static_cast<long long>(pswpout)) + "\npgalloc_dma 1024\n");
  }
  void Remove(const std::string& rel) { std::filesystem::remove(dir.Join(rel)); }
};

// The metrics of the host as name -> text.
std::map<std::string, std::string> HostMetrics(const CollectResult& r,
                                               const std::string& uuid = kHost) {
  std::map<std::string, std::string> out;
  const MetricSet* set = r.metrics.GetEntity(uuid);
  // An unknown entity gives an empty map. Comparing the whole map therefore also catches a metric
  // that should not be there.
  if (set == nullptr) return out;
  for (const auto& [name, metric] : set->metrics()) out[name] = metric->Value;
  return out;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// --- memory -----------------------------------------------------------------

TEST(LinuxMemoryPagingCollectorTest, Identity) {
  FakeHost host;
  auto c = NewLinuxMemoryPagingCollector(host.ctx, kHost);
  EXPECT_EQ(c->Name(), "linux_memory_paging");
  EXPECT_EQ(c->GetEntityType(), "server");
  // Passes although neither /proc file exists yet: a missing source shows up in Collect, not here.
  EXPECT_TRUE(c->TryInit().has_value());
}

TEST(LinuxMemoryPagingCollectorTest, SmallHostGivesTheBytesAndTheUtilisation) {
  FakeHost host;
  host.Meminfo(Fixture("paging/meminfo_small"));
  host.Vmstat(0, 0);
  auto c = NewLinuxMemoryPagingCollector(host.ctx, kHost, GetLogger("linux_memory_paging"), kPage);
  HostState state;
  PassContext pass(state);
  auto r = c->Collect(pass);
  ASSERT_TRUE(r.has_value());
  // mem2 is the total minus the free part, 1024000 - 204800 = 819200, and mem_used is mem2 minus
  // the cache, 819200 - 409600 = 409600. That used part over the total gives the 40.00 percent of
  // mem_util.
  std::map<std::string, std::string> want = {
      {"mem_total", "1024000.00"}, {"mem_free", "204800.00"},     {"mem2", "819200.00"},
      {"mem_used", "409600.00"},   {"mem_fs_cache", "409600.00"}, {"mem_util", "40.00"},
      {"mem_available", "600.00"}, {"mem_shared", "20.00"},
  };
  EXPECT_EQ(HostMetrics(*r), want);  // no mem_buffer/mem_cached, no swap keys, no rates
  EXPECT_EQ(r->configurations.GetValue(kHost, "mem_total"), "1024000");
  EXPECT_FALSE(r->configurations.GetValue(kHost, "pgs").has_value());
  EXPECT_TRUE(r->architectures.empty());
  EXPECT_EQ(r->metrics.Size(), (std::pair<size_t, size_t>{1, 8}));

  // The utilisation also goes into the state behind the pass, as the number 40 and not as text.
  ServerStat mem = state.Stats().GetServerMemUtil();
  EXPECT_TRUE(mem.present);
  EXPECT_DOUBLE_EQ(mem.value, 40.0);
}

TEST(LinuxMemoryPagingCollectorTest, RealHostWithSwap) {
  FakeHost host;
  host.Meminfo(Fixture("paging/meminfo_x86_64"));
  host.dir.Write("proc/vmstat", Fixture("paging/vmstat_x86_64"));
  auto c = NewLinuxMemoryPagingCollector(host.ctx, kHost, GetLogger("linux_memory_paging"), kPage);
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  // A single pass has no earlier reading, so pgs1 and pgs2 are absent although vmstat is there.
  // pg_used is total_swap minus free_swap, 2097148 - 1985532 = 111616; that over the total gives
  // the 5.32 percent of pgs4, and pgs3 is the total divided by 1024, rounded to 2048.00.
  std::map<std::string, std::string> want = {
      {"mem_total", "16702885888.00"},
      {"mem_free", "1296117760.00"},
      {"mem2", "15406768128.00"},
      {"mem_used", "5698818048.00"},
      {"mem_fs_cache", "9707950080.00"},
      {"mem_util", "34.12"},
      {"mem_available", "10843512.00"},
      {"mem_shared", "402156.00"},
      {"total_swap", "2097148.00"},
      {"free_swap", "1985532.00"},
      {"pgs3", "2048.00"},
      {"pgs4", "5.32"},
      {"pg_used", "111616.00"},
  };
  EXPECT_EQ(HostMetrics(*r), want);
  EXPECT_EQ(r->configurations.GetValue(kHost, "mem_total"), "16702885888");
  // The property pgs carries the same percentage as the metric pgs4, and both are absent when
  // there is no percentage to give.
  EXPECT_EQ(r->configurations.GetValue(kHost, "pgs"), "5.32");
}

TEST(LinuxMemoryPagingCollectorTest, NoSwapConfiguredLeavesOutThePercentage) {
  FakeHost host;
  host.Meminfo(Fixture("paging/meminfo_noswap"));
  host.Vmstat(0, 0);
  LogCapture logs({"linux_memory_paging"});
  auto c = NewLinuxMemoryPagingCollector(host.ctx, kHost, logs.Get("linux_memory_paging"), kPage);
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  auto m = HostMetrics(*r);
  // With a total of 0 the percentage would be 0 / 0, which is not a number, so it is left out
  // while the two plain amounts stay at 0.00.
  EXPECT_FALSE(m.contains("pgs4"));
  EXPECT_EQ(m["pgs3"], "0.00");
  EXPECT_EQ(m["pg_used"], "0.00");
  EXPECT_EQ(m["mem_util"], "30.96");
  EXPECT_FALSE(r->configurations.GetValue(kHost, "pgs").has_value());
  EXPECT_EQ(r->configurations.GetValue(kHost, "mem_total"), "4122779648");
  for (const auto& [name, value] : m) {
    EXPECT_EQ(value.find("nan"), std::string::npos) << name;
  }
  EXPECT_NE(logs.Out().find("[DEBUG] [linux_memory_paging] Raw Swap metrics: "
                            "total_swap=0.000000, free_swap=0.000000\n"),
            std::string::npos)
      << logs.Out();
}

TEST(LinuxMemoryPagingCollectorTest, MeminfoMissingGivesEmptyResultsAndKeepsTheBaseline) {
  FakeHost host;
  host.Meminfo(Fixture("paging/meminfo_small"));
  host.Vmstat(1000, 500);
  LogCapture logs;
  auto c = NewLinuxMemoryPagingCollector(host.ctx, kHost, logs.Get("linux_memory_paging"), kPage);
  ASSERT_TRUE(c->Collect().has_value());  // baseline at t0

  host.Remove("proc/meminfo");
  host.Vmstat(99999, 99999);  // must not be read in this pass
  host.clock.Advance(60s);
  auto r = c->Collect();
  // A source that cannot be read is logged and leaves an empty result; Collect itself still
  // succeeds.
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->metrics.empty());
  EXPECT_TRUE(r->configurations.empty());
  EXPECT_EQ(logs.Err(),
            "[ERROR] [linux_memory_paging] failed to collect Memory metrics: "
            "command execution failed: open " +
                host.dir.Join("proc/meminfo") + ": no such file or directory\n");

  host.Meminfo(Fixture("paging/meminfo_small"));
  // Measured from 1000, the reading before the failed pass. Had 99999 become the baseline, 1120
  // would look like a counter that went back and the rates would be absent.
  host.Vmstat(1120, 500);
  host.clock.Advance(120s);
  r = c->Collect();
  ASSERT_TRUE(r.has_value());
  auto m = HostMetrics(*r);
  // 120 pages over the 180 seconds since the baseline.
  EXPECT_EQ(m["pgs1"], "2730.67");
  EXPECT_EQ(m["pgs2"], "0.00");
}

// --- paging rates -------------------------------------------------------------

TEST(LinuxMemoryPagingCollectorTest, RatesFromTheSecondPassAndNotAfterACounterWentBack) {
  FakeHost host;
  host.Meminfo(Fixture("paging/meminfo_x86_64"));
  LogCapture logs({"linux_memory_paging"});
  auto c = NewLinuxMemoryPagingCollector(host.ctx, kHost, logs.Get("linux_memory_paging"), kPage);

  struct Pass {
    std::chrono::seconds advance;
    double pswpin, pswpout;
    const char* pgs1;  // nullptr: no rates this pass
    const char* pgs2;
  };
  // Pass four holds a rise of 60 pages in pswpin, yet pgs1 is withheld as well, because one
  // counter going back drops both rates. The reading is stored all the same, so pass five gets
  // 48453 - 48393 = 60 and 72 - 12 = 60 pages, and 60 * 4096 / 60 = 4096 for each rate.
  const std::vector<Pass> passes = {
      {0s, 48213, 127906, nullptr, nullptr},    // first pass: baseline only
      {60s, 48333, 127906, "8192.00", "0.00"},  // 120 pages in over 60 s
      {60s, 48333, 127966, "0.00", "4096.00"},  // 60 pages out
      {60s, 48393, 12, nullptr, nullptr},       // pswpout went backwards
      {60s, 48453, 72, "4096.00", "4096.00"},   // against the new reading
  };
  int i = 0;
  for (const Pass& p : passes) {
    SCOPED_TRACE(i++);
    // The clock moves before Collect, since the interval is the time between two collecting
    // passes.
    host.clock.Advance(p.advance);
    host.Vmstat(p.pswpin, p.pswpout);
    auto r = c->Collect();
    ASSERT_TRUE(r.has_value());
    auto m = HostMetrics(*r);
    if (p.pgs1 == nullptr) {
      EXPECT_FALSE(m.contains("pgs1"));
      EXPECT_FALSE(m.contains("pgs2"));
    } else {
      EXPECT_EQ(m["pgs1"], p.pgs1);
      EXPECT_EQ(m["pgs2"], p.pgs2);
    }
    EXPECT_TRUE(m.contains("mem_util"));
  }
  EXPECT_EQ(Count(logs.Out(), "Calculating paging metrics: "), 3);
  EXPECT_NE(logs.Out().find("[DEBUG] [linux_memory_paging] Calculating paging metrics: "
                            "diff={120 0}, intervalSeconds=60.00\n"),
            std::string::npos)
      << logs.Out();
  EXPECT_NE(logs.Out().find("[DEBUG] [linux_memory_paging] Calculated paging metrics: "
                            "pgs1=8192.000000, pgs2=0.000000\n"),
            std::string::npos);
  // In this log line pgs1 is the raw pswpin counter, while in the one above it is the rate in
  // bytes per second.
  EXPECT_NE(logs.Out().find("[DEBUG] [linux_memory_paging] Parsed paging metric: "
                            "pgs1=48333.000000\n"),
            std::string::npos);
  EXPECT_EQ(Count(logs.Out(), "Saving current paging snapshot: "), 5);
  EXPECT_EQ(logs.Err(), "");
}

TEST(LinuxMemoryPagingCollectorTest, RatesUseTheTimeThatReallyPassed) {
  // A pass whose /proc/vmstat could not be read keeps the old baseline; the
  // next rate spans both intervals and must not come out doubled.
  FakeHost host;
  host.Meminfo(Fixture("paging/meminfo_small"));
  LogCapture logs;
  auto c = NewLinuxMemoryPagingCollector(host.ctx, kHost, logs.Get("linux_memory_paging"), kPage);
  host.Vmstat(1000, 0);
  ASSERT_TRUE(c->Collect().has_value());

  // Without vmstat the memory metrics survive, but without meminfo nothing is delivered, as an
  // earlier test shows.
  host.Remove("proc/vmstat");
  host.clock.Advance(60s);
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  auto m = HostMetrics(*r);
  EXPECT_EQ(m["mem_util"], "40.00");  // memory metrics still there
  EXPECT_FALSE(m.contains("pgs1"));
  EXPECT_EQ(r->configurations.GetValue(kHost, "mem_total"), "1024000");
  EXPECT_EQ(logs.Err(),
            "[ERROR] [linux_memory_paging] failed to collect Memory metrics: "
            "command execution failed: open " +
                host.dir.Join("proc/vmstat") + ": no such file or directory\n");

  // 1240 - 1000 = 240 pages, times 4096, over 120 s is 8192. Dividing by the last 60 s alone would
  // give 16384.
  host.Vmstat(1240, 0);
  host.clock.Advance(60s);
  r = c->Collect();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(HostMetrics(*r)["pgs1"], "8192.00");  // 240 pages over 120 s
}

TEST(LinuxMemoryPagingCollectorTest, NoTimePassedGivesNoRates) {
  FakeHost host;
  host.Meminfo(Fixture("paging/meminfo_small"));
  auto c = NewLinuxMemoryPagingCollector(host.ctx, kHost, GetLogger("linux_memory_paging"), kPage);
  host.Vmstat(1000, 0);
  ASSERT_TRUE(c->Collect().has_value());
  host.Vmstat(1120, 0);
  auto r = c->Collect();  // same instant
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(HostMetrics(*r).contains("pgs1"));
  // The rate below is 120 pages over 60 s, counted from 1120, so the pass at the same instant
  // replaced the baseline although it gave no rates. Counted from 1000 it would be 16384.
  host.Vmstat(1240, 0);
  host.clock.Advance(60s);
  r = c->Collect();
  EXPECT_EQ(HostMetrics(*r)["pgs1"], "8192.00");
}

TEST(LinuxMemoryPagingCollectorTest, PageSizeOfTheHost) {
  // The swap counters count pages of the kernel's page size (64 KiB on many
  // POWER kernels).
  FakeHost host;
  host.Meminfo(Fixture("paging/meminfo_small"));
  // 65536 takes the place of kPage: 120 * 65536 / 60 = 131072 bytes per second in, and half of
  // that out.
  auto c = NewLinuxMemoryPagingCollector(host.ctx, kHost, GetLogger("linux_memory_paging"), 65536);
  host.Vmstat(0, 0);
  ASSERT_TRUE(c->Collect().has_value());
  host.Vmstat(120, 60);
  host.clock.Advance(60s);
  auto m = HostMetrics(*c->Collect());
  EXPECT_EQ(m["pgs1"], "131072.00");
  EXPECT_EQ(m["pgs2"], "65536.00");
}

TEST(LinuxMemoryPagingCollectorTest, ACounterThatDoesNotParseIsLoggedAndCountsAsZero) {
  FakeHost host;
  host.Meminfo(Fixture("paging/meminfo_small"));
  host.dir.Write("proc/vmstat", Fixture("paging/vmstat_malformed"));
  LogCapture logs;
  auto c = NewLinuxMemoryPagingCollector(host.ctx, kHost, logs.Get("linux_memory_paging"), kPage);
  // A bad counter does not fail the pass; it is stored as 0 and becomes part of the baseline.
  ASSERT_TRUE(c->Collect().has_value());
  EXPECT_EQ(logs.Err(),
            "[ERROR] [linux_memory_paging] failed to parse stat 48x13: "
            "parsing \"48x13\": invalid syntax\n");
  // Next pass: pswpin now reads 120, counted from the 0 of the bad reading.
  host.Vmstat(120, 127906);
  host.clock.Advance(60s);
  EXPECT_EQ(HostMetrics(*c->Collect())["pgs1"], "8192.00");
}

TEST(SystemPageSizeTest, IsAPowerOfTwo) {
  double size = SystemPageSize();
  EXPECT_GE(size, 4096);
  long n = static_cast<long>(size);
  // n & (n - 1) clears the lowest set bit, so for a positive n it is 0 just when n is a power of
  // two, as in 4096 & 4095. Zero would pass here too, which is why the lower bound is checked
  // above.
  EXPECT_EQ(n & (n - 1), 0);
}

// --- swap devices ---------------------------------------------------------------

constexpr char kSwapon[] = "swapon --show --bytes --noheadings";

TEST(LinuxPgsDeviceCollectorTest, Identity) {
  FakeHost host;
  auto c = NewLinuxPgsDeviceCollector(host.ctx, kHost);
  EXPECT_EQ(c->Name(), "linux_pgs_device");
  EXPECT_EQ(c->GetEntityType(), "pgs_device");
  EXPECT_TRUE(c->TryInit().has_value());
}

TEST(LinuxPgsDeviceCollectorTest, OneEntityPropertyAndRecordPerDevice) {
  FakeHost host;
  host.runner.Set(kSwapon, Fixture("paging/swapon_two_devices"));
  auto c = NewLinuxPgsDeviceCollector(host.ctx, kHost);
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());

  // The ids are written out here, while a later test calls SwapDeviceItemId, so a change in how an
  // id is derived fails in this test.
  const std::string dm1 = std::string(kHost) + "_a764b931ab";
  const std::string file = std::string(kHost) + "_4183efdb70";
  EXPECT_EQ(r->metrics.Size(), (std::pair<size_t, size_t>{2, 2}));
  EXPECT_EQ(HostMetrics(*r, dm1),
            (std::map<std::string, std::string>{{"paging_usage_percent", "12.50"}}));
  EXPECT_EQ(HostMetrics(*r, file),
            (std::map<std::string, std::string>{{"paging_usage_percent", "0.00"}}));
  EXPECT_EQ(r->configurations.GetValue(dm1, "pgs_device"), "/dev/dm-1");
  EXPECT_EQ(r->configurations.GetValue(file, "pgs_device"), "/swapfile");
  // The properties belong to the devices; the host gets none of its own and is tied to them as
  // their parent below.
  EXPECT_FALSE(r->configurations.GetConfsByUUID(kHost));

  // An ASSERT, because the code below indexes the vector, and reading past its end is undefined.
  ASSERT_EQ(r->architectures.size(), 2u);
  const Architecture& a = r->architectures[0];
  EXPECT_EQ(a.item_id, dm1);
  EXPECT_EQ(a.label, "/dev/dm-1");
  EXPECT_EQ(a.object_id, "linux");
  EXPECT_EQ(a.hw_type, "linux");
  EXPECT_EQ(a.subsystem, "pgs_device");
  EXPECT_EQ(a.parents, std::vector<std::string>{kHost});
  EXPECT_TRUE(a.children.empty());
  EXPECT_TRUE(a.interfaces.empty());
  EXPECT_EQ(a.agent_type, "linux");
  EXPECT_TRUE(a.wwn.empty() && a.wwns.empty() && a.target_wwn.empty() && a.target_wwns.empty());
  EXPECT_EQ(r->architectures[1].item_id, file);
  EXPECT_EQ(r->architectures[1].label, "/swapfile");
}

TEST(LinuxPgsDeviceCollectorTest, ZeroSizeSkippedAndNegativeUseIsZero) {
  FakeHost host;
  host.runner.Set(kSwapon, Fixture("paging/swapon_odd_lines"));
  auto c = NewLinuxPgsDeviceCollector(host.ctx, kHost);
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->architectures.size(), 2u);
  EXPECT_EQ(r->architectures[0].label, "/dev/sdb2");
  EXPECT_EQ(r->architectures[1].label, "/swap/file");
  EXPECT_EQ(HostMetrics(*r, std::string(kHost) + "_af23013d36")["paging_usage_percent"], "0.00");
  EXPECT_EQ(HostMetrics(*r, std::string(kHost) + "_65b1f80b14")["paging_usage_percent"], "50.00");
}

TEST(LinuxPgsDeviceCollectorTest, NoSwapDevices) {
  FakeHost host;
  host.runner.Set(kSwapon, "");
  auto c = NewLinuxPgsDeviceCollector(host.ctx, kHost);
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->metrics.empty());
  EXPECT_TRUE(r->configurations.empty());
  EXPECT_TRUE(r->architectures.empty());
}

TEST(LinuxPgsDeviceCollectorTest, MissingSwaponIsTriedOncePer24Hours) {
  FakeHost host;  // the fake runner does not know swapon: it fails like a missing program
  LogCapture logs;
  auto c = NewLinuxPgsDeviceCollector(host.ctx, kHost, logs.Get("linux_pgs_device"));

  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->metrics.empty() && r->configurations.empty() && r->architectures.empty());
  EXPECT_EQ(host.runner.CountCalls(kSwapon), 1);
  EXPECT_EQ(Count(logs.Err(),
                  "[ERROR] [linux_pgs_device] swapon not available on this device, "
                  "will retry in 24h: command execution failed"),
            1)
      << logs.Err();

  // One pass a minute for the rest of the day: no attempt.
  for (int i = 0; i < 24 * 60 - 1; ++i) {
    // The loop takes the clock to 1439 minutes after the attempt, one short of the 1440 that make
    // 24 hours.
    host.clock.Advance(60s);
    ASSERT_TRUE(c->Collect().has_value());
  }
  EXPECT_EQ(host.runner.CountCalls(kSwapon), 1);

  host.clock.Advance(60s);  // 24 hours after the failed attempt
  r = c->Collect();
  ASSERT_TRUE(r.has_value());
  // The wait ends at exactly 24 hours, so the limit itself counts as over.
  EXPECT_EQ(host.runner.CountCalls(kSwapon), 2);
  // A second failure in a row is logged at INFO, not ERROR, so a host without swapon reports its
  // error once.
  EXPECT_EQ(logs.Out(),
            "[INFO] [linux_pgs_device] swapon still not available on this device, "
            "will retry in 24h\n");

  // The wait runs from the latest attempt: 23 hours after the second one nothing is run, and one
  // more hour brings the third.
  host.clock.Advance(23h);
  ASSERT_TRUE(c->Collect().has_value());
  EXPECT_EQ(host.runner.CountCalls(kSwapon), 2);
  host.clock.Advance(1h);
  ASSERT_TRUE(c->Collect().has_value());
  EXPECT_EQ(host.runner.CountCalls(kSwapon), 3);
  EXPECT_EQ(Count(logs.Out(), "swapon still not available"), 2);
  EXPECT_EQ(Count(logs.Err(), "swapon not available"), 1);
}

TEST(LinuxPgsDeviceCollectorTest, WorkingAgainResetsTheBackOff) {
  FakeHost host;
  LogCapture logs;
  auto c = NewLinuxPgsDeviceCollector(host.ctx, kHost, logs.Get("linux_pgs_device"));
  host.runner.SetFailure(kSwapon, "exit status 4");
  ASSERT_TRUE(c->Collect().has_value());

  host.runner.Set(kSwapon, Fixture("paging/swapon_two_devices"));
  // Without this step the collector would still be waiting and would not run the command that now
  // works.
  host.clock.Advance(24h);
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->architectures.size(), 2u);
  host.clock.Advance(60s);
  EXPECT_EQ(c->Collect()->architectures.size(), 2u);  // tried every pass again
  // One failed run, then two that worked a minute apart: success ends the wait at once.
  EXPECT_EQ(host.runner.CountCalls(kSwapon), 3);

  host.runner.SetFailure(kSwapon, "exit status 4");
  host.clock.Advance(60s);
  ASSERT_TRUE(c->Collect().has_value());
  // A new outage: reported at ERROR again.
  EXPECT_EQ(Count(logs.Err(),
                  "[ERROR] [linux_pgs_device] swapon not available on this device, "
                  "will retry in 24h: command execution failed: exit status 4\n"),
            2)
      << logs.Err();
  EXPECT_EQ(logs.Out(), "");
}


// --- swap devices through /proc/swaps ----------------------------------------


// Everything a pass of the swap device collector delivers, as text.
std::string Delivered(const CollectResult& r) {
  std::string out;
  for (const auto& id : r.metrics.GetAllEntities()) {
    for (const auto& [name, metric] : r.metrics.GetEntity(id)->metrics()) {
      out += id + " " + name + "=" + metric->Value + "\n";
    }
    out += id + " pgs_device=" + r.configurations.GetValue(id, "pgs_device").value_or("-") + "\n";
  }
  // Records keep their order, so two sources that list the same devices in another order differ.
  // front() needs a parent, and the collector gives the host as one.
  for (const auto& a : r.architectures) {
    out += a.item_id + " label=" + a.label + " parents=" + a.parents.front() + "\n";
  }
  return out;
}

TEST(LinuxPgsDeviceCollectorTest, ReaderDeliversWhatTheCommandDelivers) {
  for (const std::string dir : {"partition_and_file", "blanks_in_names", "odd_lines"}) {
    SCOPED_TRACE(dir);
    const std::string base = "paging/native/" + dir + "/";
    FakeHost commands;
    commands.runner.Set(kSwapon, Fixture(base + "swapon"));
    auto by_command = NewLinuxPgsDeviceCollector(commands.ctx, kHost)->Collect();

    FakeHost readers;
    readers.ctx.use_commands = false;
    readers.dir.Write("proc/swaps", Fixture(base + "swaps"));
    auto by_reader = NewLinuxPgsDeviceCollector(readers.ctx, kHost)->Collect();

    ASSERT_TRUE(by_command.has_value() && by_reader.has_value());
    // Two empty results would be equal too, so this makes sure there is something to compare.
    EXPECT_FALSE(by_command->architectures.empty());
    EXPECT_EQ(Delivered(*by_reader), Delivered(*by_command));
    // The runner was not asked at all, so the result came from the table.
    EXPECT_TRUE(readers.runner.calls().empty());
  }
}

TEST(LinuxPgsDeviceCollectorTest, MissingSwapTableFallsBackToSwaponForGood) {
  FakeHost host;
  // The table is asked for but has not been written, so opening it fails and the collector turns
  // to swapon.
  host.ctx.use_commands = false;
  host.runner.Set(kSwapon, Fixture("paging/swapon_two_devices"));
  LogCapture logs({}, Level::kInfo);
  auto c = NewLinuxPgsDeviceCollector(host.ctx, kHost, logs.Get("linux_pgs_device"));

  auto first = c->Collect();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->architectures.size(), 2u);
  // The file appearing later changes nothing: the command stays.
  host.dir.Write("proc/swaps", Fixture("paging/native/live_none/swaps"));
  auto second = c->Collect();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->architectures.size(), 2u);

  EXPECT_EQ(host.runner.CountCalls(kSwapon), 2);
  EXPECT_EQ(Count(logs.Err(), "[WARN] [linux_pgs_device] Cannot read /proc/swaps (open " +
                                  host.dir.Join("proc") +
                                  "/swaps: no such file or directory); using `" + kSwapon +
                                  "` instead\n"),
            1)
      << logs.Err();
  EXPECT_EQ(Count(logs.Err(), "[WARN]"), 1);
}

TEST(LinuxPgsDeviceCollectorTest, UseCommandsRunsSwaponWithTheTablePresent) {
  FakeHost host;
  // The table is there, but use_commands is left at its default, which picks the command.
  host.dir.Write("proc/swaps", Fixture("paging/native/live_none/swaps"));
  host.runner.Set(kSwapon, Fixture("paging/swapon_two_devices"));
  auto r = NewLinuxPgsDeviceCollector(host.ctx, kHost)->Collect();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->architectures.size(), 2u);
  EXPECT_EQ(host.runner.CountCalls(kSwapon), 1);
}

TEST(LinuxPgsDeviceCollectorTest, BadSwapTableIsNotAFallBack) {
  FakeHost host;
  host.ctx.use_commands = false;
  LogCapture logs({}, Level::kInfo);
  auto c = NewLinuxPgsDeviceCollector(host.ctx, kHost, logs.Get("linux_pgs_device"));
  // Three passes of one collector. The empty text has no line to complain about, the second text
  // has two bad lines, and the third has three fields where a swap area has five: name, type,
  // size, used and priority.
  for (const std::string text : {std::string(), std::string("garbage\n\x01\x02 x y z\n"),
                                 std::string("/dev/sda2 partition 1024")}) {
    host.dir.Write("proc/swaps", text);
    auto r = c->Collect();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->architectures.empty()) << text;
  }
  // No command is run: a table that opens but does not parse is still the source, unlike a table
  // that is missing.
  EXPECT_TRUE(host.runner.calls().empty());
  // No fall-back; the lines that are no swap area are named, one WARN a pass.
  const std::string table = host.dir.Join("proc") + "/swaps";
  // Compares the complete log, so the empty table must add nothing to it. Unprintable bytes appear
  // as escapes.
  EXPECT_EQ(logs.All(), "[WARN] [linux_pgs_device] " + table +
                            ": 2 line(s) that do not read as a swap area, left out: "
                            "\"garbage\", \"\\x01\\x02 x y z\"\n"
                            "[WARN] [linux_pgs_device] " +
                            table +
                            ": 1 line(s) that do not read as a swap area, left out: "
                            "\"/dev/sda2 partition 1024\"\n");
}

// A swap file whose name holds blanks, a tab and a newline: one area on
// either path, under its whole name; swapon's escapes are decoded.
TEST(LinuxPgsDeviceCollectorTest, SwapNamesAreWholeOnBothPaths) {
  FakeHost commands;
  // swapon leaves blanks in the name as they are, so the name is what stands before the last four
  // columns. An escape takes exactly two hex digits: in \x09c and \x0ad the c and the d belong to
  // the name.
  commands.runner.Set(kSwapon,
                      "/swap a b\\x09c\\x0ad file 2048 1024 -2\n/dev/sdb2 partition 4096 0 -3");
  auto by_command = NewLinuxPgsDeviceCollector(commands.ctx, kHost)->Collect();
  FakeHost readers;
  readers.ctx.use_commands = false;
  // The same areas in the form of the kernel's table: sizes in KiB instead of bytes, and three
  // octal digits for a blank, tab or newline. 1 of 2 here and 1024 of 2048 above both give 50
  // percent.
  readers.dir.Write("proc/swaps",
                    "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
                    "/swap\\040a\\040b\\011c\\012d file\t2\t1\t-2\n"
                    "/dev/sdb2 partition\t4\t0\t-3\n");
  auto by_reader = NewLinuxPgsDeviceCollector(readers.ctx, kHost)->Collect();
  ASSERT_TRUE(by_command.has_value() && by_reader.has_value());
  for (const CollectResult* r : {&*by_command, &*by_reader}) {
    ASSERT_EQ(r->architectures.size(), 2u);
    // The id is made from the decoded name, so both paths give one id for one swap file.
    const std::string id = SwapDeviceItemId(kHost, "/swap a b\tc\nd");
    EXPECT_EQ(r->architectures[0].item_id, id);
    EXPECT_EQ(r->architectures[0].label, "/swap a b\tc\nd");
    EXPECT_EQ(r->configurations.GetValue(id, "pgs_device"), "/swap a b\tc\nd");
    EXPECT_EQ(HostMetrics(*r, id)["paging_usage_percent"], "50.00");
  }
}

TEST(LinuxPgsDeviceCollectorLiveTest, ReaderAgreesWithSwaponOnThisMachine) {
  // Both sources are needed for the comparison, so the test is skipped where swapon is missing or
  // the table cannot be read.
  if (!IsOnPath("swapon") || ::access("/proc/swaps", R_OK) != 0) {
    GTEST_SKIP() << "no swapon or /proc/swaps here";
  }
  HostContext commands;  // the real runner, clock and paths
  auto by_command = NewLinuxPgsDeviceCollector(commands, kHost)->Collect();
  HostContext readers = RealHost();
  auto by_reader = NewLinuxPgsDeviceCollector(readers, kHost)->Collect();
  ASSERT_TRUE(by_command.has_value() && by_reader.has_value());
  // The device list and names must agree; the use of a device may move.
  std::vector<std::string> want, got;
  // Compares id and name in listing order. Without swap on the machine both lists are empty and
  // agree.
  for (const auto& a : by_command->architectures) want.push_back(a.item_id + " " + a.label);
  for (const auto& a : by_reader->architectures) got.push_back(a.item_id + " " + a.label);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vestro
