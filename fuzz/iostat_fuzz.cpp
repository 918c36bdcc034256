// vmstat -d.
#include <cstddef>
#include <cstdint>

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
  return 0;
}
