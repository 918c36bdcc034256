/*
 * Turns the table printed by `vmstat -d` into per-disk records of cumulative counters and supplies
 * the arithmetic and number text built on them. FormatVmStatCmd splits each line into fields, lets
 * IsPhysicalDisk pick the rows and reads the numbers through Counter; CountersOf then drops the
 * device name. Two such records from different moments go through DidCounterReset, whose receiver
 * is the newer one, and Diff, whose receiver is the older one. The functions share no state.
 */
#include "agent/system/linux/iostat_parser.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "agent/utils/numbers.h"
#include "agent/utils/strings.h"

namespace vestro {
namespace {


bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// Number of leading digits of `s` from `pos`.
size_t Digits(std::string_view s, size_t pos) {
  size_t n = 0;
  while (pos + n < s.size() && IsDigit(s[pos + n])) ++n;
  return n;
}

// A 0 that replaces an unreadable value looks like a reset to DidCounterReset if the earlier
// reading was above 0.
double Counter(std::string_view text) {
  auto v = ParseFloat64(text);
  if (!v || !std::isfinite(*v)) return 0;
  return *v;
}

// The shortest text that reads back to `v`, in fixed or exponent form the
// way log lines print numbers.
std::string ShortestGeneral(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  // Scientific text always holds an 'e', so the exponent can be read back from it: 100 gives
  // "1e+02", exponent 2, and is printed as "100", while 1e21 stays "1e+21".
  const int exponent = std::atoi(text.c_str() + text.find('e') + 1);
  if (exponent < -4 || exponent >= 21) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace

DiskCounters DiskCounters::Diff(const DiskCounters& after) const {
  return DiskCounters{
      .IOPSRead = after.IOPSRead - IOPSRead,
      .IOPSWrite = after.IOPSWrite - IOPSWrite,
      .SectorsRead = after.SectorsRead - SectorsRead,
      .SectorsWrite = after.SectorsWrite - SectorsWrite,
      .MSRead = after.MSRead - MSRead,
      .MSWrite = after.MSWrite - MSWrite,
  };
}

// Equal counters are no reset, so an idle disk passes. One smaller field is enough, because Diff
// would turn it negative.
bool DiskCounters::DidCounterReset(const DiskCounters& before) const {
  return IOPSRead < before.IOPSRead || IOPSWrite < before.IOPSWrite || MSRead < before.MSRead ||
         MSWrite < before.MSWrite || SectorsRead < before.SectorsRead ||
         SectorsWrite < before.SectorsWrite;
}

DiskCounters CountersOf(const ParsedIOStat& s) {
  return DiskCounters{
      .IOPSRead = s.IOPSRead,
      .IOPSWrite = s.IOPSWrite,
      .SectorsRead = s.SectorsRead,
      .SectorsWrite = s.SectorsWrite,
      .MSRead = s.MSRead,
      .MSWrite = s.MSWrite,
  };
}

std::string FormatCounters(const DiskCounters& c) {
  return "{IOPSRead:" + ShortestGeneral(c.IOPSRead) + " IOPSWrite:" + ShortestGeneral(c.IOPSWrite) +
         " SectorsRead:" + ShortestGeneral(c.SectorsRead) +
         " SectorsWrite:" + ShortestGeneral(c.SectorsWrite) +
         " MSRead:" + ShortestGeneral(c.MSRead) + " MSWrite:" + ShortestGeneral(c.MSWrite) + "}";
}

bool IsPhysicalDisk(std::string_view d) {
  // [hsv]d[a-z]{1,2}: one letter after the prefix is enough (open end).
  if (d.size() >= 3 && (d[0] == 'h' || d[0] == 's' || d[0] == 'v') && d[1] == 'd' &&
      IsLower(d[2])) {
    return true;
  }
  // xvd[a-z]{1,2}
  if (d.size() >= 4 && d.starts_with("xvd") && IsLower(d[3])) return true;
  // nvme\d+n\d{1,2}
  if (d.starts_with("nvme")) {
    size_t pos = 4;
    const size_t controller = Digits(d, pos);
    if (controller == 0) return false;
    pos += controller;
    // The bounds test comes first: "nvme0" ends after its controller digits and has no byte left
    // to compare.
    if (pos >= d.size() || d[pos] != 'n') return false;
    return Digits(d, pos + 1) > 0;
  }
  return false;
}

std::vector<ParsedIOStat> FormatVmStatCmd(std::string_view output) {
  std::vector<ParsedIOStat> out;
  for (std::string_view line : Split(output, '\n')) {
    std::vector<std::string_view> f = Fields(line);
    // Index 8 is the highest read below, so nine fields are the minimum. The heading lines fail
    // the disk name test.
    if (f.size() <= 8 || !IsPhysicalDisk(f[0])) continue;
    out.push_back(ParsedIOStat{
        .Device = std::string(f[0]),
        .IOPSRead = Counter(f[1]),
        .IOPSWrite = Counter(f[5]),
        .SectorsRead = Counter(f[3]),
        .SectorsWrite = Counter(f[7]),
        .MSRead = Counter(f[4]),
        .MSWrite = Counter(f[8]),
    });
  }
  return out;
}

// Without operations nothing is divided: 30 ms over 12 operations gives 2.5, over 0 operations 30.
double AverageLatency(double ms, double ops) { return ops > 0 ? ms / ops : ms; }

std::string FormatShortestFixed(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation writes out every zero, over 300 characters for the largest and smallest
  // doubles.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace vestro
