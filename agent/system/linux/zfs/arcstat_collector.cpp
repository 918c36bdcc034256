/*
 * Turns the growing ARC counters into shares per interval. Each Collect reads the file, swaps the
 * reading with the one kept in prev_, lets ComputeArcShares compare the two and files the
 * resulting metrics under the host uuid. A failed read, a first reading or a counter reset ends
 * the pass early with an empty but successful result.
 */
#include "agent/system/linux/zfs/arcstat_collector.h"

#include <utility>

#include "agent/utils/file.h"

namespace vestro {

LinuxZFSArcstatCollector::LinuxZFSArcstatCollector(const HostContext& host, std::string host_uuid,
                                                   Logger logger)
    : host_(host), uuid_{std::move(host_uuid)}, logger_(std::move(logger)) {}

// Tests only that the file can be read. Nothing is parsed or stored, so the first Collect still
// has no baseline.
Status LinuxZFSArcstatCollector::TryInit() {
  if (!ReadFile(host_.paths->Resolve(kArcstatsPath))) {
    return Fail("/proc/spl/kstat/zfs/arcstats not available, skipping ZFS arcstat collection");
  }
  return {};
}

// Parsing has no failure of its own, so an error here means the read failed. Text without known
// counters gives zeros.
Result<ArcCounters> LinuxZFSArcstatCollector::ReadArcCounters() const {
  auto text = ReadFile(host_.paths->Resolve(kArcstatsPath));
  if (!text) return Fail(Wrap("failed to read arcstats", text.error()));
  return ParseArcCounters(*text);
}

Result<CollectResult> LinuxZFSArcstatCollector::Collect(PassContext& pass) {
  // Held from the read to the swap, so readings become baselines in the order they were taken.
  // Otherwise an older reading could replace a newer one and distort the next interval.
  std::lock_guard lock(mu_);
  logger_.Debug("Collecting ZFS arcstat metrics");
  CollectResult result;

  auto current = ReadArcCounters();
  if (!current) {
    logger_.Error("Failed to read arcstats: %s", current.error().message);
    return result;
  }
  // The swap comes before the reset checks, so a reset costs one interval: with hits of 1000, 50
  // and 80, the second pass is skipped and the third reports a delta of 30. A failed read does not
  // get here, so the next interval spans the gap.
  const std::optional<ArcCounters> old = std::exchange(prev_, *current);
  if (!old) {
    logger_.Info("First run — storing baseline, no metrics emitted");
    return result;
  }

  const ArcShares s = ComputeArcShares(*old, *current);
  if (s.outcome == ArcShares::Outcome::kArcReset) {
    logger_.Warn("ARC counters reset detected (hits %d→%d), skipping this cycle", old->Hits,
                 current->Hits);
    return result;
  }
  // An L2ARC reset drops the ARC shares of this interval as well.
  if (s.outcome == ArcShares::Outcome::kL2Reset) {
    logger_.Warn("L2ARC counters reset detected, skipping this cycle");
    return result;
  }
  if (s.arc_idle) {
    logger_.Debug("ARC: no activity this interval (total delta = 0)");
  } else {
    logger_.Debug("ARC: hits=%d iohits=%d misses=%d → hit=%.1f%% ioh=%.1f%% miss=%.1f%%", s.dHits,
                  s.dIOHits, s.dMisses, s.hit, s.ioh, s.miss);
  }
  if (old->HasL2 && current->HasL2) {
    if (!s.l2_idle) {
      logger_.Debug("L2ARC: hits=%d misses=%d → hit=%.1f%% miss=%.1f%%", s.dL2Hits, s.dL2Misses,
                    s.l2hit, s.l2miss);
    }
    // Matches the size check in ComputeArcShares, which leaves l2pref at 0 for a smaller size.
    if (current->L2Asize >= 1) {
      logger_.Debug("L2ARC prefetch ratio: %d / %d = %.1f%%", current->L2PrefetchAsize,
                    current->L2Asize, s.l2pref);
    }
  }

  MetricSet set;
  for (const auto& [key, value] : s.metrics) set.AddMetricValue(key, value);
  result.metrics.AddEntity(uuid_.UUID, set);
  return result;
}

std::unique_ptr<LinuxZFSArcstatCollector> NewLinuxZFSArcstatCollector(const HostContext& host,
                                                                      std::string host_uuid,
                                                                      Logger logger) {
  return std::make_unique<LinuxZFSArcstatCollector>(host, std::move(host_uuid), std::move(logger));
}

}  // namespace vestro
