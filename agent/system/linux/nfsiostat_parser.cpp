/*
 * Extracts per-mount read and write values from nfsiostat text in a single walk over its lines. A
 * heading selects the current mount and counts its sightings; from the second sighting on, data
 * lines are matched against two layouts and paired by position, the first as read and the next as
 * write. Values stay text throughout, so nothing is rounded or converted.
 */
#include "agent/system/linux/nfsiostat_parser.h"

#include <map>
#include <optional>

#include <re2/re2.h>

#include "agent/utils/strings.h"
#include "agent/utils/units.h"

namespace vestro {
namespace {

RE2::Options QuietOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// Compiled once; RE2 objects are safe for concurrent matching.
struct Patterns {
  // The leading wildcard is greedy, so the split is at the last " mounted on ": "srv:/a mounted on
  // /mnt/a:" gives "/mnt/a".
  RE2 mount{R"(^.* mounted on (.*):$)", QuietOptions()};
  // Captures ops/s, kB/s, the retransmission count and the average execution time, and passes over
  // kB/op, the percentage and the average RTT. The end is open, so a line with a queue column but
  // no errors column matches too.
  RE2 data{R"(^\s*([\d.]+)\s+([\d.]+)\s+[\d.]+\s+(\d+)\s+\([\d.]+%\)\s+[\d.]+\s+([\d.]+))",
           QuietOptions()};
  // Anchored at the end: both the queue time and the errors column must be there. "1.0 8.0 8.0 0
  // (0.0%) 0.5 0.6 0.1 2 (1.0%)" yields 1.0, 8.0, 0, 0.6, 0.1 and 2.
  RE2 second_data{
      R"(^\s*([\d.]+)\s+([\d.]+)\s+[\d.]+\s+(\d+)\s+\([\d.]+%\)\s+[\d.]+\s+([\d.]+)\s+([\d.]+)\s+(\d+)\s+\([\d.]+%\)$)",
      QuietOptions()};
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

// The whole match and the groups of `re` in `line`, or none.
std::optional<std::vector<std::string>> MatchAll(const RE2& re, std::string_view line) {
  const int n = 1 + re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> parts(static_cast<size_t>(n));
  if (!re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED,
                parts.data(), n)) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(parts.size());
  // The pieces point into the line; copying them lets a read line's values be kept until its write
  // line arrives.
  for (const auto& p : parts) out.emplace_back(p.data(), p.size());
  return out;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Index 0 of m is the whole match, so values start at 1. m needs 5 entries, or 7 when six is set.
void AddValues(std::vector<std::pair<std::string, std::string>>& out, const std::string& prefix,
               const std::vector<std::string>& m, bool six) {
  out.emplace_back(prefix + "_iops", m[1]);
  out.emplace_back(prefix + "_data", m[2]);
  out.emplace_back(prefix + "_retrans", m[3]);
  out.emplace_back(prefix + "_exec_ms", m[4]);
  if (six) {
    out.emplace_back(prefix + "_queue_ms", m[5]);
    out.emplace_back(prefix + "_errors", m[6]);
  }
}

}  // namespace

std::string NfsMountItemId(std::string_view host_uuid, std::string_view mount_point) {
  std::string key = "Linux";
  key += mount_point;
  std::string id(host_uuid);
  id += "_";
  id += ToLower(CreateHashKey(key));
  return id;
}

NfsiostatReport ParseNfsiostat(std::string_view output, std::string_view host_uuid) {
  NfsiostatReport report;
  std::string mount;
  std::string item_id;
  std::map<std::string, int, std::less<>> seen;
  std::map<std::string, size_t, std::less<>> mount_index;  // item id -> report.mounts
  struct Read {
    std::vector<std::string> match;
    bool six = false;
  };
  std::optional<Read> read;

  for (std::string_view raw : Split(output, '\n')) {
    const std::string_view line = TrimSpace(raw);
    if (auto heading = MatchAll(P().mount, line)) {
      mount = (*heading)[1];
      item_id = NfsMountItemId(host_uuid, mount);
      ++seen[mount];
      // A read line never pairs with a write line of another mount.
      read.reset();
      continue;
    }
    auto count = seen.find(mount);
    // Also skips lines ahead of the first heading, when mount is still empty and has no count.
    if (count == seen.end() || count->second <= 1) continue;
    if (line.empty() || StartsWith(line, "read:") || StartsWith(line, "write:")) continue;

    bool six = true;
    // The longer layout goes first, because the four-value pattern would match a six-value line as
    // well and drop its last two values.
    auto m = MatchAll(P().second_data, line);
    if (!m) {
      six = false;
      m = MatchAll(P().data, line);
    }
    // The line with ops/s and RPC backlog ends here: two numbers fit neither layout.
    if (!m) continue;
    report.data_lines.push_back(NfsDataLine{mount, six, *m});

    // Position alone tells read from write. A lone line left waiting is dropped at the next
    // heading.
    if (!read) {
      read = Read{std::move(*m), six};
      continue;
    }
    if (read->six != six) {
      // Lines of different layouts are not one mount's pair.
      read.reset();
      continue;
    }
    // A further pair for the same mount overwrites the values but keeps the entry's place in the
    // list.
    auto [it, inserted] = mount_index.try_emplace(item_id, report.mounts.size());
    if (inserted) report.mounts.push_back(NfsMountMetrics{item_id, mount, six, {}});
    NfsMountMetrics& entry = report.mounts[it->second];
    entry.six_values = six;
    entry.metrics.clear();
    AddValues(entry.metrics, "read", read->match, six);
    AddValues(entry.metrics, "write", *m, six);
    read.reset();
  }
  return report;
}

}  // namespace vestro
