#include "agent/system/linux/swap_reader.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "agent/utils/numbers.h"
#include "agent/utils/strings.h"

namespace vestro {
namespace {

constexpr std::string_view kHeading = "Filename\t";
constexpr std::string_view kDeletedSuffix = " (deleted)";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// One blank-delimited token with its \ooo escapes decoded; empty when the
// token is. `pos` moves past it.
std::string Unmangle(std::string_view line, size_t& pos) {
  size_t end = pos;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  const std::string_view token = line.substr(pos, end - pos);
  pos = end;
  std::string out;
  out.reserve(token.size());
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '\\' && i + 3 < token.size() && IsOctal(token[i + 1]) &&
        IsOctal(token[i + 2]) && IsOctal(token[i + 3])) {
      const int v = 64 * (token[i + 1] - '0') + 8 * (token[i + 2] - '0') + (token[i + 3] - '0');
      out += static_cast<char>(static_cast<unsigned char>(v & 0xff));
      i += 3;
    } else {
      out += token[i];
    }
  }
  // The name is a C string to swapon: a decoded NUL ends it.
  if (const size_t nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
  return out;
}

void SkipSeparator(std::string_view line, size_t& pos) {
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
}

// Whether the number ends where libmount wants it: a blank or the end.
bool EndsField(std::string_view line, size_t pos) {
  return pos >= line.size() || IsBlank(line[pos]);
}

// strtoumax: white space, sign (a minus wraps around), digits; empty on no
// digits or a value beyond 64 bits.
std::optional<uint64_t> ScanU64(std::string_view line, size_t& pos) {
  size_t i = pos;
  while (i < line.size() && IsCSpace(line[i])) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  const size_t digits = i;
  uint64_t v = 0;
  bool overflow = false;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    const auto d = static_cast<uint64_t>(line[i] - '0');
    if (v > (kMax - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (i == digits || overflow) return std::nullopt;
  pos = i;
  return negative ? 0 - v : v;
}

// strtol into an int: empty on no digits or a value beyond 64 bits; a value
// beyond 32 bits is cut to 32, as the assignment does.
std::optional<int32_t> ScanS32(std::string_view line, size_t& pos) {
  size_t i = pos;
  while (i < line.size() && IsCSpace(line[i])) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  const size_t digits = i;
  uint64_t v = 0;
  bool overflow = false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    const auto d = static_cast<uint64_t>(line[i] - '0');
    if (v > (limit - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (i == digits || overflow) return std::nullopt;
  pos = i;
  return static_cast<int32_t>(static_cast<uint32_t>(negative ? 0 - v : v));
}

// Length of the valid UTF-8 sequence at `i` (0 when it is not one), and
// whether the character is printable (C1 controls are not).
size_t Utf8Length(std::string_view s, size_t i, bool& printable) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
  }
  printable = !(c == 0xc2 && b(i + 1) <= 0x9f);
  return n;
}

// A cell as libsmartcols prints it.
void AppendSafe(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c == '\\' && i + 1 < s.size() && s[i + 1] == 'x') || c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (c < 0x80) {
      out += s[i++];
    } else {
      bool printable = true;
      const size_t n = Utf8Length(s, i, printable);
      if (n == 0) {
        out += fmt::format("\\x{:02x}", c);
        ++i;
        continue;
      }
      for (size_t k = 0; k < n; ++k) {
        if (printable) {
          out += s[i + k];
        } else {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i + k]));
        }
      }
      i += n;
    }
  }
}

// One area of the table as libmount reads it; empty when it leaves the line
// out.
struct ProcSwapsLine {
  std::string name, type;
  uint64_t size = 0, used = 0;
  int32_t prio = 0;
};

std::optional<ProcSwapsLine> ReadLine(std::string_view line) {
  ProcSwapsLine l;
  size_t pos = 0;
  l.name = Unmangle(line, pos);
  if (l.name.empty()) return std::nullopt;
  if (std::string_view(l.name).ends_with(kDeletedSuffix)) {
    l.name.resize(l.name.size() - kDeletedSuffix.size());
  }
  SkipSeparator(line, pos);
  l.type = Unmangle(line, pos);
  if (l.type.empty()) return std::nullopt;
  SkipSeparator(line, pos);
  const auto size = ScanU64(line, pos);
  if (!size || !EndsField(line, pos) || pos >= line.size()) return std::nullopt;
  SkipSeparator(line, pos);
  const auto used = ScanU64(line, pos);
  if (!used || !EndsField(line, pos) || pos >= line.size()) return std::nullopt;
  SkipSeparator(line, pos);
  const auto prio = ScanS32(line, pos);
  if (!prio || !EndsField(line, pos)) return std::nullopt;
  l.size = *size;
  l.used = *used;
  l.prio = *prio;
  return l;
}

// One line of the table as swapon prints it.
std::string PrintedLine(const ProcSwapsLine& l) {
  std::string out;
  AppendSafe(out, l.name);
  out += ' ';
  AppendSafe(out, l.type);
  out += fmt::format(" {} {} {}", static_cast<int64_t>(l.size * 1024),
                     static_cast<int64_t>(l.used * 1024), l.prio);
  return out;
}

// Calls `take` with every line of the table that is an area's (the heading,
// comments and empty lines aside), leading blanks removed, and the area or
// nothing.
template <typename Take>
void ForEachArea(std::string_view proc_swaps, Take take) {
  for (std::string_view line : Lines(proc_swaps)) {
    line = line.substr(0, line.find('\0'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t start = 0;
    while (start < line.size() && IsBlank(line[start])) ++start;
    line.remove_prefix(start);
    if (line.empty() || line.front() == '#' || line.starts_with(kHeading)) continue;
    take(line, ReadLine(line));
  }
}

}  // namespace

std::string SwaponTextFromProcSwaps(std::string_view proc_swaps) {
  std::string out;
  ForEachArea(proc_swaps, [&](std::string_view, const std::optional<ProcSwapsLine>& area) {
    if (!area) return;
    out += PrintedLine(*area);
    out += '\n';
  });
  return out;
}

SwapRead ReadProcSwaps(std::string_view proc_swaps) {
  SwapRead read;
  ForEachArea(proc_swaps, [&](std::string_view line, const std::optional<ProcSwapsLine>& area) {
    if (!area) {
      read.unreadable.emplace_back(line);
      return;
    }
    SwapDevice device;
    const auto size = static_cast<double>(static_cast<int64_t>(area->size * 1024));
    const auto used = static_cast<double>(static_cast<int64_t>(area->used * 1024));
    if (!SwapFigures(size, used, device)) return;
    device.path = ToValidUtf8(area->name);
    read.devices.push_back(std::move(device));
  });
  return read;
}

std::vector<SwapDevice> SwapDevicesFromProcSwaps(std::string_view proc_swaps) {
  return ReadProcSwaps(proc_swaps).devices;
}

}  // namespace vestro
