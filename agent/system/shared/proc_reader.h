// Pure part of the in-process process listing that stands in for the two
// `ps` runs (the process snapshot's `ps -eo pid,ppid,user,pcpu,pmem,vsz,rss,
// tty,stat,etimes,time,args --no-headers` and the job listing's
// `ps -aeo pid,user,time,etimes,vsize,rssize,args`). Text in, records out:
// no I/O, no clock, no logging; every function may be called from any thread.
//
// `ReadProcRow` turns the texts of one process's /proc/<pid>/stat, status
// and cmdline into the columns `ps` prints for it, computed as procps 4
// computes them:
// - %CPU: CPU ticks (user + system) per mille of the ticks since the process
//   started, truncated; above 99.9 the tenths are dropped ("123"), no cap;
// - %MEM: VmRSS per mille of MemTotal, truncated, at most 99.9;
// - VSZ and RSS: VmSize and VmRSS in KiB (0 when absent: kernel threads,
//   zombies);
// - STAT: the state letter, then "<" (nice < 0), "N" (nice > 0), "L" (locked
//   pages), "s" (session leader), "l" (more than one thread), "+" (in the
//   terminal's foreground process group);
// - ELAPSED: whole seconds since the start; TIME: whole CPU seconds, written
//   "[D-]HH:MM:SS";
// - COMMAND: the command line with NULs and newlines as blanks (at most
//   131071 bytes, one trailing blank dropped), or "[name]" (plus
//   " <defunct>" for a zombie) when it is empty, "?" when it is all NULs;
//   non-printable characters as ps shows them (see `ProcHostFacts::utf8`).
// The last column is cut to the room ps leaves it on a line of 131072
// columns (the width it uses when its output is not a terminal).
//
// `PsSnapshotRecord` and `JobRecord` then build from the columns exactly
// the record the ps and job parsers build from the line ps prints: the same
// skipped rows (PID 1 for the snapshot; a command of blanks only), the
// command's blanks squeezed.
//
// Bad data: a stat text without "(name)" and the fields up to the start
// time gives no row (the caller counts and reports it); numbers that do not
// parse count as 0; missing status lines count as 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/model.h"
#include "agent/system/shared/job_parser.h"
#include "agent/utils/clock.h"

namespace vestro {

// The host facts every row of one scan is computed with.
struct ProcHostFacts {
  // Time since boot in clock ticks, as ps takes it: the /proc/uptime
  // seconds times the tick rate, truncated (`BootTicks`).
  uint64_t boot_ticks = 0;
  uint64_t ticks_per_second = 100;  // sysconf(_SC_CLK_TCK)
  uint64_t mem_total_kb = 0;        // MemTotal of /proc/meminfo
  // Width of ps's PID and PPID columns: the digits of pid_max (`PidWidth`).
  int pid_width = 5;
  // How ps escapes text, by the character set of its locale: true for
  // UTF-8 (control characters and undecodable bytes as '?', printable
  // multibyte characters kept), false for single bytes (controls as '.',
  // bytes above 0x7e as '?').
  bool utf8 = true;
  // Whether a decoded multibyte character is printable (UTF-8 only); null:
  // everything but C1 controls, surrogates and non-characters.
  bool (*printable)(char32_t) = nullptr;
};

// "<uptime> <idle>" of /proc/uptime in clock ticks; nullopt when the first
// number does not parse.
std::optional<uint64_t> BootTicks(std::string_view uptime_text, uint64_t ticks_per_second);

// MemTotal of /proc/meminfo in KiB; nullopt when absent.
std::optional<uint64_t> MemTotalKb(std::string_view meminfo_text);

// The width ps gives PID columns for /proc/sys/kernel/pid_max: its digits
// (the line's length), at least the heading's 3; 5 when the text is empty.
int PidWidth(std::string_view pid_max_text);

// One process as ps prints it, before the user and terminal names.
struct ProcRow {
  int pid = 0;
  int ppid = 0;
  uint32_t euid = 0;
  uint32_t tty_nr = 0;        // the controlling terminal's device number; 0: none
  uint32_t pcpu_permille = 0;
  uint32_t pmem_permille = 0;
  uint64_t vsz_kb = 0;
  uint64_t rss_kb = 0;
  uint32_t elapsed = 0;       // seconds
  uint64_t cpu_seconds = 0;
  std::string stat;           // "Ss+"
  std::string args;           // escaped, not yet cut to the column's room

  bool operator==(const ProcRow&) const = default;
};

// The row of one process from the texts of its stat, status and cmdline
// files (cmdline as read, at most 131072 bytes are looked at).
std::optional<ProcRow> ReadProcRow(std::string_view stat, std::string_view status,
                                   std::string_view cmdline, const ProcHostFacts& facts);

// ps's USER column for a user name (nullopt: the uid has no name): the name
// when it fits the 8 columns, else its first 7 characters and "+"; the uid in
// decimal when there is no name, the name has 33 characters or more, or the
// cut would split a non-ASCII character.
std::string UserColumn(std::optional<std::string_view> name, uint32_t euid);

// ps's TIME column: "[D-]HH:MM:SS".
std::string CpuTimeColumn(uint64_t seconds);

// A terminal driver line of /proc/tty/drivers.
struct TtyDriver {
  std::string name;  // "pts", "ttyS"
  uint32_t major = 0;
  uint32_t minor_first = 0;
  uint32_t minor_last = 0;
  bool numbered_dir = false;  // a devfs-style "name/%d" entry
};

// The drivers in the order ps searches them (the last line first).
std::vector<TtyDriver> ParseTtyDrivers(std::string_view text);

// The /dev paths a terminal device number may have, in the order ps tries
// them: the drivers' names ("/dev/<name><minor>", "/dev/<name>/<minor>",
// "/dev/<name>"), then the kernel's customary name of the number. The
// caller takes the first whose device node has the number.
std::vector<std::string> TtyCandidates(uint32_t tty_nr, const std::vector<TtyDriver>& drivers);

// The kernel's customary name of a terminal number ("/dev/pts/3",
// "/dev/tty1", "/dev/ttyS0"); nullopt for numbers without one.
std::optional<std::string> TtyGuess(uint32_t tty_nr);

// The TT column for a device path: "/dev/" removed, at most 64
// characters, blanks, controls and non-ASCII bytes as '?'.
std::string TtyColumn(std::string_view dev_path);

// The snapshot parser's record for the row, `user` and `tty` being the
// USER and TT columns; nullopt where the parser skips the line.
std::optional<ProcessInfo> PsSnapshotRecord(const ProcRow& row, std::string_view user,
                                            std::string_view tty, int pid_width, bool utf8,
                                            TimePoint now);

// The job parser's record for the row (with the elapsed column); nullopt
// where the parser skips the line.
std::optional<ProcessSample> JobRecord(const ProcRow& row, std::string_view user, int pid_width,
                                       bool utf8);

}  // namespace vestro
