/*
 * Rebuilds the text nfsiostat prints from the contents of mountstats. ParseMountstats checks the
 * text as UTF-8, groups its lines into blocks by mount point and has ReadBlock decode them. The
 * report functions then format the NFS blocks, with totals since mount for the first report and
 * with the differences between two samples for the interval report. A malformed line fails the
 * whole parse rather than one mount, and a report that lacks a needed counter fails as a whole.
 * The functions keep no state between calls.
 */
#include "agent/system/linux/nfsiostat_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <utility>

namespace vestro {
namespace {

using Words = std::vector<std::string_view>;

// Offset of the first byte that strict UTF-8 decoding rejects (overlong
// forms, surrogates, code points past U+10FFFF, cut sequences), if any.
std::optional<size_t> FirstNonUtf8(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    // The second byte carries the extra limits. E0 80 80 is overlong and fails because 80 is below
    // A0; ED A0 80 is a surrogate and fails because A0 is above 9F; F4 90 would pass U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte, C0 and C1 (overlong two-byte forms), or F5 and above.
      return i;
    }
    // The first two bytes are checked here with the narrowed range; the loop below checks the rest
    // and, through cont, the end of the text.
    if (i + 1 >= s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return i;
    for (size_t k = 2; k < n; ++k) {
      if (!cont(i + k)) return i;
    }
    i += n;
  }
  return std::nullopt;
}

// Length of the white-space character at `i` as Python's str.split() sees
// it (ASCII 09-0D, 1C-20 and the Unicode spaces), 0 for any other.
size_t SpaceAt(std::string_view s, size_t i) {
  // i must be below s.size(). A three-byte space cut off by the end of the text counts as no
  // space.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  if (c == 0xC2 && i + 1 < s.size()) return (b(i + 1) == 0x85 || b(i + 1) == 0xA0) ? 2 : 0;
  if (c < 0xE1 || c > 0xE3 || i + 2 >= s.size()) return 0;
  const unsigned char d = b(i + 1), e = b(i + 2);
  if (c == 0xE1) return d == 0x9A && e == 0x80 ? 3 : 0;            // U+1680
  if (c == 0xE3) return d == 0x80 && e == 0x80 ? 3 : 0;            // U+3000
  if (d == 0x81) return e == 0x9F ? 3 : 0;                         // U+205F
  if (d != 0x80) return 0;
  return (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF) ? 3 : 0;  // U+2000-200A, 2028, 2029, 202F
}

// The words are views into line, so its text must outlive them. Stepping byte by byte cannot find
// a space inside a longer character, since the multi-byte spaces start with lead bytes and the
// text has passed the UTF-8 check.
void SplitWords(std::string_view line, Words& out) {
  out.clear();
  size_t i = 0;
  while (i < line.size()) {
    if (size_t n = SpaceAt(line, i)) {
      i += n;
      continue;
    }
    const size_t start = i;
    while (i < line.size() && SpaceAt(line, i) == 0) ++i;
    out.push_back(line.substr(start, i - start));
  }
}

bool HasWord(const Words& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Python's int() of one word: a sign, then ASCII digits with single
// underscores between them.
std::optional<NfsCounter> ParseInt(std::string_view w) {
  bool negative = false;
  if (!w.empty() && (w[0] == '+' || w[0] == '-')) {
    negative = w[0] == '-';
    w.remove_prefix(1);
  }
  // Checking both ends up front refuses a lone sign and a leading or trailing underscore, and
  // keeps the look-ahead in the loop within the word.
  if (w.empty() || !IsDigit(w.front()) || !IsDigit(w.back())) return std::nullopt;
  NfsCounter value = 0;
  int digits = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] == '_') {
      // "1_000" reads as 1000, while "1__0" gives no value.
      if (!IsDigit(w[i + 1])) return std::nullopt;  // the last character is a digit
      continue;
    }
    if (!IsDigit(w[i])) return std::nullopt;
    // Leading zeros do not count towards the 36-digit limit, so "+007" is 7 with one digit
    // counted.
    if (value == 0 && w[i] == '0') continue;
    if (++digits > 36) return std::nullopt;
    value = value * 10 + (w[i] - '0');
  }
  return negative ? -value : value;
}

// Python's float() of one word (the value itself is not needed).
bool IsFloat(std::string_view w) {
  if (!w.empty() && (w[0] == '+' || w[0] == '-')) w.remove_prefix(1);
  std::string lower;
  for (char c : w) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  // digits [. digits] [e [sign] digits], underscores only between digits
  size_t i = 0;
  int mantissa = 0;
  // Counts digits but not underscores, and stops at the first character that does not belong. That
  // character then has to be the point, the exponent or the end of the word.
  const auto digits = [&](int& count) {
    while (i < w.size() && (IsDigit(w[i]) || (w[i] == '_' && count > 0 && i + 1 < w.size() &&
                                              IsDigit(w[i + 1])))) {
      if (w[i] != '_') ++count;
      ++i;
    }
  };
  digits(mantissa);
  if (i < w.size() && w[i] == '.') {
    ++i;
    int fraction = 0;
    digits(fraction);
    mantissa += fraction;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and "e5" do
  // not.
  if (mantissa == 0) return false;
  if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
    ++i;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
    int exponent = 0;
    digits(exponent);
    if (exponent == 0) return false;
  }
  // Anything left over makes the word no number, as in "1.5x".
  return i == w.size();
}

// The word without its last character (not byte).
std::string_view DropLastChar(std::string_view w) {
  // Turns an operation label such as "READ:" into "READ". Continuation bytes are stepped over
  // backwards, so a longer last character goes as a whole.
  if (w.empty()) return w;
  size_t n = w.size() - 1;
  while (n > 0 && (static_cast<unsigned char>(w[n]) & 0xC0) == 0x80) --n;
  return w.substr(0, n);
}

std::string LineError(int line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

// A non-blank line of the input with its number, counted from 1, for error messages. The text is a
// view into the parsed input.
struct Line {
  int number;
  std::string_view text;
};

// Reads counters words[from, to) into `out` (when given).
Status Counters(const Words& words, size_t from, size_t to, int line, std::string_view what,
                std::vector<NfsCounter>* out = nullptr) {
  // to is exclusive and word 0 is the label, hence the minus ones in the message. Words beyond to
  // are accepted and not looked at.
  if (words.size() < to) {
    return Fail(LineError(line, std::string(what) + " has " + std::to_string(words.size() - 1) +
                                    " fields, wants " + std::to_string(to - 1)));
  }
  for (size_t i = from; i < to; ++i) {
    auto v = ParseInt(words[i]);
    if (!v) return Fail(LineError(line, std::string(what) + " field \"" + std::string(words[i]) +
                                            "\" is not a number"));
    if (out) out->push_back(*v);
  }
  return {};
}

// Python's int(text.split('=')[1]) of one "name=value" key of a sec: line.
Status SecValue(std::string_view key, int line) {
  // Takes what lies between the first and second "=", so "flavor=1=x" is checked as 1.
  const size_t eq = key.find('=');
  if (eq == std::string_view::npos) return Fail(LineError(line, "sec: key without '='"));
  std::string_view value = key.substr(eq + 1);
  value = value.substr(0, value.find('='));
  if (!ParseInt(value)) return Fail(LineError(line, "sec: value is not a number"));
  return {};
}

// One line before the block's RPC statistics.
Status ReadMountLine(const Words& w, int line, NfsMountBlock& m) {
  const auto need = [&](size_t n) -> Status {
    if (w.size() < n) return Fail(LineError(line, "mount line is too short"));
    return {};
  };
  // With the leading "device", "device srv:/a mounted on /mnt/a with fstype nfs statvers=1.1" has
  // the export at word 1, the mount point at 4 and the type at 7. Without it, each sits one place
  // earlier.
  if (w[0] == "device" || HasWord(w, "nfs") || HasWord(w, "nfs4")) {
    const size_t at = w[0] == "device" ? 1 : 0;  // "device" comes before the export
    if (auto s = need(at + 7); !s) return s;
    m.export_name = std::string(w[at]);
    m.mount_point = std::string(w[at + 3]);
    m.fstype = std::string(w[at + 6]);
    // The message for a missing statvers word is the short-line one; type nfs4 does not need that
    // word.
    if (m.fstype == "nfs") return need(at + 8);  // statvers
    return {};
  }
  if (w[0] == "age:") {
    if (w.size() < 2) return Fail(LineError(line, "age: has no value"));
    m.age = ParseInt(w[1]);
    if (!m.age) return Fail(LineError(line, "age: is not a number"));
    return {};
  }
  if (w[0] == "sec:") {
    std::string joined;
    // The words are joined without spaces, so a space after a comma does not matter. The views
    // below point into joined and must not outlive it.
    for (size_t i = 1; i < w.size(); ++i) joined += w[i];
    std::string_view keys = joined;
    const std::string_view first = keys.substr(0, keys.find(','));
    if (auto s = SecValue(first, line); !s) return s;
    const size_t eq = first.find('=');
    std::string_view flavor = first.substr(eq + 1);
    // The first key has passed SecValue, so it contains a "=" and eq is valid. Flavor 6 makes the
    // second key mandatory as well; for other flavors that key is not checked.
    if (ParseInt(flavor.substr(0, flavor.find('='))) == NfsCounter(6)) {
      if (first.size() == keys.size()) return Fail(LineError(line, "sec: flavor 6 without pseudoflavor"));
      std::string_view second = keys.substr(first.size() + 1);
      return SecValue(second.substr(0, second.find(',')), line);
    }
    return {};
  }
  if (w[0] == "events:") {
    // The 25 numbers are checked but not kept. The flag is what counts: NfsiostatIntervalReport
    // wants it set in both samples.
    m.events = true;
    return Counters(w, 1, 26, line, "events:");
  }
  if (w[0] == "bytes:") {
    // Likewise a check of 8 numbers plus a flag for the interval report.
    m.bytes = true;
    return Counters(w, 1, 9, line, "bytes:");
  }
  return {};  // opts:, caps:, nfsv4:, impl_id: and the like carry nothing needed
}

// One line from the block's "RPC iostats" line on.
Status ReadRpcLine(const Words& w, int line, NfsMountBlock& m) {
  if (w[0] == "RPC") {
    // In "RPC iostats version: 1.1 p/v: 100003/4 (nfs)" word 3 is the version and word 5 the
    // program version.
    if (w.size() < 4 || !IsFloat(w[3])) return Fail(LineError(line, "RPC line without version"));
    if (w.size() < 6) return Fail(LineError(line, "RPC line without program version"));
    return {};
  }
  if (w[0] == "xprt:") {
    if (w.size() < 2) return Fail(LineError(line, "xprt: without transport"));
    // Positions are word indexes in the line; from and to bound the counters that must be numbers.
    // The values are stored from index 0, so from is subtracted on lookup. For tcp, the sends at
    // word 7 are values[4] and the backlog at word 11 is values[8].
    size_t from = 3, to = 0, sends = 7, backlog = 0;
    if (w[1] == "udp") {
      from = 2, to = 9, sends = 4, backlog = 8;
    } else if (w[1] == "tcp") {
      to = 12, backlog = 11;
    } else if (w[1] == "rdma") {
      to = 21, backlog = 10;
    } else {
      // rpc_sends stays unset, which AppendMount reports as an error if the block is an NFS mount.
      return {};  // a transport nfsiostat does not know: no counters
    }
    std::vector<NfsCounter> values;
    if (auto s = Counters(w, from, to, line, "xprt:", &values); !s) return s;
    // A later xprt: line in the same block replaces these two figures.
    m.rpc_sends = values[sends - from];
    m.backlog = values[backlog - from];
    return {};
  }
  if (w[0] == "per-op") return {};
  const std::string_view op = DropLastChar(w[0]);
  if (op == "rpcsends" || op == "backlogutil" || op == "ops") {
    return Fail(LineError(line, "per-op name \"" + std::string(op) + "\" is not an RPC call"));
  }
  std::vector<NfsCounter> values;
  // Passing the word count as the limit accepts lines of differing length. AppendCall later
  // demands at least 8 counters for read and write.
  if (auto s = Counters(w, 1, w.size(), line, "per-op line", &values); !s) return s;
  // Other operations are checked for numbers too, but their counters are dropped.
  if (op == "READ") m.read = std::move(values);
  if (op == "WRITE") m.write = std::move(values);
  return {};
}

// lines must not be empty, and none of them may be blank, since words[0] is read unchecked.
// ParseMountstats ensures both by skipping blank lines and storing the heading line first. words
// is scratch space, passed in to reuse its memory.
Result<NfsMountBlock> ReadBlock(std::string_view key, const std::vector<Line>& lines,
                                Words& words) {
  NfsMountBlock m;
  m.key = std::string(key);
  bool rpc = false;
  for (const Line& l : lines) {
    if (l.text.find("fstype autofs") != std::string_view::npos) m.autofs = true;
    SplitWords(l.text, words);
    // Once the RPC line has been met, the remaining lines of the block are read as transport or
    // per-operation lines.
    rpc = rpc || words[0] == "RPC";
    auto s = rpc ? ReadRpcLine(words, l.number, m) : ReadMountLine(words, l.number, m);
    if (!s) return Fail(s.error());
  }
  if (m.fstype.empty()) return Fail(LineError(lines.front().number, "block without fstype"));
  return m;
}

double AsDouble(NfsCounter v) { return static_cast<double>(v); }

// `value` right-aligned in `width`, with `precision` decimals as Python's
// format(value, '>W.Pf') prints it.
void AppendFixed(std::string& out, double value, int precision, int width) {
  // The largest double has 309 digits before the point, so with a sign, the point and the few
  // decimals used here the text fits.
  std::array<char, 400> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed,
                         precision);
  const size_t n = static_cast<size_t>(r.ptr - buf.data());
  // Width 0 means no padding. A longer text is not cut but pushes the rest of the line to the
  // right.
  if (n < static_cast<size_t>(width)) out.append(static_cast<size_t>(width) - n, ' ');
  out.append(buf.data(), n);
}

void AppendRight(std::string& out, std::string_view text, size_t width) {
  if (text.size() < width) out.append(width - text.size(), ' ');
  out += text;
}

// "<count> (<percent>%)" as the tool builds it.
std::string CountAndPercent(double count, double percent) {
  // A count of 5 and a percentage of 2.5 give "5 (2.5%)", the form the parser's patterns expect
  // for retransmissions and errors.
  std::string s;
  AppendFixed(s, count, 0, 0);
  s += " (";
  AppendFixed(s, percent, 1, 0);
  s += "%)";
  return s;
}

std::string MountError(const NfsMountBlock& m, std::string_view what) {
  return "mount " + m.mount_point + ": " + std::string(what);
}

// Appends the heading and data line of one direction. For 30 seconds and counters 100, 102, 0,
// 20480, 81920, 50, 200, 300 it prints 3.333 ops/s, 3.333 kB/s, 1.000 kB/op, 2 (2.0%)
// retransmissions, RTT 2.000, execution 3.000 and queue 0.500.
Status AppendCall(std::string& out, const NfsMountBlock& m, std::string_view name,
                  const std::vector<NfsCounter>& s, double sample_time) {
  if (s.size() < 8) {
    return Fail(MountError(m, std::string(name) + " has " + std::to_string(s.size()) +
                                  " counters, wants 8"));
  }
  // A ninth counter adds the errors column, which makes the parser see the six-value layout; with
  // 8 counters the line is read as the four-value one.
  const bool errors = s.size() >= 9;
  const double ops = AsDouble(s[0]);
  // Subtracted as integers before the conversion, so large totals do not lose a small difference
  // to rounding.
  const double retrans = AsDouble(s[1] - s[0]);
  const double kilobytes = AsDouble(s[3] + s[4]) / 1024;
  const double queued = AsDouble(s[5]), rtt = AsDouble(s[6]), exe = AsDouble(s[7]);
  const double errs = errors ? AsDouble(s[8]) : 0.0;
  double kb_per_op = 0.0, retrans_percent = 0.0, rtt_per_op = 0.0, exe_per_op = 0.0,
         queued_per_op = 0.0, errs_percent = 0.0;
  // With no operations the per-operation figures stay 0 instead of dividing by zero.
  if (ops != 0) {
    kb_per_op = kilobytes / ops;
    retrans_percent = (retrans * 100) / ops;
    rtt_per_op = rtt / ops;
    exe_per_op = exe / ops;
    queued_per_op = queued / ops;
    errs_percent = (errs * 100) / ops;
  }
  std::string heading(name);
  heading += ':';
  out += heading;
  // The 16 characters of the name and the 8 of "ops/s" add up to the 24 of the first number below,
  // which keeps the columns aligned.
  if (heading.size() < 16) out.append(16 - heading.size(), ' ');
  AppendRight(out, "ops/s", 8);
  for (std::string_view column :
       {"kB/s", "kB/op", "retrans", "avg RTT (ms)", "avg exe (ms)", "avg queue (ms)"}) {
    AppendRight(out, column, 16);
  }
  if (errors) AppendRight(out, "errors", 16);
  out += '\n';
  AppendFixed(out, ops / sample_time, 3, 24);
  AppendFixed(out, kilobytes / sample_time, 3, 16);
  AppendFixed(out, kb_per_op, 3, 16);
  AppendRight(out, CountAndPercent(retrans, retrans_percent), 16);
  AppendFixed(out, rtt_per_op, 3, 16);
  AppendFixed(out, exe_per_op, 3, 16);
  AppendFixed(out, queued_per_op, 3, 16);
  if (errors) AppendRight(out, CountAndPercent(errs, errs_percent), 16);
  out += '\n';
  return {};
}

// One mount's section; `sample_time` 0 means "since mount" (its age).
Status AppendMount(std::string& out, const NfsMountBlock& m, double sample_time) {
  // An error later in this function can leave part of the section in out; the report functions
  // drop the text in that case.
  if (!m.rpc_sends) return Fail(MountError(m, "no RPC transport counters (xprt: line)"));
  const double sends = AsDouble(*m.rpc_sends);
  if (sample_time == 0) {
    if (!m.age) return Fail(MountError(m, "no age: line"));
    sample_time = AsDouble(*m.age);
    // A mount less than a second old has age 0; counting it as 1 avoids a division by zero.
    if (sample_time == 0) sample_time = 1;
  }
  // Average backlog per send, then per second: 600 over 300 sends in 30 seconds gives 0.067.
  const double backlog =
      sends != 0 ? (AsDouble(m.backlog.value_or(0)) / sends) / sample_time : 0.0;
  // The heading must keep the form "<export> mounted on <mount point>:", because the parser
  // recognises mounts by it.
  out += '\n';
  out += m.export_name;
  out += " mounted on ";
  out += m.mount_point;
  out += ":\n\n";
  AppendRight(out, "ops/s", 16);
  AppendRight(out, "rpc bklog", 16);
  out += '\n';
  AppendFixed(out, sends / sample_time, 3, 16);
  AppendFixed(out, backlog, 3, 16);
  out += "\n\n";
  // A direction the block has no counters for gets neither heading nor data line.
  if (m.read) {
    if (auto s = AppendCall(out, m, "read", *m.read, sample_time); !s) return s;
  }
  if (m.write) {
    if (auto s = AppendCall(out, m, "write", *m.write, sample_time); !s) return s;
  }
  return {};
}

// Element-wise difference, as long as the shorter list.
std::vector<NfsCounter> Difference(const std::vector<NfsCounter>& now,
                                   const std::vector<NfsCounter>& then) {
  // If one read has 9 counters and the other 8, the result has 8 and the errors column is left
  // out.
  const size_t n = std::min(now.size(), then.size());
  std::vector<NfsCounter> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = now[i] - then[i];
  return out;
}

}  // namespace

bool MountstatsSample::HasNfsMounts() const {
  return std::any_of(blocks.begin(), blocks.end(), [](const auto& b) { return b.IsNfs(); });
}

// Returns null when there is no such mount point. The pointer leads into blocks, so it holds as
// long as the sample lives and its blocks are not changed.
const NfsMountBlock* MountstatsSample::Find(std::string_view key) const {
  for (const auto& b : blocks) {
    if (b.key == key) return &b;
  }
  return nullptr;
}

// The check covers the text as a whole, so a bad byte in an unrelated line fails the parse as
// well. The offset in the message counts from 0.
Result<MountstatsSample> ParseMountstats(std::string_view text) {
  if (auto bad = FirstNonUtf8(text)) {
    return Fail("byte " + std::to_string(*bad) + " is not UTF-8");
  }
  // Blocks by first appearance of their key; a later block with the same
  // key takes the place of the earlier one.
  std::vector<std::pair<std::string_view, std::vector<Line>>> blocks;
  std::map<std::string_view, size_t> index;
  // An index rather than a pointer, since blocks can move its elements when it grows.
  std::optional<size_t> current;
  Words words;
  int number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    // Lines end at "\n", "\r\n" or "\r" (Python's universal newlines).
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end;
    // "\r\n" is stepped over as one line end, so the line numbers in errors do not count it twice.
    if (pos < text.size()) pos += (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
    ++number;

    SplitWords(line, words);
    // Skipped lines have been numbered already, so later errors still name the right line.
    if (words.empty() || line.starts_with("no device mounted")) continue;
    std::optional<std::string_view> key;
    if (words[0] == "device") {
      if (words.size() < 5) return Fail(LineError(number, "device line is too short"));
      key = words[4];
    } else if (HasWord(words, "nfs") || HasWord(words, "nfs4")) {
      // The heading without "device": word 3 is the mount point. The "(nfs)" of an RPC line is a
      // different word because of its parentheses and starts no block.
      if (words.size() < 4) return Fail(LineError(number, "mount line is too short"));
      key = words[3];
    }
    if (key) {
      auto [it, added] = index.try_emplace(*key, blocks.size());
      if (added) blocks.emplace_back(*key, std::vector<Line>{});
      current = it->second;
      // When a second file system is mounted over the same directory, the lines of the first are
      // discarded and the new block takes its place in the order.
      blocks[*current].second.clear();
    } else if (!current) {
      return Fail(LineError(number, "comes before the first mount"));
    }
    blocks[*current].second.push_back(Line{number, line});
  }

  MountstatsSample sample;
  sample.blocks.reserve(blocks.size());
  for (const auto& [key, lines] : blocks) {
    auto block = ReadBlock(key, lines, words);
    // A block of another file system type can fail the parse too, as all blocks are decoded before
    // the NFS ones are picked out.
    if (!block) return Fail(block.error());
    sample.blocks.push_back(std::move(*block));
  }
  return sample;
}

Result<std::string> NfsiostatFirstReport(const MountstatsSample& sample) {
  if (!sample.HasNfsMounts()) return std::string(kNoNfsMountsText);
  std::string out;
  for (const auto& m : sample.blocks) {
    if (!m.IsNfs()) continue;
    // Sample time 0 makes AppendMount divide by the mount's age.
    if (auto s = AppendMount(out, m, 0); !s) return Fail(s.error());
  }
  return out;
}

Result<std::string> NfsiostatIntervalReport(const MountstatsSample& before,
                                            const MountstatsSample& after, int interval_seconds) {
  // Zero would reach AppendMount as "since mount" and divide the differences by the mount's age.
  if (interval_seconds <= 0) return Fail("interval must be positive");
  if (!after.HasNfsMounts()) return std::string(kNoNfsMountsText);
  std::vector<NfsMountBlock> diffs;
  // Walking the later sample leaves out mounts that have gone since the first read.
  for (const auto& now : after.blocks) {
    if (!now.IsNfs()) continue;
    const NfsMountBlock* then = before.Find(now.key);
    // nfsiostat stops with a Python error on a mount that appears between
    // its two reads (an automount), and every mount's figures are lost; it
    // has no first reading, so it is left out of this interval, as an
    // automount that has just been triggered is.
    if (then == nullptr) continue;
    if (then->autofs) continue;  // an automount that has just been triggered
    if (!now.rpc_sends || !then->rpc_sends) {
      return Fail(MountError(now, "no RPC transport counters (xprt: line) in both reads"));
    }
    if (!now.events || !then->events || !now.bytes || !then->bytes) {
      return Fail(MountError(now, "no events: or bytes: line in both reads"));
    }
    // Starts as a copy of the later block to keep its export, mount point and type; the counters
    // are then replaced by their growth. Sends of 500 after 200 leave 300 for the interval.
    NfsMountBlock d = now;
    if (d.read && then->read) d.read = Difference(*now.read, *then->read);
    if (d.write && then->write) d.write = Difference(*now.write, *then->write);
    d.rpc_sends = *now.rpc_sends - *then->rpc_sends;
    // A missing backlog counts as 0 on either side.
    d.backlog = now.backlog.value_or(0) - then->backlog.value_or(0);
    diffs.push_back(std::move(d));
  }
  std::string out;
  for (const auto& d : diffs) {
    if (auto s = AppendMount(out, d, interval_seconds); !s) return Fail(s.error());
  }
  return out;
}

// Does the whole job from two texts, without the wait between the reads. The error prefix tells
// which read failed.
Result<std::string> NfsiostatOutput(std::string_view first, std::string_view second,
                                    int interval_seconds) {
  auto before = ParseMountstats(first);
  if (!before) return Fail(Wrap("first read", before.error()));
  auto out = NfsiostatFirstReport(*before);
  if (!out) return Fail(Wrap("first read", out.error()));
  // The second text is not even parsed when the first has no NFS mounts, so errors in it go
  // unreported.
  if (!before->HasNfsMounts()) return out;
  auto after = ParseMountstats(second);
  if (!after) return Fail(Wrap("second read", after.error()));
  auto report = NfsiostatIntervalReport(*before, *after, interval_seconds);
  if (!report) return Fail(Wrap("second read", report.error()));
  *out += *report;
  return out;
}

}  // namespace vestro
