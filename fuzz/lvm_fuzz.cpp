// lsblk -P pairs of the logical volume listing, device-mapper names and
// the /dev/disk/by-id and wwid texts read beside them; the in-process lsblk
// listings over block devices described by the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/model/configuration_model.h"
#include "agent/system/linux/lsblk_parser.h"
#include "agent/system/linux/lsblk_reader.h"
#include "agent/system/linux/lvm_parser.h"
#include "agent/utils/strings.h"
#include "fuzz/fuzz_input.h"

using namespace vestro;

namespace {

// Block devices described by the input: one device per line, its files
// separated by '|' (name, dev, size, hidden, dm/name, dm/uuid, md/level,
// device/type, loop/backing_file, udev record, holders joined by ',',
// partitions as name:dev joined by ','); the whole input is also the mount
// and swap tables.
BlockDeviceFacts FuzzFacts(std::string_view text) {
  BlockDeviceFacts facts;
  facts.mountinfo = std::string(text);
  facts.swaps = std::string(text);
  for (std::string_view line : Split(text, '\n')) {
    std::vector<std::string_view> f = Split(line, '|');
    f.resize(12);
    auto opt = [](std::string_view v) -> std::optional<std::string> {
      if (v.empty()) return std::nullopt;
      return std::string(v);
    };
    SysBlockEntry e;
    e.name = std::string(f[0]);
    e.dev = opt(f[1]);
    e.size = opt(f[2]);
    e.hidden = opt(f[3]);
    e.dm_name = opt(f[4]);
    e.dm_uuid = opt(f[5]);
    e.md_level = opt(f[6]);
    e.scsi_type = opt(f[7]);
    e.loop_backing_file = opt(f[8]);
    e.udev = opt(f[9]);
    e.mapper_node = line.size() % 2 == 0;
    e.slaves = fuzz::SmallNumber(line, 3);
    for (std::string_view h : Split(f[10], ',')) e.holders.emplace_back(h);
    for (std::string_view p : Split(f[11], ',')) {
      SysBlockEntry part;
      size_t colon = p.find(':');
      part.name = std::string(p.substr(0, colon));
      if (colon != std::string_view::npos) part.dev = std::string(p.substr(colon + 1));
      part.size = "1";
      part.holders = e.holders;
      e.partitions.push_back(std::move(part));
    }
    facts.devices.push_back(std::move(e));
  }
  return facts;
}

void FuzzBlockDevices(std::string_view text) {
  fuzz::Keep(ParseDevNumber(text));
  fuzz::Keep(DmMapperName(text));
  fuzz::Keep(LsblkPairValue(text));
  fuzz::Keep(LsblkCellValue(text, text.size() % 2 == 0));
  const BlockDeviceFacts facts = FuzzFacts(text);
  fuzz::Keep(ListBlockDevices(facts, false));
  fuzz::Keep(ListBlockDevices(facts, true));
  fuzz::Keep(ReadLsblkLvmDevices(facts));
  fuzz::Keep(ReadLsblkWwnDisks(facts));
  fuzz::Keep(ReadLsblkDisks(facts, {"sdb"}));
  fuzz::Keep(ReadPhysicalDisks(facts));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  fuzz::Keep(NormalizeWwid(text));
  fuzz::Keep(WwnFromByIdName(text));
  fuzz::Keep(IsKernelName(text));
  fuzz::Keep(ParseVGLV(text));
  FuzzBlockDevices(text);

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
