#include "agent/system/linux/diskstats_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "agent/utils/strings.h"

namespace vestro {
namespace {

// `vmstat -d` reads the file a buffer of 1024 bytes at a time: a longer line
// is taken as several.
constexpr size_t kLineBuffer = 1023;
// and takes at most 34 characters of a device name.
constexpr size_t kMaxName = 34;
constexpr size_t kCounters = 11;

bool IsSpaceChar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

// Scans one line the way "%d %d %34s %lu..." does: each conversion skips
// white space first and needs at least one character of its own.
class LineScanner {
 public:
  explicit LineScanner(std::string_view line) : s_(line) {}

  // An optionally signed decimal number, wrapped to 64 bits after
  // saturating like strtoul.
  bool Number(uint64_t& out) {
    SkipSpace();
    bool negative = false;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
      negative = s_[pos_] == '-';
      ++pos_;
    }
    if (pos_ >= s_.size() || !IsDigitChar(s_[pos_])) return false;
    uint64_t value = 0;
    bool overflow = false;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (; pos_ < s_.size() && IsDigitChar(s_[pos_]); ++pos_) {
      const auto digit = static_cast<uint64_t>(s_[pos_] - '0');
      if (value > (kMax - digit) / 10) overflow = true;
      if (!overflow) value = value * 10 + digit;
    }
    if (overflow) {
      out = kMax;
    } else {
      out = negative ? uint64_t{0} - value : value;
    }
    return true;
  }

  bool Word(std::string_view& out, size_t max) {
    SkipSpace();
    const size_t start = pos_;
    while (pos_ < s_.size() && pos_ - start < max && !IsSpaceChar(s_[pos_])) ++pos_;
    out = s_.substr(start, pos_ - start);
    return !out.empty();
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpaceChar(s_[pos_])) ++pos_;
  }
  std::string_view s_;
  size_t pos_ = 0;
};

struct Device {
  std::string name;
  std::array<uint64_t, kCounters> counters{};
};

bool ScanLine(std::string_view line, Device& out) {
  LineScanner scan(line);
  uint64_t major = 0, minor = 0;
  std::string_view name;
  if (!scan.Number(major) || !scan.Number(minor) || !scan.Word(name, kMaxName)) return false;
  for (uint64_t& counter : out.counters) {
    if (!scan.Number(counter)) return false;
  }
  out.name = std::string(name);
  return true;
}

// The device name as it comes back from the command's output, which the
// runner hands on as valid UTF-8.
std::string PrintedName(std::string name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return ToValidUtf8(std::move(name));
  }
  return name;
}

}  // namespace

Result<std::vector<ParsedIOStat>> ReadDiskstats(
    std::string_view diskstats, std::optional<std::vector<std::string>> block_devices) {
  if (block_devices) std::sort(block_devices->begin(), block_devices->end());

  std::vector<Device> devices;
  std::unordered_map<std::string, size_t> index;  // name -> position in `devices`
  size_t pos = 0;
  int line_number = 0;
  while (pos < diskstats.size()) {
    // One buffer's worth: up to and including the newline.
    size_t end = diskstats.find('\n', pos);
    end = end == std::string_view::npos ? diskstats.size() : end + 1;
    end = std::min(end, pos + kLineBuffer);
    const std::string_view line = diskstats.substr(pos, end - pos);
    pos = end;
    ++line_number;

    Device device;
    if (!ScanLine(line, device)) {
      std::string_view shown = line;
      if (!shown.empty() && shown.back() == '\n') shown.remove_suffix(1);
      return Fail("/proc/diskstats line " + std::to_string(line_number) +
                  " does not scan: " + Quote(shown));
    }
    auto [seen, added] = index.try_emplace(device.name, devices.size());
    if (added) {
      devices.push_back(std::move(device));
    } else {
      devices[seen->second].counters = device.counters;
    }
  }

  std::vector<ParsedIOStat> out;
  for (Device& d : devices) {
    if (block_devices &&
        !std::binary_search(block_devices->begin(), block_devices->end(), d.name)) {
      continue;  // a partition
    }
    std::string name = PrintedName(std::move(d.name));
    if (!IsPhysicalDisk(name)) continue;
    const auto& c = d.counters;
    // 0 reads, 1 reads merged, 2 sectors read, 3 ms reading, 4 writes,
    // 5 writes merged, 6 sectors written, 7 ms writing, ...
    out.push_back(ParsedIOStat{
        .Device = std::move(name),
        .IOPSRead = static_cast<double>(c[0]),
        .IOPSWrite = static_cast<double>(c[4]),
        .SectorsRead = static_cast<double>(c[2]),
        .SectorsWrite = static_cast<double>(c[6]),
        .MSRead = static_cast<double>(c[3]),
        .MSWrite = static_cast<double>(c[7]),
    });
  }
  return out;
}

}  // namespace vestro
