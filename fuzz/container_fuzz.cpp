// The host files read for containers: lsblk -d, a cgroup v2 io.stat and
// /proc/<pid>/cgroup.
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

  DeviceCounters reads;
  for (const auto& [device, entry] : ParseIOStat(text)) reads[device] = entry.rbytes;
  fuzz::Keep(PerSecondOverMinute(CounterDelta(DeviceCounters{}, reads)));
  fuzz::Keep(PerSecondOverMinute(CounterDelta(reads, DeviceCounters{})));
  return 0;
}
