// The ZFS disk collector ("zfs_disk", entity type "zfs-disk", logger
// "zfs_disk"). A disk is a row under a volume in the tree of `zpool status`
// (cache and log devices are disks of the volumes "cache" and "logs"); a
// pool of plain disks has volumes but no disks.
//
// Once per pass it starts `zpool iostat -vHp <step> 2` in the background,
// checks that there are pools (`zpool list -H`), reads `zpool status` (tree
// and FAULTED rows) and the sizes of `zpool list -vHp`, then waits for the
// interval report. Per disk (item id host uuid + "." + disk name) it files
// one topology record under its volume, a metric set (with "read_iops",
// "write_iops", "read_data", "write_data" as the command printed them when
// the interval report has a row for the disk in its pool, empty otherwise),
// the property "size-disk" (GiB, "%.1f") when the size list has it, and
// "health-disk": "FAULTED" when the status text shows the disk FAULTED,
// otherwise "ONLINE". When there was a disk the host gets "zfs-disk" = the
// Unix time at which the interval report arrived.
//
// `TryInit` fails with "zfs command not found, skipping ZFS disk
// collection" when `which zpool` finds nothing. `Collect` never fails; see
// `LinuxZFSPoolCollector` for the background run and the locking.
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

inline constexpr std::string_view kZFSDiskCollectorName = "zfs_disk";

class LinuxZFSDiskCollector final : public ZFSCollectorBase {
 public:
  LinuxZFSDiskCollector(const HostContext& host, std::string host_uuid, int step_seconds,
                        Logger logger, CommandRunner* locate_with = nullptr);

  [[nodiscard]] Result<CollectResult> Collect(PassContext& pass) override;
  using Collector::Collect;
  EntityType GetEntityType() const override { return EntityType(entity::kZfsDisk); }
  std::string Name() const override { return std::string(kZFSDiskCollectorName); }
  [[nodiscard]] Status TryInit() override;
};

std::unique_ptr<LinuxZFSDiskCollector> NewLinuxZFSDiskCollector(
    const HostContext& host, std::string host_uuid, int step_seconds,
    Logger logger = GetLogger(std::string(kZFSDiskCollectorName)),
    CommandRunner* locate_with = nullptr);

}  // namespace vestro
