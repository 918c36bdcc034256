// The NVIDIA GPU collector.
//
// `NvidiaGpuCollector` ("nvidia_gpu", entity type "gpu") reports every GPU
// that NVML sees: one topology record under the host and fifteen
// configuration properties per GPU (item id = the GPU's UUID), and one metric
// set per GPU that averages 600 readings taken every 100 ms over the minute.
// The GPUs are sampled in parallel (one task per GPU) while the topology and
// properties are gathered, so a pass lasts about a minute whatever the number
// of GPUs. The sampling ticks go through the `Clock`; ticks missed while a
// reading is slow are dropped, not made up, so a minute always holds 600
// readings. A single NVML reading that fails counts as 0.
//
// The collector has no logger: it writes its messages as plain lines to
// standard output. `TryInit` fails with "failed to initialize NVML: <text>"
// when the library cannot be loaded ("ERROR_LIBRARY_NOT_FOUND") or
// initialised. `Collect` fails only when the number of GPUs is unavailable
// ("failed to get device count: <text>"); a GPU whose UUID or name cannot be
// read gets neither properties nor a topology record, and one whose UUID
// cannot be read in its task gets no metrics.
//
// Ownership: the objects referenced by the `HostContext` outlive the
// collector; the NVML binding is shared. Thread safety: `Collect` keeps no
// state between calls, so overlapping passes may call it at the same time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/collector/collector.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"
#include "agent/system/linux/nvidia/gpu_performance.h"
#include "agent/system/linux/nvidia/nvidia.h"
#include "agent/utils/clock.h"

namespace vestro {

inline constexpr std::string_view kNvidiaGpuCollectorName = "nvidia_gpu";
inline constexpr int kGpuSamplesPerMinute = 600;
inline constexpr std::chrono::milliseconds kGpuSamplePeriod{100};

// The tick after `tick` for a ticker of `period` when the clock shows `now`:
// `tick` + `period`, or, when that has already passed, the first tick of the
// ticker's schedule at or after `now` (the missed ones are dropped).
TimePoint NextSampleTick(TimePoint tick, std::chrono::nanoseconds period, TimePoint now);

// Calls `on_tick` on `count` ticks of a ticker of `period` started now on
// `clock`, dropping the ticks missed while `on_tick` runs.
void RunSampleTicker(Clock& clock, std::chrono::nanoseconds period, int count,
                     const std::function<void()>& on_tick);

// The metrics collection of one pass, shared by its sampling tasks.
struct SharedGpuMetrics {
  std::mutex mu;  // serialises the additions
  MetricsCollection metrics;
};

class NvidiaGpuCollector final : public Collector {
 public:
  NvidiaGpuCollector(const HostContext& host, std::string host_uuid, std::shared_ptr<Nvml> nvml);

  [[nodiscard]] Result<CollectResult> Collect(PassContext& pass) override;
  using Collector::Collect;
  EntityType GetEntityType() const override { return EntityType(entity::kGpu); }
  std::string Name() const override { return std::string(kNvidiaGpuCollectorName); }
  [[nodiscard]] Status TryInit() override;

  // The GPU's topology record; sets its properties in `configurations`.
  // Fails with "failed to get device UUID or Name" (nothing set).
  [[nodiscard]] Result<Architecture> CollectSingleGPUArchAndConf(
      NvmlDevice device, ConfigurationMetricsCollection& configurations,
      const std::string& hostname) const;
  // Samples the GPU for a minute and adds its metric set to `shared`.
  [[nodiscard]] Status CollectSingleGPUPerf(NvmlDevice device, SharedGpuMetrics& shared) const;
  GPUConfig GetDeviceInfo(NvmlDevice device) const;
  // The average of one minute of readings (never fails).
  [[nodiscard]] Result<GPUPerformance> CollectDevicePerformanceMinuteSample(
      NvmlDevice device) const;
  // One reading; a value whose call fails is 0.
  GPUPerformance GetDevicePerformanceState(NvmlDevice device) const;
  // `hostname` trimmed, or "unknown" when it fails.
  std::string GetServerHostname(PassContext& pass) const;

 private:
  HostContext host_;
  SystemUUID uuid_;
  std::shared_ptr<Nvml> nvml_;
};

std::unique_ptr<NvidiaGpuCollector> NewNvidiaGpuCollector(
    const HostContext& host, std::string host_uuid,
    std::shared_ptr<Nvml> nvml = std::make_shared<Nvml>());

}  // namespace vestro
