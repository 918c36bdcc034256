/*
 * Turns device-mapper names, by-id link names and wwid texts into the plain forms the collectors
 * compare, and gathers logical volumes into volume groups. `VolumeGroupBuilder` takes volumes
 * through `Add` and keeps their parents in sets on the side; `Finish` copies those sets into the
 * records, which hold no disks before that. The `to_json` overloads then write the finished
 * groups, the one for a group relying on the one for a volume.
 */
#include "agent/system/linux/lvm_parser.h"

#include <re2/re2.h>

#include "agent/utils/strings.h"

namespace vestro {
namespace {

RE2::Options QuietOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// Compiled on first use and shared read-only (RE2 matching is thread-safe).
struct Patterns {
  // The optional "0x" stays outside the captured group, so "wwn-0x5000C5" and "wwn-5000c5" give
  // the same WWN once lowered.
  RE2 wwn_by_id{R"(^wwn-(?:0x)?([0-9a-fA-F]+)$)", QuietOptions()};
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

// Writes the first hyphen of a pair and skips the second: "a--b" gives "a-b", and "a---b" gives
// "a--b".
std::string Undouble(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '-' && i + 1 < text.size() && text[i + 1] == '-') ++i;
  }
  return out;
}

bool IsLostWwn(std::string_view wwn) { return wwn.empty() || wwn == "-" || wwn == "unknown"; }

}  // namespace

std::pair<std::string, std::string> ParseVGLV(std::string_view dm_name) {
  size_t i = 0;
  while (i < dm_name.size()) {
    if (dm_name[i] != '-') {
      ++i;
      continue;
    }
    if (i + 1 < dm_name.size() && dm_name[i + 1] == '-') {
      i += 2;  // a doubled hyphen inside a name
      continue;
    }
    break;  // the first single hyphen
  }
  // Rejects an empty group name ("-lv"), an empty volume name ("vg-") and a name with no single
  // hyphen, where `i` has run to the end.
  if (i == 0 || i + 1 >= dm_name.size()) return {"?", "?"};
  return {Undouble(dm_name.substr(0, i)), Undouble(dm_name.substr(i + 1))};
}

std::optional<std::string> WwnFromByIdName(std::string_view name) {
  std::string wwn;
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), P().wwn_by_id, &wwn)) {
    return std::nullopt;
  }
  return ToLower(wwn);
}

std::string NormalizeWwid(std::string_view text) {
  std::string wwid = ToLower(TrimSpace(text));
  // Runs after lowering, so "NAA.5000C5" loses its prefix too and ends up as "5000c5", like a WWN
  // taken from a link name.
  if (wwid.starts_with("naa.")) wwid.erase(0, 4);
  return wwid;
}

bool IsKernelName(std::string_view name) {
  // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

void to_json(nlohmann::json& j, const LVDetail& detail) {
  j = nlohmann::json{{"filesystem", detail.Filesystem},
                     {"disks", nlohmann::json(detail.Disks)}};
  if (detail.Disks.empty()) j["disks"] = nlohmann::json::array();
}

void to_json(nlohmann::json& j, const LVInfo& info) {
  nlohmann::json volumes = nlohmann::json::object();
  for (const auto& [name, detail] : info.LogicalVolumes) volumes[name] = detail;
  nlohmann::json disks = nlohmann::json::object();
  for (const auto& [path, wwn] : info.Disks) disks[path] = wwn;
  j = nlohmann::json{{"disks", std::move(disks)}, {"logical_volumes", std::move(volumes)}};
}

void VolumeGroupBuilder::Add(const std::string& vg, const std::string& lv,
                             std::string_view mountpoint, const std::vector<std::string>& parents,
                             const std::vector<std::string>& wwns) {
  LVInfo& info = groups_[vg];
  LVDetail& detail = info.LogicalVolumes[lv];
  detail.Filesystem = mountpoint.empty() ? "-" : std::string(mountpoint);
  std::set<std::string>& disks = lv_disks_[{vg, lv}];
  for (size_t k = 0; k < parents.size(); ++k) {
    const std::string& path = parents[k];
    if (path.empty()) continue;
    // A parent without a matching entry in `wwns` is still filed, with "-" as its WWN.
    std::string wwn = k < wwns.size() ? wwns[k] : std::string();
    if (wwn.empty() || wwn == "unknown") wwn = "-";
    info.Disks[path] = std::move(wwn);
    disks.insert(path);
  }
}

// Moves the groups out, hence the `&&`: the builder is used up by this call. Keys of `lv_disks_`
// were filed in `groups_` by the same `Add`, so the lookups here create nothing new.
VolumeGroups VolumeGroupBuilder::Finish() && {
  for (auto& [key, disks] : lv_disks_) {
    groups_[key.first].LogicalVolumes[key.second].Disks.assign(disks.begin(), disks.end());
  }
  return std::move(groups_);
}

std::vector<std::string> VolumeGroupWWNs(const VolumeGroups& groups) {
  std::vector<std::string> wwns;
  for (const auto& [name, info] : groups) {
    for (const auto& [path, wwn] : info.Disks) {
      if (!IsLostWwn(wwn)) wwns.push_back(wwn);
    }
  }
  return wwns;
}

}  // namespace vestro
