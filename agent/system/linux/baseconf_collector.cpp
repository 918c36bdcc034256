/*
 * Gathers the host's basic facts, such as processor, virtualization, operating system, uptime and
 * host name, as text properties under the host uuid. Collect decides whether a pass is due and
 * returns an empty result when it is not. GetCpuInfo does the gathering and calls GetLinuxOs and
 * GetUptime to add to the same collection. Most facts that cannot be read get a placeholder, so
 * one failure seldom stops the rest.
 */
#include "agent/system/linux/baseconf_collector.h"

#include <ctime>
#include <utility>

#include "agent/system/linux/baseconf_parser.h"
#include "agent/utils/file.h"
#include "agent/utils/strings.h"

namespace vestro {

namespace {

constexpr std::string_view kUnknown = "unknown";

// The minute of the local time.
int LocalMinute(TimePoint now) {
  std::time_t t = WallClock::to_time_t(now);
  std::tm tm{};
  // localtime_r fills the caller's own buffer, whereas localtime shares one between threads.
  localtime_r(&t, &tm);
  return tm.tm_min;
}

// The collection the way log lines print it: map[uuid:map[key:value ...]].
std::string Describe(const ConfigurationMetricsCollection& conf) {
  std::string text = "map[";
  bool first_item = true;
  for (const auto& [uuid, props] : conf.items()) {
    if (!first_item) text += ' ';
    first_item = false;
    text += uuid;
    text += ":map[";
    bool first_prop = true;
    for (const auto& [key, value] : props) {
      if (!first_prop) text += ' ';
      first_prop = false;
      text += key;
      text += ':';
      text += value;
    }
    text += ']';
  }
  text += ']';
  return text;
}

}  // namespace

LinuxBaseconfCollector::LinuxBaseconfCollector(const HostContext& host, std::string host_uuid,
                                               Logger logger)
    : host_(host), uuid_{std::move(host_uuid)}, logger_(std::move(logger)) {}

Result<CollectResult> LinuxBaseconfCollector::Collect(PassContext& pass) {
  // The lock is held while the commands run, so overlapping passes take turns and `first_run_` is
  // read and cleared by one at a time.
  std::lock_guard lock(mu_);
  CollectResult result;
  // After the first run, facts are gathered in minutes 0, 15, 30 and 45. A pass at 10:07 returns
  // nothing, and two passes within 10:15 both gather.
  if (first_run_ || LocalMinute(host_.clock->Now()) % 15 == 0) {
    GetCpuInfo(result.configurations, pass);
    // This is cleared even if lscpu failed, so the next attempt then waits for a quarter-hour
    // minute.
    first_run_ = false;
  }
  return result;
}

void LinuxBaseconfCollector::GetCpuInfo(ConfigurationMetricsCollection& out,
                                        PassContext& pass) {
  auto lscpu = host_.cmd().Run({"lscpu"});
  if (!lscpu) {
    logger_.Error("Error executing command: %s", lscpu.error().message);
    // Without lscpu nothing is reported in this pass, not even the uptime or host name, which come
    // later.
    return;
  }
  const std::string& uuid = uuid_.UUID;
  LscpuFacts facts = ParseLscpu(*lscpu);
  for (auto& [key, value] : facts.properties) out.SetValue(uuid, key, value);

  if (facts.cpu_mhz) {
    auto mhz = FormatCpuMhz(*facts.cpu_mhz);
    if (mhz) {
      out.SetValue(uuid, "cpu_mhz", *mhz);
    } else {
      logger_.Warn("Error parsing CPU MHz value: %s", mhz.error().message);
      // A clock value that cannot be formatted is passed on as lscpu printed it.
      out.SetValue(uuid, "cpu_mhz", *facts.cpu_mhz);
    }
  }

  auto virt = host_.cmd().Run({"systemd-detect-virt"});
  out.SetValue(uuid, "virtualization", virt ? *virt : std::string("n/a"));

  // The second lscpu call is made only when the first gave no clock. Each branch sets a value: the
  // formatted number, the raw text or "unknown".
  if (!facts.cpu_mhz) {
    auto table = host_.cmd().Run({"lscpu", "-e=MHZ"});
    if (!table) {
      logger_.Warn("Failed to execute lscpu -e command: %s", table.error().message);
      out.SetValue(uuid, "cpu_mhz", std::string(kUnknown));
    } else if (auto first = ParseLscpuMhzTable(*table); !first) {
      // A table without a value line (no clock known for any processor).
      out.SetValue(uuid, "cpu_mhz", std::string(kUnknown));
    } else if (auto mhz = FormatCpuMhz(*first); mhz) {
      out.SetValue(uuid, "cpu_mhz", *mhz);
    } else {
      logger_.Debug("Error parsing CPU MHz value from lscpu -e: %s", mhz.error().message);
      out.SetValue(uuid, "cpu_mhz", *first);
    }
  }

  GetLinuxOs(out);
  GetUptime(out);

  auto hostname = pass.HostName(host_.cmd());
  out.SetValue(uuid, "hostname", hostname ? *hostname : std::string(kUnknown));

  // The check avoids building the whole text when debug logging is off.
  if (logger_.debug_enabled()) logger_.Debug("Collected CPU info: %s", Describe(out));
}

void LinuxBaseconfCollector::GetLinuxOs(ConfigurationMetricsCollection& out) {
  const std::string& uuid = uuid_.UUID;
  // The first readable file wins, even if it is blank. Trimming removes the line break at its end.
  if (auto release = ReadFile(host_.paths->Resolve("/etc/system-release")); release) {
    out.SetValue(uuid, "OS", std::string(TrimSpace(*release)));
    return;
  }
  if (auto os_release = ReadFile(host_.paths->Resolve("/etc/os-release")); os_release) {
    out.SetValue(uuid, "OS", ParseOsReleasePrettyName(*os_release));
    return;
  }
  out.SetValue(uuid, "OS", std::string(kUnknown));
}

void LinuxBaseconfCollector::GetUptime(ConfigurationMetricsCollection& out) {
  auto text = ReadFile(host_.paths->Resolve("/proc/uptime"));
  if (!text) {
    logger_.Error("Failed to read uptime: %s", text.error().message);
    // Uptime has no placeholder: on failure the key is simply missing.
    return;
  }
  out.SetValue(uuid_.UUID, "uptime", FormatUptime(ParseUptimeSeconds(*text)));
}

std::unique_ptr<LinuxBaseconfCollector> NewLinuxBaseconfCollector(const HostContext& host,
                                                                  std::string host_uuid,
                                                                  Logger logger) {
  return std::make_unique<LinuxBaseconfCollector>(host, std::move(host_uuid), std::move(logger));
}

}  // namespace vestro
