// Parsers of the host collectors' command output and kernel files: process
// listings, filesystems, disks, network, memory and paging, CPU, kernel log
// and NFS. Each runs at a realistic size and at 10x and 100x of it, so the
// growth with the input shows in the complexity line.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "agent/system/linux/baseconf_parser.h"
#include "agent/system/linux/cpu_parser.h"
#include "agent/system/linux/filesystem_parser.h"
#include "agent/system/linux/iostat_parser.h"
#include "agent/system/linux/network_parser.h"
#include "agent/system/linux/nfsiostat_parser.h"
#include "agent/system/linux/paging_parser.h"
#include "agent/system/linux/pressure_parser.h"
#include "agent/system/linux/syslog_parser.h"
#include "agent/system/shared/job_parser.h"
#include "agent/system/shared/ps_parser.h"
#include "bench/generators.h"

namespace vestro {
namespace {

using bench::Arg;
using bench::ExpectRecords;
using bench::Generated;
using bench::ReportSize;


// --- Process listings ---------------------------------------------------------

void BM_ParsePsSnapshot(benchmark::State& state) {
  const Generated input = bench::PsSnapshotText(Arg(state));
  // A fixed point in time stands in for the clock, so what is computed from it is the same in each
  // run.
  const TimePoint now = WallClock::from_time_t(1765800000);
  // The check and the loop pass the same arguments, so the call that was validated is the one
  // being timed.
  if (!ExpectRecords(state, ParsePsSnapshot(input.text, false, now).size(), input.records, "ps"))
    return;
  for (auto _ : state) {
    auto processes = ParsePsSnapshot(input.text, false, now);
    benchmark::DoNotOptimize(processes);
  }
  ReportSize(state, input);
}
// The unit changes only how the times are printed. The largest listing has 20000 processes, 100
// times the smallest.
BENCHMARK(BM_ParsePsSnapshot)
    ->Arg(200)
    ->Arg(2000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_ParseJobListing(benchmark::State& state) {
  const Generated input = bench::JobListingText(Arg(state));
  // The count must match the generated processes exactly, so a line wrongly taken as a job fails
  // the check just as a lost one does.
  if (!ExpectRecords(state, ParseJobListing(input.text, true, nullptr).size(), input.records,
                     "ps -aeo"))
    return;
  for (auto _ : state) {
    auto samples = ParseJobListing(input.text, true, nullptr);
    benchmark::DoNotOptimize(samples);
  }
  ReportSize(state, input);
}
BENCHMARK(BM_ParseJobListing)
    ->Arg(200)
    ->Arg(2000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// --- Filesystems, disks, swap -------------------------------------------------

void BM_ParseDf(benchmark::State& state) {
  const Generated input = bench::DfText(Arg(state));
  // `ParseDf` also returns rows that carry a skip reason, and those count here too. Leaving them
  // out is up to the caller.
  if (!ExpectRecords(state, ParseDf(input.text).size(), input.records, "df")) return;
  for (auto _ : state) {
    auto rows = ParseDf(input.text);
    benchmark::DoNotOptimize(rows);
  }
  ReportSize(state, input);
}
BENCHMARK(BM_ParseDf)->Arg(20)->Arg(200)->Arg(2000)->Complexity(benchmark::oN);

void BM_ParseVmstatDisks(benchmark::State& state) {
  const Generated input = bench::VmstatDiskText(Arg(state));
  // Despite its name, `FormatVmStatCmd` is the parser: it takes the raw text and returns one entry
  // per disk.
  if (!ExpectRecords(state, FormatVmStatCmd(input.text).size(), input.records, "vmstat -d")) return;
  for (auto _ : state) {
    auto disks = FormatVmStatCmd(input.text);
    benchmark::DoNotOptimize(disks);
  }
  ReportSize(state, input);
}
BENCHMARK(BM_ParseVmstatDisks)->Arg(10)->Arg(100)->Arg(1000)->Complexity(benchmark::oN);

void BM_ParseSwapon(benchmark::State& state) {
  const Generated input = bench::SwaponText(Arg(state));
  if (!ExpectRecords(state, ParseSwapon(input.text).size(), input.records, "swapon")) return;
  for (auto _ : state) {
    auto devices = ParseSwapon(input.text);
    benchmark::DoNotOptimize(devices);
  }
  ReportSize(state, input);
}
BENCHMARK(BM_ParseSwapon)->Arg(2)->Arg(20)->Arg(200)->Complexity(benchmark::oN);

// --- Network ------------------------------------------------------------------

void BM_ParseIPAddr(benchmark::State& state) {
  const Generated input = bench::IpAddrText(Arg(state));
  if (!ExpectRecords(state, ParseIPAddr(input.text, nullptr).size(), input.records, "ip addr"))
    return;
  for (auto _ : state) {
    auto devices = ParseIPAddr(input.text, nullptr);
    benchmark::DoNotOptimize(devices);
  }
  ReportSize(state, input);
}
BENCHMARK(BM_ParseIPAddr)->Arg(5)->Arg(50)->Arg(500)->Complexity(benchmark::oN);

void BM_ParseIPLink(benchmark::State& state) {
  const size_t n = Arg(state);
  const Generated input = bench::IpLinkText(n);
  // The link parser needs the devices known from `ip addr`. They are made from the same `n`, so
  // that the interfaces of both texts correspond, and outside the loop, so that only the link text
  // is timed.
  const DeviceMap devices = ParseIPAddr(bench::IpAddrText(n).text, nullptr);
  if (!ExpectRecords(state, ParseIPLink(input.text, devices).size(), input.records, "ip -s link"))
    return;
  for (auto _ : state) {
    auto counters = ParseIPLink(input.text, devices);
    benchmark::DoNotOptimize(counters);
  }
  ReportSize(state, input);
}
BENCHMARK(BM_ParseIPLink)->Arg(5)->Arg(50)->Arg(500)->Complexity(benchmark::oN);

void BM_ParseIfconfig(benchmark::State& state) {
  const Generated input = bench::IfconfigText(Arg(state));
  // The count is taken from `counters` after the selection step, so an interface lost either in
  // parsing or in selection fails the check. The loop times the two steps together.
  if (!ExpectRecords(state,
                     SelectIfconfigInterfaces(ParseIfconfig(input.text), nullptr).counters.size(),
                     input.records, "ifconfig"))
    return;
  for (auto _ : state) {
    auto reading = SelectIfconfigInterfaces(ParseIfconfig(input.text), nullptr);
    benchmark::DoNotOptimize(reading);
  }
  ReportSize(state, input);
}
BENCHMARK(BM_ParseIfconfig)->Arg(5)->Arg(50)->Arg(500)->Complexity(benchmark::oN);

// --- Memory and paging ---------------------------------------------------------

void BM_ParseMeminfo(benchmark::State& state) {
  // The argument sets the number of lines, but the parser keeps only the keys of the label map.
  // The expected count is therefore the size of that map at 20 lines as well as at 5000, and the
  // larger sizes measure how fast unwanted lines are passed over.
  const Generated input = bench::MeminfoText(Arg(state));
  // Every key of the label map is among the generated lines.
  if (!ExpectRecords(state, ParseMeminfo(input.text).size(), MemoryMetricLabelMap().size(),
                     "meminfo"))
    return;
  for (auto _ : state) {
    // The values are parsed anew in each iteration, so the computing step never starts from the
    // results of an earlier pass.
    auto values = ParseMeminfo(input.text);
    ComputeMemoryMetrics(values);
    benchmark::DoNotOptimize(values);
  }
  ReportSize(state, input);
}
// The real file has about 55 lines; the larger sizes add unread counters.
BENCHMARK(BM_ParseMeminfo)->Arg(20)->Arg(500)->Arg(5000)->Complexity(benchmark::oN);

void BM_ParseVmstatPaging(benchmark::State& state) {
  const Generated input = bench::ProcVmstatText(Arg(state));
  // Two figures are expected whatever the size of the text. A larger argument only adds counters
  // that the parser has to read past.
  if (!ExpectRecords(state, ParseVmstatPaging(input.text).stats.size(), 2, "/proc/vmstat")) return;
  for (auto _ : state) {
    auto paging = ParseVmstatPaging(input.text);
    benchmark::DoNotOptimize(paging);
  }
  ReportSize(state, input);
}
// The real file has about 180 counters.
BENCHMARK(BM_ParseVmstatPaging)->Arg(180)->Arg(1800)->Arg(18000)->Complexity(benchmark::oN);

// --- CPU, base configuration, pressure: fixed-size texts --------------------------

constexpr std::string_view kVmstat =
    "procs -----------memory---------- ---swap-- -----io---- -system-- ------cpu-----\n"
    " r  b   swpd   free   buff  cache   si   so    bi    bo   in   cs us sy id wa st\n"
    " 1  0      0 1853220 120448 1409336    0    0     3    17   95  160  4  2 92  0  2\n"
    " 1  0      0 1850112 120456 1410020    0    0     0    40  380  690 10  5 80  0  5\n";

// Times one whole CPU reading: three short texts parsed, then the metrics computed from them. The
// texts have a fixed size, so there is no size to report.
void BM_ParseCpuPass(benchmark::State& state) {
  auto check = ParseVmstat(kVmstat);
  // `!check` comes first so that `check->values` is never read after a failed parse. Six values
  // are expected from a table with 17 columns and two data rows, so the result is a selection and
  // does not grow with the rows.
  if (!check || !ExpectRecords(state, check->values.size(), 6, "vmstat")) {
    // Only the failed parse is reported here; a wrong count has already gone through
    // `ExpectRecords`.
    if (!check) state.SkipWithError("vmstat did not parse");
    return;
  }
  for (auto _ : state) {
    auto vmstat = ParseVmstat(kVmstat);
    auto cores = ParseCoreCount("4\n");
    auto load = ParseLoadAverage("0.52 0.58 0.59 2/512 12345\n");
    // `*vmstat` is used without a test because the check above has already parsed the same
    // constant text. If the text were made to vary, a test would be needed here.
    auto metrics = ComputeCpuMetrics(*vmstat, cores, load);
    benchmark::DoNotOptimize(metrics);
  }
}
// Without arguments the benchmark runs at one size and prints no complexity line.
BENCHMARK(BM_ParseCpuPass);

// Several labels contain one another: `CPU(s)` also occurs in `On-line CPU(s) list` and `NUMA
// node0 CPU(s)`, and `Model` begins `Model name`. A parser that matched parts of labels would pick
// up the wrong line, so keep these lines when editing the text.
constexpr std::string_view kLscpu =
    "Architecture:        x86_64\n"
    "CPU op-mode(s):      32-bit, 64-bit\n"
    "Byte Order:          Little Endian\n"
    "CPU(s):              4\n"
    "On-line CPU(s) list: 0-3\n"
    "Thread(s) per core:  1\n"
    "Core(s) per socket:  1\n"
    "Socket(s):           4\n"
    "NUMA node(s):        1\n"
    "Vendor ID:           GenuineIntel\n"
    "CPU family:          6\n"
    "Model:               85\n"
    "Model name:          Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz\n"
    "Stepping:            4\n"
    "CPU MHz:             2394.454\n"
    "BogoMIPS:            4788.90\n"
    "Hypervisor vendor:   KVM\n"
    "Virtualization type: full\n"
    "L1d cache:           32K\n"
    "L2 cache:            4096K\n"
    "NUMA node0 CPU(s):   0-3\n"
    "Flags:               fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat\n";

void BM_ParseBaseConfiguration(benchmark::State& state) {
  // Seven properties are expected out of 22 lines. A change in which lines the parser keeps must
  // be matched by this number.
  if (!ExpectRecords(state, ParseLscpu(kLscpu).properties.size(), 7, "lscpu")) return;
  for (auto _ : state) {
    auto facts = ParseLscpu(kLscpu);
    // The clock rate is optional in the parsed facts, so a text without one is formatted as "0"
    // instead of reading an empty value.
    auto mhz = FormatCpuMhz(facts.cpu_mhz.value_or("0"));
    auto name = ParseOsReleasePrettyName(
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nID=debian\n");
    // The first figure is the uptime, 93784.52 seconds, which is 1 day, 2 hours, 3 minutes and 4
    // seconds. The second is idle time summed over the CPUs and can exceed it.
    auto uptime = FormatUptime(ParseUptimeSeconds("93784.52 181234.11\n"));
    benchmark::DoNotOptimize(facts);
    benchmark::DoNotOptimize(mhz);
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(uptime);
  }
}
BENCHMARK(BM_ParseBaseConfiguration);

void BM_ParsePressure(benchmark::State& state) {
  constexpr std::string_view kPsi =
      "some avg10=0.00 avg60=1.25 avg300=0.80 total=123456\n"
      "full avg10=0.00 avg60=0.50 avg300=0.20 total=65432\n";
  // The value is compared as text. "0.50" occurs only as `avg60` of the `full` line: the `some`
  // line has 1.25 there, and the other averages of `full` are 0.00 and 0.20. One comparison thus
  // proves that both the right line and the right column were read.
  if (ParsePsi(kPsi).full != "0.50") {
    state.SkipWithError("pressure file did not parse");
    return;
  }
  for (auto _ : state) {
    // Linux has separate pressure files for CPU, memory and I/O, so one iteration parses three
    // texts to stand for one pass over them.
    for (int file = 0; file < 3; ++file) {
      auto values = ParsePsi(kPsi);
      benchmark::DoNotOptimize(values);
    }
  }
}
BENCHMARK(BM_ParsePressure);

// --- Kernel log, NFS -----------------------------------------------------------

void BM_ParseDmesg(benchmark::State& state) {
  const Generated input = bench::DmesgText(Arg(state));
  // The entries are one member of a larger result, so the count is taken from `entries`. The level
  // and host are passed in as arguments, the same here as in the loop.
  if (!ExpectRecords(state, ParseDmesgLevel(input.text, "err", "host", 0).entries.size(),
                     input.records, "dmesg"))
    return;
  for (auto _ : state) {
    auto entries = ParseDmesgLevel(input.text, "err", "host", 0);
    benchmark::DoNotOptimize(entries);
  }
  ReportSize(state, input);
}
BENCHMARK(BM_ParseDmesg)->Arg(50)->Arg(500)->Arg(5000)->Complexity(benchmark::oN);

void BM_ParseNfsiostat(benchmark::State& state) {
  const Generated input = bench::NfsiostatText(Arg(state));
  // A report holds its mounts in a member, and each generated record must appear there as one
  // mount.
  if (!ExpectRecords(state, ParseNfsiostat(input.text, "host").mounts.size(), input.records,
                     "nfsiostat"))
    return;
  for (auto _ : state) {
    auto report = ParseNfsiostat(input.text, "host");
    benchmark::DoNotOptimize(report);
  }
  ReportSize(state, input);
}
// The argument is the number of mounts, from 4 up to 400, not the number of lines in the text.
BENCHMARK(BM_ParseNfsiostat)->Arg(4)->Arg(40)->Arg(400)->Complexity(benchmark::oN);

}  // namespace
}  // namespace vestro
