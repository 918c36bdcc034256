// df -klP (and the busybox df -kP).
#include <cstddef>
#include <cstdint>

#include <vector>

#include "agent/model/configuration_model.h"

#include "agent/system/linux/filesystem_parser.h"
#include "fuzz/fuzz_input.h"

using namespace vestro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  std::vector<FsTable> tables;
  for (const DfRow& row : ParseDf(text)) {
    if (row.skip != DfSkip::kNone) continue;
    fuzz::Keep(FilesystemItemId("host", row.mount_point, row.device));
    const FsTable table{row.mount_point, row.device,    row.total_kb,
                        row.used_kb,     row.available_kb, row.usage};
    tables.push_back(table);
  }
  // Stored as the collector stores it.
  ConfigurationMetricsCollection out;
  out.SetJsonValue("host", "FS", tables);
  return 0;
}
