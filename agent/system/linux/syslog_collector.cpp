#include "agent/system/linux/syslog_collector.h"

#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include "agent/system/linux/syslog_parser.h"

namespace vestro {

namespace {

constexpr std::array<std::string_view, 5> kLevels = {"alert", "crit", "err", "warn", "emerg"};
constexpr std::string_view kLevelFlag = "--level=";
constexpr std::string_view kIsoFlag = "--time-format=iso";
constexpr auto kInterval = std::chrono::hours(1);

std::vector<std::string> DmesgArgs(std::string_view level) {
  return {"dmesg", std::string(kIsoFlag), std::string(kLevelFlag) + std::string(level)};
}

int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

LinuxSyslogCollector::LinuxSyslogCollector(const HostContext& host, std::string host_uuid,
                                           Logger logger)
    : host_(host),
      uuid_{std::move(host_uuid)},
      logger_(std::move(logger)),
      last_run_(host_.clock->Now()) {
  CheckAvailability();
}

void LinuxSyslogCollector::CheckAvailability() {
  auto probe = host_.cmd().Run(DmesgArgs("err"));
  std::lock_guard lock(mu_);
  available_ = probe.has_value();
  if (!probe) {
    logger_.Warn("dmesg probe failed, syslog collection unavailable: %s", probe.error().message);
  }
}

bool LinuxSyslogCollector::IsAvailable() {
  std::lock_guard lock(mu_);
  return available_;
}

Result<std::vector<SyslogEntry>> LinuxSyslogCollector::Collect() {
  std::lock_guard lock(mu_);
  TimePoint now = host_.clock->Now();
  if (now - last_run_ < kInterval) return std::vector<SyslogEntry>{};
  last_run_ = now;
  const int64_t window_start = UnixSeconds(now - kInterval);

  std::vector<SyslogEntry> entries;
  for (std::string_view level : kLevels) {
    auto output = host_.cmd().Run(DmesgArgs(level));
    if (!output) {
      available_ = false;
      // A failed run leaves no output to show.
      logger_.Error("Failed to execute dmesg command: %s (%s)", output.error().message,
                    std::string());
      return std::unexpected(output.error());
    }
    DmesgLevelEntries parsed = ParseDmesgLevel(*output, level, uuid_.UUID, window_start);
    for (const auto& bad : parsed.bad_timestamps) {
      logger_.Error("Failed to parse timestamp %s: %s", bad.timestamp, bad.error.message);
    }
    for (auto& entry : parsed.entries) entries.push_back(std::move(entry));
  }
  available_ = true;
  return entries;
}

std::unique_ptr<LinuxSyslogCollector> NewLinuxSyslogCollector(const HostContext& host,
                                                              std::string host_uuid,
                                                              Logger logger) {
  return std::make_unique<LinuxSyslogCollector>(host, std::move(host_uuid), std::move(logger));
}

}  // namespace vestro
