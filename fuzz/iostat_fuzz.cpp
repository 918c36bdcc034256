// vmstat -d, and /proc/diskstats as the in-process reader takes it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/system/linux/diskstats_reader.h"
#include "agent/system/linux/iostat_parser.h"
#include "fuzz/fuzz_input.h"

using namespace vestro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  DiskCounters previous;
  for (const ParsedIOStat& stat : FormatVmStatCmd(text)) {
    fuzz::Keep(IsPhysicalDisk(stat.Device));
    const DiskCounters counters = CountersOf(stat);
    if (!counters.DidCounterReset(previous)) {
      const DiskCounters diff = previous.Diff(counters);
      fuzz::Keep(FormatCounters(diff));
      fuzz::Keep(FormatShortestFixed(AverageLatency(diff.MSRead, diff.IOPSRead)));
    }
    previous = counters;
  }

  // The same bytes as /proc/diskstats: with /sys/block listing a few
  // names, and with /sys/block unreadable (every device a disk).
  fuzz::Keep(ReadDiskstats(text, std::vector<std::string>{"sda", "nvme0n1", "vda"}));
  fuzz::Keep(ReadDiskstats(text, std::nullopt));
  return 0;
}
