// vmstat, the core count (nproc) and /proc/loadavg, then the figures
// computed from them.
#include <cstddef>
#include <cstdint>

#include "agent/system/linux/cpu_parser.h"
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
  return 0;
}
