// The process snapshot collector (logger "linux_ps"; held in the registry's
// own slot, not put through TryInit).
//
// Each pass it pushes the host CPU (and memory) utilisation last published by
// the CPU and memory collectors into the pass's host state (`ServerStats`)
// into windows of five values. When the `ps`
// CPU threshold is set and the full CPU window averages at or above it, the
// host counts as busy and the whole process list is captured into a
// `ProcessSnapshot` with the reason "CPU 83%"
// (the average, no decimals). Without a `ps` section the threshold is 80; a
// section without `cpu` never triggers. `ps.mem` and `ps.always` are read
// and carried, and change nothing.
//
// Delivery:
// - self-monitoring: a triggered snapshot is returned at once, and the next
//   four passes evaluate nothing (the fifth evaluates again);
// - normal: the latest triggered snapshot of the hour is held and returned
//   at the first pass in local minute 0 of the next hour; when nothing
//   triggered, an "hourly" snapshot is captured then. One per hour at most.
// All time (capture stamps, hours, start times) comes from the `Clock`.
//
// The list: with `ReadProc` (Linux) and unless the host context asks for
// commands, the pass's shared scan of /proc (proc_source.h), which gives
// what `ps` would; when /proc lacks what the scan needs, one WARN and `ps`
// from then on. Otherwise `ps`, run as an argument vector, and its parser.
//
// Failure: a failing `ps` or scan is logged at ERROR ("Failed to read
// processes: ...") and `Collect` returns its error; in normal mode at the top of the
// hour that hour's delivery is lost (a held snapshot stays held).
//
// Ownership: the objects referenced by the `HostContext` outlive the
// collector. Thread safety: `Collect` may be called from several threads;
// calls are serialised by the collector's own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/collector/collector.h"
#include "agent/collector/source_choice.h"
#include "agent/config/yaml_config.h"
#include "agent/logger/logger.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"
#include "agent/system/shared/ps_sample_window.h"
#include "agent/system/shared/serverstats.h"
#include "agent/utils/clock.h"

namespace vestro {

inline constexpr std::string_view kPsLoggerName = "linux_ps";
inline constexpr std::string_view kPsCommand =
    "ps -eo pid,ppid,user,pcpu,pmem,vsz,rss,tty,stat,etimes,time,args --no-headers";
// The threshold when the configuration has no `ps` section.
inline constexpr double kDefaultPsCpuThreshold = 80;
// Passes skipped after a capture in self-monitoring mode.
inline constexpr int kPsCooldownPasses = 4;

// How one platform's instance of the collector is set up.
struct PsCollectorOptions {
  std::string LoggerName;
  std::string PSCommand;  // split at blanks and run as an argument vector
  bool HasHeader = false;
  std::function<int64_t(std::string_view)> ParseElapsed;  // null: decimal seconds
  // Read the pass's published utilisation; null: not sampled.
  std::function<ServerStat(const ServerStats&)> CpuUtilFunc;
  std::function<ServerStat(const ServerStats&)> MemUtilFunc;
  // Runs PSCommand; null: the host's runner (`ExecuteArgs`).
  std::function<Result<std::string>(const std::string&)> Run;
  // Lists the processes from /proc by default instead of running PSCommand.
  bool ReadProc = false;
};

class LinuxPsCollector final : public PsCollector {
 public:
  // `cfg` null: a section with cpu = 80.
  LinuxPsCollector(const HostContext& host, std::string host_uuid,
                   std::shared_ptr<const PsConfig> cfg, bool self_monitoring,
                   PsCollectorOptions opts, Logger logger);

  // An empty list or one snapshot.
  [[nodiscard]] Result<std::vector<ProcessSnapshot>> Collect(PassContext& pass) override;
  using PsCollector::Collect;

  const PsConfig& config() const { return *cfg_; }
  bool self_monitoring() const { return self_monitoring_; }

 private:
  void Sample(const ServerStats& stats);
  // The reason when the CPU window triggers.
  std::optional<std::string> EvaluateTrigger() const;
  Result<std::vector<ProcessInfo>> ReadProcesses(PassContext& pass, TimePoint now);
  ProcessSnapshot MakeSnapshot(std::string reason, std::vector<ProcessInfo> processes,
                               TimePoint now) const;
  Result<std::vector<ProcessSnapshot>> CollectWithCooldown(PassContext& pass);
  Result<std::vector<ProcessSnapshot>> CollectHourly(PassContext& pass);

  HostContext host_;
  SystemUUID uuid_;
  PsCollectorOptions opts_;
  SourceChoice source_;  // /proc or PSCommand
  std::shared_ptr<const PsConfig> cfg_;
  bool self_monitoring_;
  Logger logger_;

  std::mutex mu_;  // guards the fields below across overlapping passes
  SampleWindow cpu_window_;
  SampleWindow mem_window_;
  int cooldown_ = 0;
  TimePoint last_hour_sent_{};
  std::optional<ProcessSnapshot> pending_;
};

// A collector from platform options, logging through `logger`.
std::unique_ptr<LinuxPsCollector> NewPsCollector(const HostContext& host, std::string host_uuid,
                                                 std::shared_ptr<const PsConfig> cfg,
                                                 bool self_monitoring, PsCollectorOptions opts,
                                                 Logger logger);

// The Linux options: the `ps` command above, no heading line, elapsed
// seconds, the published server CPU and memory utilisation, /proc read in
// process.
PsCollectorOptions LinuxPsCollectorOptions();

// The Linux instance; `cfg` is the `ps` section (may be null).
std::unique_ptr<LinuxPsCollector> NewLinuxPsCollector(
    const HostContext& host, std::string host_uuid, std::shared_ptr<const PsConfig> cfg,
    bool self_monitoring, Logger logger = GetLogger(std::string(kPsLoggerName)));

}  // namespace vestro
