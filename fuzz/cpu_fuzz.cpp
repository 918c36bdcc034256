// vmstat, the core count (nproc) and /proc/loadavg, then the figures
// computed from them; and the in-process reader of two /proc/stat texts.
#include <cstddef>
#include <cstdint>

#include "agent/system/linux/cpu_parser.h"
#include "agent/system/linux/cpu_reader.h"
#include "fuzz/fuzz_input.h"

using namespace vestro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  Result<VmstatStats> vmstat = ParseVmstat(text);
  const CoreCount cores = ParseCoreCount(text);
  const LoadAverage load = ParseLoadAverage(text);
  fuzz::Keep(CpuMetricKeyOf(text));
  if (vmstat) {
    const CpuMetrics metrics = ComputeCpuMetrics(*vmstat, cores, load);
    fuzz::Keep(FormatCpuMetricMap(metrics.values));
    // The same figures with a plausible core count and load, so the
    // computation is reached whatever the core-count text was.
    const CoreCount eight{8, ""};
    const LoadAverage some{0.5f, ""};
    fuzz::Keep(ComputeCpuMetrics(*vmstat, eight, some));
  }

  // The reader: the input as both reads, and split in two at a point taken
  // from the input (the second read then carries counters over from the
  // first).
  fuzz::Keep(VmstatFromProcStat(text, text));
  const size_t cut = fuzz::SmallNumber(text, text.size() + 1);
  fuzz::Keep(VmstatFromProcStat(text.substr(0, cut), text.substr(cut)));
  fuzz::Keep(CoreCountFromAffinity(static_cast<long>(fuzz::SmallNumber(text, 4)) - 1,
                                   static_cast<long>(fuzz::SmallNumber(text, 3)) - 1));
  return 0;
}
