// The ZFS volume collector ("zfs_volume", entity type "zfs-volume", logger
// "zfs_volume"). A volume is a top-level vdev of a pool, including the
// section rows "logs", "cache" and "spares" of `zpool status`.
//
// Once per pass it starts `zpool iostat -vHp <step> 2` in the background,
// checks that there are pools (`zpool list -H`), reads the tree of
// `zpool status` and the sizes of `zpool list -vHp`, then waits for the
// interval report. Per volume (item id host uuid + "." + pool + "." + vdev)
// it files one topology record under the pool, the property "size-volume"
// (GiB, "%.1f") when the size list has it, and, when the interval report has
// a row for it, the metrics "memory_allocated", "memory_free" (bytes),
// "read_iops", "write_iops" (operations per second), "read_data",
// "write_data" (bytes per second) as the command printed them. Rows of the
// interval report and of the size list are matched to volumes by pool and
// name, so two pools that both have a "mirror-0" keep their own figures.
// The host gets the property "ZFS" (the pool -> vdev -> disk table as JSON)
// and, when there was a volume, "zfs-volume" = the Unix time at which the
// interval report arrived.
//
// `TryInit` fails with "zfs command not found, skipping ZFS volume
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

inline constexpr std::string_view kZFSVolumeCollectorName = "zfs_volume";

class LinuxZFSVolumeCollector final : public ZFSCollectorBase {
 public:
  LinuxZFSVolumeCollector(const HostContext& host, std::string host_uuid, int step_seconds,
                          Logger logger, CommandRunner* locate_with = nullptr);

  [[nodiscard]] Result<CollectResult> Collect(PassContext& pass) override;
  using Collector::Collect;
  EntityType GetEntityType() const override { return EntityType(entity::kZfsVolume); }
  std::string Name() const override { return std::string(kZFSVolumeCollectorName); }
  [[nodiscard]] Status TryInit() override;
};

std::unique_ptr<LinuxZFSVolumeCollector> NewLinuxZFSVolumeCollector(
    const HostContext& host, std::string host_uuid, int step_seconds,
    Logger logger = GetLogger(std::string(kZFSVolumeCollectorName)),
    CommandRunner* locate_with = nullptr);

}  // namespace vestro
