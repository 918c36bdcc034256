#include "agent/system/linux/nfsiostat_collector.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include "agent/system/linux/nfsiostat_parser.h"
#include "agent/utils/strings.h"

namespace vestro {

TimePoint NextLocalMidnight(TimePoint t) {
  const std::time_t now = WallClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mday += 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;  // let the zone decide (days with a clock change)
  const std::time_t midnight = std::mktime(&tm);
  if (midnight == static_cast<std::time_t>(-1)) return t + std::chrono::hours(24);
  return WallClock::from_time_t(midnight);
}

LinuxNFSCollector::LinuxNFSCollector(const HostContext& host, std::string host_uuid,
                                     bool can_collect, Logger logger)
    : host_(host),
      uuid_{std::move(host_uuid)},
      logger_(std::move(logger)),
      can_collect_(can_collect) {}

bool LinuxNFSCollector::can_collect() const {
  std::lock_guard lock(mu_);
  return can_collect_;
}

Result<CollectResult> LinuxNFSCollector::Collect(PassContext& pass) {
  std::lock_guard lock(mu_);
  CollectResult result;
  const TimePoint now = host_.clock->Now();

  if (!can_collect_) {
    logger_.Debug("Skipping NFS metrics collection because canCollect is false");
    if (!reenable_at_) reenable_at_ = NextLocalMidnight(now);
    if (now >= *reenable_at_) {
      can_collect_ = true;
      reenable_at_.reset();
      logger_.Debug("Setting canCollect to true for NFS metrics collection");
    }
    return result;
  }

  auto probe = host_.runner->Run({std::string(kNfsiostatPath)});
  if (!probe) {
    can_collect_ = false;
    reenable_at_ = NextLocalMidnight(now);
    logger_.Warn(
        "Failed to execute nfsiostat command: %s. Will skip NFS metrics collection till the next "
        "day.",
        probe.error().message);
    return result;
  }

  // A failed run is read as empty output.
  auto run = host_.runner->Run({std::string(kNfsiostatPath), "30", "2"},
                               CommandOptions{kNfsiostatTimeout});
  const std::string output = run ? std::move(*run) : std::string();
  if (output.find("No NFS") != std::string::npos) {
    logger_.Debug("No NFS mount points were found");
    return result;
  }

  const std::string& host_uuid = uuid_.UUID;
  NfsiostatReport report = ParseNfsiostat(output, host_uuid);
  for (const NfsDataLine& line : report.data_lines) {
    logger_.Debug(line.six_values ? "Parsed second data line for mount %s: %s"
                                  : "Parsed data line for mount %s: %s",
                  line.mount_point, FormatList(line.match));
  }
  for (const NfsMountMetrics& mount : report.mounts) {
    MetricSet set;
    for (const auto& [key, value] : mount.metrics) set.AddMetricValue(key, value);
    result.metrics.AddEntity(mount.item_id, set);
    if (!mount.six_values) {
      if (logger_.debug_enabled()) {
        logger_.Debug("Collected NFS metrics for mount %s: %s", mount.mount_point, set.String());
      }
    }
    Architecture arch =
        NewBasicArchitecture(mount.item_id, mount.mount_point, "linux", "nfs_iostat", "linux");
    arch.AddParent(host_uuid);
    result.architectures.push_back(std::move(arch));
  }

  const std::string line = "Collection: " + result.metrics.String() + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return result;
}

std::unique_ptr<LinuxNFSCollector> NewLinuxNFSCollector(const HostContext& host,
                                                        std::string host_uuid, bool can_collect,
                                                        Logger logger) {
  return std::make_unique<LinuxNFSCollector>(host, std::move(host_uuid), can_collect,
                                             std::move(logger));
}

}  // namespace vestro
