/*
 * Turns the text printed by `zpool` into tables and formats the values filed from them.
 * `ParseZPoolStatus` rebuilds the pool, vdev and disk tree from indentation. The iostat parsers
 * first discard the earlier of two reports, and the index functions then key rows by pool and name
 * so that they can be joined to that tree. Malformed rows are skipped, not reported as errors. The
 * functions keep no state between calls; the order of lines within a text carries meaning, because
 * a row belongs to the pool seen last above it.
 */
#include "agent/system/linux/zfs/zfs_parser.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "agent/utils/numbers.h"
#include "agent/utils/strings.h"

namespace vestro {
namespace {

// 1024 cubed, so sizes are in binary units: 10737418240 bytes become "10.0".
constexpr double kBytesPerGiB = 1073741824.0;

// White space as the status patterns mean it: blank, tab, newline, form
// feed, carriage return.
bool IsPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The name of a status row whose state word is FAULTED: the first field,
// then white space, then "FAULTED" not followed by a word character.
std::optional<std::string_view> FaultedRowName(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsPatternSpace(line[i])) ++i;
  const size_t start = i;
  while (i < line.size() && !IsPatternSpace(line[i])) ++i;
  if (i == start) return std::nullopt;
  std::string_view name = line.substr(start, i - start);
  size_t j = i;
  while (j < line.size() && IsPatternSpace(line[j])) ++j;
  // The line ends right after its first field, so there is no state word to test.
  if (j == i) return std::nullopt;
  constexpr std::string_view kFaulted = "FAULTED";
  if (line.substr(j, kFaulted.size()) != kFaulted) return std::nullopt;
  const size_t after = j + kFaulted.size();
  // Rejects longer words that merely begin with FAULTED, such as "FAULTED_2"; the end of the line
  // or a blank is accepted.
  if (after < line.size() && IsWordChar(line[after])) return std::nullopt;
  return name;
}

// A tab counts as one column, the same as a blank. That is enough because indents are only
// compared within one pool's tree.
size_t LeadingIndent(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The lines that are not blank, in order.
std::vector<std::string_view> NonBlankLines(std::string_view output) {
  std::vector<std::string_view> out;
  // The views point into `output`, so the caller's text must outlive the returned vector.
  for (std::string_view line : Lines(output)) {
    if (!TrimSpace(line).empty()) out.push_back(line);
  }
  return out;
}

}  // namespace

int EffectiveZfsStep(int configured_seconds) {
  return configured_seconds > 0 ? configured_seconds : kDefaultZfsStepSeconds;
}

// ---------------------------------------------------------------------------
// Parsers
// ---------------------------------------------------------------------------

bool SaysNoPools(std::string_view status) {
  // Each "no" is tried in turn, since one inside another word must not end the search. In "no
  // pools available" the match is at 0, the blank is skipped and "pools" follows at 3, so the
  // answer is true. The "no" in "known" has no white space after it and is passed over.
  for (size_t pos = status.find("no"); pos != std::string_view::npos;
       pos = status.find("no", pos + 1)) {
    size_t i = pos + 2;
    const size_t spaces = i;
    while (i < status.size() && IsPatternSpace(status[i])) ++i;
    if (i > spaces && StartsWith(status.substr(i), "pools")) return true;
  }
  return false;
}

// A first scan collects faulted names from all lines; a second builds the tree by indent. For a
// pool "tank" with rows indented tank 1, mirror-0 3, sda 5, logs 1, nvme0 3: tank sets the root,
// mirror-0 becomes a vdev at 3, and sda is deeper, so it is its disk. Then logs, at 1, is not
// deeper than 3 and starts a new vdev, which takes nvme0 as its disk.
ZFSMapping ParseZPoolStatus(std::string_view output) {
  ZFSMapping mapping;
  const std::vector<std::string_view> lines = Split(output, '\n');

  for (std::string_view line : lines) {
    if (auto name = FaultedRowName(line)) mapping.FaultedDisks.emplace(*name);
  }

  std::string pool;
  bool in_config = false;
  // -1 stands for "not seen yet"; real indents start at 0.
  long root_indent = -1;
  long vdev_indent = -1;
  std::string vdev;
  for (std::string_view line : lines) {
    const std::string_view t = TrimSpace(line);
    if (StartsWith(t, "pool:")) {
      auto fields = Fields(t);
      if (fields.size() >= 2) {
        pool = std::string(fields[1]);
        // Enters the pool before its tree is read, so a pool without vdev rows still appears, and
        // a repeated heading does not wipe what is there.
        mapping.Table.try_emplace(pool);
      }
      // Text between this heading and "config:" may wrap onto lines without a keyword, which must
      // not be taken for tree rows.
      in_config = false;
    } else if (StartsWith(t, "config:")) {
      // Each pool has its own tree, so indents and the current vdev must not carry over from the
      // previous one.
      root_indent = -1;
      vdev_indent = -1;
      vdev.clear();
      in_config = true;
    } else if (StartsWith(t, "errors:")) {
      in_config = false;
    } else if (StartsWith(t, "state:") || StartsWith(t, "scan:") || StartsWith(t, "action:") ||
               StartsWith(t, "status:")) {
      // A section heading, not a tree row.
    } else if (in_config && !t.empty() && !StartsWith(t, "NAME")) {
      const long indent = static_cast<long>(LeadingIndent(line));
      const std::string name(Fields(t).front());
      if (root_indent == -1) {
        // Only the indent is recorded here; the pool's name was taken from its "pool:" heading.
        root_indent = indent;  // the pool's own row
      } else if (pool.empty()) {
        // Rows without a pool heading are not filed anywhere.
      } else if (vdev_indent == -1 || indent <= vdev_indent) {
        // The level is lowered as well as set, so that rows under a section such as "logs" count
        // as deeper than it. In a pool of plain disks the rows share one indent, and each becomes
        // a vdev with no disks.
        vdev_indent = indent;
        vdev = name;
        mapping.Table[pool].try_emplace(vdev);
      } else if (!vdev.empty()) {
        mapping.Table[pool][vdev].push_back(name);
      }
    }
  }
  return mapping;
}

std::map<std::string, PoolIOStatEntry> ParsePoolIOStatOutput(std::string_view output,
                                                             size_t pool_count) {
  std::vector<std::string_view> lines = NonBlankLines(output);
  // Keeps the last `pool_count` lines, which are the second report: with 2 pools and 4 lines the
  // first 2 go. With fewer lines than pools nothing is dropped.
  if (lines.size() >= pool_count) lines.erase(lines.begin(), lines.end() - pool_count);
  std::map<std::string, PoolIOStatEntry> result;
  for (std::string_view line : lines) {
    auto f = Fields(line);
    // The columns are name, allocated, free, read and write operations, read and write bandwidth;
    // index 6 must exist before it is read.
    if (f.size() <= 6) continue;
    result[std::string(f[0])] =
        PoolIOStatEntry{std::string(f[3]), std::string(f[4]), std::string(f[5]), std::string(f[6])};
  }
  return result;
}

std::vector<VdevIOStatEntry> ParseVdevIOStatOutput(std::string_view output) {
  std::vector<std::string_view> lines = NonBlankLines(output);
  // The number of rows per report is not known here, so the text is halved instead: of 12 lines
  // the first 6 go. A single line is kept as it is.
  if (lines.size() >= 2) lines.erase(lines.begin(), lines.begin() + lines.size() / 2);
  std::vector<VdevIOStatEntry> rows;
  for (std::string_view line : lines) {
    auto f = Fields(line);
    if (f.size() <= 6) continue;
    rows.push_back(VdevIOStatEntry{std::string(f[0]), std::string(f[1]), std::string(f[2]),
                                   std::string(f[3]), std::string(f[4]), std::string(f[5]),
                                   std::string(f[6])});
  }
  return rows;
}

// Walks the rows in printed order, remembering the current pool. The rows tank, mirror-0, backup,
// mirror-0 give the keys {tank, mirror-0} and {backup, mirror-0}; the pools' own rows are not
// indexed. If a key repeats, the last row wins.
std::map<PoolItemKey, VdevIOStatEntry> IndexVdevRowsByPool(const std::vector<VdevIOStatEntry>& rows,
                                                           const std::set<std::string>& pools) {
  std::map<PoolItemKey, VdevIOStatEntry> index;
  std::set<std::string> started;
  std::string pool;
  for (const VdevIOStatEntry& row : rows) {
    // Only the first row with a pool's name opens that pool. A later one is an item that shares
    // the name, and is indexed under the current pool.
    if (pools.contains(row.Name) && !started.contains(row.Name)) {
      started.insert(row.Name);
      pool = row.Name;
      continue;
    }
    index[{pool, row.Name}] = row;
  }
  return index;
}

std::vector<PoolListEntry> ParsePoolList(std::string_view output) {
  std::vector<PoolListEntry> pools;
  for (std::string_view line : Split(output, '\n')) {
    auto f = Fields(line);
    // Health is the tenth column, index 9, so shorter rows are skipped. The columns passed over at
    // 4, 5 and 8 are not used.
    if (f.size() <= 9) continue;
    pools.push_back(PoolListEntry{std::string(f[0]), std::string(f[1]), std::string(f[2]),
                                  std::string(f[3]), std::string(f[6]), std::string(f[7]),
                                  std::string(f[9])});
  }
  return pools;
}

std::set<std::string> ParsePoolNames(std::string_view output) {
  std::set<std::string> names;
  for (std::string_view line : Split(output, '\n')) {
    // Splitting into fields drops blank lines, so empty output gives an empty set, which callers
    // read as "no pools".
    auto f = Fields(line);
    if (!f.empty()) names.emplace(f[0]);
  }
  return names;
}

std::vector<ZfsSizeRow> ParseZfsSizes(std::string_view output, const std::set<std::string>& pools) {
  std::vector<ZfsSizeRow> rows;
  std::string pool;
  for (std::string_view line : Split(output, '\n')) {
    if (line.empty()) continue;
    auto f = Fields(line);
    // Indentation separates the levels: pool and section rows start in the first column and yield
    // no size row, while the devices beneath them are indented.
    if (line[0] != '\t' && line[0] != ' ') {
      // A pool row, or a section row ("logs", "cache", ...) that belongs to
      // the pool above it.
      if (!f.empty() && pools.contains(std::string(f[0]))) pool = std::string(f[0]);
      continue;
    }
    if (f.size() < 2) continue;
    auto gib = BytesToGiB(f[1]);
    // A row whose size is not a number is left out, so a lookup for it finds nothing instead of a
    // made-up size.
    if (!gib) continue;
    rows.push_back(ZfsSizeRow{pool, std::string(f[0]), std::move(*gib)});
  }
  return rows;
}

std::map<PoolItemKey, std::string> IndexZfsSizes(const std::vector<ZfsSizeRow>& rows) {
  std::map<PoolItemKey, std::string> index;
  // Assignment lets a later row replace an earlier one with the same pool and name.
  for (const ZfsSizeRow& row : rows) index[{row.pool, row.name}] = row.gib;
  return index;
}

std::optional<std::string> BytesToGiB(std::string_view bytes) {
  auto v = ParseFloat64(bytes);
  // Infinities and NaN are refused because they would be formatted as words. 500107862016 bytes
  // pass and give "465.8"; zero is valid and gives "0.0".
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return fmt::sprintf("%.1f", *v / kBytesPerGiB);
}

// The cast drops the fraction of a second, it does not round.
std::string ZfsTimestamp(TimePoint t) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Builds one object per pool, such as {"tank":{"vdevs":{"mirror-0":["sda","sdb"]}}}. Keys come out
// sorted, while disks keep the order of the status rows.
std::string ZfsTableDocument(const ZfsTable& table) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [pool, vdevs] : table) {
    nlohmann::json vdev_doc = nlohmann::json::object();
    for (const auto& [vdev, disks] : vdevs) {
      // Created as an array up front so that a vdev without disks is written as [] and not as
      // null.
      nlohmann::json list = nlohmann::json::array();
      for (const auto& disk : disks) list.push_back(disk);
      vdev_doc[vdev] = std::move(list);
    }
    doc[pool] = nlohmann::json{{"vdevs", std::move(vdev_doc)}};
  }
  // Names come from the command's output; replace bytes that are not UTF-8
  // rather than fail.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vestro
