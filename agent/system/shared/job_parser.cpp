/*
 * Turns the text of a process listing into records, reading each line's columns by position, and
 * builds the key that identifies a process from one listing to the next. Numeric columns fall back
 * to 0, so one bad value never drops a line. CPU times go through the same conversion that the
 * /proc reader applies to its own formatted times.
 */
#include "agent/system/shared/job_parser.h"

#include <cstddef>

#include <fmt/format.h>

#include "agent/utils/numbers.h"
#include "agent/utils/strings.h"

namespace vestro {
namespace {

int64_t IntOrZero(std::string_view text) {
  auto value = ParseInt64(text);
  return value ? *value : 0;
}

// "D-hh" (a day count in front of the hours) or plain "hh".
int64_t HoursPart(std::string_view text) {
  const size_t dash = text.find('-');
  // A leading "-" is a sign, not a day separator.
  if (dash == std::string_view::npos || dash == 0) return WrappingMul(IntOrZero(text), 3600);
  // Wrapping arithmetic keeps an absurdly large count from being signed overflow, which is
  // undefined. "2-03" gives 2 * 86400 + 3 * 3600 = 183600.
  return WrappingAdd(WrappingMul(IntOrZero(text.substr(0, dash)), 86400),
                     WrappingMul(IntOrZero(text.substr(dash + 1)), 3600));
}

}  // namespace

std::string ProcessKey(const ProcessSample& sample) {
  return fmt::format("{}-{}-{}", sample.PID, sample.User, sample.Command);
}

int64_t ParseCPUTimestamp(std::string_view text) {
  const std::vector<std::string_view> parts = Split(text, ':');
  switch (parts.size()) {
    case 3:
      return WrappingAdd(WrappingAdd(HoursPart(parts[0]), WrappingMul(IntOrZero(parts[1]), 60)),
                         IntOrZero(parts[2]));
    case 2:
      // Minutes are not capped at 59: "75:10" gives 75 * 60 + 10 = 4510.
      return WrappingAdd(WrappingMul(IntOrZero(parts[0]), 60), IntOrZero(parts[1]));
    default:
      return 0;
  }
}

int64_t ParseElapsedSeconds(std::string_view text) { return IntOrZero(text); }

std::vector<ProcessSample> ParseJobListing(std::string_view text, bool has_elapsed,
                                           const ElapsedParser& parse_elapsed) {
  std::vector<ProcessSample> samples;
  // The fixed columns plus at least one word of command, so the indexed reads below stay in range
  // and Command is not left empty.
  const size_t min_fields = has_elapsed ? 7 : 6;
  bool heading = true;
  for (std::string_view line : Split(text, '\n')) {
    if (heading) {
      heading = false;
      continue;
    }
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < min_fields) continue;

    ProcessSample sample;
    size_t i = 0;
    auto pid = ParseInt32(fields[i++]);
    sample.PID = pid ? *pid : 0;
    sample.User = std::string(fields[i++]);
    sample.CPUTime = ParseCPUTimestamp(fields[i++]);
    if (has_elapsed) {
      std::string_view elapsed = fields[i++];
      sample.ElapsedSecs = parse_elapsed ? parse_elapsed(elapsed) : ParseElapsedSeconds(elapsed);
    }
    sample.VSZ = IntOrZero(fields[i++]);
    sample.RSS = IntOrZero(fields[i++]);
    for (; i < fields.size(); ++i) {
      // Single blanks keep the key independent of the spacing between arguments.
      if (!sample.Command.empty()) sample.Command += ' ';
      sample.Command.append(fields[i]);
    }
    samples.push_back(std::move(sample));
  }
  return samples;
}

}  // namespace vestro
