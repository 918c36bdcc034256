// dmesg --time-format=iso --level=<level>, and the /dev/kmsg records the
// in-process reader splits by level.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/system/linux/kmsg_reader.h"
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

  // The same bytes as kernel log records, in both locales, with a boot
  // second that puts late records past year 9999.
  const std::vector<KmsgRecord> records = ParseKmsgRecords(text);
  static constexpr std::string_view kAll[] = {"alert", "crit", "err", "warn", "emerg", "info"};
  KmsgView view;
  view.boot_seconds = fuzz::SmallNumber(text, 2) == 0 ? 1700000000 : 253402300000;
  for (bool utf8 : {false, true}) {
    view.utf8 = utf8;
    fuzz::Keep(ReadKmsgLevels(records, view, kAll, "host", 0));
    fuzz::Keep(ReadKmsgLevels(records, view, kAll, "host", 1700000000));
    fuzz::Keep(DmesgEscape(text, view));
  }
  return 0;
}
