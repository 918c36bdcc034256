/*
 * Follows the ARC counters from the kstat text to percentages. The parser fills a set of counters,
 * two sets are compared to give shares of the activity between them, and the collector keeps the
 * last good set as the baseline for its next pass. The first pass therefore reports nothing, and
 * neither does one where a counter went back. The collector tests rewrite one file under a
 * temporary proc directory between calls to Collect, so each result depends on the passes before
 * it.
 */
#include "agent/system/linux/zfs/arcstat_collector.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/system/linux/zfs/arcstat_parser.h"
#include "fakes/fake_command_runner.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::FakeCommandRunner;
using ::vestro::testing::Fixture;
using ::vestro::testing::LogCapture;
using ::vestro::testing::TempDir;
using Map = std::map<std::string, std::string>;

constexpr char kHost[] = "Linux_8d2f01";

// --- parser -------------------------------------------------------------------

TEST(ParseArcCountersTest, ModuleWithL2arc) {
  ArcCounters c = ParseArcCounters(Fixture("zfs/arcstats_l2arc.txt"));
  EXPECT_EQ(c, (ArcCounters{18446744, 2048, 123456, 5000, 15000, 1048576, 262144, true}));
}

TEST(ParseArcCountersTest, OlderModuleWithoutIohitsAndL2Misses) {
  ArcCounters c = ParseArcCounters(Fixture("zfs/arcstats_old_module.txt"));
  EXPECT_EQ(c.Hits, 5000);
  EXPECT_EQ(c.IOHits, 0);
  EXPECT_EQ(c.Misses, 1000);
  // "l2_hits" alone is no L2ARC.
  EXPECT_FALSE(c.HasL2);
}

TEST(ParseArcCountersTest, OddLines) {
  // The value is the third field and must be a number, so the first two lines set nothing.
  // Negative values and extra fields are accepted, and names are case-sensitive, which leaves hits
  // at 12 and not 99.
  ArcCounters c = ParseArcCounters("hits 4\nhits 4 x\nmisses 4 -7\nhits 4 12 extra\nHITS 4 99\n");
  EXPECT_EQ(c.Hits, 12);
  EXPECT_EQ(c.Misses, -7);
}

ArcCounters Arc(int64_t hits, int64_t iohits, int64_t misses) {
  ArcCounters c;
  c.Hits = hits;
  c.IOHits = iohits;
  c.Misses = misses;
  return c;
}

ArcCounters WithL2(ArcCounters c, int64_t l2hits, int64_t l2misses, int64_t asize,
                   int64_t prefetch) {
  c.L2Hits = l2hits;
  c.L2Misses = l2misses;
  c.L2Asize = asize;
  c.L2PrefetchAsize = prefetch;
  // Set explicitly, because counters that are all 0 still differ from having no L2ARC at all.
  c.HasL2 = true;
  return c;
}

struct ShareCase {
  std::string name;
  ArcCounters prev;
  ArcCounters cur;
  ArcShares::Outcome outcome;
  Map metrics;
};

class ArcSharesTest : public ::testing::TestWithParam<ShareCase> {};

// The maps are compared whole, so a key too many fails just like a wrong value. The reset cases
// expect no metrics at all.
TEST_P(ArcSharesTest, Shares) {
  const ShareCase& c = GetParam();
  ArcShares s = ComputeArcShares(c.prev, c.cur);
  EXPECT_EQ(s.outcome, c.outcome);
  EXPECT_EQ(s.metrics, c.metrics);
}

// Shares are taken of the differences: 100 to 190 hits and 50 to 60 misses are 90 and 10 of 100.
// Rounded thirds add up to 99.99 and are left so. Without activity the values are a plain "0",
// except that the L2 hit share becomes "100". l2miss_pref is not a difference but the current
// prefetch size over the current size, 250 of 1000. For a reset it is enough that one counter went
// down, as with the L2 misses from 10 to 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArcSharesTest,
    ::testing::Values(
        ShareCase{"NinetyTen",
                  Arc(100, 0, 50),
                  Arc(190, 0, 60),
                  ArcShares::Outcome::kReport,
                  {{"hit_percent", "90.00"}, {"ioh_percent", "0.00"}, {"miss_percent", "10.00"}}},
        ShareCase{"Thirds",
                  Arc(0, 0, 0),
                  Arc(1, 1, 1),
                  ArcShares::Outcome::kReport,
                  {{"hit_percent", "33.33"}, {"ioh_percent", "33.33"}, {"miss_percent", "33.33"}}},
        ShareCase{"IdleWithoutL2",
                  Arc(7, 7, 7),
                  Arc(7, 7, 7),
                  ArcShares::Outcome::kReport,
                  {{"hit_percent", "0"}, {"ioh_percent", "0"}, {"miss_percent", "0"}}},
        ShareCase{"IdleWithL2",
                  WithL2(Arc(7, 0, 7), 3, 3, 0, 0),
                  WithL2(Arc(7, 0, 7), 3, 3, 0, 0),
                  ArcShares::Outcome::kReport,
                  {{"hit_percent", "0"},
                   {"ioh_percent", "0"},
                   {"miss_percent", "0"},
                   {"l2hit_percent", "100"},
                   {"l2miss_percent", "0"},
                   {"l2miss_pref", "0"}}},
        ShareCase{"L2Shares",
                  WithL2(Arc(0, 0, 0), 10, 10, 1000, 0),
                  WithL2(Arc(3, 0, 1), 13, 11, 1000, 250),
                  ArcShares::Outcome::kReport,
                  {{"hit_percent", "75.00"},
                   {"ioh_percent", "0.00"},
                   {"miss_percent", "25.00"},
                   {"l2hit_percent", "75.00"},
                   {"l2miss_percent", "25.00"},
                   {"l2miss_pref", "25.00"}}},
        // L2 keys need an L2ARC in both readings.
        ShareCase{"L2OnlyNow",
                  Arc(0, 0, 0),
                  WithL2(Arc(1, 0, 0), 5, 5, 10, 5),
                  ArcShares::Outcome::kReport,
                  {{"hit_percent", "100.00"}, {"ioh_percent", "0.00"}, {"miss_percent", "0.00"}}},
        ShareCase{
            "HitsReset", Arc(5000, 0, 10), Arc(100, 0, 20), ArcShares::Outcome::kArcReset, {}},
        ShareCase{"IohitsReset", Arc(1, 9, 1), Arc(2, 8, 2), ArcShares::Outcome::kArcReset, {}},
        ShareCase{"L2Reset",
                  WithL2(Arc(1, 0, 1), 10, 10, 0, 0),
                  WithL2(Arc(2, 0, 2), 10, 9, 0, 0),
                  ArcShares::Outcome::kL2Reset,
                  {}},
        // An L2 counter going back without an L2ARC in the old reading is
        // no reset.
        ShareCase{"L2AppearsLower",
                  Arc(1, 0, 1),
                  WithL2(Arc(2, 0, 1), 0, 0, 0, 0),
                  ArcShares::Outcome::kReport,
                  {{"hit_percent", "100.00"}, {"ioh_percent", "0.00"}, {"miss_percent", "0.00"}}}),
    [](const auto& info) { return info.param.name; });

// --- collector ------------------------------------------------------------------

struct ArcHost {
  // ctx points at the runner and the paths beside it, so the host must outlive its collector and
  // must not be copied or moved. No arcstats file exists until a test writes one.
  TempDir dir;
  FakeCommandRunner runner;
  HostPaths paths;
  HostContext ctx;
  LogCapture logs{{"zfs_arcstat"}};

  ArcHost() {
    paths.With(HostPaths::kProc, dir.Join("proc"));
    ctx.runner = &runner;
    ctx.paths = &paths;
  }
  void Write(const std::string& text) { dir.Write("proc/spl/kstat/zfs/arcstats", text); }
  // Replaces the whole file. The two header lines come first, as in a real kstat, and more takes
  // further complete lines, such as the L2 counters.
  void Counters(int64_t hits, int64_t misses, const std::string& more = "") {
    Write("13 1 0x01 147 39984 5587185468 2871290361947\nname type data\nhits 4 " +
          std::to_string(hits) + "\nmisses 4 " + std::to_string(misses) + "\n" + more);
  }
  std::unique_ptr<LinuxZFSArcstatCollector> Collector() {
    return NewLinuxZFSArcstatCollector(ctx, kHost, logs.Get("zfs_arcstat"));
  }
};

Map HostMetrics(const CollectResult& r) {
  Map out;
  // A result without this host gives an empty map, so a skipped pass and one without metrics look
  // alike here.
  if (const MetricSet* set = r.metrics.GetEntity(kHost)) {
    for (const auto& [name, metric] : set->metrics()) out[name] = metric->Value;
  }
  return out;
}

TEST(LinuxZFSArcstatCollectorTest, IdentityAndTryInit) {
  ArcHost host;
  auto c = host.Collector();
  EXPECT_EQ(c->Name(), "zfs_arcstat");
  EXPECT_EQ(c->GetEntityType(), "server");
  // The message names the usual /proc path even though the lookup happens in the temporary
  // directory.
  EXPECT_EQ(c->TryInit().error().message,
            "/proc/spl/kstat/zfs/arcstats not available, skipping ZFS arcstat collection");
  host.Counters(1, 1);
  // The same collector succeeds once the file is there, so an earlier failure is not remembered.
  EXPECT_TRUE(c->TryInit().has_value());
  // The file is read directly, never through a process.
  EXPECT_TRUE(host.runner.calls().empty());
}

TEST(LinuxZFSArcstatCollectorTest, BaselineThenShares) {
  ArcHost host;
  auto c = host.Collector();
  host.Counters(1000, 100);
  auto first = c->Collect().value();
  // The baseline pass is a success with no metrics, not an error.
  EXPECT_TRUE(first.metrics.empty());
  EXPECT_NE(host.logs.Out().find("[INFO] [zfs_arcstat] First run — storing baseline, no metrics "
                                 "emitted"),
            std::string::npos);

  // No "iohits" in the file: its share is 0.00 whenever there was activity.
  host.Counters(1090, 110);
  auto second = c->Collect().value();
  EXPECT_EQ(HostMetrics(second),
            (Map{{"hit_percent", "90.00"}, {"ioh_percent", "0.00"}, {"miss_percent", "10.00"}}));
  EXPECT_TRUE(second.configurations.empty());
  EXPECT_TRUE(second.architectures.empty());

  // Idle interval.
  auto third = c->Collect().value();
  // The file was not rewritten, so the differences are zero. It also shows that the second pass
  // replaced the baseline: against the first reading the hit share would be 90.00 again.
  EXPECT_EQ(HostMetrics(third),
            (Map{{"hit_percent", "0"}, {"ioh_percent", "0"}, {"miss_percent", "0"}}));
}

TEST(LinuxZFSArcstatCollectorTest, L2arcWithoutMissesHasNoL2Keys) {
  ArcHost host;
  auto c = host.Collector();
  // There is no l2_misses line, so this does not count as an L2ARC, although hits and sizes are
  // given.
  host.Counters(10, 10, "l2_hits 4 5\nl2_asize 4 1000\nl2_prefetch_asize 4 250\n");
  ASSERT_TRUE(c->Collect().has_value());
  host.Counters(20, 20, "l2_hits 4 9\nl2_asize 4 1000\nl2_prefetch_asize 4 250\n");
  Map m = HostMetrics(c->Collect().value());
  // Just the three ARC keys. Hits and misses both rose by 10, hence 50.00.
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at("hit_percent"), "50.00");

  host.Counters(30, 20, "l2_hits 4 12\nl2_misses 4 1\nl2_asize 4 1000\nl2_prefetch_asize 4 250\n");
  ASSERT_TRUE(c->Collect().has_value());  // the old reading had no L2ARC
  host.Counters(40, 20, "l2_hits 4 15\nl2_misses 4 2\nl2_asize 4 1000\nl2_prefetch_asize 4 250\n");
  m = HostMetrics(c->Collect().value());
  // Between the last two readings L2 hits went from 12 to 15 and misses from 1 to 2, so 3 of 4
  // lookups hit.
  EXPECT_EQ(m.at("l2hit_percent"), "75.00");
  EXPECT_EQ(m.at("l2miss_percent"), "25.00");
  EXPECT_EQ(m.at("l2miss_pref"), "25.00");
}

TEST(LinuxZFSArcstatCollectorTest, CounterResetSkipsOnePass) {
  ArcHost host;
  auto c = host.Collector();
  host.Counters(5000, 100);
  ASSERT_TRUE(c->Collect().has_value());
  // Only the hits go back; the misses still rise. One falling counter is enough to drop the whole
  // pass, yet the reading is stored as the new baseline.
  host.Counters(100, 150);
  EXPECT_TRUE(c->Collect().value().metrics.empty());
  EXPECT_NE(host.logs.Err().find(
                "[WARN] [zfs_arcstat] ARC counters reset detected (hits 5000→100), skipping this "
                "cycle"),
            std::string::npos);
  // The next pass reports against the new baseline of 100.
  host.Counters(190, 160);
  // Hits from 100 to 190 and misses from 150 to 160 make 90 of 100.
  EXPECT_EQ(HostMetrics(c->Collect().value()).at("hit_percent"), "90.00");
}

TEST(LinuxZFSArcstatCollectorTest, FailedReadKeepsTheBaseline) {
  ArcHost host;
  auto c = host.Collector();
  host.Counters(100, 100);
  ASSERT_TRUE(c->Collect().has_value());
  std::filesystem::remove(host.dir.Join("proc/spl/kstat/zfs/arcstats"));
  // A failed read is logged, but Collect still returns a value, one without metrics.
  EXPECT_TRUE(c->Collect().value().metrics.empty());
  EXPECT_NE(host.logs.Err().find("[ERROR] [zfs_arcstat] Failed to read arcstats: failed to read "
                                 "arcstats: open "),
            std::string::npos);
  // The interval covers both passes.
  host.Counters(190, 110);
  // Measured from the reading before the failure: 90 more hits and 10 more misses. Had the failed
  // pass cleared the baseline, this pass would have no metrics and at() would throw.
  EXPECT_EQ(HostMetrics(c->Collect().value()).at("miss_percent"), "10.00");
}

}  // namespace
}  // namespace vestro
