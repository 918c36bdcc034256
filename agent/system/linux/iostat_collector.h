// The disk I/O collector.
//
// `LinuxIOStatCollector` ("linux_io", entity type "server") reads
// /proc/diskstats and the entry names of /sys/block (through the context's
// roots) once per pass, taking the devices `vmstat -d` would show, and keeps
// the per-disk cumulative counters of physical disks (sd*, hd*, vd*, nvme*n*,
// xvd*) as a snapshot, stamped on the `Clock`. Every pass after the first
// files, under the host uuid, the host's disk traffic since the previous
// snapshot summed over the disks present in both: "read_data" and
// "write_data" (bytes per second), "read_iops" and "write_iops" (operations
// per second), all "%.2f", and "read_latency" and "write_latency"
// (milliseconds per operation, shortest fixed-point text), plus the host
// property "disk-total" (Unix seconds). The kernel counts the sectors of
// `vmstat -d` in 512-byte units whatever the disk's hardware sector size
// (a 4096-byte-sector disk reading one block adds 8), so bytes are sectors
// times 512 and no /sys file is read.
//
// Where /proc/diskstats is missing or may not be read, the collector warns
// once and runs `vmstat -d` (argument vector, no shell) from then on, as it
// does with `use_commands`. A /proc/diskstats line that `vmstat -d` would
// refuse fails the pass as the command would.
//
// The first successful pass only stores the baseline and reports nothing. A
// disk new since the previous snapshot, or whose counters went backwards,
// contributes nothing to that interval. When no time passed between the two
// snapshots the four per-second rates are left out. A failing reading
// fails the pass (logged and returned) and keeps the old baseline.
//
// Ownership: the objects referenced by the `HostContext` outlive the
// collector. Thread safety: `Collect` may be called from several threads;
// calls run one after the other under the collector's lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/collector/collector.h"
#include "agent/collector/source_choice.h"
#include "agent/logger/logger.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"
#include "agent/system/linux/iostat_parser.h"
#include "agent/utils/clock.h"

namespace vestro {

inline constexpr std::string_view kIOStatCollectorName = "linux_io";
inline constexpr std::string_view kIOStatLoggerName = "linux_iostat";

// The counters of every physical disk at one moment.
struct IOStatSnapshot {
  TimePoint Timestamp;
  std::map<std::string, DiskCounters> PerDisk;
};

class LinuxIOStatCollector final : public Collector {
 public:
  LinuxIOStatCollector(const HostContext& host, std::string host_uuid, Logger logger);

  [[nodiscard]] Result<CollectResult> Collect(PassContext& pass) override;
  using Collector::Collect;
  EntityType GetEntityType() const override { return EntityType(entity::kServer); }
  std::string Name() const override { return std::string(kIOStatCollectorName); }
  [[nodiscard]] Status TryInit() override { return {}; }

 private:
  [[nodiscard]] Result<IOStatSnapshot> TakeSnapshot();
  // The disks of /proc/diskstats; nullopt when the file is missing (the
  // command serves from now on).
  std::optional<Result<std::vector<ParsedIOStat>>> ReadDisks();

  HostContext host_;
  SystemUUID uuid_;
  Logger logger_;
  SourceChoice diskstats_;

  std::mutex mu_;  // serialises Collect; guards prev_
  std::optional<IOStatSnapshot> prev_;
};

std::unique_ptr<LinuxIOStatCollector> NewLinuxIOStatCollector(
    const HostContext& host, std::string host_uuid,
    Logger logger = GetLogger(std::string(kIOStatLoggerName)));

}  // namespace vestro
