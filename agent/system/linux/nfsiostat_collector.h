// The NFS I/O collector ("linux_nfs", entity type "nfs", logger
// "linux_nfs").
//
// Once per pass, on the command path (`HostContext::use_commands`), it
// probes `/usr/sbin/nfsiostat`, then runs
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
// On the reader path (the agent's default) no process is started: the
// collector reads /proc/self/mountstats ($HOST_PROC/1/mountstats under a
// moved /proc root), waits 30 seconds on the `Clock`, reads it again and
// builds from the two reads the text the tool would print
// (nfsiostat_reader.h), which goes through the same parser. Data the tool's
// probe would die on switches collection off as a failed probe does; data
// its sampling run would die on gives nothing that pass, with an ERROR line.
// A mountstats file that cannot be opened makes the collector use the tool
// instead, from that pass on (one WARN).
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
#include "agent/collector/source_choice.h"
#include "agent/logger/logger.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"
#include "agent/utils/clock.h"

namespace vestro {

inline constexpr std::string_view kNFSCollectorName = "linux_nfs";
inline constexpr std::string_view kNfsiostatPath = "/usr/sbin/nfsiostat";
// `nfsiostat 30 2` samples for 30 seconds; the deadline leaves a margin.
inline constexpr std::chrono::milliseconds kNfsiostatTimeout = std::chrono::seconds(60);
// The sampling interval, of the tool's run as of the reader's two reads.
inline constexpr std::chrono::seconds kNfsiostatInterval{30};

// Where the reader finds the host's mountstats.
std::string MountstatsPath(const HostPaths& paths);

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
  enum class Read { kDone, kUseCommand, kSwitchedOff };
  // The reader's way: fills `output` with the tool's text for the two reads.
  Read ReadMountstats(TimePoint now, std::string& output);
  // Off until the next local midnight, as after a failed probe.
  void SwitchOff(TimePoint now, const Error& why);

  HostContext host_;
  SystemUUID uuid_;
  Logger logger_;
  std::string mountstats_;
  SourceChoice source_;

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
