// lsblk -P pairs of the logical volume listing, device-mapper names and
// the /dev/disk/by-id and wwid texts read beside them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/model/configuration_model.h"
#include "agent/system/linux/lsblk_parser.h"
#include "agent/system/linux/lvm_parser.h"
#include "agent/utils/strings.h"
#include "fuzz/fuzz_input.h"

using namespace vestro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  fuzz::Keep(NormalizeWwid(text));
  fuzz::Keep(WwnFromByIdName(text));
  fuzz::Keep(IsKernelName(text));
  fuzz::Keep(ParseVGLV(text));

  VolumeGroupBuilder builder;
  size_t line_start = 0;
  while (line_start <= text.size()) {
    size_t end = text.find('\n', line_start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(line_start, end - line_start);
    for (const auto& [key, value] : ParseLsblkPLine(line)) {
      fuzz::Keep(key);
      fuzz::Keep(value);
    }
    auto [vg, lv] = ParseVGLV(line);
    const std::vector<std::string> parents = {std::string(line.substr(0, 8))};
    const std::vector<std::string> wwns = {NormalizeWwid(line)};
    builder.Add(vg, lv, line, parents, wwns);
    line_start = end + 1;
  }

  auto devices = ParseLsblkLvmDevices(text);
  if (devices) {
    for (const LsblkLvmDevice& device : *devices) {
      auto [vg, lv] = ParseVGLV(device.kname);
      builder.Add(vg, lv, device.mountpoint, {"/dev/" + device.kname}, {"-"});
    }
  }
  const VolumeGroups groups = std::move(builder).Finish();
  fuzz::Keep(VolumeGroupWWNs(groups));
  ConfigurationMetricsCollection out;
  out.SetJsonValue("host", "linux_volgroup_list", groups);
  return 0;
}
