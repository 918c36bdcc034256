// The memory and paging collectors.
//
// `LinuxMemoryPagingCollector` ("linux_memory_paging", entity type "server")
// reads /proc/meminfo and /proc/vmstat once per pass and files the host's
// memory, swap and swap-in/swap-out rate metrics (text "%.2f") under the host
// uuid, plus the host properties "mem_total" (bytes, "%.0f") and "pgs" (swap
// percentage in use, "%.2f"; left out when no swap is configured). It
// publishes "mem_util" into the pass's host state (`SetServerMemUtil`). The rates ("pgs1", "pgs2",
// bytes per second) come from the difference of the swap counters to the
// previous pass's reading, over the time that really passed between the two
// readings on the `Clock`: the first pass only stores the baseline, and a
// pass in which a counter went backwards stores the new baseline without
// rates. A failed /proc/vmstat read keeps the old baseline.
//
// `LinuxPgsDeviceCollector` ("linux_pgs_device", entity type "pgs_device")
// lists the active swap devices and files one entity per device with
// "paging_usage_percent", the property "pgs_device" naming the device and a
// topology record under the host. By default it reads /proc/swaps through
// `HostPaths` and takes from it what `swapon` would list (swap_reader.h).
// With `use_commands`, or once /proc/swaps cannot be read (one WARN), it runs
// `swapon --show --bytes --noheadings` (argument vector) instead. Names are
// whole on both paths (blanks, and swapon's escapes decoded); a line that
// does not read as a swap area is left out and named in one WARN per pass.
// When
// `swapon` fails it tries again only after 24 hours on the `Clock` (one ERROR
// line for the first failure, one INFO line for each later failed attempt).
//
// Neither `Collect` ever returns an error; failures are logged and yield
// empty (or partial) results.
//
// Ownership: the objects referenced by the `HostContext` outlive the
// collector. Thread safety: `Collect` may be called from several threads;
// each collector serialises its calls with its own lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/collector/collector.h"
#include "agent/collector/source_choice.h"
#include "agent/logger/logger.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"
#include "agent/system/linux/paging_parser.h"
#include "agent/system/linux/swap_reader.h"
#include "agent/utils/clock.h"

namespace vestro {

inline constexpr std::string_view kMemoryPagingCollectorName = "linux_memory_paging";
inline constexpr std::string_view kPgsDeviceCollectorName = "linux_pgs_device";

// The kernel's page size: the unit of the /proc/vmstat swap counters.
double SystemPageSize();

class LinuxMemoryPagingCollector final : public Collector {
 public:
  // `page_size` is the size in bytes of one page counted by "pswpin" and
  // "pswpout".
  LinuxMemoryPagingCollector(const HostContext& host, std::string host_uuid, Logger logger,
                             double page_size);

  [[nodiscard]] Result<CollectResult> Collect(PassContext& pass) override;
  using Collector::Collect;
  EntityType GetEntityType() const override { return EntityType(entity::kServer); }
  std::string Name() const override { return std::string(kMemoryPagingCollectorName); }
  [[nodiscard]] Status TryInit() override { return {}; }

 private:
  // One reading of the swap counters.
  struct PgsSnapshot {
    TimePoint Timestamp;
    PgsCounter CounterVals;
  };

  // Reads /proc/vmstat and stores the paging rates into `values`.
  void CollectPaging(MemoryValues& values);

  HostContext host_;
  SystemUUID uuid_;
  Logger logger_;
  double page_size_;

  std::mutex mu_;  // serialises Collect; guards prev_
  std::optional<PgsSnapshot> prev_;
};

class LinuxPgsDeviceCollector final : public Collector {
 public:
  LinuxPgsDeviceCollector(const HostContext& host, std::string host_uuid, Logger logger);

  [[nodiscard]] Result<CollectResult> Collect(PassContext& pass) override;
  using Collector::Collect;
  EntityType GetEntityType() const override { return EntityType(entity::kPgsDevice); }
  std::string Name() const override { return std::string(kPgsDeviceCollectorName); }
  [[nodiscard]] Status TryInit() override { return {}; }

 private:
  // The active swap devices; empty when there is no answer this pass.
  std::optional<std::vector<SwapDevice>> ReadDevices();
  // The areas of a reading of `source`; its lines that do not read as one
  // are named in one WARN.
  std::vector<SwapDevice> Areas(SwapRead read, std::string_view source) const;

  HostContext host_;
  SystemUUID uuid_;
  Logger logger_;
  SourceChoice swaps_source_;  // /proc/swaps or `swapon`

  std::mutex mu_;  // serialises Collect; guards unavailable_since_
  // Time of the last failed `swapon` attempt; empty while `swapon` works.
  std::optional<TimePoint> unavailable_since_;
};

std::unique_ptr<LinuxMemoryPagingCollector> NewLinuxMemoryPagingCollector(
    const HostContext& host, std::string host_uuid,
    Logger logger = GetLogger(std::string(kMemoryPagingCollectorName)),
    double page_size = SystemPageSize());

std::unique_ptr<LinuxPgsDeviceCollector> NewLinuxPgsDeviceCollector(
    const HostContext& host, std::string host_uuid,
    Logger logger = GetLogger(std::string(kPgsDeviceCollectorName)));

}  // namespace vestro
