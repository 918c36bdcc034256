// Pure parser for the filesystem collector: the text of `df -klP` (or
// `df -kP` on busybox) in, one record per data line out, each with the
// decision whether the filesystem is reported and, if not, which check left
// it out. No I/O, no clock, no logging; safe to call from any thread.
//
// Names with blanks: a line of six fields is read field by field. A line of
// more is read around its figures: the four columns total, used, available
// and use percentage ("N%"; each may be "-") fix where the device ends and
// the mount point begins. The device is the text before the total without
// the padding df puts after it, the mount point all the text after the
// percentage and its blank. What stays ambiguous: a device or mount point
// that itself holds a run of four such figures gives the line more than one
// reading (one whose mount point starts with "/" is preferred); a device
// name that ends in blanks loses them (df's padding looks the same); a mount
// point that ends in blanks loses them on the last line (the command's
// output is trimmed); and df writes every control character as "?". The
// mount table, when the caller has it (`DfMountName`), settles the first
// and the last: the reading whose names it lists is taken, and a name it
// lists with control characters in place of df's "?" is taken from it.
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
  kUnreadable,     // more than six, and no device, four figures and mount point in them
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
  // The fields of a line of at least six fields (the in-process reader
  // sets the mount's own names):
  std::string device;        // column 1
  std::string total_kb;      // column 2
  std::string used_kb;       // column 3
  std::string available_kb;  // column 4
  std::string usage;         // column 5 with one trailing "%" removed
  std::string mount_point;   // column 6 on, blanks included
  // How the names were made out of a line of more than six fields (see
  // above): the readings in the running, and whether one was taken without
  // the mount table telling which is right.
  int readings = 1;
  bool guessed = false;
};

// A mount of the mount table: its device and mount point as they are, and
// as df writes them (control characters as "?"), both valid UTF-8.
struct DfMountName {
  std::string device;
  std::string mount_point;
  std::string shown_device;
  std::string shown_mount_point;
  bool operator==(const DfMountName&) const = default;
};

// One way to read a data line of more than six fields as device, the four
// figure columns and mount point; the usage keeps its "%".
struct DfReading {
  std::string device;
  std::string total_kb, used_kb, available_kb, usage;
  std::string mount_point;
  bool operator==(const DfReading&) const = default;
};

// Every reading of `line`, the shortest device first. Each has a device and
// a mount point that are not empty; `line` begins with the device and ends
// with the mount point.
std::vector<DfReading> DfReadings(std::string_view line);

// The device checks: "^/dev/sr[0-9]$" (one digit only, so /dev/sr10 is not
// one) and "^/dev/loop[0-9]" (anchored at the start only).
bool IsOpticalDevice(std::string_view device);
bool IsLoopDevice(std::string_view device);

// Which of the three skip checks, tried in order, hits the line; kNone when
// none does. `columns` must hold at least six fields.
DfSkip ShouldSkip(const std::vector<std::string_view>& columns, std::string_view row);
// The same checks on the device and mount point of a row and its line.
DfSkip ShouldSkip(std::string_view device, std::string_view mount_point, std::string_view row);

// Sets `row.skip` from its line (no "/": kNoSlash) and fields: the three
// checks, then the missing values, the zero size and the /dev/ mount point.
// `usage_cell` is the percentage column as written ("-" when unknown).
void ClassifyDfRow(DfRow& row, std::string_view usage_cell);

// Trims the output, splits it at "\n", drops the header line and classifies every
// following line, in order. Lines are never dropped from the result: a line
// that is not reported carries its reason. `mounts`, when given, settles
// what the output leaves ambiguous (see above).
std::vector<DfRow> ParseDf(std::string_view output,
                           const std::vector<DfMountName>* mounts = nullptr);

// Whether the mount table could tell more about the names of `rows` than
// df's output does: a line with several readings, or a "?" in a name.
bool DfNamesNeedMountTable(const std::vector<DfRow>& rows);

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
