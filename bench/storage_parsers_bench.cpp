// Parsers of the storage collectors: the multipath topology and the disk
// lists that go with it, the volume-group device list, the ZFS pool texts
// and the ARC counters. Each at a realistic size and at 10x and 100x.
#include <benchmark/benchmark.h>

#include <set>
#include <string>

#include <fmt/format.h>

#include "agent/system/linux/lsblk_parser.h"
#include "agent/system/linux/lvm_parser.h"
#include "agent/system/linux/multipath_parser.h"
#include "agent/system/linux/zfs/arcstat_parser.h"
#include "agent/system/linux/zfs/zfs.h"
#include "bench/generators.h"

namespace vestro {
namespace {

using bench::Arg;
using bench::ExpectRecords;
using bench::Generated;
using bench::ReportSize;


// --- Multipath ------------------------------------------------------------------

void BM_ParseMultipath(benchmark::State& state) {
  // The text is built once, before the loop, so generating it adds nothing to the measured time.
  const Generated input = bench::MultipathText(Arg(state));
  // The count is checked before timing because a parser that drops records would otherwise just
  // look fast. On a mismatch the function returns without entering the loop.
  if (!ExpectRecords(state, ParseMultipathOutput(input.text).size(), input.records,
                     "multipath -ll"))
    return;
  for (auto _ : state) {
    auto devices = ParseMultipathOutput(input.text);
    benchmark::DoNotOptimize(devices);
  }
  ReportSize(state, input);
}
BENCHMARK(BM_ParseMultipath)->Arg(5)->Arg(50)->Arg(500)->Complexity(benchmark::oN);

// The whole multipath pass after the commands ran: topology, the host's
// map table, the per-disk map info, the health component and the lsblk
// disk lists.
void BM_MultipathPass(benchmark::State& state) {
  // `n` is the number of multipath maps, and both disk texts are asked for four disks per map: at
  // `n` = 5 that is 20 disks.
  const size_t n = Arg(state);
  const Generated topology = bench::MultipathText(n);
  const Generated disks = bench::LsblkDisksText(4 * n);
  const Generated pairs = bench::LsblkWwnPairsText(4 * n);
  {
    // The check has its own scope, so its parsed values are destroyed before timing starts and the
    // loop builds everything again.
    const auto devices = ParseMultipathOutput(topology.text);
    const MultipathData data = BuildMultipathData(devices);
    // The three counts are checked in order and `||` stops at the first mismatch. For the second,
    // `n` disks are subtracted as map members: with 20 disk records and `n` = 5, 15 must remain.
    // The subtraction is unsigned, so the disk text must hold at least `n` records.
    if (!ExpectRecords(state, data.entries.size(), topology.records, "multipath maps") ||
        // sd0 .. sd<n-1> are paths of the maps, so lsblk leaves them out.
        !ExpectRecords(state, ParseLsblkDisks(disks.text, data.members).size(), disks.records - n,
                       "lsblk disks") ||
        !ExpectRecords(state, ParseLsblkWwnDisks(pairs.text).size(), pairs.records, "lsblk pairs"))
      return;
  }
  // One iteration is one full pass. The order matters: `devices` feeds the three build steps, and
  // `data.members` must exist before the disk list can leave out the paths of the maps.
  for (auto _ : state) {
    auto devices = ParseMultipathOutput(topology.text);
    auto data = BuildMultipathData(devices);
    auto info = BuildDiskMpathInfo(devices);
    auto health = BuildMultipathHealth(devices, true);
    auto lsblk = ParseLsblkDisks(disks.text, data.members);
    auto wwns = ParseLsblkWwnDisks(pairs.text);
    // The four end results are kept alive so that the compiler cannot drop the work behind them.
    benchmark::DoNotOptimize(info);
    benchmark::DoNotOptimize(health);
    benchmark::DoNotOptimize(lsblk);
    benchmark::DoNotOptimize(wwns);
  }
  // This pass reads three texts, so the size is set by hand instead of through `ReportSize`. N is
  // the number of maps, and that is what the complexity fit is made against, not lines or bytes.
  state.SetComplexityN(static_cast<int64_t>(n));
  // This stands after the loop because it needs the final iteration count: 1000 iterations at `n`
  // = 50 give 50000 maps processed.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_MultipathPass)->Arg(5)->Arg(50)->Arg(500)->Complexity(benchmark::oN);

// --- Volume groups ----------------------------------------------------------------

void BM_ParseLsblkLvm(benchmark::State& state) {
  const Generated input = bench::LsblkLvmPairsText(Arg(state));
  auto check = ParseLsblkLvmDevices(input.text);
  // The parser can fail as a whole, so the result is tested before `check->size()` reads it. A
  // failed parse and a wrong count are thus reported as different errors.
  if (!check) {
    // `SkipWithError` only marks the run as failed and does not leave the function, so the
    // `return` after it is needed.
    state.SkipWithError("lsblk -P did not parse");
    return;
  }
  if (!ExpectRecords(state, check->size(), input.records, "lsblk lvm")) return;
  for (auto _ : state) {
    auto devices = ParseLsblkLvmDevices(input.text);
    benchmark::DoNotOptimize(devices);
  }
  ReportSize(state, input);
}
BENCHMARK(BM_ParseLsblkLvm)->Arg(10)->Arg(100)->Arg(1000)->Complexity(benchmark::oN);

// --- ZFS ------------------------------------------------------------------------------

size_t DiskCount(const ZFSMapping& mapping) {
  // The table is nested, pool to vdev to members, and only the innermost lists hold disks. A pool
  // with vdevs of 3 and 2 members adds 5; a pool without vdevs adds nothing.
  size_t disks = 0;
  for (const auto& [pool, vdevs] : mapping.Table)
    for (const auto& [vdev, members] : vdevs) disks += members.size();
  return disks;
}

void BM_ParseZpoolStatus(benchmark::State& state) {
  const Generated input = bench::ZpoolStatusText(Arg(state));
  // The generator counts disks here, so the mapping is flattened with `DiskCount`; the size of the
  // table itself would be the number of pools.
  if (!ExpectRecords(state, DiskCount(ParseZPoolStatus(input.text)), input.records, "zpool status"))
    return;
  for (auto _ : state) {
    auto mapping = ParseZPoolStatus(input.text);
    benchmark::DoNotOptimize(mapping);
  }
  ReportSize(state, input);
}
BENCHMARK(BM_ParseZpoolStatus)->Arg(3)->Arg(30)->Arg(300)->Complexity(benchmark::oN);

// Collects the pool names by looking at every 30th disk: 3 or 30 disks take one lookup, 300 disks
// take ten. The step must not exceed the number of disks the layout puts in one pool, or names
// would be skipped; a smaller step would only repeat names, which the set absorbs.
std::set<std::string> PoolsOf(size_t disks) {
  std::set<std::string> pools;
  for (size_t i = 0; i < disks; i += 30) pools.insert(bench::ZfsLayout::Pool(i));
  return pools;
}

void BM_ParseZpoolListVerbose(benchmark::State& state) {
  const Generated input = bench::ZpoolListVerboseText(Arg(state));
  // The names must come from the same size as the text, since the parser is told through this set
  // which names are pools.
  const std::set<std::string> pools = PoolsOf(Arg(state));
  // The count is taken after indexing, so the check covers both steps that the loop times.
  if (!ExpectRecords(state, IndexZfsSizes(ParseZfsSizes(input.text, pools)).size(), input.records,
                     "zpool list -vHp"))
    return;
  for (auto _ : state) {
    auto sizes = IndexZfsSizes(ParseZfsSizes(input.text, pools));
    benchmark::DoNotOptimize(sizes);
  }
  ReportSize(state, input);
}
BENCHMARK(BM_ParseZpoolListVerbose)->Arg(3)->Arg(30)->Arg(300)->Complexity(benchmark::oN);

void BM_ParseZpoolIostatVerbose(benchmark::State& state) {
  const Generated input = bench::ZpoolIostatVerboseText(Arg(state));
  const std::set<std::string> pools = PoolsOf(Arg(state));
  // The check counts the flat rows straight from the parser. Grouping them by pool is done only in
  // the timed loop.
  if (!ExpectRecords(state, ParseVdevIOStatOutput(input.text).size(), input.records,
                     "zpool iostat -vHp"))
    return;
  for (auto _ : state) {
    auto rows = IndexVdevRowsByPool(ParseVdevIOStatOutput(input.text), pools);
    benchmark::DoNotOptimize(rows);
  }
  ReportSize(state, input);
}
BENCHMARK(BM_ParseZpoolIostatVerbose)->Arg(3)->Arg(30)->Arg(300)->Complexity(benchmark::oN);

// `zpool list -Hp` and `zpool iostat -Hp <step> 2` for `n` pools.
Generated PoolListText(size_t n) {
  Generated g;
  for (size_t i = 0; i < n; ++i) {
    // Only the name differs between lines, which keeps the pools distinct. The figures agree with
    // each other: 1208925819614 and 2776803831074 add up to the size, 3985729650688.
    g.text += fmt::format(
        "pool{}\t3985729650688\t1208925819614\t2776803831074\t-\t-\t12\t30\t1.00\t"
        "ONLINE\t-\n",
        i);
    ++g.records;
  }
  return g;
}

Generated PoolIostatText(size_t n) {
  Generated g;
  // The reports follow one another whole: every pool of the first, then every pool of the second.
  // For 2 pools that makes four lines but only two records.
  for (int report = 0; report < 2; ++report) {
    for (size_t i = 0; i < n; ++i) {
      // The fourth column is 2 in the first report and 12 in the second, so the two can be told
      // apart in the text.
      g.text += fmt::format("pool{}\t1208925819614\t2776803831074\t{}\t40\t1048576\t4194304\n", i,
                            report * 10 + 2);
      // Only the second report counts as records, because the first one printed by `zpool iostat`
      // covers the time since boot rather than the requested interval.
      if (report == 1) ++g.records;
    }
  }
  return g;
}

void BM_ParsePoolListAndIostat(benchmark::State& state) {
  const Generated list = PoolListText(Arg(state));
  const Generated iostat = PoolIostatText(Arg(state));
  // The second check passes `list.records` as the pool count. It is reached only when the list
  // gave exactly that many pools, so it matches the `pools.size()` used in the loop.
  if (!ExpectRecords(state, ParsePoolList(list.text).size(), list.records, "zpool list -Hp") ||
      !ExpectRecords(state, ParsePoolIOStatOutput(iostat.text, list.records).size(), iostat.records,
                     "zpool iostat -Hp"))
    return;
  for (auto _ : state) {
    auto pools = ParsePoolList(list.text);
    auto figures = ParsePoolIOStatOutput(iostat.text, pools.size());
    benchmark::DoNotOptimize(figures);
  }
  // Both texts hold one record per pool, but the size reported is that of the list text alone.
  ReportSize(state, list);
}
BENCHMARK(BM_ParsePoolListAndIostat)->Arg(2)->Arg(20)->Arg(200)->Complexity(benchmark::oN);

void BM_ParseArcstats(benchmark::State& state) {
  const Generated input = bench::ArcstatsText(Arg(state));
  // The check looks at a flag instead of a count, as the result is a fixed set of counters and
  // does not grow with the number of lines.
  if (!ParseArcCounters(input.text).HasL2) {
    state.SkipWithError("arcstats: the L2ARC counters were not read");
    return;
  }
  for (auto _ : state) {
    auto counters = ParseArcCounters(input.text);
    benchmark::DoNotOptimize(counters);
  }
  ReportSize(state, input);
}
// The real file has about 120 counters.
BENCHMARK(BM_ParseArcstats)->Arg(120)->Arg(1200)->Arg(12000)->Complexity(benchmark::oN);

}  // namespace
}  // namespace vestro
