// zpool status, zpool iostat -Hp / -vHp, zpool list -Hp, zfs list and
// /proc/spl/kstat/zfs/arcstats.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "agent/system/linux/zfs/arcstat_parser.h"
#include "agent/system/linux/zfs/zfs_parser.h"
#include "fuzz/fuzz_input.h"

using namespace vestro;

// Runs the pool, volume and ARC parsers over one input. Pool names found by three different
// parsers are merged into one set, which the later vdev and size steps take as their list of known
// pools, so it has to be filled first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  fuzz::Keep(SaysNoPools(text));
  const ZFSMapping mapping = ParseZPoolStatus(text);
  fuzz::Keep(ZfsTableDocument(mapping.Table));

  std::set<std::string> pools = ParsePoolNames(text);
  for (const PoolListEntry& entry : ParsePoolList(text)) pools.insert(entry.Name);
  for (const auto& [pool, _] : mapping.Table) pools.insert(pool);

  fuzz::Keep(ParsePoolIOStatOutput(text, pools.size()));
  // A count taken from the input need not match the number of pools collected above.
  fuzz::Keep(ParsePoolIOStatOutput(text, fuzz::SmallNumber(text, 4)));
  fuzz::Keep(IndexVdevRowsByPool(ParseVdevIOStatOutput(text), pools));
  fuzz::Keep(IndexZfsSizes(ParseZfsSizes(text, pools)));
  fuzz::Keep(BytesToGiB(text));

  const ArcCounters counters = ParseArcCounters(text);
  // Against an empty reading, the same one and one that went backwards.
  fuzz::Keep(ComputeArcShares(ArcCounters{}, counters));
  fuzz::Keep(ComputeArcShares(counters, counters));
  fuzz::Keep(ComputeArcShares(counters, ArcCounters{}));
  ArcCounters later = counters;
  // Two counters move by one while the others stand still, so some differences are zero and others
  // are not.
  later.Hits += 1;
  later.L2Hits += 1;
  fuzz::Keep(ComputeArcShares(counters, later));
  return 0;
}
