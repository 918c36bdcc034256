// Decoding the container engine's JSON answers (the container list and one
// container's statistics), the cgroup and lsblk texts of the container
// collector, and the GPU collector's per-minute arithmetic and formatting.
#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/system/linux/docker/container_parser.h"
#include "agent/system/linux/docker/docker.h"
#include "agent/system/linux/nvidia/gpu_performance.h"
#include "bench/generators.h"

namespace vestro {
namespace {

using bench::Arg;
using bench::ExpectRecords;
using bench::Generated;
using bench::ReportSize;


// --- Container engine answers ---------------------------------------------------

void BM_DecodeContainerList(benchmark::State& state) {
  const Generated input = bench::ContainerListJson(Arg(state));
  {
    // One untimed decode checks the result first, so a decoder that fails or loses containers
    // reports an error instead of a good time.
    std::vector<ContainerSummary> check;
    if (auto status = DecodeJson(input.text, check); !status) {
      state.SkipWithError(status.error().message.c_str());
      return;
    }
    if (!ExpectRecords(state, check.size(), input.records, "container list")) return;
    // The right count does not prove that nested arrays were read, so the last container must also
    // have exactly one name and one mount.
    if (check.back().Mounts.size() != 1 || check.back().Names.size() != 1) {
      state.SkipWithError("container list: names or mounts not decoded");
      return;
    }
  }
  for (auto _ : state) {
    // A new vector in each iteration keeps the decode from reusing earlier capacity; allocating
    // and freeing the containers is part of the measured time.
    std::vector<ContainerSummary> containers;
    auto status = DecodeJson(input.text, containers);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(containers);
  }
  ReportSize(state, input);
}
BENCHMARK(BM_DecodeContainerList)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// One statistics answer per container and pass; the argument is the number
// of block devices listed in it.
void BM_DecodeContainerStats(benchmark::State& state) {
  // The 2 is the number of networks expected by the check below; it stays fixed while the block
  // device count grows, so the timings vary with the devices alone.
  const Generated input = bench::ContainerStatsJson(Arg(state), 2);
  {
    ContainerStats check;
    if (auto status = DecodeJson(input.text, check); !status) {
      state.SkipWithError(status.error().message.c_str());
      return;
    }
    if (!ExpectRecords(state, check.Blkio.IoServiceBytesRecursive.size(), input.records,
                       "container stats") ||
        !ExpectRecords(state, check.Networks.size(), 2, "container networks"))
      return;
  }
  for (auto _ : state) {
    ContainerStats stats;
    auto status = DecodeJson(input.text, stats);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(stats);
  }
  ReportSize(state, input);
}
BENCHMARK(BM_DecodeContainerStats)->Arg(2)->Arg(20)->Arg(200)->Complexity(benchmark::oN);

// The figures of one container from a decoded statistics answer.
void BM_ContainerFigures(benchmark::State& state) {
  ContainerStats stats;
  // Decoding happens once, before the loop, so JSON cost stays out of the figures.
  if (auto status = DecodeJson(bench::ContainerStatsJson(Arg(state), 2).text, stats); !status) {
    state.SkipWithError(status.error().message.c_str());
    return;
  }
  const Generated lsblk = bench::LsblkDText(Arg(state));
  const std::set<std::string> disks = ParsePhysicalDisks(lsblk.text);
  // The statistics and the disk list come from separate generators, and their device names must
  // agree. With an argument of 20, read_bytes must hold 20 entries; if the disk filter matched
  // none, the loop would time empty counters.
  if (!ExpectRecords(state, disks.size(), lsblk.records, "lsblk -d") ||
      !ExpectRecords(state, BlockCountersFrom(stats.Blkio, disks).read_bytes.size(), Arg(state),
                     "block counters"))
    return;
  for (auto _ : state) {
    auto memory = ComputeMemory(stats.Memory);
    auto cpu = ComputeCpu(stats.Cpu, 70000000, 29830000000000);
    auto block = BlockCountersFrom(stats.Blkio, disks);
    // The same counters serve as both readings, so the devices match on both sides and no second
    // sample has to be built.
    auto delta = CounterDelta(block.read_bytes, block.read_bytes);
    benchmark::DoNotOptimize(memory);
    benchmark::DoNotOptimize(cpu);
    benchmark::DoNotOptimize(delta);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ContainerFigures)->Arg(2)->Arg(20)->Arg(200)->Complexity(benchmark::oN);

// Times the io.stat parser together with one cgroup path lookup per iteration. The path text is
// constant, so its share does not grow with the argument and weighs most at the smallest size.
void BM_ParseCgroupIoStat(benchmark::State& state) {
  const Generated input = bench::IoStatText(Arg(state));
  if (!ExpectRecords(state, ParseIOStat(input.text).size(), input.records, "io.stat")) return;
  for (auto _ : state) {
    auto entries = ParseIOStat(input.text);
    auto dir = CgroupV2Directory("0::/system.slice/docker-4f66ad9a0b2e.scope\n");
    benchmark::DoNotOptimize(entries);
    benchmark::DoNotOptimize(dir);
  }
  ReportSize(state, input);
}
BENCHMARK(BM_ParseCgroupIoStat)->Arg(3)->Arg(30)->Arg(300)->Complexity(benchmark::oN);

void BM_ParsePhysicalDisks(benchmark::State& state) {
  const Generated input = bench::LsblkDText(Arg(state));
  // The parsed result is a set, so a device name generated twice would make the count fall short
  // and fail this check.
  if (!ExpectRecords(state, ParsePhysicalDisks(input.text).size(), input.records, "lsblk -d"))
    return;
  for (auto _ : state) {
    auto disks = ParsePhysicalDisks(input.text);
    benchmark::DoNotOptimize(disks);
  }
  ReportSize(state, input);
}
BENCHMARK(BM_ParsePhysicalDisks)->Arg(4)->Arg(40)->Arg(400)->Complexity(benchmark::oN);

// --- GPUs ------------------------------------------------------------------------------

GPUPerformance Reading(size_t gpu, int tick) {
  GPUPerformance p;
  // The remainder keeps the percentage within 0 to 100 and makes GPUs differ: GPU 3 at tick 5
  // gives 26, GPU 14 at tick 10 gives 108 % 101 = 7.
  p.GPUUtilization = static_cast<int64_t>((gpu * 7 + static_cast<size_t>(tick)) % 101);
  p.MemoryUtilization = tick % 50;
  p.MemoryTotal = 85899345920ull;
  // Usage runs from 1 to 40 GiB of the 80 GiB total. Even at 40, with the half GiB reserved, 39.5
  // GiB remain, so the subtraction for MemoryFree cannot wrap below zero.
  p.MemoryUsed = 1073741824ull * (gpu % 40 + 1);
  p.MemoryReserved = 536870912ull;
  p.MemoryFree = p.MemoryTotal - p.MemoryUsed - p.MemoryReserved;
  // Ticks 0 to 59 give 250.5 to 309.5 W, which stays under the 400 W limit set next.
  p.PowerUsageWatts = 250.5 + tick;
  p.PowerLimitWatts = 400;
  p.SMClockMHz = 1410;
  p.TemperatureC = 60 + tick % 10;
  p.PcieTxThroughput = PcieThroughputUnits(1u << 22);
  p.PcieRxThroughput = PcieThroughputUnits(1u << 21);
  return p;
}

// The minute of one pass per GPU: 60 readings summed and averaged, then the
// metric set and the text forms of the average.
void BM_GpuMinute(benchmark::State& state) {
  const size_t gpus = Arg(state);
  // Readings are prepared before timing: 80 GPUs mean 4800 of them, whose construction would
  // otherwise be measured along with the sums.
  std::vector<std::vector<GPUPerformance>> readings(gpus);
  for (size_t g = 0; g < gpus; ++g)
    for (int t = 0; t < 60; ++t) readings[g].push_back(Reading(g, t));
  // One sample reading must yield exactly 18 metrics; a change in the size of the set has to be
  // matched here, or the benchmark stops with an error.
  if (!ExpectRecords(state, GpuMetricSet(Reading(0, 0)).size(), 18, "GPU metric set")) return;
  for (auto _ : state) {
    for (const auto& minute : readings) {
      // The first reading seeds the total, so the sum starts at index 1; starting at 0 would count
      // that reading twice. This needs a non-empty minute, which the 60 readings per GPU
      // guarantee.
      GPUPerformance total = minute.front();
      for (size_t t = 1; t < minute.size(); ++t) total = DevicePerformanceSum(total, minute[t]);
      // The divisor is the number of all readings, 60, including the one that seeded the total.
      const GPUPerformance average =
          DevicePerformanceAverage(static_cast<int>(minute.size()), total);
      auto set = GpuMetricSet(average);
      auto text = GetStringPerformanceState(average);
      benchmark::DoNotOptimize(set);
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetComplexityN(static_cast<int64_t>(gpus));
  // An item is one GPU's whole minute, not one reading: 8 GPUs count as 8 items per iteration,
  // although 480 readings are summed.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * gpus));
}
BENCHMARK(BM_GpuMinute)->Arg(1)->Arg(8)->Arg(80)->Complexity(benchmark::oN);

// The topology text of the GPUs, as the collector prints it.
void BM_GpuTopologyText(benchmark::State& state) {
  const size_t gpus = Arg(state);
  std::vector<Architecture> records;
  for (size_t g = 0; g < gpus; ++g) {
    // The index goes into both the id and the bus number to tell the records apart; as two hex
    // digits, GPU 79 becomes 4F.
    Architecture a = NewBasicArchitecture(
        fmt::format("GPU-{}", bench::HexId(g, 32)),
        GpuLabel("host01", "NVIDIA A100-SXM4-80GB", fmt::format("00000000:{:02X}:00.0", g)), "gpu",
        "gpu", "linux");
    a.AddParent("Linux_host01");
    records.push_back(std::move(a));
  }
  for (auto _ : state) {
    for (const auto& a : records) {
      // Only the formatting is timed, since the records were built above and are read by
      // reference.
      auto text = FormatArchitectureFields(a);
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetComplexityN(static_cast<int64_t>(gpus));
}
BENCHMARK(BM_GpuTopologyText)->Arg(1)->Arg(8)->Arg(80)->Complexity(benchmark::oN);

}  // namespace
}  // namespace vestro
