#include "agent/system/linux/kmsg_reader.h"

#include <array>
#include <cstdio>
#include <limits>

#include "agent/utils/clock.h"

namespace vestro {
namespace {

// dmesg knows twelve facilities and accepts one more (it tests "past the
// end" rather than "at the end").
constexpr int64_t kLastFacility = 12;
// 10000-01-01T00:00:00Z: from here on the year takes five digits, which the
// timestamp parser refuses.
constexpr int64_t kFiveDigitYears = 253402300800;

constexpr std::array<std::string_view, 8> kLevelNames = {"emerg", "alert",  "crit", "err",
                                                         "warn",  "notice", "info", "debug"};

bool IsSpaceByte(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigitByte(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// strtol / strtoumax from `pos`: white space, a sign, decimal digits. Sets
// `end` past the digits; false when there are none or the value overflows
// (then dmesg leaves the field unread).
bool ReadDecimal(std::string_view s, size_t pos, bool is_signed, int64_t& out_signed,
                 uint64_t& out_unsigned, size_t& end) {
  while (pos < s.size() && IsSpaceByte(static_cast<unsigned char>(s[pos]))) ++pos;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    negative = s[pos] == '-';
    ++pos;
  }
  if (pos >= s.size() || !IsDigitByte(s[pos])) return false;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  bool overflow = false;
  for (; pos < s.size() && IsDigitByte(s[pos]); ++pos) {
    const auto digit = static_cast<uint64_t>(s[pos] - '0');
    if (value > (kMax - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  end = pos;
  if (overflow) return false;
  if (is_signed) {
    constexpr auto kLongMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (value > kLongMax + (negative ? 1 : 0)) return false;
    out_signed = negative ? static_cast<int64_t>(uint64_t{0} - value) : static_cast<int64_t>(value);
  } else {
    out_unsigned = negative ? uint64_t{0} - value : value;
  }
  return true;
}

// Past the next separator of `seps` (or NUL) before `end`, or `end`.
size_t SkipItem(std::string_view s, size_t pos, size_t end, std::string_view seps) {
  while (pos < end) {
    const char c = s[pos++];
    if (c == '\0' || seps.find(c) != std::string_view::npos) break;
  }
  return pos;
}

// One record, the text ending with its newline.
KmsgRecord ReadRecord(std::string_view rec) {
  KmsgRecord out;
  // Positions run up to rec.size(), which stands for the terminating NUL.
  auto at = [&](size_t i) { return i < rec.size() ? rec[i] : '\0'; };
  const size_t end = rec.size() - 1;  // the newline
  auto last_field = [&](size_t p) { return at(p) == '\0' || (p > 0 && at(p - 1) == ';'); };

  size_t p = 0;
  while (p < end && IsSpaceByte(static_cast<unsigned char>(rec[p]))) ++p;

  // Facility and level.
  int64_t prefix = 0;
  uint64_t unused = 0;
  size_t number_end = 0;
  if (ReadDecimal(rec, p, true, prefix, unused, number_end)) {
    const int64_t facility = (prefix & 0x3f8) >> 3;
    out.facility = facility > kLastFacility ? -1 : static_cast<int>(facility);
    out.level = static_cast<int>(prefix & 7);
    p = std::min(number_end + 1, rec.size());
  }
  if (!last_field(p)) {
    p = SkipItem(rec, p, end, ",;");  // sequence number
    if (!last_field(p)) {
      uint64_t usec = 0;
      int64_t unused_signed = 0;
      if (ReadDecimal(rec, p, false, unused_signed, usec, number_end) &&
          (at(number_end) == ';' || at(number_end) == ',')) {
        out.usec = usec;
        p = number_end + 1;
      }
      if (!last_field(p)) p = SkipItem(rec, p, end, ";");  // optional fields
    }
  }

  // The text, up to the newline; the kernel's "\xHH" escapes decoded.
  const size_t text_begin = p;
  p = SkipItem(rec, p, end, "\n");
  if (at(p) != '\0' && at(p) != '\n') --p;
  if (p < text_begin) return out;
  const std::string_view text = rec.substr(text_begin, p - text_begin);
  out.text.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
        HexValue(text[i + 2]) >= 0 && HexValue(text[i + 3]) >= 0) {
      out.text.push_back(static_cast<char>(HexValue(text[i + 2]) << 4 | HexValue(text[i + 3])));
      i += 4;
    } else {
      out.text.push_back(text[i++]);
    }
  }
  return out;
}

// The length of the well-formed UTF-8 sequence at `s[i]` and its code
// point, or 0 when there is none.
size_t Utf8Sequence(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  char32_t min = 0;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

void AppendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += "\\x";
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
}

std::string_view TrimEnd(std::string_view s) {
  while (!s.empty() && IsSpaceByte(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The stamp dmesg prints for such a time (in UTC; only shown in the error).
std::string IsoStamp(int64_t seconds, uint64_t usec) {
  int64_t days = seconds / 86400, rem = seconds % 86400;
  if (rem < 0) rem += 86400, --days;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld,%06llu+00:00",
                static_cast<long long>(year), month, day, static_cast<long long>(rem / 3600),
                static_cast<long long>(rem % 3600 / 60), static_cast<long long>(rem % 60),
                static_cast<unsigned long long>(usec));
  return buf;
}

// Walks one record's lines, last first, the way the parser walks the
// command's output. `at_end`: nothing but white space follows in the
// output. False once the walk ends.
bool WalkRecord(const KmsgRecord& rec, const KmsgView& view, DmesgLevelWalk& walk, bool& at_end) {
  if (rec.text.empty()) return true;  // an empty line
  // The raw lines of the text. dmesg indents every later line by the width
  // of the stamp, unless its newline ends the text or a NUL follows it.
  std::vector<std::string_view> pieces;
  {
    std::string_view rest = rec.text;
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
      pieces.push_back(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
    }
    pieces.push_back(rest);
  }
  for (size_t k = pieces.size(); k-- > 1;) {
    const std::string_view piece = pieces[k];
    const bool indented = piece.empty() ? k + 1 < pieces.size() : piece.front() != '\0';
    std::string shown = DmesgEscape(piece, view);
    std::string_view line = shown;
    if (at_end) {
      line = TrimEnd(line);
      if (line.empty()) continue;  // white space only: trimmed off the output
      at_end = false;
    }
    if (indented) {
      // The line begins with a blank: its "timestamp" is empty.
      walk.BadStamp("", ParseDmesgTimestamp("").error());
      continue;
    }
    if (!walk.Line(line)) return false;
  }

  const int64_t seconds = view.boot_seconds + static_cast<int64_t>(rec.usec / 1000000);
  std::string shown = DmesgEscape(pieces.front(), view);
  std::string_view message = shown;
  if (at_end) {
    at_end = false;
    message = TrimEnd(message);
    if (message.empty()) return true;  // the stamp alone, without a blank
  }
  if (seconds >= kFiveDigitYears) {
    const std::string stamp = IsoStamp(seconds, rec.usec % 1000000);
    walk.BadStamp(stamp, ParseDmesgTimestamp(stamp).error());
    return true;
  }
  return walk.Stamped(seconds, message);
}

}  // namespace

std::vector<KmsgRecord> ParseKmsgRecords(std::string_view records) {
  std::vector<KmsgRecord> out;
  size_t pos = 0;
  std::string last;  // a last record without its newline
  while (pos < records.size()) {
    // A record ends at a newline that no dictionary line (" KEY=value")
    // follows.
    size_t end = pos;
    while (true) {
      end = records.find('\n', end);
      if (end == std::string_view::npos || end + 1 >= records.size() || records[end + 1] != ' ') {
        break;
      }
      ++end;
    }
    std::string_view rec;
    if (end == std::string_view::npos) {
      last.assign(records.substr(pos));
      last.push_back('\n');
      rec = last;
      pos = records.size();
    } else {
      rec = records.substr(pos, end + 1 - pos);
      pos = end + 1;
    }
    if (rec.front() == '\0') continue;  // dmesg takes an empty read as nothing
    out.push_back(ReadRecord(rec));
  }
  return out;
}

int DmesgLevelNumber(std::string_view name) {
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    if (kLevelNames[i] == name) return static_cast<int>(i);
  }
  return -1;
}

std::string DmesgEscape(std::string_view text, const KmsgView& view) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      char32_t cp = 0;
      const size_t len = view.utf8 ? Utf8Sequence(text, i, cp) : 0;
      if (len == 0) {
        AppendHex(out, text.substr(i, 1));
        ++i;
        continue;
      }
      const bool prints =
          view.wide_prints != nullptr ? view.wide_prints(cp) : !(cp >= 0x80 && cp <= 0x9f);
      if (prints) {
        out.append(text.substr(i, len));
      } else {
        AppendHex(out, text.substr(i, len));
      }
      i += len;
      continue;
    }
    if ((b >= 0x20 && b < 0x7f) || IsSpaceByte(b)) {
      out.push_back(static_cast<char>(b));
    } else {
      AppendHex(out, text.substr(i, 1));
    }
    ++i;
  }
  return out;
}

std::vector<DmesgLevelEntries> ReadKmsgLevels(std::span<const KmsgRecord> records,
                                              const KmsgView& view,
                                              std::span<const std::string_view> levels,
                                              std::string_view item_id, int64_t window_start) {
  std::vector<DmesgLevelEntries> out;
  out.reserve(levels.size());
  for (std::string_view name : levels) {
    const int level = DmesgLevelNumber(name);
    DmesgLevelWalk walk(name, item_id, window_start);
    bool at_end = true;
    for (size_t i = records.size(); level >= 0 && i-- > 0;) {
      const KmsgRecord& rec = records[i];
      if (rec.facility < 0 || rec.level != level) continue;
      if (!WalkRecord(rec, view, walk, at_end)) break;
    }
    out.push_back(walk.Take());
  }
  return out;
}

}  // namespace vestro
