// The NFS I/O collector ("linux_nfs", entity type "nfs", logger
// "linux_nfs").
//
// Once per pass it probes `/usr/sbin/nfsiostat`, then runs
// `/usr/sbin/nfsiostat 30 2` (argument vectors; the run samples for 30
// seconds and has a deadline of `kNfsiostatTimeout`) and files, from the
// second report, one metric set per NFS mount (item id host uuid + "_" +
// hash of the mount point, see `NfsMountItemId`) with the read and write
// rates, throughput, retransmissions and times as printed (8 keys for the
// four-value layout, 12 for the six-value one), and one topology record per
// mount under the host (subsystem "nfs_iostat"). It writes the plain line
// "Collection: MetricsCollection{entities: N, totalMetrics: M}" to standard
// output after a pass that parsed a report.
//
// When the probe fails the collector is switched off (`can_collect()` false,
// one WARN line) until the next local midnight on the `Clock`: the first
// pass at or after it switches collection back on without collecting, and
// the pass after that probes again. A tool that keeps failing is thus tried
// once a day. Output containing "No NFS" gives an empty result.
//
// `Collect` never fails. Ownership: the objects referenced by the
// `HostContext` outlive the collector. Thread safety: overlapping `Collect`
// calls run one after the other.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/collector/collector.h"
#include "agent/logger/logger.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"
#include "agent/utils/clock.h"

namespace vestro {

inline constexpr std::string_view kNFSCollectorName = "linux_nfs";
inline constexpr std::string_view kNfsiostatPath = "/usr/sbin/nfsiostat";
// `nfsiostat 30 2` samples for 30 seconds; the deadline leaves a margin.
inline constexpr std::chrono::milliseconds kNfsiostatTimeout = std::chrono::seconds(60);

// The first local midnight after `t` (local time zone of the process).
TimePoint NextLocalMidnight(TimePoint t);

class LinuxNFSCollector final : public Collector {
 public:
  // `can_collect` is the initial state of the switch (the agent starts with
  // it on).
  LinuxNFSCollector(const HostContext& host, std::string host_uuid, bool can_collect,
                    Logger logger);

  [[nodiscard]] Result<CollectResult> Collect(PassContext& pass) override;
  using Collector::Collect;
  EntityType GetEntityType() const override { return EntityType(entity::kNfs); }
  std::string Name() const override { return std::string(kNFSCollectorName); }
  [[nodiscard]] Status TryInit() override { return {}; }

  bool can_collect() const;

 private:
  HostContext host_;
  SystemUUID uuid_;
  Logger logger_;

  mutable std::mutex mu_;  // serialises Collect; guards the switch
  bool can_collect_;
  // While switched off: when to switch back on. Switched off from the start
  // means at the next midnight after the first pass.
  std::optional<TimePoint> reenable_at_;
};

std::unique_ptr<LinuxNFSCollector> NewLinuxNFSCollector(
    const HostContext& host, std::string host_uuid, bool can_collect = true,
    Logger logger = GetLogger(std::string(kNFSCollectorName)));

}  // namespace vestro
