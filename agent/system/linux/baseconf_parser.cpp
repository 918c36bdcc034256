/*
 * Turns the texts of `lscpu`, an os-release file and /proc/uptime into plain values. The parsers
 * walk lines or fields, skip what they do not recognise and show missing data by an empty, absent
 * or zero result; only FormatCpuMhz returns an error. Either `lscpu` text can give a raw clock
 * value, which FormatCpuMhz then writes with two decimals. Uptime is likewise read as seconds
 * first and worded afterwards.
 */
#include "agent/system/linux/baseconf_parser.h"

#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "agent/utils/numbers.h"
#include "agent/utils/strings.h"

namespace vestro {

namespace {

constexpr std::string_view kCpuMhzLabel = "CPU MHz";

// `lscpu` label -> property name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kLscpuLabels = {{
    {"CPU(s)", "cpu_count"},
    {"Socket(s)", "sockets"},
    {"Model name", "model_name"},
    {"Architecture", "architecture"},
    {"Hypervisor vendor", "hypervisor_vendor"},
    {"Core(s) per socket", "cores_per_socket"},
    {"Thread(s) per core", "threads_per_core"},
}};

constexpr std::string_view kPrettyName = "PRETTY_NAME";

}  // namespace

LscpuFacts ParseLscpu(std::string_view text) {
  LscpuFacts facts;
  for (std::string_view line : Lines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view label = TrimSpace(line.substr(0, colon));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    // The clock is kept out of the label table because it is stored as printed in its own optional
    // field, where an absent line differs from a blank value.
    if (label == kCpuMhzLabel) {
      facts.cpu_mhz = std::string(value);
      continue;
    }
    for (const auto& [known, property] : kLscpuLabels) {
      // The whole label has to match, so `On-line CPU(s) list` or `NUMA node0 CPU(s)` does not
      // overwrite the count taken from `CPU(s)`.
      if (label == known) {
        facts.properties[std::string(property)] = std::string(value);
        break;
      }
    }
  }
  return facts;
}

Result<std::string> FormatCpuMhz(std::string_view value) {
  auto mhz = ParseFloat64(value);
  if (!mhz) return std::unexpected(mhz.error());
  return fmt::format("{:.2f}", *mhz);
}

std::optional<std::string> ParseLscpuMhzTable(std::string_view text) {
  auto lines = Lines(text);
  if (lines.size() < 2) return std::nullopt;
  std::string_view value = TrimSpace(lines[1]);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::string ParseOsReleasePrettyName(std::string_view text) {
  std::string name;
  for (std::string_view line : Lines(text)) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (TrimSpace(line.substr(0, eq)) != kPrettyName) continue;
    name.clear();
    for (char c : line.substr(eq + 1)) {
      if (c != '"') name.push_back(c);
    }
    // Trimming comes after the quotes are gone, so blanks just inside them go too: `" Foo 9 "`
    // gives `Foo 9`.
    name = std::string(TrimSpace(name));
  }
  return name;
}

int64_t ParseUptimeSeconds(std::string_view text) {
  auto fields = Fields(text);
  if (fields.empty()) return 0;
  auto seconds = ParseFloat64(fields[0]);
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return 0;
  // Far beyond any real uptime; keeps the conversion defined.
  if (*seconds >= 9.0e18) return 0;
  return static_cast<int64_t>(*seconds);
}

std::string FormatUptime(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  int64_t days = seconds / 86400;
  // The remainder drops the larger units first: 93784 % 86400 leaves 7384, which is 2 whole hours,
  // and 93784 % 3600 leaves 184, which is 3 minutes.
  int64_t hours = (seconds % 86400) / 3600;
  int64_t minutes = (seconds % 3600) / 60;
  int64_t secs = seconds % 60;
  return fmt::format("{}d {}h {}m {}s", days, hours, minutes, secs);
}

}  // namespace vestro
