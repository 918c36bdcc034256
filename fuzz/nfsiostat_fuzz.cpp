// nfsiostat: the parser of the tool's output, and the in-process reader of
// two /proc/self/mountstats reads (the input cut in two where a number
// taken from it says), whose text goes through the same parser.
#include <cstddef>
#include <cstdint>

#include "agent/system/linux/nfsiostat_parser.h"
#include "agent/system/linux/nfsiostat_reader.h"
#include "fuzz/fuzz_input.h"

using namespace vestro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  fuzz::Keep(ParseNfsiostat(text, "host"));

  const size_t cut = fuzz::SmallNumber(text, text.size() + 1);
  auto output = NfsiostatOutput(text.substr(0, cut), text.substr(cut), 30);
  if (output) fuzz::Keep(ParseNfsiostat(*output, "host"));
  // The same text read twice: every difference is zero.
  auto same = NfsiostatOutput(text, text, 1 + static_cast<int>(fuzz::SmallNumber(text, 60)));
  if (same) fuzz::Keep(ParseNfsiostat(*same, "host"));
  return 0;
}
