// Pure parser of the text of `nfsiostat 30 2`: text in, per-mount values
// out. No I/O, no clock, no logging; safe from any thread.
//
// The tool prints two reports, each a block per mount: a heading
// "<export> mounted on <mount point>:", the ops/s and RPC backlog figures,
// then a "read:" heading with its data line and a "write:" heading with its
// data line. Only the second report (the last interval) is read: lines are
// used once a mount point's heading has been seen for the second time. Data
// lines come in two layouts: four values (ops/s, kB/s, retransmissions,
// average execution time) or six (also average queue time and errors).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vestro {

// host uuid + "_" + the lower-cased `CreateHashKey` of "Linux" + mount point.
std::string NfsMountItemId(std::string_view host_uuid, std::string_view mount_point);

// One data line of the second report that matched a layout.
struct NfsDataLine {
  std::string mount_point;
  bool six_values = false;
  std::vector<std::string> match;  // the whole match, then the values
};

// The metrics of one mount from its read and write lines.
struct NfsMountMetrics {
  std::string item_id;
  std::string mount_point;
  bool six_values = false;
  // "read_iops", "read_data", "read_retrans", "read_exec_ms" (and
  // "read_queue_ms", "read_errors" for six values), then the same for
  // "write_"; each value the text as printed.
  std::vector<std::pair<std::string, std::string>> metrics;
};

struct NfsiostatReport {
  std::vector<NfsDataLine> data_lines;
  // One entry per mount, in the order of the report. A read line and a write
  // line of different layouts are not paired: that mount gets nothing from
  // them.
  std::vector<NfsMountMetrics> mounts;
};

NfsiostatReport ParseNfsiostat(std::string_view output, std::string_view host_uuid);

}  // namespace vestro
