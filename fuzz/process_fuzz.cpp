// ps listings: the process snapshot and the job listing, with and without
// a header and an elapsed-time column.
#include <cstddef>
#include <cstdint>

#include "agent/system/shared/job_parser.h"
#include "agent/system/shared/ps_parser.h"
#include "fuzz/fuzz_input.h"

using namespace vestro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const bool flag = fuzz::SmallNumber(text, 2) == 0;
  const TimePoint now = TimePoint{} + std::chrono::seconds(1700000000);

  fuzz::Keep(ParseCPUTimestamp(text));
  fuzz::Keep(ParseElapsedSeconds(text));
  for (const ProcessSample& sample : ParseJobListing(text, flag, nullptr)) {
    fuzz::Keep(ProcessKey(sample));
  }
  fuzz::Keep(ParseJobListing(text, true, ParseElapsedSeconds));

  fuzz::Keep(ParsePsSnapshot(text, flag, now));
  fuzz::Keep(ParsePsSnapshot(text, !flag, now, ParseElapsedSeconds));
  return 0;
}
