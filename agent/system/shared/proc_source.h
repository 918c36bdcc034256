// The in-process process listing of the job and process snapshot
// collectors: one scan of /proc (through `HostPaths`) reads, for every
// process, /proc/<pid>/stat, status and cmdline, plus /proc/uptime,
// /proc/meminfo and /proc/sys/kernel/pid_max once, and turns them into the
// rows `ps` would print (proc_reader.h). User names are looked up once per
// uid and scan with getpwuid_r (the name service of the agent, as the `ps`
// it runs would); terminal names once per device and scan from
// /proc/tty/drivers and the device nodes under the /dev root, falling back
// to the kernel's customary name when the node cannot be checked (a
// container without the host's /dev, a fixture tree).
//
// Failure: /proc that cannot be listed, or /proc/uptime or /proc/meminfo
// that cannot be opened, is a missing source (`source_missing`: the caller
// falls back to its command); an uptime or meminfo without its figure is
// bad data (an error, no fallback). A process that vanishes between the
// listing and the reading of its files, or whose files may not be read, is
// left out, as `ps` leaves it out; one whose stat does not parse is left out
// and counted.
//
// Thread safety: `ScanProcesses` may run on several threads at once; a
// table is immutable once made.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "agent/collector/pass_context.h"
#include "agent/collector/source_choice.h"
#include "agent/logger/logger.h"
#include "agent/model/model.h"
#include "agent/system/shared/job_parser.h"
#include "agent/system/shared/proc_reader.h"
#include "agent/utils/clock.h"
#include "agent/utils/error.h"
#include "agent/utils/host_paths.h"

namespace vestro {

// What the reader reads, as the fallback warning names it.
inline constexpr char kProcSourceName[] = "/proc/<pid>/{stat,status,cmdline}";

struct ProcessEntry {
  ProcRow row;
  std::string user;  // the USER column
  std::string tty;   // the TT column
};

struct ProcessTable {
  ProcHostFacts facts;
  std::vector<ProcessEntry> processes;  // in PID order
  size_t unreadable = 0;                // processes whose stat did not parse
};

struct ProcessScan {
  std::shared_ptr<const ProcessTable> table;  // null on failure
  Error error;                                 // why, when `table` is null
  bool source_missing = false;                 // the failure is a missing source
};

// Scans the processes under `paths`' /proc root.
ProcessScan ScanProcesses(const HostPaths& paths);

// The pass's one scan (`PassContext::Processes`), shared by the job and
// snapshot collectors. Returns the table; null when the scan found /proc
// missing, after `choice` has fallen back (the caller runs ps); an error,
// logged by the caller, when /proc was there but could not be read. Left-out
// processes whose stat did not parse are logged here.
[[nodiscard]] Result<std::shared_ptr<const ProcessTable>> PassProcessTable(PassContext& pass,
                                                                           const HostPaths& paths,
                                                                           SourceChoice& choice,
                                                                           const Logger& logger);

// The records the snapshot and job parsers would give for the table.
std::vector<ProcessInfo> PsSnapshotFromTable(const ProcessTable& table, TimePoint now);
std::vector<ProcessSample> JobListingFromTable(const ProcessTable& table);

}  // namespace vestro
