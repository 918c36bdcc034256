// The ZFS ARC statistics collector ("zfs_arcstat", entity type "server",
// logger "zfs_arcstat").
//
// Once per pass it reads /proc/spl/kstat/zfs/arcstats (through `HostPaths`)
// and files under the host uuid the shares of the last interval:
// "hit_percent", "ioh_percent", "miss_percent" and, when the module has an
// L2ARC, "l2hit_percent", "l2miss_percent" and "l2miss_pref" (see
// `ComputeArcShares`). The first successful read only stores the baseline;
// every successful read becomes the next baseline, and an interval in which
// a counter went backwards is skipped (WARN line). A failed read (ERROR
// line) keeps the old baseline. No properties, no topology.
//
// `TryInit` fails with "/proc/spl/kstat/zfs/arcstats not available,
// skipping ZFS arcstat collection" when the file cannot be read. `Collect`
// never fails.
//
// Ownership: the objects referenced by the `HostContext` outlive the
// collector. Thread safety: overlapping `Collect` calls run one after the
// other.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/collector/collector.h"
#include "agent/logger/logger.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"
#include "agent/system/linux/zfs/arcstat_parser.h"

namespace vestro {

inline constexpr std::string_view kZFSArcstatCollectorName = "zfs_arcstat";
inline constexpr std::string_view kArcstatsPath = "/proc/spl/kstat/zfs/arcstats";

class LinuxZFSArcstatCollector final : public Collector {
 public:
  LinuxZFSArcstatCollector(const HostContext& host, std::string host_uuid, Logger logger);

  [[nodiscard]] Result<CollectResult> Collect(PassContext& pass) override;
  using Collector::Collect;
  EntityType GetEntityType() const override { return EntityType(entity::kServer); }
  std::string Name() const override { return std::string(kZFSArcstatCollectorName); }
  [[nodiscard]] Status TryInit() override;

 private:
  // Reads and parses the counter file; "failed to read arcstats: <cause>".
  [[nodiscard]] Result<ArcCounters> ReadArcCounters() const;

  HostContext host_;
  SystemUUID uuid_;
  Logger logger_;

  std::mutex mu_;  // serialises Collect; guards prev_
  std::optional<ArcCounters> prev_;
};

std::unique_ptr<LinuxZFSArcstatCollector> NewLinuxZFSArcstatCollector(
    const HostContext& host, std::string host_uuid,
    Logger logger = GetLogger(std::string(kZFSArcstatCollectorName)));

}  // namespace vestro
