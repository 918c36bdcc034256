// Pure parsers for the texts the base configuration collector reads: the
// `lscpu` summary, the `lscpu -e=MHZ` table, /etc/os-release and
// /proc/uptime. Text in, values out; no I/O, no clock, no logging.
//
// Thread safety: stateless functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/model/configuration_model.h"
#include "agent/utils/error.h"

namespace vestro {

// What the `lscpu` summary tells about the processors.
struct LscpuFacts {
  // "cpu_count", "sockets", "model_name", "architecture", "hypervisor_vendor",
  // "cores_per_socket", "threads_per_core": the trimmed values of the labels
  // that were printed (a later line with the same label wins).
  ConfigurationMetrics properties;
  // The trimmed "CPU MHz" value as printed, when such a line exists.
  std::optional<std::string> cpu_mhz;
};

// Reads every line that splits at its first ':' into a label and a value
// (both trimmed). Lines without ':' and unknown labels are ignored.
LscpuFacts ParseLscpu(std::string_view text);

// A clock value written "%.2f" ("2394.454" -> "2394.45"). Fails with
// `parsing "<text>": invalid syntax` when the text is not a number.
[[nodiscard]] Result<std::string> FormatCpuMhz(std::string_view value);

// The first processor's clock from `lscpu -e=MHZ`: the second line (the
// first one below the "MHZ" heading), trimmed. None when there is no such
// line or it is blank.
std::optional<std::string> ParseLscpuMhzTable(std::string_view text);

// The PRETTY_NAME value of an os-release file with its double quotes
// removed and surrounding blanks trimmed; empty when the file has no
// PRETTY_NAME line. Of several PRETTY_NAME lines the last one wins, as the
// file is read by a shell.
std::string ParseOsReleasePrettyName(std::string_view text);

// The whole seconds of /proc/uptime: the first field as a number of seconds
// with its fraction dropped; 0 when it is missing, not a number, negative or
// not finite.
int64_t ParseUptimeSeconds(std::string_view text);

// "%dd %dh %dm %ds": whole days, then the remaining hours, minutes and
// seconds. 93784 -> "1d 2h 3m 4s".
std::string FormatUptime(int64_t seconds);

}  // namespace vestro
