#include "agent/system/shared/proc_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "agent/system/shared/ps_parser.h"

namespace vestro {
namespace {

// ps reads at most this many bytes of a command line (one is kept for the
// terminating NUL), and its output lines hold this many columns when it
// does not write to a terminal.
constexpr size_t kCmdlineBuffer = 128 * 1024;
constexpr int kLineColumns = 128 * 1024;
// The most blanks ps puts before a column.
constexpr int kMaxPad = 144;
// ps keeps a process name in 64 bytes.
constexpr size_t kNameBytes = 63;
// A user name this long or longer is shown as the uid.
constexpr size_t kMaxUserName = 33;
constexpr int kUserWidth = 8;
constexpr size_t kTtyChop = 64;
// The parser's bound on the elapsed seconds it writes start times for.
constexpr int64_t kMaxElapsedSeconds = int64_t{100} * 366 * 86400;
// The commands the parsers read only look at the rest of the line; a
// command shorter than this always fits whatever the other columns hold.
constexpr size_t kAlwaysFits = kLineColumns - 2048;

uint64_t U64(std::string_view text) {
  uint64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

int64_t I64(std::string_view text) {
  int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The first blank-separated word of `s`.
std::string_view FirstWord(std::string_view s) {
  s = TrimBlanks(s);
  const size_t end = s.find_first_of(" \t");
  return s.substr(0, end);
}

// How many bytes a UTF-8 sequence starting with `c` takes, as the library's
// first pass judges it (-1: not a lead byte).
int LeadLength(unsigned char c) {
  if (c < 0x80) return 1;
  if (c < 0xc2) return -1;
  if (c < 0xe0) return 2;
  if (c < 0xf0) return 3;
  if (c < 0xf5) return 4;
  return -1;
}

// The single-byte escape: controls as '.', bytes above 0x7e as '?'.
char ByteEscape(unsigned char c) {
  if (c < 0x20 || c == 0x7f) return '.';
  if (c >= 0x80) return '?';
  return static_cast<char>(c);
}

// The first of ps's two escapes (done when the text is read): in UTF-8,
// controls become '?' and, from the first byte that cannot start a
// character on, the single-byte escape applies.
void EscapeRead(std::string& s, bool utf8) {
  if (!utf8) {
    for (char& c : s) c = ByteEscape(static_cast<unsigned char>(c));
    return;
  }
  const size_t len = s.size();
  size_t i = 0;
  while (i < len) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const int n = LeadLength(c);
    if (n < 0 || i + static_cast<size_t>(n) > len) {
      for (size_t j = i; j < len; ++j) s[j] = ByteEscape(static_cast<unsigned char>(s[j]));
      return;
    }
    if (c < 0x20 || c == 0x7f) s[i] = '?';
    i += static_cast<size_t>(n);
  }
}

bool DefaultPrintable(char32_t c) {
  if (c > 0x10ffff) return false;
  if (c >= 0x80 && c < 0xa0) return false;
  if ((c & 0xfffe) == 0xfffe) return false;
  if (c >= 0xfdd0 && c <= 0xfdef) return false;
  return true;
}

// Decodes one UTF-8 character at `s[i]`: its length, or 0 when the bytes
// there are not a valid character.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& out) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t v;
  if (c < 0x80) {
    out = c;
    return 1;
  } else if (c >= 0xc2 && c < 0xe0) {
    n = 2;
    v = c & 0x1f;
  } else if (c >= 0xe0 && c < 0xf0) {
    n = 3;
    v = c & 0x0f;
  } else if (c >= 0xf0 && c < 0xf5) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3f);
  }
  // Like the C library: overlong forms and surrogates are not characters;
  // four bytes beyond U+10FFFF are one (that no one can print).
  if ((n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || (v >= 0xd800 && v <= 0xdfff)) {
    return 0;
  }
  out = v;
  return n;
}

// The second escape (done when the column is written), without a width
// limit: in UTF-8 every byte that does not decode, every non-printable
// character becomes one '?'.
std::string EscapeWrite(std::string_view s, const ProcHostFacts& facts) {
  if (!facts.utf8) {
    std::string out(s);
    for (char& c : out) c = ByteEscape(static_cast<unsigned char>(c));
    return out;
  }
  bool (*printable)(char32_t) = facts.printable ? facts.printable : DefaultPrintable;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    const size_t n = DecodeUtf8(s, i, c);
    if (n == 0) {
      out += '?';
      ++i;
    } else if (n == 1) {
      out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
      ++i;
    } else {
      if (printable(c)) {
        out.append(s.substr(i, n));
      } else {
        out += '?';
      }
      i += n;
    }
  }
  return out;
}

// The first `cells` characters of an escaped text (one cell per character).
std::string_view CutCells(std::string_view s, size_t cells, bool utf8) {
  if (!utf8) return s.substr(0, cells);
  size_t i = 0;
  for (size_t n = 0; i < s.size() && n < cells; ++n) {
    const int len = LeadLength(static_cast<unsigned char>(s[i]));
    i += len > 0 ? static_cast<size_t>(len) : 1;
  }
  return s.substr(0, std::min(i, s.size()));
}

enum class Justify { kRight, kLeft };
struct Column {
  size_t cells;
  int width;
  Justify justify;
};

// The room ps leaves the last column after `columns`, replaying how it lays
// out a line: right-justified columns padded to their width, columns that
// overflow pushing the rest right, one blank between columns.
int LastColumnRoom(const std::vector<Column>& columns) {
  int correct = 0;
  int actual = 0;
  int space_before = 0;
  for (const Column& col : columns) {
    const int amount = static_cast<int>(col.cells);
    int pad = col.justify == Justify::kRight ? std::max(col.width - amount, 0) : 0;
    int space = correct - actual + pad;
    if (space < 1) space = space_before;
    if (space > kMaxPad) space = kMaxPad;
    actual += space + amount;
    correct += col.width + 1;
    space_before = 1;
  }
  int room = correct - actual < 1 ? kLineColumns - actual - space_before
                                  : kLineColumns - std::max(correct, actual);
  return std::clamp(room, 0, kLineColumns - 1);
}

size_t Digits(uint64_t v) { return fmt::formatted_size("{}", v); }

std::string PercentText(uint32_t permille) {
  if (permille > 999) return fmt::format("{}", permille / 10);
  return fmt::format("{}.{}", permille / 10, permille % 10);
}

double PercentValue(uint32_t permille) {
  // "12.3" read back is the double nearest 123/10, which the division gives.
  if (permille > 999) return static_cast<double>(permille / 10);
  return static_cast<double>(permille) / 10.0;
}

// The command as the parsers keep it: its blank-separated words joined
// with single blanks.
std::string Squeeze(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i == start) break;
    if (!out.empty()) out += ' ';
    out.append(s.substr(start, i - start));
  }
  return out;
}

// The command column, cut to the room the other columns leave.
std::string_view CommandColumn(const ProcRow& row, const std::vector<Column>& before, bool utf8) {
  if (row.args.size() < kAlwaysFits) return row.args;
  return CutCells(row.args, static_cast<size_t>(LastColumnRoom(before)), utf8);
}

}  // namespace

std::optional<uint64_t> BootTicks(std::string_view uptime_text, uint64_t ticks_per_second) {
  const std::string first(FirstWord(uptime_text));
  if (first.empty()) return std::nullopt;
  char* end = nullptr;
  const double up = std::strtod(first.c_str(), &end);
  if (end == first.c_str() || !(up >= 0) || up > 1e15) return std::nullopt;
  return static_cast<uint64_t>(up * static_cast<double>(ticks_per_second));
}

std::optional<uint64_t> MemTotalKb(std::string_view meminfo_text) {
  size_t pos = 0;
  while (pos < meminfo_text.size()) {
    size_t nl = meminfo_text.find('\n', pos);
    if (nl == std::string_view::npos) nl = meminfo_text.size();
    std::string_view line = meminfo_text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.starts_with("MemTotal:")) return U64(FirstWord(line.substr(9)));
  }
  return std::nullopt;
}

int PidWidth(std::string_view pid_max_text) {
  size_t n = pid_max_text.find('\n');
  if (n == std::string_view::npos) n = pid_max_text.size();
  if (pid_max_text.empty()) return 5;
  return std::max<int>(static_cast<int>(n), 3);
}

std::optional<ProcRow> ReadProcRow(std::string_view stat, std::string_view status,
                                   std::string_view cmdline, const ProcHostFacts& facts) {
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close + 2 > stat.size()) {
    return std::nullopt;
  }
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice num_threads itrealvalue starttime
  constexpr size_t kFields = 20;
  std::array<std::string_view, kFields> f{};
  {
    std::string_view rest = stat.substr(close + 1);
    size_t n = 0;
    size_t i = 0;
    while (n < kFields) {
      while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
      const size_t start = i;
      while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
      if (i == start) break;
      f[n++] = rest.substr(start, i - start);
    }
    if (n < kFields) return std::nullopt;
  }

  ProcRow row;
  row.pid = static_cast<int>(I64(TrimBlanks(stat.substr(0, open))));
  row.ppid = static_cast<int>(I64(f[1]));
  const int64_t pgrp = I64(f[2]);
  const int64_t session = I64(f[3]);
  row.tty_nr = static_cast<uint32_t>(I64(f[4]));
  const int64_t tpgid = I64(f[5]);
  const uint64_t utime = U64(f[11]);
  const uint64_t stime = U64(f[12]);
  const int64_t nice = I64(f[16]);
  const int64_t threads = I64(f[17]);
  const uint64_t start = U64(f[19]);
  const char state = f[0][0];

  uint64_t vm_lock = 0;
  size_t pos = 0;
  while (pos < status.size()) {
    size_t nl = status.find('\n', pos);
    if (nl == std::string_view::npos) nl = status.size();
    const std::string_view line = status.substr(pos, nl - pos);
    pos = nl + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (key == "Uid") {
      // real, effective, saved, filesystem
      std::string_view v = TrimBlanks(value);
      const size_t gap = v.find_first_of(" \t");
      row.euid = gap == std::string_view::npos ? 0 : static_cast<uint32_t>(U64(FirstWord(v.substr(gap))));
    } else if (key == "VmSize") {
      row.vsz_kb = U64(FirstWord(value));
    } else if (key == "VmRSS") {
      row.rss_kb = U64(FirstWord(value));
    } else if (key == "VmLck") {
      vm_lock = U64(FirstWord(value));
    }
  }

  const double hz = static_cast<double>(facts.ticks_per_second);
  // A process that started after the uptime was read has not run yet.
  const double since_start =
      facts.boot_ticks > start && hz > 0 ? static_cast<double>(facts.boot_ticks - start) / hz : 0;
  const double life = since_start * hz;
  const uint64_t life_ticks = life < 1.8e19 ? static_cast<uint64_t>(life) : UINT64_MAX;
  if (life_ticks != 0) {
    row.pcpu_permille = static_cast<uint32_t>((utime + stime) * 1000ULL / life_ticks);
  }
  // ps converts without bounds; figures beyond the types' range stop at
  // their largest value here.
  row.elapsed = since_start < 4294967295.0 ? static_cast<uint32_t>(since_start) : UINT32_MAX;
  const double cpu = hz > 0 ? (static_cast<double>(utime) + static_cast<double>(stime)) / hz : 0;
  row.cpu_seconds = cpu < 1.8e19 ? static_cast<uint64_t>(cpu) : UINT64_MAX;
  if (facts.mem_total_kb != 0) {
    row.pmem_permille =
        static_cast<uint32_t>(std::min<uint64_t>(row.rss_kb * 1000ULL / facts.mem_total_kb, 999));
  }

  row.stat += state;
  if (nice < 0) row.stat += '<';
  if (nice > 0) row.stat += 'N';
  if (vm_lock != 0) row.stat += 'L';
  if (session == row.pid) row.stat += 's';
  if (threads > 1) row.stat += 'l';
  if (pgrp == tpgid) row.stat += '+';

  // The command line as ps reads it.
  std::string args(cmdline.substr(0, std::min(cmdline.size(), kCmdlineBuffer)));
  if (args.size() == kCmdlineBuffer) args.pop_back();
  if (!args.empty()) {
    const size_t n = args.size();
    size_t i = n;
    while (i > 0 && args[i - 1] == '\0') --i;
    for (size_t j = 0; j < i; ++j) {
      if (args[j] == '\n' || args[j] == '\0') args[j] = ' ';
    }
    if (args[n - 1] == ' ') args[n - 1] = '\0';
    args.resize(std::min(args.find('\0'), n));
    EscapeRead(args, facts.utf8);
    if (args.empty()) args.assign(1, '?');
  } else {
    std::string name(stat.substr(open + 1, std::min(close - open - 1, kNameBytes)));
    name.resize(std::min(name.find('\0'), name.size()));
    EscapeRead(name, facts.utf8);
    args = "[" + name + "]";
    if (state == 'Z') args += " <defunct>";
  }
  row.args = EscapeWrite(args, facts);
  return row;
}

std::string UserColumn(std::optional<std::string_view> name, uint32_t euid) {
  if (!name || name->empty() || name->size() >= kMaxUserName) return fmt::format("{}", euid);
  if (name->size() <= static_cast<size_t>(kUserWidth)) return std::string(*name);
  if (static_cast<unsigned char>((*name)[kUserWidth - 1]) < 127) {
    return std::string(name->substr(0, kUserWidth - 1)) + "+";
  }
  return fmt::format("{}", euid);
}

std::string CpuTimeColumn(uint64_t seconds) {
  const unsigned ss = static_cast<unsigned>(seconds % 60);
  const unsigned mm = static_cast<unsigned>(seconds / 60 % 60);
  const unsigned hh = static_cast<unsigned>(seconds / 3600 % 24);
  const auto dd = static_cast<unsigned>(seconds / 86400);
  if (dd != 0) return fmt::format("{}-{:02}:{:02}:{:02}", dd, hh, mm, ss);
  return fmt::format("{:02}:{:02}:{:02}", hh, mm, ss);
}

std::vector<TtyDriver> ParseTtyDrivers(std::string_view text) {
  std::vector<TtyDriver> out;
  size_t pos = 0;
  while ((pos = text.find(" /dev/", pos)) != std::string_view::npos) {
    pos += 6;
    const size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) break;
    TtyDriver d;
    std::string_view name = text.substr(pos, end - pos);
    if (name.size() >= 3 && name.ends_with("%d")) {
      name.remove_suffix(2);
      d.numbered_dir = true;
    }
    d.name = std::string(name.substr(0, 31));
    pos = end;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    size_t digits = pos;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    d.major = static_cast<uint32_t>(U64(text.substr(pos, digits - pos)));
    pos = digits;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    size_t a = pos;
    while (a < text.size() && text[a] >= '0' && text[a] <= '9') ++a;
    if (a == pos) continue;  // no minor range: ps drops the line
    d.minor_first = d.minor_last = static_cast<uint32_t>(U64(text.substr(pos, a - pos)));
    if (a < text.size() && text[a] == '-') {
      size_t b = a + 1;
      while (b < text.size() && text[b] >= '0' && text[b] <= '9') ++b;
      if (b > a + 1) d.minor_last = static_cast<uint32_t>(U64(text.substr(a + 1, b - a - 1)));
    }
    pos = a;
    out.push_back(std::move(d));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<std::string> TtyGuess(uint32_t tty_nr) {
  const uint32_t maj = (tty_nr >> 8) & 0xfff;
  const uint32_t min = (tty_nr & 0xff) | ((tty_nr >> 12) & 0xfff00);
  if (maj >= 136 && maj <= 143) return fmt::format("/dev/pts/{}", min + (maj - 136) * 256);
  if (maj == 4) return min < 64 ? fmt::format("/dev/tty{}", min) : fmt::format("/dev/ttyS{}", min - 64);
  switch (maj) {
    case 166: return fmt::format("/dev/ttyACM{}", min);
    case 188: return fmt::format("/dev/ttyUSB{}", min);
    case 229: return fmt::format("/dev/iseries/vtty{}", min);
    default: return std::nullopt;
  }
}

std::vector<std::string> TtyCandidates(uint32_t tty_nr, const std::vector<TtyDriver>& drivers) {
  const uint32_t maj = (tty_nr >> 8) & 0xfff;
  const uint32_t min = (tty_nr & 0xff) | ((tty_nr >> 12) & 0xfff00);
  std::vector<std::string> out;
  for (const TtyDriver& d : drivers) {
    if (d.major != maj || d.minor_first > min || d.minor_last < min) continue;
    out.push_back(fmt::format("/dev/{}{}", d.name, min));
    out.push_back(fmt::format("/dev/{}/{}", d.name, min));
    if (!d.numbered_dir) out.push_back(fmt::format("/dev/{}", d.name));
    break;  // ps tries the first matching driver only
  }
  if (auto guess = TtyGuess(tty_nr)) out.push_back(std::move(*guess));
  return out;
}

std::string TtyColumn(std::string_view dev_path) {
  std::string_view name = dev_path;
  if (name.starts_with("/dev/") && name.size() > 5) name.remove_prefix(5);
  name = name.substr(0, kTtyChop);
  std::string out(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u > 126) c = '?';
  }
  return out;
}

std::optional<ProcessInfo> PsSnapshotRecord(const ProcRow& row, std::string_view user,
                                            std::string_view tty, int pid_width, bool utf8,
                                            TimePoint now) {
  if (row.pid == 1) return std::nullopt;
  std::string_view args = row.args;
  if (row.args.size() >= kAlwaysFits) {
    const std::vector<Column> before = {
        {Digits(static_cast<uint32_t>(row.pid)), pid_width, Justify::kRight},
        {Digits(static_cast<uint32_t>(row.ppid)), pid_width, Justify::kRight},
        {user.size(), kUserWidth, Justify::kLeft},
        {PercentText(row.pcpu_permille).size(), 4, Justify::kRight},
        {PercentText(row.pmem_permille).size(), 4, Justify::kRight},
        {Digits(row.vsz_kb), 6, Justify::kRight},
        {Digits(row.rss_kb), 5, Justify::kRight},
        {tty.size(), 8, Justify::kLeft},
        {row.stat.size(), 4, Justify::kLeft},
        {Digits(row.elapsed), 7, Justify::kRight},
        {CpuTimeColumn(row.cpu_seconds).size(), 8, Justify::kRight},
    };
    args = CommandColumn(row, before, utf8);
  }
  std::string command = Squeeze(args);
  if (command.empty()) return std::nullopt;

  ProcessInfo p;
  p.Pid = row.pid;
  p.Ppid = row.ppid == 1 ? 0 : row.ppid;
  p.User = std::string(user);
  p.Cpu = PercentValue(row.pcpu_permille);
  p.Mem = PercentValue(row.pmem_permille);
  p.Vsz = row.vsz_kb > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(row.vsz_kb);
  p.Rss = row.rss_kb > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(row.rss_kb);
  p.Tty = std::string(tty);
  p.Stat = row.stat;
  // The parser reads the start back from the elapsed seconds the same way.
  p.Start = FormatProcessStart(
      now - std::chrono::seconds(std::min<int64_t>(row.elapsed, kMaxElapsedSeconds)), now);
  p.Time = CpuTimeColumn(row.cpu_seconds);
  p.Command = std::move(command);
  return p;
}

std::optional<ProcessSample> JobRecord(const ProcRow& row, std::string_view user, int pid_width,
                                       bool utf8) {
  const std::string time = CpuTimeColumn(row.cpu_seconds);
  std::string_view args = row.args;
  if (row.args.size() >= kAlwaysFits) {
    const std::vector<Column> before = {
        {Digits(static_cast<uint32_t>(row.pid)), pid_width, Justify::kRight},
        {user.size(), kUserWidth, Justify::kLeft},
        {time.size(), 8, Justify::kRight},
        {Digits(row.elapsed), 7, Justify::kRight},
        {Digits(row.vsz_kb), 6, Justify::kRight},
        {Digits(row.rss_kb), 5, Justify::kRight},
    };
    args = CommandColumn(row, before, utf8);
  }
  std::string command = Squeeze(args);
  if (command.empty()) return std::nullopt;

  ProcessSample s;
  s.PID = row.pid;
  s.User = std::string(user);
  s.CPUTime = ParseCPUTimestamp(time);
  s.ElapsedSecs = row.elapsed;
  s.VSZ = row.vsz_kb > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(row.vsz_kb);
  s.RSS = row.rss_kb > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(row.rss_kb);
  s.Command = std::move(command);
  return s;
}

}  // namespace vestro
