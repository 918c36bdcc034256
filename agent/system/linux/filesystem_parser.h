// Pure parser for the filesystem collector: the text of `df -klP` (or
// `df -kP` on busybox) in, one record per data line out, each with the
// decision whether the filesystem is reported and, if not, which check left
// it out. No I/O, no clock, no logging; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vestro {

// Why a `df` data line is not reported.
enum class DfSkip {
  kNone,           // reported
  kNoSlash,        // the line contains no "/"
  kTooFewFields,   // fewer than six blank-separated fields
  kFirstCheck,     // the device is an optical drive, a loop device, or under /snap/ or /run/
  kSecondCheck,    // the mount point is under /sys/, /run/, /dev/ or begins with /swap
  kThirdCheck,     // efivarfs, overlay, shm, cgmfs, or a /media/CDROM mount
  kMissingValues,  // a size or percentage column is "-"
  kZeroSize,       // the total is "0"
  kDevMountPoint,  // the mount point is under /dev/
};

// One data line of `df -P` output (the header excluded).
struct DfRow {
  int row = 0;       // position among the lines after the header, from 0
  std::string line;  // the whole line
  DfSkip skip = DfSkip::kNone;
  // The fields of the line, set when it has at least six of them:
  std::string device;        // column 1
  std::string total_kb;      // column 2
  std::string used_kb;       // column 3
  std::string available_kb;  // column 4
  std::string usage;         // column 5 with one trailing "%" removed
  std::string mount_point;   // column 6 (a mount point with blanks is cut there)
};

// The device checks: "^/dev/sr[0-9]$" (one digit only, so /dev/sr10 is not
// one) and "^/dev/loop[0-9]" (anchored at the start only).
bool IsOpticalDevice(std::string_view device);
bool IsLoopDevice(std::string_view device);

// Which of the three skip checks, tried in order, hits the line; kNone when
// none does. `columns` must hold at least six fields.
DfSkip ShouldSkip(const std::vector<std::string_view>& columns, std::string_view row);

// Trims the output, splits it at "\n", drops the header line and classifies every
// following line, in order. Lines are never dropped from the result: a line
// that is not reported carries its reason.
std::vector<DfRow> ParseDf(std::string_view output);

// The item id of a filesystem: host uuid, "_", the hash of "Linux" + mount
// point, "_", the hash of "Linux" + device (`CreateHashKey`, lower case).
std::string FilesystemItemId(std::string_view host_uuid, std::string_view mount_point,
                             std::string_view device);

// One row of the host's "FS" table; sizes in GiB with two decimals.
struct FsTable {
  std::string MountedOn;
  std::string Label;
  std::string Total;
  std::string Used;
  std::string Available;
  std::string Usage;
  bool operator==(const FsTable&) const = default;
};

void to_json(nlohmann::json& j, const FsTable& t);

}  // namespace vestro
