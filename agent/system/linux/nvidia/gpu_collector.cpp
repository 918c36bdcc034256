/*
 * Samples each GPU for a minute on its own thread while the calling thread gathers hostname,
 * topology records and properties. `Collect` starts one task per device index; a task runs the
 * ticker, sums the readings, averages them and adds one metric set to the `SharedGpuMetrics` under
 * its mutex. The result's properties and records are touched by the calling thread alone, so they
 * take no lock. The tasks are joined before the metrics are moved out. `Collect` does not
 * initialise NVML itself, so `TryInit` has to succeed first.
 */
#include "agent/system/linux/nvidia/gpu_collector.h"

#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/printf.h>

#include "agent/utils/strings.h"

namespace vestro {
namespace {

// One whole line on standard output (one write, so lines of parallel tasks
// do not interleave).
void PrintLine(const std::string& text) {
  // The newline joins the text before the write, so both go out in the same call. `fwrite` also
  // leaves a '%' in an NVML or error text alone, which a printf format would interpret.
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Without the flush, a line could sit in the buffer when standard output is a pipe or a file.
  std::fflush(stdout);
}

template <typename T>
std::string DecimalOr(const NvmlResult<T>& r, std::string fallback) {
  return r ? fmt::format("{}", *r) : std::move(fallback);
}

}  // namespace

// Worked example with tick 0, period 100 ms and now 250 ms: next is 100, behind is 150, rounding
// up gives 2 steps, so the result is 300. With now at exactly 300 the result is also 300, since a
// tick that falls on `now` is kept.
TimePoint NextSampleTick(TimePoint tick, std::chrono::nanoseconds period, TimePoint now) {
  const auto step = std::chrono::duration_cast<WallClock::duration>(period);
  TimePoint next = tick + step;
  // The step test keeps a period that is zero in clock units from dividing by zero below; such a
  // ticker just returns `tick`.
  if (next < now && step.count() > 0) {
    const auto behind = now - next;
    next += ((behind + step - WallClock::duration(1)) / step) * step;
  }
  return next;
}

// The first call comes one period after the start, not at once. `count` is the number of calls, so
// dropped ticks lengthen the run: if the call at 100 ms ends at 350 ms, the next one is at 400 ms
// and still counts as the second. A `count` of zero or less makes no call.
void RunSampleTicker(Clock& clock, std::chrono::nanoseconds period, int count,
                     const std::function<void()>& on_tick) {
  TimePoint tick = NextSampleTick(clock.Now(), period, clock.Now());
  for (int i = 0; i < count; ++i) {
    clock.SleepUntil(tick);
    on_tick();
    tick = NextSampleTick(tick, period, clock.Now());
  }
}

NvidiaGpuCollector::NvidiaGpuCollector(const HostContext& host, std::string host_uuid,
                                       std::shared_ptr<Nvml> nvml)
    : host_(host), uuid_{std::move(host_uuid)}, nvml_(std::move(nvml)) {}

Status NvidiaGpuCollector::TryInit() {
  if (NvmlReturn rc = nvml_->Init(); rc != kNvmlSuccess) {
    return Fail("failed to initialize NVML: " + nvml_->ErrorString(rc));
  }
  PrintLine("NVML initialized.");
  return {};
}

// Failures of a single GPU are printed and leave the others untouched. With a count of 0 no task
// starts and the result is empty.
Result<CollectResult> NvidiaGpuCollector::Collect(PassContext& pass) {
  // Declared before `tasks` so that it is destroyed after them: if something below throws, the
  // `jthread` destructors join while the tasks' reference is still valid.
  SharedGpuMetrics shared;
  CollectResult result;

  auto count = nvml_->DeviceGetCount();
  if (!count) return Fail("failed to get device count: " + nvml_->ErrorString(count.error()));

  // Called twice per index, for the sampling task and for the properties, so an index that keeps
  // failing is reported twice. The null handle is passed on rather than skipped here.
  auto handle_of = [this](unsigned int index) -> NvmlDevice {
    auto device = nvml_->DeviceGetHandleByIndex(index);
    if (device) return *device;
    PrintLine(fmt::sprintf("failed to get device handle for index %d: %s", index,
                           nvml_->ErrorString(device.error())));
    return nullptr;
  };

  std::vector<std::jthread> tasks;
  tasks.reserve(*count);
  for (unsigned int i = 0; i < *count; ++i) {
    NvmlDevice device = handle_of(i);
    // `device` and `i` are captured by value because the loop moves on while the task runs; only
    // `shared` is held by reference.
    tasks.emplace_back([this, device, i, &shared] {
      if (Status s = CollectSingleGPUPerf(device, shared); !s) {
        PrintLine(fmt::sprintf("failed to collect metrics for device %d: %s", i, s.error().message));
      }
    });
  }

  // Looked up after the tasks have started, so a slow hostname lookup does not delay the sampling.
  const std::string hostname = GetServerHostname(pass);

  for (unsigned int i = 0; i < *count; ++i) {
    NvmlDevice device = handle_of(i);
    auto arch = CollectSingleGPUArchAndConf(device, result.configurations, hostname);
    if (!arch) {
      PrintLine(fmt::sprintf("failed to collect architecture and configuration for device %d: %s",
                             i, arch.error().message));
      continue;
    }
    PrintLine(fmt::sprintf("Collected architecture for device %d: %s", i,
                           FormatArchitectureFields(*arch)));
    result.architectures.push_back(std::move(*arch));
  }

  // The join has to precede the move: afterwards no task can add to `shared`, which is why the
  // next line reads it without the mutex.
  for (std::jthread& task : tasks) task.join();
  result.metrics = std::move(shared.metrics);
  return result;
}

// Only a failed lookup gives "unknown"; output that is blank after trimming gives an empty name.
std::string NvidiaGpuCollector::GetServerHostname(PassContext& pass) const {
  auto out = pass.HostName(*host_.runner);
  if (!out) return "unknown";
  return std::string(TrimSpace(*out));
}

Result<Architecture> NvidiaGpuCollector::CollectSingleGPUArchAndConf(
    NvmlDevice device, ConfigurationMetricsCollection& configurations,
    const std::string& hostname) const {
  const GPUConfig c = GetDeviceInfo(device);
  // Checked before anything is written: the UUID is the item id of the record and its properties,
  // and the name is needed for the label.
  if (c.UUID.empty() || c.Name.empty()) return Fail("failed to get device UUID or Name");

  const std::string gpu(entity::kGpu);
  Architecture arch =
      NewBasicArchitecture(c.UUID, GpuLabel(hostname, c.Name, c.PciBusIdFull), gpu, gpu, "linux");
  arch.AddParent(uuid_.UUID);

  // Pointers into `c`, valid because `c` outlives the loop. A property whose reading failed is
  // still set, with the text `GetDeviceInfo` left in its field.
  const std::pair<const char*, const std::string*> properties[] = {
      {"architecture", &c.Architecture},
      {"brand", &c.Brand},
      {"bus_type", &c.BusType},
      {"cuda_capability_major", &c.CudaCapabilityMajor},
      {"cuda_capability_minor", &c.CudaCapabilityMinor},
      {"cuda_driver_version", &c.CudaDriverVersion},
      {"driver_version", &c.DriverVersion},
      {"pcie_link_gen", &c.MaxPcieLinkGen},
      {"pcie_link_width", &c.MaxPcieLinkWidth},
      {"operation_mode", &c.ComputeMode},
      {"num_fans", &c.NumFans},
      {"power_source", &c.PowerSource},
      {"serial", &c.Serial},
      {"temperature_threshold", &c.TemperatureThreshold},
      {"vbios_version", &c.VbiosVersion},
  };
  for (const auto& [key, value] : properties) configurations.SetValue(c.UUID, key, *value);
  return arch;
}

// Failed calls do not stop the rest. A failed brand reading becomes code 0, "Unknown"; the fields
// set inside an `if` keep their `GPUConfig` default instead.
GPUConfig NvidiaGpuCollector::GetDeviceInfo(NvmlDevice device) const {
  const Nvml& n = *nvml_;
  GPUConfig c;
  c.Name = n.DeviceGetName(device).value_or("");
  c.UUID = n.DeviceGetUUID(device).value_or("");
  c.Serial = n.DeviceGetSerial(device).value_or("");
  c.Brand = BrandTypeToString(n.DeviceGetBrand(device).value_or(0));
  if (auto v = n.DeviceGetArchitecture(device)) c.Architecture = ArchTypeToString(*v);
  if (auto v = n.DeviceGetBusType(device)) c.BusType = BusTypeToString(*v);
  if (auto v = n.DeviceGetCudaComputeCapability(device)) {
    c.CudaCapabilityMajor = fmt::format("{}", v->major);
    c.CudaCapabilityMinor = fmt::format("{}", v->minor);
  }
  // The CUDA and driver versions are asked of the system, not the device, so they describe the
  // host's driver.
  if (auto v = n.SystemGetCudaDriverVersion()) c.CudaDriverVersion = CudaDriverVersionText(*v);
  c.DriverVersion = n.SystemGetDriverVersion().value_or("");
  c.VbiosVersion = n.DeviceGetVbiosVersion(device).value_or("");
  if (auto v = n.DeviceGetPowerSource(device)) c.PowerSource = PowerSourceToString(*v);
  c.NumFans = DecimalOr(n.DeviceGetNumFans(device), "0");
  c.MaxPcieLinkGen = DecimalOr(n.DeviceGetMaxPcieLinkGeneration(device), "0");
  c.MaxPcieLinkWidth = DecimalOr(n.DeviceGetMaxPcieLinkWidth(device), "0");
  // The fallback is empty here, unlike the "0" of the counts above, so a failed reading cannot
  // pass for a threshold of 0 degrees.
  c.TemperatureThreshold = DecimalOr(
      n.DeviceGetTemperatureThreshold(device, kNvmlTemperatureThresholdSlowdown), "");
  c.PciBusIdFull = n.DeviceGetPciBusId(device).value_or("");
  if (auto v = n.DeviceGetComputeMode(device)) c.ComputeMode = ComputeModeToString(*v);
  return c;
}

Status NvidiaGpuCollector::CollectSingleGPUPerf(NvmlDevice device,
                                                SharedGpuMetrics& shared) const {
  // Read before the sampling, so a GPU without a UUID fails at once instead of after a minute.
  auto uuid = nvml_->DeviceGetUUID(device);
  if (!uuid) return Fail("failed to get device UUID: " + nvml_->ErrorString(uuid.error()));

  auto average = CollectDevicePerformanceMinuteSample(device);
  if (!average) {
    return Fail(Wrap(fmt::sprintf("failed to collect device performance sample for uuid %s", *uuid),
                     average.error()));
  }
  MetricSet set = GpuMetricSet(*average);
  // Taken only after the set is built, so tasks that finish together wait for each other just for
  // the insertion.
  std::lock_guard lock(shared.mu);
  shared.metrics.AddEntity(*uuid, set);
  return {};
}

Result<GPUPerformance> NvidiaGpuCollector::CollectDevicePerformanceMinuteSample(
    NvmlDevice device) const {
  PrintLine("Starting 60-second GPU performance sampling...");
  GPUPerformance total;
  int readings = 0;
  RunSampleTicker(*host_.clock, kGpuSamplePeriod, kGpuSamplesPerMinute, [&] {
    GPUPerformance reading = GetDevicePerformanceState(device);
    // The first reading replaces `total`, so the sum does not depend on the initial values of
    // `GPUPerformance`.
    total = readings == 0 ? reading : DevicePerformanceSum(total, reading);
    ++readings;
  });
  // The divisor counts failed readings too: 300 temperatures of 60 and 300 failures, counted as 0,
  // average to 30.
  return DevicePerformanceAverage(readings, total);
}

GPUPerformance NvidiaGpuCollector::GetDevicePerformanceState(NvmlDevice device) const {
  const Nvml& n = *nvml_;
  GPUPerformance p;
  if (auto v = n.DeviceGetUtilizationRates(device)) {
    p.GPUUtilization = v->gpu;
    p.MemoryUtilization = v->memory;
  }
  p.TemperatureC = n.DeviceGetTemperature(device, kNvmlTemperatureGpu).value_or(0);
  p.EncoderUtilization = n.DeviceGetEncoderUtilization(device).value_or(0);
  p.DecoderUtilization = n.DeviceGetDecoderUtilization(device).value_or(0);
  // One call fills all four memory figures, so they belong to the same reading.
  if (auto v = n.DeviceGetMemoryInfo(device)) {
    p.MemoryTotal = v->total;
    p.MemoryReserved = v->reserved;
    p.MemoryFree = v->free;
    p.MemoryUsed = v->used;
  }
  // NVML reports milliwatts. The floating-point divisor keeps the fraction: 250500 becomes 250.5,
  // where an integer division would give 250.
  p.PowerUsageWatts = n.DeviceGetPowerUsage(device).value_or(0) / 1000.0;
  p.PowerLimitWatts = n.DeviceGetPowerManagementLimit(device).value_or(0) / 1000.0;
  p.SMClockMHz = n.DeviceGetClockInfo(device, kNvmlClockSm).value_or(0);
  p.FanSpeedPercent = n.DeviceGetFanSpeed(device).value_or(0);
  p.PcieLinkGenCurrent = n.DeviceGetCurrPcieLinkGeneration(device).value_or(0);
  p.PcieLinkWidthCurrent = n.DeviceGetCurrPcieLinkWidth(device).value_or(0);
  p.PcieRxThroughput =
      PcieThroughputUnits(n.DeviceGetPcieThroughput(device, kNvmlPcieCounterRx).value_or(0));
  p.PcieTxThroughput =
      PcieThroughputUnits(n.DeviceGetPcieThroughput(device, kNvmlPcieCounterTx).value_or(0));
  return p;
}

std::unique_ptr<NvidiaGpuCollector> NewNvidiaGpuCollector(const HostContext& host,
                                                          std::string host_uuid,
                                                          std::shared_ptr<Nvml> nvml) {
  return std::make_unique<NvidiaGpuCollector>(host, std::move(host_uuid), std::move(nvml));
}

}  // namespace vestro
