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
// readings of that container (the engine's answers come when they come, so
// it is rarely the minute of the pass): the engine's "read" times of the
// two answers when both carry one and the later is after the earlier, else
// the collector's `Clock` taken as each answer arrived (container_parser.h).
// An interval that is not positive gives none of these rates that pass.
//
// Requests: the list first, then the stats of every running container side
// by side (and, where a cgroup directory is found through the container's
// process, its inspection, side by side too), all within one deadline for
// the whole pass (`request_timeout`, 30 s): stats that have not come by
// then, or whose answer is larger than kMaxContainerAnswerBytes, leave their
// container without metrics that pass, as a failed stats request does, with
// one WARN per pass for each of the two that counts them ("No stats within
// 30s from 6 running containers (web, db, ...): ..."). What the answers lost
// to the bounds of docker_json.h is one WARN per pass too.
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
// Failures: `TryInit` fails only with "docker socket not found at <path>:
// ..." (the collector is then left out). An engine that does not list its
// containers at start-up is one WARN ("Failed to list containers at
// start-up (...); trying again at every pass"): every pass then asks once,
// yielding nothing and saying nothing until the list comes, and the first
// that gets it logs the INFO line of a successful start and goes on as a
// usual pass. Once started, `Collect` fails only when the list cannot be had
// ("failed to list containers: ..."). A container whose statistics cannot
// be read keeps its topology and properties and has no metrics that pass.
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
  // The stats answer of one running container.
  struct StatsReading {
    EngineAnswer::End end = EngineAnswer::End::kFailed;
    Status status;  // the request's or the decoder's error
    ContainerStats stats;
    TimePoint clock_read;  // the collector's clock as the answer came
  };

  // Fills `set` for a running container whose stats came; false when it
  // gets no metrics.
  bool CollectRunning(const ContainerSummary& c, const std::string& name,
                      const std::set<std::string>& disks, bool cgroup_v2,
                      const StatsReading& reading, MetricSet& set);
  // Asks, side by side, for the process of every container whose cgroup
  // directory this pass finds through it (into pass_pids_).
  void FetchPids(const std::vector<ContainerSummary>& containers,
                 const std::map<std::string, size_t>& request_of,
                 const std::vector<StatsReading>& readings, bool cgroup_v2,
                 const Deadline& deadline, DecodeTrims& trims);
  void LoadPhysicalDisks();
  bool CgroupV2() const;
  std::map<std::string, IoStatEntry> ContainerIOStat(const std::string& id);
  // The container's cgroup directory at one of the usual places.
  std::optional<std::string> CgroupCandidate(const std::string& id) const;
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
  // The list failed at start-up and has not come since: a pass asks for
  // it and, without it, yields nothing.
  bool waiting_ = false;
  std::map<std::string, ContainerLastState> last_state_;
  std::map<std::string, std::string> cgroup_paths_;
  // Within one pass: the processes asked for, and the pass's deadline.
  std::map<std::string, Result<int64_t>> pass_pids_;
  Deadline pass_deadline_;

  SourceChoice disks_source_;  // /sys/block or `lsblk -d`

  mutable std::mutex mu_;  // guards physical_disks_
  std::set<std::string> physical_disks_;
};

std::unique_ptr<DockerContainerCollector> NewDockerContainerCollector(
    const HostContext& host, std::string host_uuid,
    Logger logger = GetLogger(std::string(kDockerContainerCollectorName)),
    DockerClientOptions options = {});

}  // namespace vestro
