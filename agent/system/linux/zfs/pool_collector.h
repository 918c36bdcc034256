// The ZFS pool collector ("zfs_pool", entity type "zfs-pool", logger
// "zfs_pool").
//
// Once per pass it starts `zpool iostat -Hp <step> 2` in the background,
// reads `zpool list -Hp`, then waits for the interval report and files per
// pool (item id host uuid + "." + pool name): the metrics "memory_size",
// "memory_allocated", "memory_free" (bytes), "capacity_used_percent",
// "fragmentation_percent" and, when the interval report has the pool,
// "read_iops", "write_iops" (operations per second), "read_data",
// "write_data" (bytes per second), all as the command printed them; the
// properties "size-pool" (GiB, "%.1f") and "health-pool"; one topology record
// under the host. The host gets the property "zfs-pool" = the Unix time (in
// seconds, on the `Clock`) at which the interval report arrived.
//
// `TryInit` fails with "zfs command not found, skipping ZFS pool collection"
// when `which zpool` finds nothing. `Collect` never fails: a failing command
// or no pools gives empty results (logged at DEBUG); a failed iostat run
// only drops the four rate metrics. A pass that ends early still waits for
// its background run (bounded by the run's deadline of the step plus
// `kIostatMargin`), so no run outlives the pass that started it.
//
// Ownership: the objects referenced by the `HostContext` outlive the
// collector. Thread safety: overlapping `Collect` calls run one after the
// other (the later waits), whatever the step.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/collector/collector.h"
#include "agent/logger/logger.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"
#include "agent/system/linux/zfs/zfs.h"
#include "agent/system/linux/zfs/zfs_collector_base.h"

namespace vestro {

inline constexpr std::string_view kZFSPoolCollectorName = "zfs_pool";

class LinuxZFSPoolCollector final : public ZFSCollectorBase {
 public:
  LinuxZFSPoolCollector(const HostContext& host, std::string host_uuid, int step_seconds,
                        Logger logger, CommandRunner* locate_with = nullptr);

  [[nodiscard]] Result<CollectResult> Collect(PassContext& pass) override;
  using Collector::Collect;
  EntityType GetEntityType() const override { return EntityType(entity::kZfsPool); }
  std::string Name() const override { return std::string(kZFSPoolCollectorName); }
  [[nodiscard]] Status TryInit() override;
};

std::unique_ptr<LinuxZFSPoolCollector> NewLinuxZFSPoolCollector(
    const HostContext& host, std::string host_uuid, int step_seconds,
    Logger logger = GetLogger(std::string(kZFSPoolCollectorName)),
    CommandRunner* locate_with = nullptr);

}  // namespace vestro
