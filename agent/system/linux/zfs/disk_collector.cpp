/*
 * Reports the disks that `zpool status` shows beneath a vdev, joining three command outputs: the
 * status tree, the size list and an iostat sample. `TryInit` has to succeed first, since it stores
 * the command path that `Collect` runs. `Collect` starts the slow sampling run before the quick
 * commands, so the interval passes while they are read and parsed. The tree alone decides which
 * disks are reported; sizes and rates are looked up by pool and name, so losing either leaves gaps
 * in a disk's data but drops no disk.
 */
#include "agent/system/linux/zfs/disk_collector.h"

#include <map>
#include <set>
#include <utility>

namespace vestro {

LinuxZFSDiskCollector::LinuxZFSDiskCollector(const HostContext& host, std::string host_uuid,
                                             int step_seconds, Logger logger,
                                             CommandRunner* locate_with)
    : ZFSCollectorBase(host, std::move(host_uuid), step_seconds, std::move(logger),
                       locate_with) {}

Status LinuxZFSDiskCollector::TryInit() {
  // `Locate` rewrites the stored path that `Collect` copies under this same mutex, so a repeated
  // init cannot change it in the middle of a copy.
  std::lock_guard lock(mu_);
  return zpool_.Locate("zfs command not found, skipping ZFS disk collection");
}

Result<CollectResult> LinuxZFSDiskCollector::Collect(PassContext& pass) {
  std::lock_guard lock(mu_);
  const ZpoolTool zpool = PassZpool(pass);
  CollectResult result;
  logger_.Debug("Collecting ZFS disk metrics");
  IostatRun iostat = zpool.LaunchVdevIOStat(step_seconds_);

  auto status = ReadPoolStatus(zpool, logger_);
  // Returning here destroys `iostat`, whose destructor waits for the run. `lock` was declared
  // earlier and is released later, so the next pass cannot begin during that wait.
  if (!status) return result;

  const ZFSMapping mapping = ParseZPoolStatus(*status);
  logger_.Debug("Parsed ZFS mapping: %d pools, %d faulted disks",
                static_cast<int>(mapping.Table.size()),
                static_cast<int>(mapping.FaultedDisks.size()));
  // The indexers need the pool names to tell a pool's own row from the rows beneath it.
  std::set<std::string> pools;
  for (const auto& [pool, vdevs] : mapping.Table) pools.insert(pool);

  std::map<PoolItemKey, std::string> sizes;
  if (auto text = zpool.Run({"list", "-vHp"}); !text) {
    logger_.Debug("Failed to run zpool list -vHp: %s", text.error().message);
  } else {
    sizes = IndexZfsSizes(ParseZfsSizes(*text, pools));
  }
  logger_.Debug("Parsed disk sizes: %d entries", static_cast<int>(sizes.size()));

  IostatResult io = iostat.get();
  std::map<PoolItemKey, VdevIOStatEntry> figures;
  if (io.err) {
    logger_.Debug("Failed to get vdev iostat: %s", io.err->message);
  } else {
    figures = IndexVdevRowsByPool(ParseVdevIOStatOutput(io.output), pools);
  }
  // Read after the wait above, so the stamp dates the figures and not the start of the pass.
  const std::string stamp = ZfsTimestamp(host_.clock->Now());

  const std::string& host_uuid = uuid_.UUID;
  bool found = false;
  for (const auto& [pool, vdevs] : mapping.Table) {
    for (const auto& [vdev, disks] : vdevs) {
      // Must be built exactly as the volume collector builds its item id (host, pool, vdev), or
      // the disk's parent link would point at nothing.
      const std::string volume_id = host_uuid + "." + pool + "." + vdev;
      for (const std::string& disk : disks) {
        found = true;
        const std::string id = host_uuid + "." + disk;
        Architecture arch = NewBasicArchitecture(id, disk, "linux", "zfs_disk", "linux");
        arch.AddParent(volume_id);
        result.architectures.push_back(std::move(arch));

        MetricSet set;
        if (auto it = figures.find({pool, disk}); it != figures.end()) {
          set.AddMetricValue("read_iops", it->second.ReadOps);
          set.AddMetricValue("write_iops", it->second.WriteOps);
          set.AddMetricValue("read_data", it->second.ReadBW);
          set.AddMetricValue("write_data", it->second.WriteBW);
        }
        // Filed even when the set is empty, so a disk without an iostat row is still passed on as
        // an entity.
        result.metrics.AddEntity(id, set);

        if (auto it = sizes.find({pool, disk}); it != sizes.end()) {
          result.configurations.SetValue(id, "size-disk", it->second);
        }
        const bool faulted = mapping.FaultedDisks.contains(disk);
        result.configurations.SetValue(id, "health-disk", faulted ? "FAULTED" : "ONLINE");
        logger_.Debug("Disk %s (vdev %s, pool %s): faulted=%s", disk, vdev, pool,
                      std::string(faulted ? "true" : "false"));
      }
    }
  }
  if (found) result.configurations.SetValue(host_uuid, "zfs-disk", stamp);
  return result;
}

std::unique_ptr<LinuxZFSDiskCollector> NewLinuxZFSDiskCollector(const HostContext& host,
                                                        std::string host_uuid, int step_seconds,
                                                        Logger logger,
                                                        CommandRunner* locate_with) {
  return std::make_unique<LinuxZFSDiskCollector>(host, std::move(host_uuid), step_seconds,
                                               std::move(logger), locate_with);
}

}  // namespace vestro
