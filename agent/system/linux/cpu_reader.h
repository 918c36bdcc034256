// The in-process readers of the CPU collector, pure part: the texts of
// /proc/stat read at the start and at the end of the sampling interval in,
// the same `VmstatStats` out that `ParseVmstat` gives for what `vmstat <n> 2`
// prints over that interval; and the processor count as `nproc` prints it
// from the affinity mask. No I/O, no clock, no logging.
//
// What vmstat does, and this reproduces:
// - It reads the summary "cpu " line, which must open the text and hold at
//   least 8 counters (user nice system idle iowait irq softirq steal
//   [guest guest_nice]); otherwise vmstat ends with a failure. A counter
//   missing from the second text keeps its first value.
// - If any of user+nice, system+irq+softirq, idle+iowait, their total with
//   steal and guest, or the total less idle+iowait went backwards (CPUs
//   taken offline), the interval counts as empty: all deltas 0. A single
//   counter that went backwards has a delta of 0.
// - us = user+nice less guest+guest_nice (0 if guest is larger), sy =
//   system+irq+softirq, id = idle, wa = iowait, st = steal, each
//   (100 x delta + total/2) / total in integers, total being the sum of the
//   five before guest is taken off; a total of 0 gives id 100 and 0 else.
// - b = the "procs_blocked" count of the second text (0 when absent).
// A figure outside the signed 32-bit range gets the problem line the parser
// writes for it.
//
// Thread safety: every function is pure and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/system/linux/cpu_parser.h"
#include "agent/utils/error.h"

namespace vestro {

// One read of /proc/stat as vmstat takes it.
struct ProcStatSample {
  // user nice system idle iowait irq softirq steal guest guest_nice.
  std::array<uint64_t, 10> tics{};
  uint64_t procs_blocked = 0;
};

// Reads the summary line and "procs_blocked". Counters the line does not
// hold keep their value in `previous` (zero without one). Fails with
// "unexpected /proc/stat content: <first line>" where vmstat gives up.
[[nodiscard]] Result<ProcStatSample> ParseProcStat(std::string_view text,
                                                   const ProcStatSample* previous = nullptr);

// The interval report of two reads.
VmstatStats VmstatFromSamples(const ProcStatSample& first, const ProcStatSample& second);

// Both steps: the text read at the start and the one read at the end.
[[nodiscard]] Result<VmstatStats> VmstatFromProcStat(std::string_view first,
                                                     std::string_view second);

// What `nproc` prints, read as `ParseCoreCount` reads it: the number of
// processors in the affinity mask (`affinity`, empty when the call failed or
// counted none), else the online processors (`online`, from sysconf), else 1.
CoreCount CoreCountFromAffinity(std::optional<long> affinity, long online);

}  // namespace vestro
