// Pure parsers for `dmesg --time-format=iso` output. Text in, records out;
// no I/O, no clock, no logging.
//
// A line reads "<timestamp> <message>", the timestamp in the form
// 2024-01-15T10:23:45,123456+01:00 (`dmesg` writes the fraction after a
// comma; a point is accepted as well).
//
// Thread safety: stateless functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/model/model.h"
#include "agent/utils/error.h"

namespace vestro {

// Unix seconds (the fraction dropped) of an ISO timestamp with a six-digit
// fraction of a second and a numeric zone offset ("+01:00"). Fails with
// `parsing time "<text>": <reason>`.
[[nodiscard]] Result<int64_t> ParseDmesgTimestamp(std::string_view text);

// A line whose timestamp could not be read.
struct BadDmesgTimestamp {
  std::string timestamp;
  Error error;
};

struct DmesgLevelEntries {
  std::vector<SyslogEntry> entries;  // newest first
  std::vector<BadDmesgTimestamp> bad_timestamps;
};

// The walk over one level's lines, newest first: what `ParseDmesgLevel`
// does with each line, open to readers that know a line's time already.
class DmesgLevelWalk {
 public:
  DmesgLevelWalk(std::string_view level, std::string_view item_id, int64_t window_start)
      : level_(level), item_id_(item_id), window_start_(window_start) {}

  // A line of the output. False once a line stamped before the window
  // start ends the walk.
  bool Line(std::string_view line);
  // A line whose timestamp reads as `seconds`, with the text after it.
  bool Stamped(int64_t seconds, std::string_view message);
  // A line whose timestamp `stamp` does not read.
  void BadStamp(std::string_view stamp, Error error);

  DmesgLevelEntries Take() { return std::move(result_); }

 private:
  std::string_view level_;
  std::string_view item_id_;
  int64_t window_start_;
  DmesgLevelEntries result_;
};

// Walks the output of one `dmesg --level=<level>` run from the last line to
// the first and makes an entry (item `item_id`, level `level`) of each line
// stamped at or after `window_start` (Unix seconds); the walk stops at the
// first line stamped before it. Lines without a blank are skipped; lines
// whose timestamp does not parse are skipped and reported.
DmesgLevelEntries ParseDmesgLevel(std::string_view output, std::string_view level,
                                  std::string_view item_id, int64_t window_start);

}  // namespace vestro
