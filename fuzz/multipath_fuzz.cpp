// multipath -ll / multipathd show topology (with the exit status line the
// combined run appends), and the lsblk listings read with it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "agent/model/configuration_model.h"
#include "agent/system/linux/lsblk_parser.h"
#include "agent/system/linux/multipath_parser.h"
#include "fuzz/fuzz_input.h"

using namespace vestro;

// Parses multipath topology from one input twice: once after SplitCombinedOutput and
// StripStrayTopologyLine, and once from the untouched text, so the parser also meets what those
// two steps would change. Each device list then passes through the same formatting, health and
// JSON storing, and its members go into the lsblk disk parser. All stored results share one
// collection.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  const CombinedOutput combined = SplitCombinedOutput(text);
  const std::string topology = StripStrayTopologyLine(combined.output);
  const std::vector<MultipathDevice> devices = ParseMultipathOutput(topology);
  const std::vector<MultipathDevice> raw = ParseMultipathOutput(text);
  // Stored as the collector stores them.
  ConfigurationMetricsCollection out;
  // The second pass stores under the same host and keys as the first.
  for (const auto* list : {&devices, &raw}) {
    for (const MultipathDevice& device : *list) {
      for (const std::string& line : device.groupLines) {
        fuzz::Keep(IsMultipathHeader(line));
        const PathStatusWords words = SplitPathStatus(line);
        fuzz::Keep(ClassifyPathStatus(words.dmState, words.checker, words.offlineState));
      }
    }
    const MultipathData mp = BuildMultipathData(*list);
    fuzz::Keep(FormatMultipathEntries(mp.entries));
    out.SetJsonValue("host", "MULTILIN", mp.entries);
    out.SetJsonValue("host", "mpath", BuildDiskMpathInfo(*list));
    // front() must not be called on an empty list, so that case passes an empty path list.
    fuzz::Keep(MultipathDeviceStatus(list->empty() ? std::vector<PathState>{} : list->front().paths));
    const HealthComponent health = BuildMultipathHealth(*list, fuzz::SmallNumber(text, 2) == 0);
    ServerHealth server;
    if (auto doc = server.Set("Multipath", health)) {
      out.SetJsonValue("host", "health_status", *doc);
      fuzz::Keep(FormatHealthStatus(*doc));
    }

    std::map<std::string, DiskInfo> table;
    for (const LsblkDisk& disk : ParseLsblkDisks(text, mp.members)) {
      // The key is the line number as text, so the map puts 10 before 2.
      table[std::to_string(disk.line)] = DiskInfo{disk.size, disk.name};
    }
    fuzz::Keep(FormatDiskTable(table));
    out.SetJsonValue("host", "disk_table", table);
  }

  std::map<std::string, DiskWWNEntry> topo;
  for (const LsblkWwnDisk& disk : ParseLsblkWwnDisks(text)) {
    // A kname that occurs again overwrites the earlier entry.
    topo[disk.kname] = DiskWWNEntry{disk.filesystem, disk.wwn, std::nullopt};
  }
  out.SetJsonValue("host", "disk_wwn_topo", topo);
  return 0;
}
