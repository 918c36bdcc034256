// Pure reading and arithmetic of the ZFS ARC counters of
// /proc/spl/kstat/zfs/arcstats. No I/O, no clock, no logging; safe from any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vestro {

// The cumulative counters the ARC collector reads. A counter missing from
// the file stays 0.
struct ArcCounters {
  int64_t Hits = 0;             // "hits"
  int64_t IOHits = 0;           // "iohits" (absent in older modules)
  int64_t Misses = 0;           // "misses"
  int64_t L2Hits = 0;           // "l2_hits"
  int64_t L2Misses = 0;         // "l2_misses"
  int64_t L2Asize = 0;          // "l2_asize": bytes allocated in the L2ARC
  int64_t L2PrefetchAsize = 0;  // "l2_prefetch_asize": of which prefetched
  bool HasL2 = false;           // both "l2_hits" and "l2_misses" were present
  bool operator==(const ArcCounters&) const = default;
};

// Lines of more than two fields (name, type, data) whose third field is a
// signed 64-bit decimal integer; other lines (the headings) are passed over.
ArcCounters ParseArcCounters(std::string_view text);

// The shares of one interval between two readings.
struct ArcShares {
  enum class Outcome {
    kReport,    // `metrics` holds the keys to report
    kArcReset,  // hits, I/O hits or misses went backwards
    kL2Reset,   // both readings have an L2ARC and its hits or misses went backwards
  };
  Outcome outcome = Outcome::kReport;
  int64_t dHits = 0, dIOHits = 0, dMisses = 0;  // ARC deltas
  bool arc_idle = false;                        // no ARC access in the interval
  int64_t dL2Hits = 0, dL2Misses = 0;           // L2ARC deltas (with an L2ARC)
  bool l2_idle = false;
  double hit = 0, ioh = 0, miss = 0, l2hit = 0, l2miss = 0, l2pref = 0;
  // "hit_percent", "ioh_percent", "miss_percent" ("%.2f", "0" when idle) and,
  // when both readings have an L2ARC, "l2hit_percent" ("100" when idle),
  // "l2miss_percent" ("0" when idle) and "l2miss_pref" (prefetched share of
  // the current L2ARC size, "0" when the L2ARC is empty).
  std::map<std::string, std::string> metrics;
};

ArcShares ComputeArcShares(const ArcCounters& prev, const ArcCounters& cur);

}  // namespace vestro
