/*
 * Checks the pure functions that turn raw NVML codes and readings into text, with no library and
 * no clock involved. Codes go through lookup tables. Readings follow the path of a sampling run:
 * they are added up with DevicePerformanceSum, divided by DevicePerformanceAverage and turned into
 * named texts by GpuMetricSet. Reading() supplies a filled sample for these steps, so its
 * constants are the source of most expected numbers.
 */
#include "agent/system/linux/nvidia/gpu_performance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/system/linux/nvidia/nvidia.h"

namespace vestro {
namespace {

// An absent metric gives a marker text, so the comparison fails with a readable message instead of
// dereferencing an empty result.
std::string Value(const MetricSet& set, const std::string& name) {
  auto m = set.GetMetric(name);
  return m ? (*m)->Value : "<missing>";
}

// Each row pairs a table function with a code. Besides known codes, the rows probe just past the
// end of each table, for example 11 for architectures and 19 for brands, and one negative code;
// these must give Unknown.
TEST(GpuCodeTablesTest, CodesToText) {
  struct Case {
    std::string (*fn)(int64_t);
    int64_t code;
    std::string want;
  };
  const std::vector<Case> cases = {
      {ArchTypeToString, 2, "Kepler"},
      {ArchTypeToString, 7, "Ampere"},
      {ArchTypeToString, 10, "Blackwell"},
      {ArchTypeToString, 1, "Unknown"},  // not in the table
      {ArchTypeToString, kNvmlArchitectureUnknown, "Unknown"},
      {ArchTypeToString, 11, "Unknown"},
      {BrandTypeToString, 0, "Unknown"},
      {BrandTypeToString, 2, "Tesla"},
      {BrandTypeToString, 11, "NVIDIA Cloud Gaming"},
      {BrandTypeToString, 16, "GeForce RTX"},
      {BrandTypeToString, 18, "Count"},
      {BrandTypeToString, 19, "Unknown"},
      {BusTypeToString, 0, "Unknown"},
      {BusTypeToString, 2, "PCIe"},
      {BusTypeToString, 4, "AGP"},
      {BusTypeToString, 5, "Unknown"},
      {PowerSourceToString, 0, "AC"},
      {PowerSourceToString, 2, "Undersized"},
      {PowerSourceToString, 3, "Unknown"},
      {ComputeModeToString, 0, "Default"},
      {ComputeModeToString, 1, "Exclusive Thread"},
      {ComputeModeToString, 2, "Prohibited"},
      {ComputeModeToString, 3, "Exclusive Process"},
      {ComputeModeToString, 4, "Unknown"},
      {ComputeModeToString, -1, "Unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.code), c.want) << "code " << c.code;
}

// The major part is v / 1000 and the minor part is v % 1000 / 10, with the last digit dropped. For
// 12105 that is 105 / 10 = 10, hence 12.10, which would read as 12.1 if it were printed as a plain
// floating-point number.
TEST(GpuCodeTablesTest, CudaDriverVersionInIntegerArithmetic) {
  EXPECT_EQ(CudaDriverVersionText(12040), "12.4");
  EXPECT_EQ(CudaDriverVersionText(11080), "11.8");
  EXPECT_EQ(CudaDriverVersionText(12090), "12.9");
  EXPECT_EQ(CudaDriverVersionText(10010), "10.1");
  EXPECT_EQ(CudaDriverVersionText(12105), "12.10");
}

TEST(GpuLabelTest, WithAndWithoutBusId) {
  EXPECT_EQ(GpuLabel("node7", "NVIDIA A100-SXM4-40GB", "00000000:01:00.0"),
            "node7 - NVIDIA A100-SXM4-40GB (00000000:01:00.0)");
  // An empty bus id drops the hostname too, not just the brackets.
  EXPECT_EQ(GpuLabel("node7", "NVIDIA A100-SXM4-40GB", ""), "NVIDIA A100-SXM4-40GB");
}

// The shift rounds down: 1048575 is one short of 2^20 and gives 0. The largest 32-bit input gives
// 4095.
TEST(PcieThroughputTest, ShiftsTwentyBits) {
  EXPECT_EQ(PcieThroughputUnits(2000000), 1u);
  EXPECT_EQ(PcieThroughputUnits(1048575), 0u);
  EXPECT_EQ(PcieThroughputUnits(1048576), 1u);
  EXPECT_EQ(PcieThroughputUnits(0xffffffffu), 4095u);
}

// Memory utilization is twice util, so that a mix-up of the two fields shows. Used, reserved and
// free add up to the total.
GPUPerformance Reading(int64_t util, double watts) {
  GPUPerformance p;
  p.GPUUtilization = util;
  p.MemoryUtilization = util * 2;
  p.EncoderUtilization = 3;
  p.DecoderUtilization = 1;
  p.MemoryTotal = 42949672960ull;  // 40 GiB
  p.MemoryUsed = 1073741825;
  p.MemoryReserved = 536870912;
  p.MemoryFree = 41339060223ull;
  p.PowerUsageWatts = watts;
  p.PowerLimitWatts = 400;
  p.SMClockMHz = 1410;
  p.TemperatureC = 45;
  p.FanSpeedPercent = 30;
  p.PcieLinkGenCurrent = 4;
  p.PcieLinkWidthCurrent = 16;
  p.PcieTxThroughput = 3;
  p.PcieRxThroughput = 1;
  return p;
}

// Each field that Reading() sets is checked, so a field left out of the sum fails here; a new
// field needs a line in both places. The doubled MemoryUsed, 2147483650, is beyond the signed
// 32-bit range, so the sums need wide integers.
TEST(DevicePerformanceTest, SumAddsEveryField) {
  GPUPerformance s = DevicePerformanceSum(Reading(10, 50.25), Reading(20, 60.5));
  EXPECT_EQ(s.GPUUtilization, 30);
  EXPECT_EQ(s.MemoryUtilization, 60);
  EXPECT_EQ(s.EncoderUtilization, 6);
  EXPECT_EQ(s.DecoderUtilization, 2);
  EXPECT_EQ(s.MemoryTotal, 85899345920ull);
  EXPECT_EQ(s.MemoryUsed, 2147483650ull);
  EXPECT_EQ(s.MemoryReserved, 1073741824ull);
  EXPECT_EQ(s.MemoryFree, 82678120446ull);
  EXPECT_DOUBLE_EQ(s.PowerUsageWatts, 110.75);
  EXPECT_DOUBLE_EQ(s.PowerLimitWatts, 800);
  EXPECT_EQ(s.SMClockMHz, 2820);
  EXPECT_EQ(s.TemperatureC, 90);
  EXPECT_EQ(s.FanSpeedPercent, 60);
  EXPECT_EQ(s.PcieLinkGenCurrent, 8);
  EXPECT_EQ(s.PcieLinkWidthCurrent, 32);
  EXPECT_EQ(s.PcieTxThroughput, 6u);
  EXPECT_EQ(s.PcieRxThroughput, 2u);
}

TEST(DevicePerformanceTest, AverageTruncatesIntegersAndDividesWatts) {
  // 300 readings of 1 % and 300 of 0 %: 300 / 600 truncates to 0.
  GPUPerformance total = Reading(1, 71.5);
  // The reading above is number 0. The loop adds 599 more, of which the 299 with even i (2 to 598)
  // have util 1, which makes 300 in total.
  for (int i = 1; i < 600; ++i) total = DevicePerformanceSum(total, Reading(i % 2 == 0 ? 1 : 0, 71.5));
  ASSERT_EQ(total.GPUUtilization, 300);
  GPUPerformance avg = DevicePerformanceAverage(600, total);
  EXPECT_EQ(avg.GPUUtilization, 0);
  EXPECT_EQ(avg.MemoryUtilization, 1);  // 600 / 600
  EXPECT_DOUBLE_EQ(avg.PowerUsageWatts, 71.5);
  EXPECT_EQ(avg.SMClockMHz, 1410);
  EXPECT_EQ(avg.MemoryUsed, 1073741825ull);
  EXPECT_EQ(avg.PcieRxThroughput, 1u);

  // Half of 7 is 3 in the integer fields and 3.5 in watts.
  GPUPerformance odd;
  odd.MemoryUsed = 7;
  odd.PcieTxThroughput = 7;
  odd.TemperatureC = 7;
  odd.PowerUsageWatts = 7;
  GPUPerformance a = DevicePerformanceAverage(2, odd);
  EXPECT_EQ(a.MemoryUsed, 3u);
  EXPECT_EQ(a.PcieTxThroughput, 3u);
  EXPECT_EQ(a.TemperatureC, 3);
  EXPECT_DOUBLE_EQ(a.PowerUsageWatts, 3.5);
}

// With a count of 0 there is no division, and the sum comes back unchanged.
TEST(DevicePerformanceTest, AverageOfZeroCountIsTheSum) {
  GPUPerformance sum = Reading(7, 12.5);
  EXPECT_EQ(DevicePerformanceAverage(0, sum), sum);
}

TEST(GpuMetricSetTest, TextForms) {
  GPUPerformance p = Reading(87, 71.5);
  MetricSet set = GpuMetricSet(p);
  // The 17 fields that Reading() sets, plus the derived memory_util_gpu.
  EXPECT_EQ(set.size(), 18u);
  EXPECT_EQ(Value(set, "gpu_util"), "87");
  // Twice 87: percentages are written as they are and not capped at 100.
  EXPECT_EQ(Value(set, "memory_activity"), "174");
  EXPECT_EQ(Value(set, "encoder_utilization"), "3");
  EXPECT_EQ(Value(set, "decoder_utilization"), "1");
  EXPECT_EQ(Value(set, "memory_total"), "42949672960");
  EXPECT_EQ(Value(set, "memory_used"), "1073741825");
  EXPECT_EQ(Value(set, "memory_reserved"), "536870912");
  EXPECT_EQ(Value(set, "memory_free"), "41339060223");
  EXPECT_EQ(Value(set, "memory_util_gpu"), "3.75");  // 1.5 GiB of 40 GiB
  EXPECT_EQ(Value(set, "temperature"), "45");
  EXPECT_EQ(Value(set, "power_usage"), "71.50");
  EXPECT_EQ(Value(set, "power_usage_cap"), "400.00");
  EXPECT_EQ(Value(set, "fan_speed"), "30");
  EXPECT_EQ(Value(set, "pcie_linkgen"), "4");
  EXPECT_EQ(Value(set, "pcie_linkwidth"), "16");
  EXPECT_EQ(Value(set, "sm_clock"), "1410000000");
  EXPECT_EQ(Value(set, "pcie_rx"), "1");
  EXPECT_EQ(Value(set, "pcie_tx"), "3");
}

// Used and reserved are not 0 here, so dividing by the total of 0 would give infinity; the result
// has to be 0 instead.
TEST(GpuMetricSetTest, NoMemoryTotalGivesZeroUtilization) {
  GPUPerformance p;
  p.MemoryUsed = 100;
  p.MemoryReserved = 100;
  EXPECT_EQ(Value(GpuMetricSet(p), "memory_util_gpu"), "0.00");
  EXPECT_EQ(MemoryUtilGpu(p), 0);
}

// Empty fields are printed too: a text field leaves nothing after its colon, a list leaves [].
TEST(FormatArchitectureFieldsTest, PrintsFieldNames) {
  Architecture a = NewBasicArchitecture("GPU-1", "h - A (b)", "gpu", "gpu", "linux");
  a.AddParent("Linux_abc");
  EXPECT_EQ(FormatArchitectureFields(a),
            "{item_id:GPU-1 label:h - A (b) object_id:gpu hw_type:gpu subsystem:gpu "
            "parents:[Linux_abc] children:[] agent_mapping: hostcfg_id: wwn: wwns:[] "
            "target_wwn: target_wwns:[] agent_type:linux interfaces:[]}");
}

}  // namespace
}  // namespace vestro
