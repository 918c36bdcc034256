/*
 * Reports the top-level vdevs of each pool and files the whole pool, vdev and disk tree as one
 * host property. `Collect` needs the path stored by a successful `TryInit`. It starts the iostat
 * sample, reads the status tree and then the sizes, and waits for the sample last. The tree drives
 * the output loop, while sizes and rates are side tables keyed by pool and name, either of which
 * may be empty after a failed command.
 */
#include "agent/system/linux/zfs/volume_collector.h"

#include <map>
#include <set>
#include <utility>

namespace vestro {

LinuxZFSVolumeCollector::LinuxZFSVolumeCollector(const HostContext& host, std::string host_uuid,
                                                 int step_seconds, Logger logger,
                                             CommandRunner* locate_with)
    : ZFSCollectorBase(host, std::move(host_uuid), step_seconds, std::move(logger),
                       locate_with) {}

Status LinuxZFSVolumeCollector::TryInit() {
  // Taken because `Locate` replaces the path that a running pass may be copying.
  std::lock_guard lock(mu_);
  return zpool_.Locate("zfs command not found, skipping ZFS volume collection");
}

Result<CollectResult> LinuxZFSVolumeCollector::Collect(PassContext& pass) {
  std::lock_guard lock(mu_);
  const ZpoolTool zpool = PassZpool(pass);
  CollectResult result;
  logger_.Debug("Collecting ZFS volume metrics");
  IostatRun iostat = zpool.LaunchVdevIOStat(step_seconds_);

  auto status = ReadPoolStatus(zpool, logger_);
  // The destructor of `iostat` waits for the run on this path, before `lock` is released.
  if (!status) return result;

  const ZFSMapping mapping = ParseZPoolStatus(*status);
  logger_.Debug("Parsed ZFS mapping: %d pools", static_cast<int>(mapping.Table.size()));
  std::set<std::string> pools;
  for (const auto& [pool, vdevs] : mapping.Table) pools.insert(pool);

  const std::string& host_uuid = uuid_.UUID;
  // Filed before the sizes and rates are known, so the tree is reported even if both of those
  // commands fail. An empty table leaves the property unset.
  if (!mapping.Table.empty()) {
    std::string doc = ZfsTableDocument(mapping.Table);
    logger_.Debug("ZFS table config: %s", doc);
    result.configurations.SetValue(host_uuid, "ZFS", std::move(doc));
  }

  std::map<PoolItemKey, std::string> sizes;
  if (auto text = zpool.Run({"list", "-vHp"}); !text) {
    logger_.Debug("Failed to run zpool list -vHp: %s", text.error().message);
  } else {
    // The rows are kept in a variable so that they can be logged in the order printed, before
    // indexing sorts them and merges duplicates.
    const std::vector<ZfsSizeRow> rows = ParseZfsSizes(*text, pools);
    for (const ZfsSizeRow& row : rows) logger_.Debug("Vdev size: %s = %s GB", row.name, row.gib);
    sizes = IndexZfsSizes(rows);
  }
  logger_.Debug("Parsed vdev sizes: %d entries", static_cast<int>(sizes.size()));

  IostatResult io = iostat.get();
  std::map<PoolItemKey, VdevIOStatEntry> figures;
  if (io.err) {
    logger_.Debug("Failed to get vdev iostat: %s", io.err->message);
  } else {
    // Keys need the pool as well as the name, since vdev names such as "mirror-0" repeat from pool
    // to pool.
    figures = IndexVdevRowsByPool(ParseVdevIOStatOutput(io.output), pools);
  }
  const std::string stamp = ZfsTimestamp(host_.clock->Now());

  bool found = false;
  for (const auto& [pool, vdevs] : mapping.Table) {
    const std::string pool_id = host_uuid + "." + pool;
    for (const auto& [vdev, disks] : vdevs) {
      found = true;
      // The disk collector builds this same string as the parent of its disks, so the two formats
      // have to change together. For pool "tank" and vdev "mirror-0" it ends in ".tank.mirror-0".
      const std::string id = pool_id + "." + vdev;
      Architecture arch = NewBasicArchitecture(id, vdev, "linux", "zfs_volume", "linux");
      arch.AddParent(pool_id);
      result.architectures.push_back(std::move(arch));

      // A volume without a row gets no metrics entity at all, unlike a disk, which is filed with
      // an empty set. Its topology record and size do not depend on the row.
      if (auto it = figures.find({pool, vdev}); it != figures.end()) {
        const VdevIOStatEntry& row = it->second;
        MetricSet set;
        set.AddMetricValue("memory_allocated", row.Alloc);
        set.AddMetricValue("memory_free", row.Free);
        set.AddMetricValue("read_iops", row.ReadOps);
        set.AddMetricValue("write_iops", row.WriteOps);
        set.AddMetricValue("read_data", row.ReadBW);
        set.AddMetricValue("write_data", row.WriteBW);
        if (logger_.debug_enabled()) {
          logger_.Debug("Volume %s (pool %s): %s", vdev, pool, set.String());
        }
        result.metrics.AddEntity(id, set);
      } else {
        logger_.Debug("No iostat data for volume %s (pool %s)", vdev, pool);
      }
      if (auto it = sizes.find({pool, vdev}); it != sizes.end()) {
        result.configurations.SetValue(id, "size-volume", it->second);
      }
    }
  }
  // Pools whose tree has no vdev rows do not count, so the host may have the "ZFS" property
  // without this stamp.
  if (found) result.configurations.SetValue(host_uuid, "zfs-volume", stamp);
  return result;
}

std::unique_ptr<LinuxZFSVolumeCollector> NewLinuxZFSVolumeCollector(const HostContext& host,
                                                        std::string host_uuid, int step_seconds,
                                                        Logger logger,
                                                        CommandRunner* locate_with) {
  return std::make_unique<LinuxZFSVolumeCollector>(host, std::move(host_uuid), step_seconds,
                                               std::move(logger), locate_with);
}

}  // namespace vestro
