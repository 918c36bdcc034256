/*
 * Reports the pools that `zpool list -Hp` prints, with rates merged in from a background iostat
 * run. `TryInit` must have found the command before `Collect` is called. `Collect` launches the
 * sample, reads the list while the interval runs, and only then blocks for the sample. The list is
 * the authority: a pool seen only by iostat is ignored, and one missing from iostat is filed
 * without rates.
 */
#include "agent/system/linux/zfs/pool_collector.h"

#include <map>
#include <utility>
#include <vector>

namespace vestro {

LinuxZFSPoolCollector::LinuxZFSPoolCollector(const HostContext& host, std::string host_uuid,
                                             int step_seconds, Logger logger,
                                             CommandRunner* locate_with)
    : ZFSCollectorBase(host, std::move(host_uuid), step_seconds, std::move(logger),
                       locate_with) {}

Status LinuxZFSPoolCollector::TryInit() {
  // Shares the mutex with `Collect`, because `Locate` assigns the path that a pass copies.
  std::lock_guard lock(mu_);
  return zpool_.Locate("zfs command not found, skipping ZFS pool collection");
}

Result<CollectResult> LinuxZFSPoolCollector::Collect(PassContext& pass) {
  std::lock_guard lock(mu_);
  const ZpoolTool zpool = PassZpool(pass);
  CollectResult result;
  logger_.Debug("Collecting ZFS pool metrics");
  IostatRun iostat = zpool.LaunchPoolIOStat(step_seconds_);

  auto list = zpool.Run({"list", "-Hp"});
  if (!list) {
    logger_.Debug("Failed to get pool list: %s", list.error().message);
    // Leaving early still costs the rest of the sampling interval: the destructor of `iostat`
    // waits, and the mutex stays held until it has finished.
    return result;
  }
  const std::vector<PoolListEntry> pools = ParsePoolList(*list);
  for (const PoolListEntry& p : pools) {
    logger_.Debug("Parsed pool list: %s size=%s alloc=%s free=%s frag=%s cap=%s health=%s", p.Name,
                  p.Size, p.Alloc, p.Free, p.Frag, p.Cap, p.Health);
  }
  if (pools.empty()) {
    logger_.Debug("No ZFS pools found");
    return result;
  }
  logger_.Debug("Found %d ZFS pools", static_cast<int>(pools.size()));

  // The future gives up its result only once, so it is kept in `io` for both the error check and
  // the parsing.
  IostatResult io = iostat.get();
  std::map<std::string, PoolIOStatEntry> figures;
  if (io.err) {
    logger_.Debug("Failed to get pool iostat: %s", io.err->message);
  } else {
    // The pool count tells the parser how many trailing lines form the second report; with 3 pools
    // it keeps the last 3 lines.
    figures = ParsePoolIOStatOutput(io.output, pools.size());
  }
  const std::string stamp = ZfsTimestamp(host_.clock->Now());

  const std::string& host_uuid = uuid_.UUID;
  for (const PoolListEntry& p : pools) {
    const std::string id = host_uuid + "." + p.Name;
    MetricSet set;
    set.AddMetricValue("memory_size", p.Size);
    set.AddMetricValue("memory_allocated", p.Alloc);
    set.AddMetricValue("memory_free", p.Free);
    set.AddMetricValue("capacity_used_percent", p.Cap);
    set.AddMetricValue("fragmentation_percent", p.Frag);
    if (auto it = figures.find(p.Name); it != figures.end()) {
      set.AddMetricValue("read_iops", it->second.ReadOps);
      set.AddMetricValue("write_iops", it->second.WriteOps);
      set.AddMetricValue("read_data", it->second.ReadBW);
      set.AddMetricValue("write_data", it->second.WriteBW);
    }
    // Checked first so that the set is not turned into text when debug logging is off.
    if (logger_.debug_enabled()) logger_.Debug("Pool %s: %s", p.Name, set.String());
    result.metrics.AddEntity(id, set);
    // A size that is not a finite number gives no value, and the property is then left out instead
    // of being set to a false zero.
    if (auto gib = BytesToGiB(p.Size)) result.configurations.SetValue(id, "size-pool", *gib);
    if (!p.Health.empty()) result.configurations.SetValue(id, "health-pool", p.Health);
  }
  for (const PoolListEntry& p : pools) {
    // The id must match the one used for the metrics above, and the volume collector names the
    // same id as the parent of its volumes.
    Architecture arch =
        NewBasicArchitecture(host_uuid + "." + p.Name, p.Name, "linux", "zfs_pool", "linux");
    arch.AddParent(host_uuid);
    result.architectures.push_back(std::move(arch));
  }
  // Reached only with at least one pool, so a host without pools gets no stamp.
  result.configurations.SetValue(host_uuid, "zfs-pool", stamp);
  return result;
}

std::unique_ptr<LinuxZFSPoolCollector> NewLinuxZFSPoolCollector(const HostContext& host,
                                                        std::string host_uuid, int step_seconds,
                                                        Logger logger,
                                                        CommandRunner* locate_with) {
  return std::make_unique<LinuxZFSPoolCollector>(host, std::move(host_uuid), step_seconds,
                                               std::move(logger), locate_with);
}

}  // namespace vestro
