/*
 * Turns NVML codes into names and a minute of GPU readings into the metric set that is reported.
 * Readings are added field by field with `DevicePerformanceSum`, divided once by
 * `DevicePerformanceAverage`, and formatted by `GpuMetricSet`, which takes most texts from
 * `GetStringPerformanceState` and computes the memory share from the numbers. The naming functions
 * serve the configuration properties and do not depend on that path. The only state kept between
 * calls is constant tables, so sampling tasks can use these functions in parallel.
 */
#include "agent/system/linux/nvidia/gpu_performance.h"

#include <map>
#include <vector>

#include <fmt/printf.h>

#include "agent/system/linux/nvidia/nvidia.h"

namespace vestro {
namespace {

using CodeTable = std::map<int64_t, std::string>;

// A code the table lacks, such as one from a newer driver, gives "Unknown" instead of an error.
std::string Lookup(const CodeTable& table, int64_t code) {
  auto it = table.find(code);
  return it == table.end() ? "Unknown" : it->second;
}

// Two overloads, so that an unsigned value above the signed 64-bit maximum does not turn negative.
// An argument of another integer type is ambiguous between them and needs a cast.
std::string Decimal(int64_t v) { return fmt::format("{}", v); }
std::string Decimal(uint64_t v) { return fmt::format("{}", v); }

// {"a", "b"} gives "[a b]" and an empty list "[]". Items are not quoted, so one that contains a
// space looks like two.
std::string FieldList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace

// Code 0 and unlisted codes share the text "Unknown", so the result does not tell a failed brand
// reading, passed in as 0, from a brand the table lacks. The table is built on the first call; C++
// makes that initialisation thread-safe.
std::string BrandTypeToString(int64_t code) {
  static const CodeTable table = {
      {0, "Unknown"},       {1, "Quadro"},        {2, "Tesla"},
      {3, "NVS"},           {4, "GRID"},          {5, "GeForce"},
      {6, "TITAN"},         {7, "NVIDIA vApps"},  {8, "NVIDIA vPC"},
      {9, "NVIDIA vCS"},    {10, "NVIDIA vWS"},   {11, "NVIDIA Cloud Gaming"},
      {12, "NVIDIA vGaming"}, {13, "Quadro RTX"}, {14, "NVIDIA RTX"},
      {15, "NVIDIA"},       {16, "GeForce RTX"},  {17, "TITAN RTX"},
      {18, "Count"},
  };
  return Lookup(table, code);
}

// The numbering starts at 2 here, so 0 and 1 come out as "Unknown", as does a code after 10 that
// is not listed.
std::string ArchTypeToString(int64_t code) {
  static const CodeTable table = {
      {2, "Kepler"}, {3, "Maxwell"}, {4, "Pascal"},  {5, "Volta"},     {6, "Turing"},
      {7, "Ampere"}, {8, "Ada"},     {9, "Hopper"},  {10, "Blackwell"},
      {kNvmlArchitectureUnknown, "Unknown"},
  };
  return Lookup(table, code);
}

std::string BusTypeToString(int64_t code) {
  static const CodeTable table = {
      {0, "Unknown"}, {1, "PCI"}, {2, "PCIe"}, {3, "FPCI"}, {4, "AGP"},
  };
  return Lookup(table, code);
}

std::string PowerSourceToString(int64_t code) {
  static const CodeTable table = {{0, "AC"}, {1, "Battery"}, {2, "Undersized"}};
  return Lookup(table, code);
}

std::string ComputeModeToString(int64_t code) {
  switch (code) {
    case 0:
      return "Default";
    case 1:
      return "Exclusive Thread";
    case 2:
      return "Prohibited";
    case 3:
      return "Exclusive Process";
    default:
      return "Unknown";
  }
}

// The version is packed as major * 1000 + minor * 10: 12040 gives 12 and 40 / 10, so "12.4". The
// last digit is dropped.
std::string CudaDriverVersionText(int version) {
  return fmt::sprintf("%d.%d", version / 1000, (version % 1000) / 10);
}

uint32_t PcieThroughputUnits(uint32_t kb_per_second) { return kb_per_second >> 20; }

// The bus id tells apart two GPUs of the same model in one host. Without it the hostname is left
// out as well, and the label is the bare name.
std::string GpuLabel(const std::string& hostname, const std::string& name,
                     const std::string& bus_id) {
  if (bus_id.empty()) return name;
  return fmt::sprintf("%s - %s (%s)", hostname, name, bus_id);
}

// Fields that hardly change, such as the memory total and the power limit, are summed too, because
// the average divides them all. A field added to `GPUPerformance` has to be added both here and in
// `DevicePerformanceAverage`, or its readings are lost.
GPUPerformance DevicePerformanceSum(const GPUPerformance& a, const GPUPerformance& b) {
  GPUPerformance s;
  s.GPUUtilization = a.GPUUtilization + b.GPUUtilization;
  s.MemoryUtilization = a.MemoryUtilization + b.MemoryUtilization;
  s.EncoderUtilization = a.EncoderUtilization + b.EncoderUtilization;
  s.DecoderUtilization = a.DecoderUtilization + b.DecoderUtilization;
  s.MemoryTotal = a.MemoryTotal + b.MemoryTotal;
  s.MemoryUsed = a.MemoryUsed + b.MemoryUsed;
  s.MemoryReserved = a.MemoryReserved + b.MemoryReserved;
  s.MemoryFree = a.MemoryFree + b.MemoryFree;
  s.PowerUsageWatts = a.PowerUsageWatts + b.PowerUsageWatts;
  s.PowerLimitWatts = a.PowerLimitWatts + b.PowerLimitWatts;
  s.SMClockMHz = a.SMClockMHz + b.SMClockMHz;
  s.TemperatureC = a.TemperatureC + b.TemperatureC;
  s.FanSpeedPercent = a.FanSpeedPercent + b.FanSpeedPercent;
  s.PcieLinkGenCurrent = a.PcieLinkGenCurrent + b.PcieLinkGenCurrent;
  s.PcieLinkWidthCurrent = a.PcieLinkWidthCurrent + b.PcieLinkWidthCurrent;
  s.PcieTxThroughput = a.PcieTxThroughput + b.PcieTxThroughput;
  s.PcieRxThroughput = a.PcieRxThroughput + b.PcieRxThroughput;
  return s;
}

GPUPerformance DevicePerformanceAverage(int count, const GPUPerformance& sum) {
  // Without readings there is nothing to divide by; the sum is returned as it came.
  if (count <= 0) return sum;
  // One divisor per field type, so that signed fields are divided as signed: an unsigned 64-bit
  // divisor would turn a negative temperature sum into a huge number.
  const int64_t n = count;
  const uint64_t un = static_cast<uint64_t>(count);
  const uint32_t u32 = static_cast<uint32_t>(count);
  GPUPerformance a;
  // Integer division drops the fraction: a sum of 47999 over 600 readings gives 79, not 80. Of the
  // averages, only the two power figures keep their fraction.
  a.GPUUtilization = sum.GPUUtilization / n;
  a.MemoryUtilization = sum.MemoryUtilization / n;
  a.EncoderUtilization = sum.EncoderUtilization / n;
  a.DecoderUtilization = sum.DecoderUtilization / n;
  a.MemoryTotal = sum.MemoryTotal / un;
  a.MemoryUsed = sum.MemoryUsed / un;
  a.MemoryReserved = sum.MemoryReserved / un;
  a.MemoryFree = sum.MemoryFree / un;
  a.PowerUsageWatts = sum.PowerUsageWatts / static_cast<double>(count);
  a.PowerLimitWatts = sum.PowerLimitWatts / static_cast<double>(count);
  a.SMClockMHz = sum.SMClockMHz / n;
  a.TemperatureC = sum.TemperatureC / n;
  a.FanSpeedPercent = sum.FanSpeedPercent / n;
  a.PcieLinkGenCurrent = sum.PcieLinkGenCurrent / n;
  a.PcieLinkWidthCurrent = sum.PcieLinkWidthCurrent / n;
  a.PcieTxThroughput = sum.PcieTxThroughput / u32;
  a.PcieRxThroughput = sum.PcieRxThroughput / u32;
  return a;
}

// Power is rounded to two decimals, so 250.456 becomes "250.46"; the other figures are whole
// numbers.
GPUPerformanceString GetStringPerformanceState(const GPUPerformance& p) {
  GPUPerformanceString s;
  s.GPUUtilization = Decimal(p.GPUUtilization);
  s.MemoryUtilization = Decimal(p.MemoryUtilization);
  s.EncoderUtilization = Decimal(p.EncoderUtilization);
  s.DecoderUtilization = Decimal(p.DecoderUtilization);
  s.MemoryTotal = Decimal(p.MemoryTotal);
  s.MemoryUsed = Decimal(p.MemoryUsed);
  s.MemoryReserved = Decimal(p.MemoryReserved);
  s.MemoryFree = Decimal(p.MemoryFree);
  s.PowerUsageWatts = fmt::sprintf("%.2f", p.PowerUsageWatts);
  s.PowerLimitWatts = fmt::sprintf("%.2f", p.PowerLimitWatts);
  // MHz become Hz: 2500 gives "2500000000", which a signed 32-bit integer could not hold.
  s.SMClockHz = Decimal(p.SMClockMHz * 1000000);
  s.TemperatureC = Decimal(p.TemperatureC);
  s.FanSpeedPercent = Decimal(p.FanSpeedPercent);
  s.PcieLinkGenCurrent = Decimal(p.PcieLinkGenCurrent);
  s.PcieLinkWidthCurrent = Decimal(p.PcieLinkWidthCurrent);
  // The cast picks the unsigned `Decimal` overload; a 32-bit value would fit both equally and not
  // compile.
  s.PcieTxThroughput = Decimal(static_cast<uint64_t>(p.PcieTxThroughput));
  s.PcieRxThroughput = Decimal(static_cast<uint64_t>(p.PcieRxThroughput));
  return s;
}

// Reserved memory counts as occupied: with a total of 1000, 300 used and 50 reserved, the result
// is 35.
double MemoryUtilGpu(const GPUPerformance& p) {
  // A total of 0, as when the memory readings failed, gives 0 instead of a division by zero that
  // would print as "nan" or "inf".
  if (p.MemoryTotal == 0) return 0;
  return static_cast<double>(p.MemoryUsed + p.MemoryReserved) /
         static_cast<double>(p.MemoryTotal) * 100;
}

// Two keys sound alike but differ: "memory_activity" is the utilisation rate NVML reports,
// "memory_util_gpu" the share of the memory that is occupied.
MetricSet GpuMetricSet(const GPUPerformance& average) {
  const GPUPerformanceString s = GetStringPerformanceState(average);
  MetricSet set;
  set.AddMetricValue("gpu_util", s.GPUUtilization);
  set.AddMetricValue("memory_activity", s.MemoryUtilization);
  set.AddMetricValue("encoder_utilization", s.EncoderUtilization);
  set.AddMetricValue("decoder_utilization", s.DecoderUtilization);
  set.AddMetricValue("memory_total", s.MemoryTotal);
  set.AddMetricValue("memory_used", s.MemoryUsed);
  set.AddMetricValue("memory_reserved", s.MemoryReserved);
  set.AddMetricValue("memory_free", s.MemoryFree);
  // Computed from the numeric average, since the fields of `s` are already text.
  set.AddMetricValue("memory_util_gpu", fmt::sprintf("%.2f", MemoryUtilGpu(average)));
  set.AddMetricValue("temperature", s.TemperatureC);
  set.AddMetricValue("power_usage", s.PowerUsageWatts);
  set.AddMetricValue("power_usage_cap", s.PowerLimitWatts);
  set.AddMetricValue("fan_speed", s.FanSpeedPercent);
  set.AddMetricValue("pcie_linkgen", s.PcieLinkGenCurrent);
  set.AddMetricValue("pcie_linkwidth", s.PcieLinkWidthCurrent);
  set.AddMetricValue("sm_clock", s.SMClockHz);
  set.AddMetricValue("pcie_rx", s.PcieRxThroughput);
  set.AddMetricValue("pcie_tx", s.PcieTxThroughput);
  return set;
}

// Builds the one-line text `Collect` prints for a record. Empty fields keep their name, as in
// "wwn: wwns:[]".
std::string FormatArchitectureFields(const Architecture& a) {
  std::vector<std::string> interfaces;
  for (const ArchItemInterface& i : a.interfaces) {
    // Doubled braces are fmt's escape for a literal brace; the single pairs are the placeholders.
    interfaces.push_back(fmt::format("{{ItemId:{} InterfaceName:{} InterfaceItemId:{} Mac:{} IPs:{}}}",
                                     i.ItemId, i.InterfaceName, i.InterfaceItemId, i.Mac,
                                     FieldList(i.IPs)));
  }
  // Values are matched to names by position alone, so a new field needs its placeholder and its
  // argument at the same place in both lists; two swapped strings would still compile.
  return fmt::format(
      "{{item_id:{} label:{} object_id:{} hw_type:{} subsystem:{} parents:{} children:{} "
      "agent_mapping:{} hostcfg_id:{} wwn:{} wwns:{} target_wwn:{} target_wwns:{} agent_type:{} "
      "interfaces:{}}}",
      a.item_id, a.label, a.object_id, a.hw_type, a.subsystem, FieldList(a.parents),
      FieldList(a.children), a.agent_mapping, a.hostcfg_id, a.wwn, FieldList(a.wwns), a.target_wwn,
      FieldList(a.target_wwns), a.agent_type, FieldList(interfaces));
}

}  // namespace vestro
