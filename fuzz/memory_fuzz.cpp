// /proc/meminfo, /proc/vmstat paging lines, swapon, the /proc/swaps reader
// and /proc/pressure/*.
#include <cstddef>
#include <cstdint>

#include "agent/system/linux/paging_parser.h"
#include "agent/system/linux/pressure_parser.h"
#include "agent/system/linux/swap_reader.h"
#include "fuzz/fuzz_input.h"

using namespace vestro;

// Feeds the same input bytes to each of the memory and paging parsers in turn, and hands what they
// return to the calculations built on it, such as swap metrics and the paging rate. No step
// depends on an earlier parser finding anything, so the later ones run whatever the text holds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  MemoryValues values = ParseMeminfo(text);
  ComputeMemoryMetrics(values);
  fuzz::Keep(values);
  const auto total = values.find("SwapTotal");
  const auto free = values.find("SwapFree");
  // Both iterators are dereferenced below, so each key must have been found.
  if (total != values.end() && free != values.end()) {
    fuzz::Keep(ComputeSwapMetrics(total->second, free->second));
  }

  const PagingParse paging = ParseVmstatPaging(text);
  fuzz::Keep(PagingRate(paging.counters.Pgs1, 60, 4096));
  fuzz::Keep(paging);

  for (const SwapDevice& device : ParseSwapon(text)) {
    fuzz::Keep(SwapDeviceItemId("host", device.path));
  }

  for (const SwapDevice& device : SwapDevicesFromProcSwaps(text)) {
    fuzz::Keep(SwapDeviceItemId("host", device.path));
  }

  fuzz::Keep(ParsePsi(text));
  return 0;
}
