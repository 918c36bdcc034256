/*
 * Gathers kernel log messages at most once an hour, from the kernel log device when it can be used
 * and otherwise by one dmesg run per level. Collect checks the interval, fixes the window start
 * and tries CollectFromKmsg first; an empty optional from it sends the same pass on to
 * CollectFromCommand. Both helpers write available_ without locking, so they must be called with
 * mu_ held, as Collect does.
 */
#include "agent/system/linux/syslog_collector.h"

#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include "agent/system/linux/kmsg_reader.h"
#include "agent/system/linux/kmsg_source.h"
#include "agent/system/linux/syslog_parser.h"

namespace vestro {

namespace {

// The command path runs dmesg once per element and appends the results, so this order is the order
// of the levels in what Collect returns.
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

// kmsg_ and last_run_ are built from the member host_, so host_ must stay declared before them.
LinuxSyslogCollector::LinuxSyslogCollector(const HostContext& host, std::string host_uuid,
                                           Logger logger, std::function<int64_t()> boot_seconds)
    : host_(host),
      uuid_{std::move(host_uuid)},
      logger_(std::move(logger)),
      boot_seconds_(boot_seconds ? std::move(boot_seconds) : &DmesgBootSeconds),
      kmsg_(host_, "/dev/kmsg", "dmesg"),
      last_run_(host_.clock->Now()) {
  CheckAvailability();
}

void LinuxSyslogCollector::CheckAvailability() {
  if (kmsg_.UseReader()) {
    auto probe = ProbeKmsg(host_.paths->Dev("kmsg"));
    // Only a missing device leads on to the command. Another probe error marks the collector
    // unavailable but does not call FallBack.
    if (probe || !probe.error().missing) {
      std::lock_guard lock(mu_);
      available_ = probe.has_value();
      if (!probe) {
        logger_.Warn("dmesg probe failed, syslog collection unavailable: %s",
                     probe.error().error.message);
      }
      return;
    }
    kmsg_.FallBack(logger_, probe.error().error);
  }
  // Only the success of this run counts; its output is not parsed.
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
  // Too early is a success with no entries, not an error. After a gathering at 10:00:00, a call at
  // 10:59:59 returns here and one at 11:00:00 goes on.
  if (now - last_run_ < kInterval) return std::vector<SyslogEntry>{};
  // Set before reading, so a failed gathering uses up its hour too.
  last_run_ = now;
  const int64_t window_start = UnixSeconds(now - kInterval);
  if (kmsg_.UseReader()) {
    // A filled optional holds either the entries or a read error, and both are returned as they
    // are. A device that fails without being missing does not start the command.
    if (auto read = CollectFromKmsg(window_start)) return std::move(*read);
  }
  return CollectFromCommand(window_start);
}

std::optional<Result<std::vector<SyslogEntry>>> LinuxSyslogCollector::CollectFromKmsg(
    int64_t window_start) {
  const std::string path = host_.paths->Dev("kmsg");
  auto records = ReadKmsg(path);
  if (!records) {
    if (records.error().missing) {
      // The device can disappear after a good probe. available_ is left alone here because the
      // command run that follows in this pass sets it.
      kmsg_.FallBack(logger_, records.error().error);
      return std::nullopt;
    }
    available_ = false;
    logger_.Error("Failed to read the kernel log: %s", records.error().error.message);
    return Result<std::vector<SyslogEntry>>(std::unexpected(records.error().error));
  }
  const KmsgView view = CommandKmsgView(boot_seconds_());
  const std::vector<KmsgRecord> parsed = ParseKmsgRecords(*records);
  std::vector<DmesgLevelEntries> levels =
      ReadKmsgLevels(parsed, view, kLevels, uuid_.UUID, window_start);
  std::vector<SyslogEntry> entries;
  for (DmesgLevelEntries& level : levels) {
    // A bad timestamp costs only its own line; the gathering still counts as successful.
    for (const auto& bad : level.bad_timestamps) {
      logger_.Error("Failed to parse timestamp %s: %s", bad.timestamp, bad.error.message);
    }
    for (auto& entry : level.entries) entries.push_back(std::move(entry));
  }
  available_ = true;
  return Result<std::vector<SyslogEntry>>(std::move(entries));
}

Result<std::vector<SyslogEntry>> LinuxSyslogCollector::CollectFromCommand(int64_t window_start) {
  std::vector<SyslogEntry> entries;
  for (std::string_view level : kLevels) {
    auto output = host_.cmd().Run(DmesgArgs(level));
    if (!output) {
      // The first failing level ends the loop, and the levels after it are not run.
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
