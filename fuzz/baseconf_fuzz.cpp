// lscpu, lscpu -e=MHZ, os-release, /proc/uptime, lparcfg and lparstat -i.
#include <cstddef>
#include <cstdint>

#include "agent/system/linux/baseconf_parser.h"
#include "agent/system/linux/lparcfg_parser.h"
#include "fuzz/fuzz_input.h"

using namespace vestro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  LscpuFacts facts = ParseLscpu(text);
  fuzz::Keep(facts);
  // The clock rate is optional, so it is formatted only when the text yielded one.
  if (facts.cpu_mhz) fuzz::Keep(FormatCpuMhz(*facts.cpu_mhz));
  // The raw input also goes straight to the formatter, which then sees strings that the `lscpu`
  // parser might never hand on.
  fuzz::Keep(FormatCpuMhz(text));
  fuzz::Keep(ParseLscpuMhzTable(text));
  fuzz::Keep(ParseOsReleasePrettyName(text));
  fuzz::Keep(FormatUptime(ParseUptimeSeconds(text)));
  fuzz::Keep(ParseLparcfg(text));
  fuzz::Keep(ParsePartitionName(text));
  return 0;
}
