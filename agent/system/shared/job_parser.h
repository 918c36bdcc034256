// Pure parser for the process listing the top-process collector reads:
// `ps -aeo pid,user,time,etimes,vsize,rssize,args` (or the same without the
// elapsed column on systems that lack it). Text in, records out: no I/O, no
// clock, no logging; every function may be called from any thread.
//
// The first line (the column headings) is skipped. A line with fewer fields
// than the layout needs (7, or 6 without the elapsed column) is skipped; a
// number that does not parse counts as 0. The command is the rest of the
// line, its fields joined with single blanks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vestro {

// One process as listed.
struct ProcessSample {
  int PID = 0;
  std::string User;
  std::string Command;
  int64_t CPUTime = 0;      // cumulative CPU seconds
  int64_t RSS = 0;          // kilobytes
  int64_t VSZ = 0;          // kilobytes
  int64_t ElapsedSecs = -1;  // seconds since start; -1 without an elapsed column

  bool operator==(const ProcessSample&) const = default;
};

// Reads the elapsed-time column into seconds.
using ElapsedParser = std::function<int64_t(std::string_view)>;

// The key a process is tracked under between collections:
// "<pid>-<user>-<command>", e.g. "1234-root-/usr/sbin/sshd -D". A process
// whose command line changes counts as a new process.
std::string ProcessKey(const ProcessSample& sample);

// A `ps` CPU time in seconds: "[DD-]hh:mm:ss" or "mm:ss". A day count in
// front of the hours ("2-03:04:05") is read. Any other number of ":"-parts
// gives 0; a part that is not a decimal integer counts as 0.
int64_t ParseCPUTimestamp(std::string_view text);

// The `etimes` column: a decimal number of seconds; 0 when it does not parse.
int64_t ParseElapsedSeconds(std::string_view text);

// The listing in line order. `parse_elapsed` is used when `has_elapsed` is
// true (the fourth column is the elapsed time); without the column every
// sample has ElapsedSecs -1.
std::vector<ProcessSample> ParseJobListing(std::string_view text, bool has_elapsed,
                                           const ElapsedParser& parse_elapsed);

}  // namespace vestro
