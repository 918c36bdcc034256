// dmesg --time-format=iso --level=<level>.
#include <cstddef>
#include <cstdint>

#include "agent/system/linux/syslog_parser.h"
#include "fuzz/fuzz_input.h"

using namespace vestro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  static constexpr std::string_view kLevels[] = {"err", "crit", "warn", "emerg"};
  const std::string_view level = kLevels[fuzz::SmallNumber(text, 4)];

  fuzz::Keep(ParseDmesgTimestamp(text));
  // A window that takes every line, and one that may cut inside the input.
  fuzz::Keep(ParseDmesgLevel(text, level, "host", 0));
  fuzz::Keep(ParseDmesgLevel(text, level, "host", 1700000000));
  return 0;
}
