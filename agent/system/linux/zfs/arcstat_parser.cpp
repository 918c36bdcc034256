/*
 * Parses the counter file into ArcCounters and derives percentages from two such readings, the
 * older one passed first. Resets are ruled out before any subtraction, so the deltas behind the
 * shares are not negative. On a reset the caller gets only the outcome, with no metrics.
 */
#include "agent/system/linux/zfs/arcstat_parser.h"

#include <fmt/printf.h>

#include "agent/utils/numbers.h"
#include "agent/utils/strings.h"

namespace vestro {

ArcCounters ParseArcCounters(std::string_view text) {
  ArcCounters c;
  bool l2_hits = false;
  bool l2_misses = false;
  for (std::string_view line : Split(text, '\n')) {
    auto f = Fields(line);
    // The value is the third field: "hits 4 1234" sets Hits to 1234. If a name occurs twice, the
    // later line wins.
    if (f.size() <= 2) continue;
    auto value = ParseInt64(f[2]);
    if (!value) continue;
    const std::string_view name = f[0];
    if (name == "hits") {
      c.Hits = *value;
    } else if (name == "iohits") {
      c.IOHits = *value;
    } else if (name == "misses") {
      c.Misses = *value;
    } else if (name == "l2_hits") {
      c.L2Hits = *value;
      l2_hits = true;
    } else if (name == "l2_misses") {
      c.L2Misses = *value;
      l2_misses = true;
    } else if (name == "l2_asize") {
      c.L2Asize = *value;
    } else if (name == "l2_prefetch_asize") {
      c.L2PrefetchAsize = *value;
    }
  }
  // Presence decides, not the value, so an L2ARC with no hits yet still counts.
  c.HasL2 = l2_hits && l2_misses;
  return c;
}

ArcShares ComputeArcShares(const ArcCounters& prev, const ArcCounters& cur) {
  ArcShares s;
  if (cur.Hits < prev.Hits || cur.IOHits < prev.IOHits || cur.Misses < prev.Misses) {
    s.outcome = ArcShares::Outcome::kArcReset;
    return s;
  }
  // Both readings are needed: if the L2ARC counters had just appeared, the zeros in prev would
  // make their whole total look like one interval.
  const bool l2 = prev.HasL2 && cur.HasL2;
  if (l2 && (cur.L2Hits < prev.L2Hits || cur.L2Misses < prev.L2Misses)) {
    s.outcome = ArcShares::Outcome::kL2Reset;
    return s;
  }

  s.dHits = cur.Hits - prev.Hits;
  s.dIOHits = cur.IOHits - prev.IOHits;
  s.dMisses = cur.Misses - prev.Misses;
  // Converting before adding keeps the sum from overflowing 64 bits. Deltas of 900, 50 and 50 give
  // a total of 1000 and the shares "90.00", "5.00" and "5.00".
  const double total = static_cast<double>(s.dHits) + static_cast<double>(s.dIOHits) +
                       static_cast<double>(s.dMisses);
  if (total > 0) {
    s.hit = static_cast<double>(s.dHits) / total * 100;
    s.ioh = static_cast<double>(s.dIOHits) / total * 100;
    s.miss = static_cast<double>(s.dMisses) / total * 100;
    s.metrics["hit_percent"] = fmt::sprintf("%.2f", s.hit);
    s.metrics["ioh_percent"] = fmt::sprintf("%.2f", s.ioh);
    s.metrics["miss_percent"] = fmt::sprintf("%.2f", s.miss);
  } else {
    // A total of zero would mean dividing by zero, so fixed values are reported instead.
    s.arc_idle = true;
    s.metrics["hit_percent"] = "0";
    s.metrics["ioh_percent"] = "0";
    s.metrics["miss_percent"] = "0";
  }

  if (l2) {
    s.dL2Hits = cur.L2Hits - prev.L2Hits;
    s.dL2Misses = cur.L2Misses - prev.L2Misses;
    const double sum = static_cast<double>(s.dL2Hits) + static_cast<double>(s.dL2Misses);
    // The deltas are whole and not negative here, so a sum below 1 means no L2ARC access at all.
    if (sum < 1) {
      s.l2_idle = true;
      s.l2hit = 100;
      s.metrics["l2hit_percent"] = "100";
      s.metrics["l2miss_percent"] = "0";
    } else {
      s.l2hit = static_cast<double>(s.dL2Hits) / sum * 100;
      s.l2miss = static_cast<double>(s.dL2Misses) / sum * 100;
      s.metrics["l2hit_percent"] = fmt::sprintf("%.2f", s.l2hit);
      s.metrics["l2miss_percent"] = fmt::sprintf("%.2f", s.l2miss);
    }
    // Sizes can shrink as well as grow, so this share uses the current reading alone and has no
    // reset check. 250 prefetched of 1000 bytes gives "25.00"; a size below 1 is kept out of the
    // division.
    if (cur.L2Asize < 1) {
      s.metrics["l2miss_pref"] = "0";
    } else {
      s.l2pref = static_cast<double>(cur.L2PrefetchAsize) / static_cast<double>(cur.L2Asize) * 100;
      s.metrics["l2miss_pref"] = fmt::sprintf("%.2f", s.l2pref);
    }
  }
  return s;
}

}  // namespace vestro
