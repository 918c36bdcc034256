// The CPU collector ("linux_cpu", entity type "server", logger "linux_cpu").
//
// Once per pass it gathers, at the same time, the processor shares of the
// last minute (so a pass of this collector takes about a minute), the
// processor count and the load average (/proc/loadavg through `HostPaths`),
// and files under
// the host uuid: "cpu_usr", "cpu_sys", "cpu_idle", "cpu_wait", "st_cpu",
// "blocked_processes", "cpu_util", "logical_processors", "load_avrg",
// "load_avrg_perc" (all "%d") and "cpu_core" ("%.2f"). It publishes
// "cpu_util" into the pass's host state (`SetServerCpuUtil`) for the process
// snapshot collector.
// It returns no topology and no properties.
//
// Sources: by default /proc/stat is read through `HostPaths` at the start
// and again 60 seconds later on the `Clock`, and vmstat's figures are worked
// out from the two (cpu_reader.h); the processor count is the affinity mask
// of the calling thread, as `nproc` counts it. With `use_commands`, or once
// /proc/stat cannot be read (one WARN), `vmstat 60 2` runs instead; with
// `use_commands`, `nproc` too. A /proc/stat that vanishes during the minute
// fails that pass and turns later ones to the command.
//
// Failure: any of the three sources failing fails the pass with
// "error executing command: <cause>" (a /proc/stat that vmstat could not
// read either among them); a `vmstat` text with fewer than four
// lines fails it with "unexpected vmstat output: <text>". A failed pass
// publishes nothing. Values that do not parse are logged at ERROR and left
// out; the pass goes on.
//
// Ownership: the objects referenced by the `HostContext` outlive the
// collector. Thread safety: the collector keeps no state between passes but
// its source choice (thread-safe); overlapping `Collect` calls are
// independent of each other.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/collector/collector.h"
#include "agent/collector/source_choice.h"
#include "agent/logger/logger.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"
#include "agent/system/linux/cpu_parser.h"

namespace vestro {

inline constexpr std::string_view kCPUCollectorName = "linux_cpu";

// `vmstat 60 2` samples for 60 seconds; the deadline leaves a margin.
inline constexpr std::chrono::milliseconds kVmstatTimeout = std::chrono::seconds(90);
// The reader's interval between its two reads of /proc/stat.
inline constexpr std::chrono::seconds kVmstatInterval{60};

// The processor architecture the agent was built for, named the usual way
// ("amd64" on x86-64, "arm64", "ppc64le", "s390x", ...).
std::string_view BuildArchitecture();

class LinuxCPUCollector final : public Collector {
 public:
  LinuxCPUCollector(const HostContext& host, std::string host_uuid, Logger logger);

  [[nodiscard]] Result<CollectResult> Collect(PassContext& pass) override;
  using Collector::Collect;
  EntityType GetEntityType() const override;
  std::string Name() const override { return std::string(kCPUCollectorName); }
  [[nodiscard]] Status TryInit() override { return {}; }

 private:
  // The minute's report: the command's text, or the reader's figures.
  struct VmstatSample {
    std::string text;
    std::optional<VmstatStats> stats;
  };

  [[nodiscard]] Result<CollectResult> CollectPass(PassContext& pass);
  [[nodiscard]] Result<VmstatSample> SampleVmstat();
  [[nodiscard]] Result<CoreCount> ReadCoreCount();

  HostContext host_;
  SystemUUID uuid_;
  Logger logger_;
  SourceChoice stat_source_;  // /proc/stat or `vmstat 60 2`
};

std::unique_ptr<LinuxCPUCollector> NewLinuxCPUCollector(
    const HostContext& host, std::string host_uuid,
    Logger logger = GetLogger(std::string(kCPUCollectorName)));

}  // namespace vestro
