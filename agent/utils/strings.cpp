/*
 * Turns raw text into pieces, log-ready strings and valid bytes, with no state shared between
 * calls. The trimming and splitting functions return views into the caller's text, so that text
 * must outlive the result, while the rendering and repair functions build strings of their own.
 * `Lines` is built on `Split`, `QuotedLines` on `Quote`, and `ToValidUtf8` on a helper that
 * measures one UTF-8 sequence at a time.
 */
#include "agent/utils/strings.h"

#include <cctype>

#include <fmt/format.h>

namespace vestro {

namespace {
// A fixed ASCII set, so the result does not depend on the locale and a negative `char` is
// harmless.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    // Trailing white space leaves `start` at the end of the text, and this test keeps that from
    // adding an empty field.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      // The rest is pushed even when empty: "a," gives "a" and "", and an empty text gives one
      // empty field.
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  out = Split(text, '\n');
  // Only one empty tail goes, so "a\n\n" still yields "a" and "". A '\r' before the newline stays
  // in its line.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d == nanoseconds::zero()) return "0s";
  std::string out;
  if (d < nanoseconds::zero()) {
    out += '-';
    d = -d;
  }
  // Below one second a single unit is used: 1500 ns becomes "1.5µs".
  if (d < seconds(1)) {
    auto ns = d.count();
    if (ns < 1000) return out + fmt::format("{}ns", ns);
    if (ns < 1000000) return out + fmt::format("{}µs", ns / 1000.0);
    return out + fmt::format("{}ms", ns / 1e6);
  }
  auto h = duration_cast<hours>(d);
  d -= h;
  auto m = duration_cast<minutes>(d);
  d -= m;
  // Hours and minutes are already taken off, so this is the rest below 60 with its fraction:
  // 3601.5 s ends as "1h0m1.5s".
  double s = duration<double>(d).count();
  std::string secs = fmt::format("{}", s);
  if (h.count() > 0)
    out += fmt::format("{}h{}m", h.count(), m.count());
  else if (m.count() > 0)
    out += fmt::format("{}m", m.count());
  return out + secs + "s";
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not compare as negative and get escaped as control
  // characters; UTF-8 text passes through.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string QuotedLines(const std::vector<std::string>& lines, size_t most) {
  std::string out;
  for (size_t i = 0; i < lines.size() && i < most; ++i) {
    if (i != 0) out += ", ";
    out += Quote(lines[i]);
  }
  // Seven lines with `most` 5 end in " and 2 more".
  if (lines.size() > most) out += fmt::format(" and {} more", lines.size() - most);
  return out;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  // `std::tolower` is undefined for negative values other than EOF, hence the cast to unsigned
  // first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace vestro

namespace vestro {

namespace {

// The length of the well-formed UTF-8 sequence at `p` (of `n` bytes left),
// or 0.
size_t Utf8SequenceLength(const unsigned char* p, size_t n) {
  // Reads a byte unconditionally, so `n` must be at least 1.
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  // The length test comes first, so a sequence cut off by the end of the text is rejected before
  // its missing bytes are read.
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return len;
}

}  // namespace

std::string ToValidUtf8(std::string text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) break;
    i += len;
  }
  if (i == n) return text;  // the common case: nothing to repair
  std::string out(text, 0, i);
  // Each replacement turns one byte into three, so the spare 16 bytes cover eight of them before
  // the string must grow.
  out.reserve(n + 16);
  while (i < n) {
    const size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the next is judged afresh: E2 82 41 becomes two U+FFFD and
      // then "A".
      ++i;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
  return out;
}

std::string DecodeHexEscapes(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hex(text[i + 2]) >= 0 &&
        hex(text[i + 3]) >= 0) {
      out += static_cast<char>(hex(text[i + 2]) * 16 + hex(text[i + 3]));
      // Together with the loop's own step this passes all four characters, so "\x5cx41" yields the
      // text "\x41" and not "A".
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string RemoveAll(std::string_view text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(what, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    // A `what` of at least one byte is needed for `pos` to advance. Text joined by a removal is
    // not searched again: taking "ab" out of "aabb" leaves "ab".
    pos = hit + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace vestro
