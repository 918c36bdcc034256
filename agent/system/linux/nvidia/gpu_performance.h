// The records of the GPU collector and the pure rules that turn NVML's codes
// and readings into text: the code tables, the CUDA version text, the
// topology label, the sum and average of readings, the metric set of one
// GPU and the field-named text of a topology record.
//
// Plain data and pure functions: no I/O, no clock, no NVML. Safe to use from
// any number of threads.
#pragma once

#include <cstdint>
#include <string>

#include "agent/model/model.h"

namespace vestro {

// The static facts of one GPU, all as text; empty when NVML could not give
// the value unless the property table of the collector says otherwise.
struct GPUConfig {
  std::string Name;
  std::string UUID;
  std::string Serial;
  std::string Brand;
  std::string Architecture;
  std::string BusType;
  std::string CudaCapabilityMajor;
  std::string CudaCapabilityMinor;
  std::string CudaDriverVersion;
  std::string DriverVersion;
  std::string VbiosVersion;
  std::string PowerSource;
  std::string NumFans;
  std::string MaxPcieLinkGen;
  std::string MaxPcieLinkWidth;
  std::string TemperatureThreshold;
  std::string PciBusIdFull;
  std::string ComputeMode;
};

// One reading, or the sum or average of readings.
struct GPUPerformance {
  int64_t GPUUtilization = 0;      // percent
  int64_t MemoryUtilization = 0;   // percent (memory controller activity)
  int64_t EncoderUtilization = 0;  // percent
  int64_t DecoderUtilization = 0;  // percent
  uint64_t MemoryTotal = 0;        // bytes
  uint64_t MemoryUsed = 0;
  uint64_t MemoryReserved = 0;
  uint64_t MemoryFree = 0;
  double PowerUsageWatts = 0;
  double PowerLimitWatts = 0;
  int64_t SMClockMHz = 0;
  int64_t TemperatureC = 0;
  int64_t FanSpeedPercent = 0;
  int64_t PcieLinkGenCurrent = 0;
  int64_t PcieLinkWidthCurrent = 0;
  uint32_t PcieTxThroughput = 0;  // NVML's KB/s shifted right by 20 bits
  uint32_t PcieRxThroughput = 0;

  bool operator==(const GPUPerformance&) const = default;
};

// The same values as text.
struct GPUPerformanceString {
  std::string GPUUtilization;
  std::string MemoryUtilization;
  std::string EncoderUtilization;
  std::string DecoderUtilization;
  std::string MemoryTotal;
  std::string MemoryUsed;
  std::string MemoryReserved;
  std::string MemoryFree;
  std::string PowerUsageWatts;  // "%.2f"
  std::string PowerLimitWatts;  // "%.2f"
  std::string SMClockHz;        // SMClockMHz x 1,000,000
  std::string TemperatureC;
  std::string FanSpeedPercent;
  std::string PcieLinkGenCurrent;
  std::string PcieLinkWidthCurrent;
  std::string PcieTxThroughput;
  std::string PcieRxThroughput;
};

// The code tables; a code missing from its table gives "Unknown".
std::string BrandTypeToString(int64_t code);
std::string ArchTypeToString(int64_t code);
std::string BusTypeToString(int64_t code);
std::string PowerSourceToString(int64_t code);
std::string ComputeModeToString(int64_t code);

// 12040 -> "12.4": v / 1000 and (v mod 1000) / 10 in integer arithmetic.
std::string CudaDriverVersionText(int version);

// NVML's KB/s throughput as reported: shifted right by 20 bits.
uint32_t PcieThroughputUnits(uint32_t kb_per_second);

// "<host> - <name> (<bus id>)", or the name alone without a bus id.
std::string GpuLabel(const std::string& hostname, const std::string& name,
                     const std::string& bus_id);

// Field by field: integers as integers, bytes as unsigned 64-bit, watts as
// doubles, PCIe throughputs as unsigned 32-bit.
GPUPerformance DevicePerformanceSum(const GPUPerformance& a, const GPUPerformance& b);
// Field by field: integer division (truncating) for integers and bytes,
// floating-point division for watts, unsigned 32-bit division for the PCIe
// throughputs. A count of 0 or less returns the sum unchanged.
GPUPerformance DevicePerformanceAverage(int count, const GPUPerformance& sum);

GPUPerformanceString GetStringPerformanceState(const GPUPerformance& p);

// (used + reserved) / total x 100, or 0 when total is 0.
double MemoryUtilGpu(const GPUPerformance& p);

// The metric set of one GPU from its one-minute average.
MetricSet GpuMetricSet(const GPUPerformance& average);

// The record with its field names, the way the collector prints it:
// "{item_id:... label:... parents:[a b] ... interfaces:[]}".
std::string FormatArchitectureFields(const Architecture& a);

}  // namespace vestro
