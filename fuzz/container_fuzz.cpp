// The host files read for containers: lsblk -d, a cgroup v2 io.stat and
// /proc/<pid>/cgroup.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "agent/system/linux/docker/container_parser.h"
#include "fuzz/fuzz_input.h"

using namespace vestro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  fuzz::Keep(ParsePhysicalDisks(text));
  fuzz::Keep(IsPlainContainerId(text));
  fuzz::Keep(CgroupV2Directory(text));
  fuzz::Keep(ParseEngineTime(text));

  DeviceCounters reads;
  // Only the bytes read are kept per device, which gives the real parser output the shape that the
  // delta functions take.
  for (const auto& [device, entry] : ParseIOStat(text)) reads[device] = entry.rbytes;
  // The readings are compared with an empty set in both directions, so devices that appear and
  // devices that vanish between two readings are each covered.
  fuzz::Keep(PerSecondOver(CounterDelta(DeviceCounters{}, reads), std::chrono::seconds(90)));
  fuzz::Keep(PerSecondOver(CounterDelta(reads, DeviceCounters{}), std::chrono::seconds(60)));
  return 0;
}
