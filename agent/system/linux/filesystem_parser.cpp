/*
 * Turns the text of `df` into rows and decides for each whether it is reported. `ParseDf` reads a
 * six-field line by position and hands a longer one to `DfReadings`, which lists the ways to split
 * it, and `Choose`, which picks one. `ClassifyDfRow` then sets the skip reason, and with a mount
 * table at hand `NamesFromTable` puts in the real names last. A caller can parse without the
 * table, ask `DfNamesNeedMountTable` whether it would help, and parse the same text again with it.
 */
#include "agent/system/linux/filesystem_parser.h"

#include "agent/utils/strings.h"
#include "agent/utils/units.h"

namespace vestro {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// A size column: "-" (unknown), or a decimal number, negative when df
// prints a negative available size.
bool IsFigure(std::string_view f) {
  if (f == "-") return true;
  if (f.starts_with('-')) f.remove_prefix(1);
  return AllDigits(f);
}

// The use percentage column: "-" or a decimal number and one "%".
bool IsPercent(std::string_view f) {
  if (f == "-") return true;
  if (!f.ends_with('%')) return false;
  f.remove_suffix(1);
  return AllDigits(f);
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The usage without one trailing "%".
std::string UsageValue(std::string_view cell) {
  if (cell.ends_with('%')) cell.remove_suffix(1);
  return std::string(cell);
}

bool Listed(const std::vector<DfMountName>& mounts, const DfReading& r, bool with_device) {
  for (const DfMountName& m : mounts) {
    if (m.shown_mount_point == r.mount_point && (!with_device || m.shown_device == r.device)) {
      return true;
    }
  }
  return false;
}

// Which of several readings to take: the only one whose mount point starts
// with "/", else the only one whose names the mount table lists (device and
// mount point, then the mount point alone), else the first of those, as a
// guess. `plausible` receives how many readings were in the running.
size_t Choose(const std::vector<DfReading>& readings, const std::vector<DfMountName>* mounts,
              size_t& plausible, bool& guessed) {
  // `readings` must not be empty, since an index into it is returned. In "a 1 2 3 4% /b 5 6 7 8%
  // /c" the device is "a" or "a 1 2 3 4% /b"; both mount points start with "/", so both stay in
  // the running and the table has to decide.
  std::vector<size_t> running;
  for (size_t i = 0; i < readings.size(); ++i) {
    if (readings[i].mount_point.starts_with('/')) running.push_back(i);
  }
  if (running.empty()) {
    for (size_t i = 0; i < readings.size(); ++i) running.push_back(i);
  }
  plausible = running.size();
  if (running.size() == 1) return running[0];
  std::vector<size_t> both, mount_only;
  if (mounts != nullptr) {
    for (size_t i : running) {
      if (Listed(*mounts, readings[i], true)) both.push_back(i);
      if (Listed(*mounts, readings[i], false)) mount_only.push_back(i);
    }
    if (both.size() == 1) return both[0];
    // A match by mount point alone counts when no reading matched with its device as well; several
    // full matches are still a guess.
    if (both.empty() && mount_only.size() == 1) return mount_only[0];
  }
  guessed = true;
  if (!both.empty()) return both[0];
  if (!mount_only.empty()) return mount_only[0];
  return running[0];
}

// Puts the names the mount table holds in place of what df shows, where
// the table tells them apart: one mount point written that way, and at it
// one device written that way.
void NamesFromTable(DfRow& r, const std::vector<DfMountName>& mounts) {
  const DfMountName* at = nullptr;
  for (const DfMountName& m : mounts) {
    if (m.shown_mount_point != r.mount_point) continue;
    // Mount points that differ just in a control character look alike in `df`, for instance both
    // as "/mnt/a?b"; the row then keeps the names `df` shows. The same mount point listed twice is
    // no conflict.
    if (at != nullptr && at->mount_point != m.mount_point) return;  // two mount points
    if (at == nullptr) at = &m;
  }
  if (at == nullptr) return;
  const DfMountName* device = nullptr;
  bool several = false;
  for (const DfMountName& m : mounts) {
    if (m.mount_point != at->mount_point || m.shown_device != r.device) continue;
    if (device != nullptr && device->device != m.device) several = true;
    if (device == nullptr) device = &m;
  }
  r.mount_point = at->mount_point;
  // The device is looked up at this mount point alone. If two different devices there are shown
  // alike, the mount point is still replaced but the device stays as `df` wrote it.
  if (device != nullptr && !several) r.device = device->device;
}

}  // namespace

bool IsOpticalDevice(std::string_view device) {
  constexpr std::string_view kPrefix = "/dev/sr";
  return device.size() == kPrefix.size() + 1 && device.starts_with(kPrefix) &&
         IsDigit(device.back());
}

bool IsLoopDevice(std::string_view device) {
  constexpr std::string_view kPrefix = "/dev/loop";
  return device.size() > kPrefix.size() && device.starts_with(kPrefix) &&
         IsDigit(device[kPrefix.size()]);
}

DfSkip ShouldSkip(const std::vector<std::string_view>& columns, std::string_view row) {
  return ShouldSkip(columns[0], columns[5], row);
}

DfSkip ShouldSkip(std::string_view device, std::string_view mount, std::string_view row) {
  if (IsOpticalDevice(device) || device.starts_with("/dev/cdrom") || IsLoopDevice(device) ||
      device.starts_with("/snap/") || device.starts_with("/run/")) {
    return DfSkip::kFirstCheck;
  }
  // The trailing slashes leave the directories themselves in: a mount at "/run" passes, one at
  // "/run/lock" does not. "/swap" has none and so also catches "/swapfile".
  if (mount.starts_with("/sys/") || mount.starts_with("/swap") || mount.starts_with("/run/") ||
      mount.starts_with("/dev/")) {
    return DfSkip::kSecondCheck;
  }
  if (row.starts_with("efivarfs") || row.find("/media/CDROM") != std::string_view::npos ||
      row.starts_with("overlay ") || row.starts_with("shm ") || row.starts_with("cgmfs ")) {
    return DfSkip::kThirdCheck;
  }
  return DfSkip::kNone;
}

void ClassifyDfRow(DfRow& r, std::string_view usage_cell) {
  if (r.line.find('/') == std::string::npos) {
    r.skip = DfSkip::kNoSlash;
    return;
  }
  r.skip = ShouldSkip(r.device, r.mount_point, r.line);
  if (r.skip != DfSkip::kNone) return;
  // Missing values are tested before the zero size, so a line with total "0" and usage "-" counts
  // as missing values.
  if (r.total_kb == "-" || r.used_kb == "-" || r.available_kb == "-" || usage_cell == "-") {
    r.skip = DfSkip::kMissingValues;
  } else if (r.total_kb == "0") {
    r.skip = DfSkip::kZeroSize;
  } else if (r.mount_point.starts_with("/dev/")) {
    r.skip = DfSkip::kDevMountPoint;
  }
}

std::vector<DfReading> DfReadings(std::string_view line) {
  std::vector<DfReading> readings;
  const std::vector<std::string_view> f = Fields(line);
  // The percentage needs a field after it: the mount point.
  for (size_t i = 1; i + 4 < f.size(); ++i) {
    // Slides a window of four fields along the line. In "my disk 100 40 60 40% /mnt/a" it fits at
    // i = 2, which leaves "my disk" as device and "/mnt/a" as mount point; starting at 1 keeps at
    // least one field for the device.
    if (!IsFigure(f[i]) || !IsFigure(f[i + 1]) || !IsFigure(f[i + 2]) || !IsPercent(f[i + 3])) {
      continue;
    }
    // Pointer subtraction works because the fields are views into `line`; the offsets let names be
    // cut from the original text with their inner runs of blanks intact.
    const auto at = [&](std::string_view field) {
      return static_cast<size_t>(field.data() - line.data());
    };
    DfReading r;
    r.device = std::string(TrimBlanks(line.substr(0, at(f[i]))));
    r.total_kb = std::string(f[i]);
    r.used_kb = std::string(f[i + 1]);
    r.available_kb = std::string(f[i + 2]);
    r.usage = std::string(f[i + 3]);
    std::string_view mount = line.substr(at(f[i + 3]) + f[i + 3].size());
    while (!mount.empty() && IsSpace(mount.front())) mount.remove_prefix(1);
    r.mount_point = std::string(mount);
    readings.push_back(std::move(r));
  }
  return readings;
}

std::vector<DfRow> ParseDf(std::string_view output, const std::vector<DfMountName>* mounts) {
  std::vector<DfRow> rows;
  // Command output arrives trimmed; trimming again also accepts raw text.
  std::vector<std::string_view> lines = Split(TrimSpace(output), '\n');
  for (size_t i = 1; i < lines.size(); ++i) {
    DfRow r;
    // Numbered before any check, so skipped lines keep their place and two parses of one output
    // agree.
    r.row = static_cast<int>(i - 1);
    r.line = std::string(lines[i]);
    // Tested before the field count, so a short line without "/" gets kNoSlash, not kTooFewFields.
    if (lines[i].find('/') == std::string_view::npos) {
      r.skip = DfSkip::kNoSlash;
      rows.push_back(std::move(r));
      continue;
    }
    std::vector<std::string_view> columns = Fields(lines[i]);
    if (columns.size() < 6) {
      r.skip = DfSkip::kTooFewFields;
      rows.push_back(std::move(r));
      continue;
    }
    std::string usage_cell;
    if (columns.size() == 6) {
      r.device = std::string(columns[0]);
      r.total_kb = std::string(columns[1]);
      r.used_kb = std::string(columns[2]);
      r.available_kb = std::string(columns[3]);
      usage_cell = std::string(columns[4]);
      r.mount_point = std::string(columns[5]);
    } else {
      std::vector<DfReading> readings = DfReadings(lines[i]);
      if (readings.empty()) {
        r.skip = DfSkip::kUnreadable;
        rows.push_back(std::move(r));
        continue;
      }
      size_t plausible = 0;
      DfReading& taken = readings[Choose(readings, mounts, plausible, r.guessed)];
      r.readings = static_cast<int>(plausible);
      r.device = std::move(taken.device);
      r.total_kb = std::move(taken.total_kb);
      r.used_kb = std::move(taken.used_kb);
      r.available_kb = std::move(taken.available_kb);
      usage_cell = std::move(taken.usage);
      r.mount_point = std::move(taken.mount_point);
    }
    r.usage = UsageValue(usage_cell);
    // The checks see the names as df writes them, whichever path.
    ClassifyDfRow(r, usage_cell);
    // Leaves `r.line` alone, so log lines still show what `df` printed.
    if (mounts != nullptr) NamesFromTable(r, *mounts);
    rows.push_back(std::move(r));
  }
  return rows;
}

bool DfNamesNeedMountTable(const std::vector<DfRow>& rows) {
  for (const DfRow& r : rows) {
    // `readings` counts those left in the running, so a line that the leading "/" settled does not
    // ask for the table. A real "?" in a name does, at the cost of a table read and a second
    // parse.
    if (r.readings > 1) return true;
    if (r.device.find('?') != std::string::npos || r.mount_point.find('?') != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string FilesystemItemId(std::string_view host_uuid, std::string_view mount_point,
                             std::string_view device) {
  std::string id(host_uuid);
  id += '_';
  id += ToLower(CreateHashKey("Linux" + std::string(mount_point)));
  id += '_';
  id += ToLower(CreateHashKey("Linux" + std::string(device)));
  return id;
}

// nlohmann::json finds this by argument-dependent lookup when an `FsTable` is assigned to a JSON
// value, so it must stay in the namespace of `FsTable`.
void to_json(nlohmann::json& j, const FsTable& t) {
  j = nlohmann::json{{"mounted_on", t.MountedOn}, {"label", t.Label},
                     {"total", t.Total},          {"used", t.Used},
                     {"available", t.Available},  {"usage", t.Usage}};
}

}  // namespace vestro
