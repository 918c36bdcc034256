/*
 * Turns mountinfo text and per-mount stat and statvfs figures into a df-style table plus one
 * record per printed line. ParseMountinfo splits and unescapes the lines and flags pseudo and
 * remote mounts. The caller then probes the mounts DfConsiders accepts, and RenderDf merges
 * repeated devices, drops rows that must not show, formats the cells and aligns them. The
 * functions share no mutable state. Values near the top of the uint64_t range carry a meaning: the
 * two largest stand for "unknown", and a wrapped negative is valid only together with its negate
 * flag.
 */
#include "agent/system/linux/filesystem_reader.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <unordered_map>

#include "agent/utils/strings.h"

namespace vestro {
namespace {

// Doubles as the "unknown" figure: RenderDf starts `used` from it, and the size and percentage
// cells then show "-".
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An unsigned decimal after optional white space, as scanf's %u reads it.
bool ReadUint(std::string_view s, size_t& pos, uint64_t& out) {
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
  // Taken after the white space, so that the return value tells whether a digit was read. A line
  // that has only blanks left gives false and `out` 0.
  size_t start = pos;
  out = 0;
  while (pos < s.size() && IsDigit(s[pos])) out = out * 10 + static_cast<uint64_t>(s[pos++] - '0');
  return pos > start;
}

// The field that starts at `pos` and ends at the next blank, which must exist;
// `pos` moves past that blank.
bool TakeToBlank(std::string_view s, size_t& pos, std::string_view& field) {
  // On failure `pos` stays where it was. Two blanks in a row give an empty field and not a
  // failure, since the search starts at `pos` itself.
  size_t blank = s.find(' ', pos);
  if (blank == std::string_view::npos) return false;
  field = s.substr(pos, blank - pos);
  pos = blank + 1;
  return true;
}

// Undoes the kernel's octal escapes ("\040" for a blank): a backslash and
// three octal digits, the first of them 0-3.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The first digit stops at 3 because \377 is 3*64 + 7*8 + 7 = 255, the largest value a byte
    // holds. A backslash without three fitting digits after it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      // For \040 this is 0*64 + 4*8 + 0 = 32, a blank. The result is not scanned again, so \134040
      // becomes the four characters \040 and not a blank.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Compares the whole name, case included: "fuse.portal" is a dummy while any other "fuse." type is
// not.
bool IsDummyType(std::string_view type) {
  static constexpr std::array<std::string_view, 14> kDummy = {
      "autofs", "proc",   "subfs",  "debugfs", "devpts", "fusectl", "fuse.portal",
      "mqueue", "rpc_pipefs", "sysfs", "devfs",   "kernfs", "ignore",  "none"};
  for (std::string_view d : kDummy) {
    if (type == d) return true;
  }
  return false;
}

// A colon anywhere in the source is enough, as in "server:/export", whatever the type. The "//"
// form counts only with the SMB types, and the listed types count with any source.
bool IsRemote(std::string_view source, std::string_view type) {
  if (source.find(':') != std::string_view::npos) return true;
  if (source.starts_with("//") && (type == "smbfs" || type == "smb3" || type == "cifs")) {
    return true;
  }
  static constexpr std::array<std::string_view, 9> kRemote = {
      "acfs", "afs", "coda", "auristorfs", "fhgfs", "gpfs", "ibrix", "ocfs2", "vxfs"};
  for (std::string_view r : kRemote) {
    if (type == r) return true;
  }
  return source == "-hosts";
}

// df writes a control character in a name as "?" when its output is not a
// terminal.
std::string Printable(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

// Display width: one column per UTF-8 character, one per stray byte.
size_t Width(std::string_view s) {
  // Walks lead bytes: the high bits of the first byte give the length of the sequence, and the
  // whole sequence adds one column. Column padding is computed from this and not from size(), so a
  // two-byte letter in a device name does not shift the columns after it.
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    if (len > 1) {
      // A sequence cut off by the end of the string counts as a single stray byte. This also keeps
      // the loop below from reading past the end, since it does not run for a length of 1.
      if (i + len > s.size()) len = 1;
      for (size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) {
          len = 1;
          break;
        }
      }
    }
    i += len;
    ++width;
  }
  return width;
}

// The two largest values, -1 and -2 when read as signed, count as unknown.
bool Known(uint64_t n) { return n < kMax - 1; }

// n blocks of `from` bytes in 1-KiB blocks, rounded up, as decimal text.
std::string CeilKib(uint64_t n, uint64_t from) {
  constexpr uint64_t kTo = 1024;
  if (kTo <= from) {
    // Whole multiples stay in integers: 10 blocks of 4096 bytes give 10 * 4 = 40.
    if (from % kTo == 0) {
      uint64_t multiplier = from / kTo;
      uint64_t amount = n * multiplier;
      // A product that wrapped around divides back to something smaller than n. Such a value falls
      // through to the floating-point path below.
      if (amount / multiplier == n) return std::to_string(amount);
    }
  } else if (from != 0 && kTo % from == 0) {
    // Small blocks divide and round up: 5 blocks of 512 bytes give 5 / 2 = 2 with a remainder,
    // hence 3.
    uint64_t divisor = kTo / from;
    return std::to_string(n / divisor + (n % divisor != 0 ? 1 : 0));
  }
  // Not exact in 64 bits: in long double, as df does.
  long double amount = static_cast<long double>(n) * (static_cast<long double>(from) / kTo);
  if (amount < static_cast<long double>(kMax)) {
    // Rounds up by hand: 3 blocks of 1536 bytes are 4.5, truncated to 4 and raised to 5. The check
    // above keeps the cast within the range of uint64_t; a larger amount is printed without this
    // step.
    auto whole = static_cast<uint64_t>(amount);
    amount = static_cast<long double>(whole) + (static_cast<long double>(whole) != amount ? 1 : 0);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0Lf", amount);
  return buf;
}

// The use percentage, rounded up, from used and available blocks.
std::string Percent(uint64_t used, bool negate_used, uint64_t available, bool negate_available) {
  // Stays negative when no percentage can be given, which the check at the end turns into "-".
  double pct = -1;
  if (!Known(used) || !Known(available)) {
    // unknown
  } else if (!negate_used && used <= kMax / 100 && used + available != 0 &&
             (used + available < used) == negate_available) {
    // The integer path is exact. 1 used and 2 available give 100 / 3 = 33 with a remainder, hence
    // 34%. A negative available count works too through wraparound: 100 used and -5 available add
    // up to 95, and 10000 / 95 rounds up to 106%. The condition above admits this only when the
    // sum wraps exactly if available is negative, and when used * 100 fits.
    uint64_t u100 = used * 100;
    uint64_t total = used + available;
    pct = static_cast<double>(u100 / total + (u100 % total != 0 ? 1 : 0));
  } else {
    // Negating the wrapped unsigned value first recovers the magnitude, so a stored -5 becomes 5
    // and then -5.0. Converting it directly would give a number close to 2^64.
    double u = negate_used ? -static_cast<double>(-used) : static_cast<double>(used);
    double a = negate_available ? -static_cast<double>(-available) : static_cast<double>(available);
    double total = u + a;
    if (total != 0) {
      pct = u * 100 / total;
      constexpr double kLongMax = static_cast<double>(std::numeric_limits<long>::max());
      if (pct > -kLongMax && pct < kLongMax) {
        // The cast to long truncates, and one is added when a fraction was cut off. The range
        // check before it matters because converting a double that does not fit in a long is
        // undefined.
        auto whole = static_cast<double>(static_cast<long>(pct));
        if (whole - 1 < pct && pct <= whole + 1) pct = whole + (whole < pct ? 1 : 0);
      }
    }
  }
  // Written as a negation so that a NaN ends up here as well as a negative value.
  if (!(0 <= pct)) return "-";
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f%%", pct);
  return buf;
}

}  // namespace

std::vector<MountEntry> ParseMountinfo(std::string_view text,
                                       std::vector<std::string>* unreadable) {
  std::vector<MountEntry> mounts;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // Without a final newline `end` is npos and substr takes all that remains, so the last line is
    // still parsed.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // df reads each line as a C string: it ends at a NUL byte.
    line = line.substr(0, line.find('\0'));
    // Reports the line as cut at the NUL byte and still escaped. Lines of white space alone are
    // dropped without a report.
    const auto skip = [&] {
      if (unreadable != nullptr && !TrimSpace(line).empty()) unreadable->emplace_back(line);
    };

    size_t pos = 0;
    uint64_t id = 0, parent = 0, major = 0, minor = 0;
    // The colon must follow the major number directly, while white space before each number is
    // accepted.
    if (!ReadUint(line, pos, id) || !ReadUint(line, pos, parent) ||
        !ReadUint(line, pos, major) || pos >= line.size() || line[pos] != ':') {
      skip();
      continue;
    }
    ++pos;
    if (!ReadUint(line, pos, minor)) {
      skip();
      continue;
    }
    while (pos < line.size() && IsSpace(line[pos])) ++pos;

    std::string_view root, target, fstype, source;
    size_t dash = std::string_view::npos;
    // The separator is searched only after the mount point, which steps over the mount options and
    // however many optional fields follow them. In "25 1 8:2 / /home rw shared:3 - ext4 /dev/sda2
    // rw" the root is "/", the target "/home", and reading resumes at "ext4".
    if (TakeToBlank(line, pos, root) && TakeToBlank(line, pos, target)) {
      dash = line.find(" - ", pos);
    }
    if (dash != std::string_view::npos) pos = dash + 3;
    // The source also needs a blank after it, so a line that ends right behind the source is
    // rejected.
    if (dash == std::string_view::npos || !TakeToBlank(line, pos, fstype) ||
        !TakeToBlank(line, pos, source)) {
      skip();
      continue;
    }

    // Fields are unescaped only after the split, because an unescaped blank would look like the
    // end of a field. The two flags are then set from the unescaped names.
    MountEntry m;
    m.source = Unescape(source);
    m.target = Unescape(target);
    m.root = Unescape(root);
    m.fstype = Unescape(fstype);
    m.dev = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
    m.dummy = IsDummyType(m.fstype);
    m.remote = IsRemote(m.source, m.fstype);
    mounts.push_back(std::move(m));
  }
  return mounts;
}

std::vector<DfMountName> DfMountNames(const std::vector<MountEntry>& mounts) {
  std::vector<DfMountName> names;
  for (const MountEntry& m : mounts) {
    // RenderDf applies the same test, so a mount left out here has no row there either.
    if (!m.target.starts_with('/')) continue;
    // Control characters are replaced before the UTF-8 repair. Printable touches only bytes below
    // 0x20 and 0x7f, which never occur inside a multi-byte character.
    names.push_back({ToValidUtf8(m.source), ToValidUtf8(m.target), ToValidUtf8(Printable(m.source)),
                     ToValidUtf8(Printable(m.target))});
  }
  return names;
}

// Decides both which mounts get probed and which may be printed. The probing side and RenderDf
// must pass the same `local_only`, or a mount wanted here has no figures and is dropped.
bool DfConsiders(const MountEntry& mount, bool local_only) {
  return !(mount.remote && local_only) && !mount.dummy;
}

bool HasUuidSuffix(std::string_view name) {
  constexpr size_t kLen = 36;
  // A name of exactly 36 characters is no match: something has to precede the UUID. The positions
  // of the dashes are not checked, only that the last 36 characters are dashes or hex digits.
  if (name.size() <= kLen) return false;
  return name.substr(name.size() - kLen).find_first_not_of("-0123456789abcdefABCDEF") ==
         std::string_view::npos;
}

std::string DfBlocks(uint64_t blocks, uint64_t block_size, bool negative) {
  // A wrapped -1 has the same bits as the unknown value, so `negative` decides which of the two is
  // meant.
  if (!Known(blocks) && !negative) return "-";
  // Unsigned negation gives the magnitude: -8 blocks of 4096 bytes print as "-32".
  if (negative) return "-" + CeilKib(-blocks, block_size);
  return CeilKib(blocks, block_size);
}

DfListing RenderDf(const std::vector<MountEntry>& mounts,
                   const std::map<std::string, MountProbe>& probes, bool local_only,
                   const std::map<std::string, std::string>& resolved) {
  DfListing listing;
  if (mounts.empty()) {
    listing.errors.push_back("cannot read table of mounted file systems");
    return listing;
  }

  // One entry per device, in the order the devices first appear. A mount df
  // does not stat keeps the device number of the table; a repeated device
  // keeps one mount, chosen as df chooses.
  struct Slot {
    uint64_t dev;
    // Points into the caller's `mounts`, which must not change while the slots are in use.
    const MountEntry* mount;
  };
  std::vector<Slot> slots;
  std::unordered_map<uint64_t, size_t> last;  // device -> its latest slot
  for (const MountEntry& m : mounts) {
    const MountProbe* probe = nullptr;
    if (DfConsiders(m, local_only)) {
      auto it = probes.find(m.target);
      if (it == probes.end()) continue;  // its call has not returned
      probe = &it->second;
    }
    if (probe == nullptr || probe->stat_error != 0) {
      // Mounts that are never shown take a slot as well, so a pseudo mount can be the one a later
      // mount of its device is compared with. They are filtered out when the rows are built.
      slots.push_back({m.dev, &m});
      last[m.dev] = slots.size() - 1;
      continue;
    }
    auto seen_it = last.find(probe->dev);
    if (seen_it == last.end()) {
      slots.push_back({probe->dev, &m});
      last[probe->dev] = slots.size() - 1;
      continue;
    }
    Slot& seen = slots[seen_it->second];
    const MountEntry& old = *seen.mount;
    // Path length stands in for depth. A later "/data" replaces "/srv/data" of the same device,
    // unless its root within the filesystem is the longer one, as with a bind mount of a
    // subdirectory.
    bool target_nearer_root = old.target.size() > m.target.size();
    bool source_below_root = old.root.size() < m.root.size();
    if (m.remote && old.remote && old.source != m.source) {
      // Remote mounts of other exports are kept apart.
      slots.push_back({probe->dev, &m});
      last[probe->dev] = slots.size() - 1;
    } else if ((m.source.find('/') != std::string::npos &&
                old.source.find('/') == std::string::npos) ||
               (target_nearer_root && !source_below_root) ||
               (old.source != m.source && m.target == old.target)) {
      // Only the mount changes, not the slot, so the row keeps the place where the device first
      // appeared. The last case above covers a second source mounted on the same target, where the
      // later mount wins.
      seen.mount = &m;
    }
  }

  std::vector<std::array<std::string, 6>> table;
  table.push_back({"Filesystem", "1024-blocks", "Used", "Available", "Capacity", "Mounted on"});
  std::vector<std::pair<std::string, std::string>> names;  // of each row after the header
  for (const Slot& slot : slots) {
    const MountEntry& m = *slot.mount;
    // Filters after the merging and not before, since a hidden mount may have won or lost a device
    // by then.
    if (!DfConsiders(m, local_only) || !m.target.starts_with('/')) continue;
    auto it = probes.find(m.target);
    if (it == probes.end()) continue;
    const MountProbe& p = it->second;
    if (p.statvfs_error != 0) {
      // A mount point that is gone or may not be entered is dropped silently; any other errno
      // becomes an error while the remaining rows are still built.
      if (p.statvfs_error != EACCES && p.statvfs_error != ENOENT) {
        listing.errors.push_back(m.target + ": " +
                                 std::generic_category().message(p.statvfs_error));
      }
      continue;
    }
    if (p.blocks == 0) continue;

    const uint64_t block_size = p.frsize != 0 ? p.frsize : p.bsize;
    uint64_t used = kMax;
    bool negate_used = false;
    if (Known(p.blocks) && Known(p.bfree)) {
      // Wraps around when more blocks are free than exist; `negate_used` keeps that sign for the
      // cells.
      used = p.blocks - p.bfree;
      negate_used = p.blocks < p.bfree;
    }
    // The top bit marks a negative count, but the two unknown values have it set too and must not
    // be read as negative.
    const bool negate_available = (p.bavail >> 63) != 0 && Known(p.bavail);

    std::string device = m.source;
    if (HasUuidSuffix(device)) {
      auto r = resolved.find(device);
      if (r != resolved.end()) device = r->second;
    }
    table.push_back({Printable(device), DfBlocks(p.blocks, block_size),
                     DfBlocks(used, block_size, negate_used),
                     DfBlocks(p.bavail, block_size, negate_available),
                     Percent(used, negate_used, p.bavail, negate_available),
                     Printable(m.target)});
    // Pushed together with the table row, so names[r - 1] belongs to table[r]. These names keep
    // the control characters that the printed cells lose.
    names.emplace_back(device, m.target);
  }
  if (table.size() == 1) {
    // The text stays empty on this path, which is how a caller tells a failed listing from one
    // that has errors beside usable rows.
    if (listing.errors.empty()) listing.errors.push_back("no file systems processed");
    return listing;
  }

  // Minimum widths, which the header and the cells then widen. The second column thus ends up at
  // least 11 wide for "1024-blocks".
  std::array<size_t, 6> widths = {14, 5, 5, 5, 4, 0};
  for (const auto& row : table) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], Width(row[c]));
  }
  for (size_t r = 0; r < table.size(); ++r) {
    const auto& row = table[r];
    // Marks where this line begins in the shared text, so the record can copy it before the
    // newline is added.
    const size_t line_start = listing.text.size();
    for (size_t c = 0; c < row.size(); ++c) {
      if (c != 0) listing.text += ' ';
      const size_t pad = widths[c] > Width(row[c]) ? widths[c] - Width(row[c]) : 0;
      if (c == 0) {
        listing.text += row[c];
        listing.text.append(pad, ' ');
      } else if (c == row.size() - 1) {
        listing.text += row[c];  // the last column is not padded
      } else {
        listing.text.append(pad, ' ');
        listing.text += row[c];
      }
    }
    if (r != 0) {
      // The record of the line as ParseDf makes it of the (repaired) text,
      // then the names as they are.
      DfRow record;
      record.row = static_cast<int>(r - 1);
      record.line = ToValidUtf8(listing.text.substr(line_start));
      record.device = ToValidUtf8(row[0]);
      record.total_kb = row[1];
      record.used_kb = row[2];
      record.available_kb = row[3];
      record.usage = row[4].ends_with('%') ? row[4].substr(0, row[4].size() - 1) : row[4];
      record.mount_point = ToValidUtf8(row[5]);
      if (TrimSpace(record.device).empty()) {
        record.skip = DfSkip::kTooFewFields;  // the line shows five fields
      } else {
        // Runs while the record still holds the printed names, so the skip decision matches the
        // one for df's own text. The real names are put in only afterwards.
        ClassifyDfRow(record, row[4]);
      }
      record.device = ToValidUtf8(names[r - 1].first);
      record.mount_point = ToValidUtf8(names[r - 1].second);
      listing.rows.push_back(std::move(record));
    }
    listing.text += '\n';
  }
  return listing;
}

}  // namespace vestro
