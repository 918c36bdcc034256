// df -klP (and the busybox df -kP), and the in-process reader: the same
// input read as mountinfo, listed with figures derived from it.
#include <cstddef>
#include <cstdint>

#include <map>
#include <string>
#include <vector>

#include "agent/model/configuration_model.h"

#include "agent/system/linux/filesystem_parser.h"
#include "agent/system/linux/filesystem_reader.h"
#include "fuzz/fuzz_input.h"

using namespace vestro;

namespace {

void Report(const std::vector<DfRow>& rows) {
  std::vector<FsTable> tables;
  for (const DfRow& row : rows) {
    if (row.skip != DfSkip::kNone) continue;
    fuzz::Keep(FilesystemItemId("host", row.mount_point, row.device));
    const FsTable table{row.mount_point, row.device,    row.total_kb,
                        row.used_kb,     row.available_kb, row.usage};
    tables.push_back(table);
  }
  // Stored as the collector stores it.
  ConfigurationMetricsCollection out;
  out.SetJsonValue("host", "FS", tables);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  Report(ParseDf(text));

  // The reader: every mount gets figures; some share a device, some fail,
  // some have odd block sizes and counts past what the sizes can hold.
  const std::vector<MountEntry> mounts = ParseMountinfo(text);
  const size_t salt = fuzz::SmallNumber(text, 7);
  std::map<std::string, MountProbe> probes;
  std::map<std::string, std::string> resolved;
  size_t i = 0;
  for (const MountEntry& m : mounts) {
    MountProbe p;
    const uint64_t k = i++ + salt;
    p.dev = k % 3 == 0 ? m.dev : k % 5;
    p.stat_error = k % 11 == 0 ? 2 : 0;
    p.statvfs_error = k % 13 == 0 ? (k % 2 == 0 ? 2 : 5) : 0;
    p.frsize = k % 4 == 0 ? 0 : uint64_t{1} << (k % 64);
    p.bsize = 1000 + k;
    p.blocks = k % 6 == 0 ? ~uint64_t{0} - k % 3 : m.dev * (k + 1);
    p.bfree = m.target.size() * k;
    p.bavail = k % 7 == 0 ? ~uint64_t{0} - k : m.source.size();
    if (k % 17 != 0) probes[m.target] = p;  // the rest have not returned
    if (HasUuidSuffix(m.source)) resolved[m.source] = m.root;
  }
  for (bool local_only : {false, true}) {
    DfListing listing = RenderDf(mounts, probes, local_only, resolved);
    Report(listing.rows);
  }
  // df's text read with the names of the same input read as a mount table.
  const std::vector<DfMountName> names = DfMountNames(mounts);
  Report(ParseDf(text, &names));
  fuzz::Keep(DfBlocks(size, salt * 1000, salt % 2 == 0));
  return 0;
}
