// What reads a name from the right or around fixed columns: df's lines read
// around their figures, lsblk's disk table and MAJ:MIN column, swapon's
// lines, and the escapes of lsblk, swapon and the kernel's tables. Besides
// running them over the input as it is, each takes the input as a name,
// writes it as the tool or the kernel writes it, and checks that it reads
// back whole wherever the format leaves no doubt.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/system/linux/filesystem_parser.h"
#include "agent/system/linux/filesystem_reader.h"
#include "agent/system/linux/lsblk_parser.h"
#include "agent/system/linux/lsblk_reader.h"
#include "agent/system/linux/swap_reader.h"
#include "agent/utils/strings.h"
#include "fuzz/fuzz_input.h"

using namespace vestro;

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The readings of a df line start with its device and end with its mount
// point, neither empty.
void CheckReadings(std::string_view line) {
  std::string_view trimmed = line;
  while (!trimmed.empty() && IsSpace(trimmed.front())) trimmed.remove_prefix(1);
  for (const DfReading& r : DfReadings(line)) {
    Check(!r.device.empty() && !r.mount_point.empty());
    Check(trimmed.starts_with(r.device));
    Check(line.ends_with(r.mount_point));
  }
}

// `text` as df shows a name: control characters as "?", on one line, no
// blanks around it.
std::string AsDfShowsIt(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return std::string(TrimSpace(out));
}

// The kernel's escapes of a name in /proc/swaps and the mount table.
std::string KernelEscaped(std::string_view name) {
  std::string out;
  for (char c : name) {
    switch (c) {
      case ' ':
        out += "\\040";
        break;
      case '\t':
        out += "\\011";
        break;
      case '\n':
        out += "\\012";
        break;
      case '\\':
        out += "\\134";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void DfRoundTrip(std::string_view input) {
  const std::string name = AsDfShowsIt(input);
  if (name.empty()) return;
  // The name as the device, then as the mount point.
  const std::string as_device = name + "          1024        0      1024       0% /mnt";
  if (DfReadings(as_device).size() == 1) {
    auto rows = ParseDf("Filesystem 1024-blocks Used Available Capacity Mounted on\n" + as_device);
    Check(rows.size() == 1);
    if (Fields(as_device).size() > 6) {
      Check(rows[0].device == name);
      Check(rows[0].mount_point == "/mnt");
    }
  }
  const std::string mount = "/" + name;
  const std::string as_mount = "/dev/sda1          1024        0      1024       0% " + mount;
  if (DfReadings(as_mount).size() == 1 && Fields(as_mount).size() > 6) {
    auto rows = ParseDf("Filesystem 1024-blocks Used Available Capacity Mounted on\n" + as_mount);
    Check(rows.size() == 1);
    Check(rows[0].device == "/dev/sda1");
    Check(rows[0].mount_point == mount);
  }
}

void LsblkRoundTrip(std::string_view name) {
  // The pairs form reads back every byte.
  const std::string line = "NAME=\"sda\" MOUNTPOINT=\"" + LsblkPairValue(name) + "\"";
  auto pairs = ParseLsblkPLine(line);
  Check(pairs["MOUNTPOINT"] == ToValidUtf8(std::string(name)));
  Check(DecodeHexEscapes(LsblkPairValue(name)) == name);
  Check(DecodeHexEscapes(LsblkCellValue(name)) == name);

  // The disk table: the name before the size, unless it starts or ends
  // with a blank (padding looks the same) or is one of those left out.
  const std::string cell = LsblkCellValue(name);
  if (cell.empty() || cell.front() == ' ' || cell.back() == ' ') return;
  auto disks = ParseLsblkDisks(cell + "   209715200", {});
  const std::string whole = ToValidUtf8(std::string(name));
  if (whole.starts_with("zd") || whole.starts_with("sr")) return;
  Check(disks.size() == 1);
  Check(disks[0].name == whole);
  Check(disks[0].size == 209715200u);
}

void SwapRoundTrip(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return;
  if (name.ends_with(" (deleted)") || name.front() == '#') return;  // a comment line
  const std::string table = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n" +
                            KernelEscaped(name) + "\tfile\t\t2048\t\t1024\t\t-2\n";
  const SwapRead read = ReadProcSwaps(table);
  Check(read.devices.size() == 1);
  const std::string whole = ToValidUtf8(std::string(name));
  Check(read.devices[0].path == whole);
  // What swapon prints for it reads back whole, unless the name starts or
  // ends with a blank.
  if (name.front() == ' ' || name.back() == ' ') return;
  const SwapRead printed = ReadSwapon(SwaponTextFromProcSwaps(table));
  Check(printed.devices.size() == 1);
  Check(printed.devices[0].path == whole);
  Check(printed.devices[0].size_bytes == read.devices[0].size_bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  for (std::string_view line : Lines(text)) CheckReadings(line);
  const std::vector<DfRow> rows = ParseDf(text);
  fuzz::Keep(DfNamesNeedMountTable(rows));
  const std::vector<DfMountName> names = DfMountNames(ParseMountinfo(text));
  for (const DfRow& row : ParseDf(text, &names)) fuzz::Keep(row);

  fuzz::Keep(ParseLsblkDisks(text, {"sdb"}));
  for (const std::string& devno : ParsePhysicalDisks(text)) Check(IsDeviceNumber(devno));
  fuzz::Keep(ParseLsblkPLine(text));
  fuzz::Keep(ReadSwapon(text));
  fuzz::Keep(ReadProcSwaps(text));
  fuzz::Keep(DecodeHexEscapes(text));

  // The input as one name.
  const std::string_view name = text.substr(0, text.find('\n'));
  DfRoundTrip(name);
  LsblkRoundTrip(name);
  SwapRoundTrip(name);
  return 0;
}
