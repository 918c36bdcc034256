// The container engine's JSON answers: the container list, a container's
// stats and inspection, the volume list and the disk usage summary, then
// the figures computed from the stats; what the bounds cut, and the short
// form of a text for a log line.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "agent/system/linux/docker/container_parser.h"
#include "agent/system/linux/docker/docker_json.h"
#include "fuzz/fuzz_input.h"

using namespace vestro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  std::vector<ContainerSummary> containers;
  DecodeTrims trims;
  fuzz::Keep(DecodeJson(text, containers, &trims));
  for (const ContainerSummary& c : containers) {
    fuzz::Keep(IsPlainContainerId(c.Id));
    // What the bounds promise.
    if (c.Id.size() > kMaxEngineText || c.Image.size() > kMaxEngineText) __builtin_trap();
    for (const std::string& name : c.Names) {
      if (name.size() > kMaxEngineText) __builtin_trap();
    }
  }
  if (containers.size() > kMaxListEntries) __builtin_trap();
  fuzz::Keep(DescribeTrims(trims, "containers", "an id"));
  const std::string shown = ShortText(text, fuzz::SmallNumber(text, 300));
  if (shown.size() > 300 + 32) __builtin_trap();
  for (char c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
  }

  ContainerStats stats;
  if (DecodeJson(text, stats)) {
    fuzz::Keep(ParseEngineTime(stats.Read));
    fuzz::Keep(ComputeMemory(stats.Memory));
    fuzz::Keep(ComputeCpu(stats.Cpu, 0, 0));
    fuzz::Keep(
        ComputeCpu(stats.Cpu, stats.Cpu.CpuUsage.TotalUsage / 2, stats.Cpu.SystemCpuUsage / 2));
    fuzz::Keep(ComputeCpu(stats.Cpu, stats.Cpu.CpuUsage.TotalUsage, stats.Cpu.SystemCpuUsage));
    const std::set<std::string> disks = {"8:0", "253:0", "sda", "vda"};
    const BlockCounters blocks = BlockCountersFrom(stats.Blkio, disks);
    fuzz::Keep(
        PerSecondOver(CounterDelta(DeviceCounters{}, blocks.read_bytes), std::chrono::seconds(60)));
    fuzz::Keep(
        PerSecondOver(CounterDelta(blocks.write_io, DeviceCounters{}), std::chrono::seconds(60)));
  }

  ContainerInspect inspect;
  fuzz::Keep(DecodeJson(text, inspect));
  VolumeListResponse volumes;
  fuzz::Keep(DecodeJson(text, volumes));
  SystemDFResponse df;
  fuzz::Keep(DecodeJson(text, df));
  return 0;
}
