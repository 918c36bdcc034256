// nfsiostat.
#include <cstddef>
#include <cstdint>

#include "agent/system/linux/nfsiostat_parser.h"
#include "fuzz/fuzz_input.h"

using namespace vestro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Keep(ParseNfsiostat(fuzz::AsText(data, size), "host"));
  return 0;
}
