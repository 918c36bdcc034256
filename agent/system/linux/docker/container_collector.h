// The container collector ("docker_container", entity type
// "docker-container", logger "docker_container").
//
// Every pass lists the containers of the local engine
// ("/containers/json?all=true&size=true") and reports:
//  - topology: the container host's record (parent: the host uuid) first,
//    then one record per container under [host uuid, container host id];
//  - properties per container id: "name" (first name without its leading
//    "/", or the id), "image", "state";
//  - metrics per container id. A running container gets "size_rw",
//    "size_root_fs" and the memory figures ("memory_used",
//    "memory_available", "memory_free", "memory_usage"); from its second
//    running pass on also CPU ("cpu_number", "cpu_usage",
//    "cpu_cores_usage"), block I/O on physical disks ("read_bytes",
//    "write_bytes", "read_io", "write_io") and network ("rx_bytes",
//    "tx_bytes") rates from the difference to the previous pass's reading.
//    Any other state gets "size_root_fs" and zeros for every other key, and
//    its readings are forgotten.
// "cpu_usage" is percent of one CPU summed over the container's CPUs (150:
// one and a half CPUs busy), "cpu_cores_usage" the same as CPUs ("1.50").
// Block I/O and network rates are per second over the time between the two
// readings of that container (the engine's stats calls run one after the
// other and may take up to 30 s each, so it is rarely the minute of the
// pass): the engine's "read" times of the two answers when both carry one
// and the later is after the earlier, else the collector's `Clock` taken as
// each answer arrived (container_parser.h). An interval that is not
// positive gives none of these rates that pass.
// Counters that went down skip that interval: a block device whose counter
// fell adds nothing; CPU and network figures are left out for a pass in
// which the container's counters fell (a restarted container), and the next
// pass measures from the new reading.
//
// Physical disks are the MAJ:MIN column of `lsblk -d`, read once per
// successful `TryInit`: made in process from /sys/block (block_device_source.h,
// lsblk_reader.h), or with `use_commands` (and for good once the host lacks
// /sys/block or its mount table, after one WARN) by running `lsblk -d`
// (argument vector). When the engine reports no operation
// counts and the host runs cgroup v2, they come from the container's
// "io.stat" (directory cached per container).
//
// Failures: `TryInit` fails with "docker socket not found at <path>: ..."
// or "failed to list containers: ..."; `Collect` fails only when the list
// cannot be had ("failed to list containers: ..."). A container whose
// statistics cannot be read keeps its topology and properties and has no
// metrics that pass.
//
// Ownership: the objects referenced by the `HostContext` outlive the
// collector. Thread safety: `Collect` calls are serialised by a lock of the
// collector; `TryInit` and `Collect` may run on different threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "agent/collector/collector.h"
#include "agent/collector/source_choice.h"
#include "agent/logger/logger.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"
#include "agent/system/linux/docker/container_parser.h"
#include "agent/system/linux/docker/docker.h"

namespace vestro {

inline constexpr std::string_view kDockerContainerCollectorName = "docker_container";

// The readings of a running container kept from the previous pass.
struct ContainerLastState {
  std::optional<TimePoint> engineRead;  // the answer's "read", when usable
  TimePoint clockRead;                  // the collector's clock as it arrived
  int64_t cpuTotalUsage = 0;
  int64_t systemCPUUsage = 0;
  DeviceCounters readBytesCounter;
  DeviceCounters writeBytesCounter;
  DeviceCounters readIOCounter;
  DeviceCounters writeIOCounter;
  int64_t rxBytes = 0;
  int64_t txBytes = 0;
};

class DockerContainerCollector final : public Collector {
 public:
  DockerContainerCollector(const HostContext& host, std::string host_uuid, Logger logger,
                           DockerClientOptions options = {});

  [[nodiscard]] Result<CollectResult> Collect(PassContext& pass) override;
  using Collector::Collect;
  EntityType GetEntityType() const override { return EntityType(entity::kDockerContainer); }
  std::string Name() const override { return std::string(kDockerContainerCollectorName); }
  [[nodiscard]] Status TryInit() override;

 private:
  // Fills `set` for a running container; false when it gets no metrics.
  bool CollectRunning(const ContainerSummary& c, const std::string& name,
                      const std::set<std::string>& disks, MetricSet& set);
  void LoadPhysicalDisks();
  bool CgroupV2() const;
  std::map<std::string, IoStatEntry> ContainerIOStat(const std::string& id);
  Result<std::string> ResolveCgroupPath(const std::string& id);
  Result<std::string> CgroupPathFromProc(int64_t pid);
  Result<std::map<std::string, IoStatEntry>> ReadIOStat(const std::string& path);

  HostContext host_;
  SystemUUID uuid_;
  DockerClientOptions options_;
  std::string socket_path_;
  Logger log_;

  std::mutex collect_mu_;  // serialises Collect; guards the members below
  std::shared_ptr<DockerClient> client_;
  std::map<std::string, ContainerLastState> last_state_;
  std::map<std::string, std::string> cgroup_paths_;

  SourceChoice disks_source_;  // /sys/block or `lsblk -d`

  mutable std::mutex mu_;  // guards physical_disks_
  std::set<std::string> physical_disks_;
};

std::unique_ptr<DockerContainerCollector> NewDockerContainerCollector(
    const HostContext& host, std::string host_uuid,
    Logger logger = GetLogger(std::string(kDockerContainerCollectorName)),
    DockerClientOptions options = {});

}  // namespace vestro
