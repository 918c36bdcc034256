// Pure parser for the process listing of a process snapshot:
// `ps -eo pid,ppid,user,pcpu,pmem,vsz,rss,tty,stat,etimes,time,args
// --no-headers`. Text in, records out: no I/O, no clock, no logging (the
// capture time is an argument; the local time zone is read to write start
// times); every function may be called from any thread.
//
// Lines with fewer than 12 fields are skipped, and so is PID 1; a parent PID
// of 1 is stored as 0. A number that does not parse counts as 0. The command
// is the rest of the line, its fields joined with single blanks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/model.h"
#include "agent/utils/clock.h"

namespace vestro {

// The start time of a process, as `ps` writes its START column, in local
// time: "hh:mm:ss" when it started less than 24 hours before `now`; else
// "Mon DD" (e.g. "Mar 05") when it started in the current year; else the
// four-digit year.
std::string FormatProcessStart(TimePoint start, TimePoint now);

// The listing in line order; `has_header` skips the first line.
// `parse_elapsed` reads the `etimes` column (null: decimal seconds, 0 when
// it does not parse); the start time is `now` minus that many seconds.
std::vector<ProcessInfo> ParsePsSnapshot(std::string_view text, bool has_header, TimePoint now,
                                         const std::function<int64_t(std::string_view)>&
                                             parse_elapsed = nullptr);

}  // namespace vestro
