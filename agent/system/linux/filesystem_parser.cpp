/*
 * Splits the text of a df listing into rows and decides for each whether it is reported. ParseDf
 * checks the line and its column count, calls ShouldSkip for the tests on device, mount point and
 * raw line, then looks at the values of rows that passed; the first reason found is kept. The item
 * id and the JSON form of a table row are also built here.
 */
#include "agent/system/linux/filesystem_parser.h"

#include "agent/utils/strings.h"
#include "agent/utils/units.h"

namespace vestro {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsOpticalDevice(std::string_view device) {
  constexpr std::string_view kPrefix = "/dev/sr";
  return device.size() == kPrefix.size() + 1 && device.starts_with(kPrefix) &&
         IsDigit(device.back());
}

// The strict size test guarantees a character after the prefix, so the index is valid:
// "/dev/loop0p1" matches, "/dev/loop" and "/dev/loop-control" do not.
bool IsLoopDevice(std::string_view device) {
  constexpr std::string_view kPrefix = "/dev/loop";
  return device.size() > kPrefix.size() && device.starts_with(kPrefix) &&
         IsDigit(device[kPrefix.size()]);
}

DfSkip ShouldSkip(const std::vector<std::string_view>& columns, std::string_view row) {
  const std::string_view device = columns[0];
  if (IsOpticalDevice(device) || device.starts_with("/dev/cdrom") || IsLoopDevice(device) ||
      device.starts_with("/snap/") || device.starts_with("/run/")) {
    return DfSkip::kFirstCheck;
  }
  const std::string_view mount = columns[5];
  if (mount.starts_with("/sys/") || mount.starts_with("/swap") || mount.starts_with("/run/") ||
      mount.starts_with("/dev/")) {
    return DfSkip::kSecondCheck;
  }
  // The trailing blank makes the name match the whole first column: "overlay " hits, "overlay2 "
  // does not. "/media/CDROM" is looked for anywhere in the line.
  if (row.starts_with("efivarfs") || row.find("/media/CDROM") != std::string_view::npos ||
      row.starts_with("overlay ") || row.starts_with("shm ") || row.starts_with("cgmfs ")) {
    return DfSkip::kThirdCheck;
  }
  return DfSkip::kNone;
}

std::vector<DfRow> ParseDf(std::string_view output) {
  std::vector<DfRow> rows;
  // Command output arrives trimmed; trimming again also accepts raw text.
  std::vector<std::string_view> lines = Split(TrimSpace(output), '\n');
  // Starts after the header, so empty output or a header alone gives no rows.
  for (size_t i = 1; i < lines.size(); ++i) {
    DfRow r;
    r.row = static_cast<int>(i - 1);
    r.line = std::string(lines[i]);
    if (lines[i].find('/') == std::string_view::npos) {
      r.skip = DfSkip::kNoSlash;
      rows.push_back(std::move(r));
      continue;
    }
    std::vector<std::string_view> columns = Fields(lines[i]);
    // This test must come before ShouldSkip, which reads columns[5] without checking the size.
    if (columns.size() < 6) {
      r.skip = DfSkip::kTooFewFields;
      rows.push_back(std::move(r));
      continue;
    }
    r.device = std::string(columns[0]);
    r.total_kb = std::string(columns[1]);
    r.used_kb = std::string(columns[2]);
    r.available_kb = std::string(columns[3]);
    std::string_view usage = columns[4];
    r.mount_point = std::string(columns[5]);
    if (usage.ends_with('%')) usage.remove_suffix(1);
    r.usage = std::string(usage);

    r.skip = ShouldSkip(columns, lines[i]);
    if (r.skip == DfSkip::kNone) {
      if (columns[1] == "-" || columns[2] == "-" || columns[3] == "-" || columns[4] == "-") {
        r.skip = DfSkip::kMissingValues;
      } else if (columns[1] == "0") {
        r.skip = DfSkip::kZeroSize;
      } else if (columns[5].starts_with("/dev/")) {
        r.skip = DfSkip::kDevMountPoint;
      }
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// Mount point and device are hashed separately, so one device mounted at two points gives two ids
// with the same last part.
std::string FilesystemItemId(std::string_view host_uuid, std::string_view mount_point,
                             std::string_view device) {
  std::string id(host_uuid);
  id += '_';
  id += ToLower(CreateHashKey("Linux" + std::string(mount_point)));
  id += '_';
  id += ToLower(CreateHashKey("Linux" + std::string(device)));
  return id;
}

// nlohmann::json finds this function through the namespace of FsTable, so it must stay in vestro.
// Sizes are written as strings, not numbers.
void to_json(nlohmann::json& j, const FsTable& t) {
  j = nlohmann::json{{"mounted_on", t.MountedOn}, {"label", t.Label},
                     {"total", t.Total},          {"used", t.Used},
                     {"available", t.Available},  {"usage", t.Usage}};
}

}  // namespace vestro
