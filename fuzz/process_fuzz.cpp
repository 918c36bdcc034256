// ps listings: the process snapshot and the job listing, with and without
// a header and an elapsed-time column; and the /proc reader that stands in
// for them (the input cut into stat, status and cmdline texts at the first
// two form feeds).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <algorithm>

#include "agent/system/shared/job_parser.h"
#include "agent/system/shared/proc_reader.h"
#include "agent/system/shared/ps_parser.h"
#include "fuzz/fuzz_input.h"

using namespace vestro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const bool flag = fuzz::SmallNumber(text, 2) == 0;
  const TimePoint now = TimePoint{} + std::chrono::seconds(1700000000);

  fuzz::Keep(ParseCPUTimestamp(text));
  fuzz::Keep(ParseElapsedSeconds(text));
  for (const ProcessSample& sample : ParseJobListing(text, flag, nullptr)) {
    fuzz::Keep(ProcessKey(sample));
  }
  fuzz::Keep(ParseJobListing(text, true, ParseElapsedSeconds));

  fuzz::Keep(ParsePsSnapshot(text, flag, now));
  fuzz::Keep(ParsePsSnapshot(text, !flag, now, ParseElapsedSeconds));

  const size_t a = std::min(text.find('\f'), text.size());
  const size_t b = std::min(text.find('\f', a + 1 < text.size() ? a + 1 : text.size()), text.size());
  const std::string_view stat = text.substr(0, a);
  const std::string_view status = text.substr(std::min(a + 1, text.size()), b - std::min(a + 1, b));
  const std::string_view cmdline = text.substr(std::min(b + 1, text.size()));
  ProcHostFacts facts;
  facts.boot_ticks = BootTicks(text, 100).value_or(0);
  facts.mem_total_kb = MemTotalKb(text).value_or(0);
  facts.pid_width = PidWidth(stat);
  facts.utf8 = flag;
  if (auto row = ReadProcRow(stat, status, cmdline, facts)) {
    const std::string user = UserColumn(status, row->euid);
    const std::vector<TtyDriver> drivers = ParseTtyDrivers(status);
    for (const std::string& path : TtyCandidates(row->tty_nr, drivers)) fuzz::Keep(TtyColumn(path));
    fuzz::Keep(PsSnapshotRecord(*row, user, "?", facts.pid_width, flag, now));
    fuzz::Keep(JobRecord(*row, user, facts.pid_width, flag));
  }
  return 0;
}
