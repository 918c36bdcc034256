/*
 * Turns a series of published utilisation readings into process list snapshots. Collect samples
 * first, then takes one of two delivery paths, which share the trigger test, the read of the
 * process list and the snapshot builder. The windows, the cooldown, the last hour sent and the
 * held snapshot carry over between passes; the private methods take no lock and rely on the one
 * Collect holds.
 */
#include "agent/system/shared/ps_collector.h"

#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "agent/system/shared/proc_source.h"
#include "agent/system/shared/ps_parser.h"
#include "agent/utils/numbers.h"
#include "agent/utils/strings.h"

namespace vestro {
namespace {

// The start of the local hour `t` falls in, and its local minute.
struct LocalHour {
  TimePoint start;
  int minute = 0;
};

LocalHour HourOf(TimePoint t) {
  const std::time_t secs = WallClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Subtracting the local minutes and seconds also works in zones whose offset is not a whole
  // number of hours: 14:37:25 loses 37 * 60 + 25 = 2245 seconds. Whole seconds make passes of the
  // same hour yield equal starts.
  return LocalHour{WallClock::from_time_t(secs - tm.tm_min * 60 - tm.tm_sec), tm.tm_min};
}

int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Members initialise in declaration order, so source_ can use host_ and opts_; it must read the
// command from the member, as the parameter is already moved from.
LinuxPsCollector::LinuxPsCollector(const HostContext& host, std::string host_uuid,
                                   std::shared_ptr<const PsConfig> cfg, bool self_monitoring,
                                   PsCollectorOptions opts, Logger logger)
    : host_(host),
      uuid_{std::move(host_uuid)},
      opts_(std::move(opts)),
      source_(host_, kProcSourceName, opts_.PSCommand),
      cfg_(cfg ? std::move(cfg)
               : std::make_shared<const PsConfig>(PsConfig{kDefaultPsCpuThreshold, {}, false})),
      self_monitoring_(self_monitoring),
      logger_(std::move(logger)) {}

void LinuxPsCollector::Sample(const ServerStats& stats) {
  // A reading not yet published is left out instead of counting as 0; one not refreshed since the
  // last pass is pushed again.
  if (opts_.CpuUtilFunc) {
    if (ServerStat cpu = opts_.CpuUtilFunc(stats); cpu.present) cpu_window_.push(cpu.value);
  }
  if (opts_.MemUtilFunc) {
    if (ServerStat mem = opts_.MemUtilFunc(stats); mem.present) mem_window_.push(mem.value);
  }
}

std::optional<std::string> LinuxPsCollector::EvaluateTrigger() const {
  if (!cfg_->cpu || !cpu_window_.full()) return std::nullopt;
  const double average = cpu_window_.average();
  // An average equal to the threshold triggers: 70, 75, 80, 85 and 90 sum to 400, the mean is 80,
  // and a threshold of 80 gives "CPU 80%".
  if (average < *cfg_->cpu) return std::nullopt;
  return fmt::sprintf("CPU %.0f%%", average);
}

Result<std::vector<ProcessInfo>> LinuxPsCollector::ReadProcesses(PassContext& pass,
                                                                 TimePoint now) {
  if (opts_.ReadProc && source_.UseReader()) {
    auto table = PassProcessTable(pass, *host_.paths, source_, logger_);
    if (!table) {
      logger_.Error("Failed to read processes: %s", table.error().message);
      return Fail(table.error());
    }
    // A null table is no error and falls through to the command, whereas a scan error has already
    // ended the read without trying it.
    if (*table) return PsSnapshotFromTable(**table, now);
  }
  Result<std::string> out = opts_.Run ? opts_.Run(opts_.PSCommand)
                                      : host_.runner->ExecuteArgs(opts_.PSCommand);
  if (!out) {
    logger_.Error("Failed to read processes: %s", out.error().message);
    return Fail(out.error());
  }
  return ParsePsSnapshot(*out, opts_.HasHeader, now, opts_.ParseElapsed);
}

ProcessSnapshot LinuxPsCollector::MakeSnapshot(std::string reason,
                                               std::vector<ProcessInfo> processes,
                                               TimePoint now) const {
  ProcessSnapshot snapshot;
  snapshot.ItemId = uuid_.UUID;
  snapshot.Timestamp = UnixSeconds(now);
  snapshot.Reason = std::move(reason);
  snapshot.Processes = std::move(processes);
  return snapshot;
}

Result<std::vector<ProcessSnapshot>> LinuxPsCollector::Collect(PassContext& pass) {
  std::lock_guard<std::mutex> lock(mu_);
  // Sampling before the choice of mode keeps the window moving in cooldown passes and lets the
  // trigger see this pass's reading.
  Sample(pass.State().Stats());
  return self_monitoring_ ? CollectWithCooldown(pass) : CollectHourly(pass);
}

Result<std::vector<ProcessSnapshot>> LinuxPsCollector::CollectWithCooldown(PassContext& pass) {
  if (cooldown_ > 0) {
    --cooldown_;
    return std::vector<ProcessSnapshot>{};
  }
  std::optional<std::string> reason = EvaluateTrigger();
  if (!reason) return std::vector<ProcessSnapshot>{};

  const TimePoint now = host_.clock->Now();
  auto processes = ReadProcesses(pass, now);
  if (!processes) return Fail(processes.error());
  // Set only after a successful read, so a failed one leaves the next pass free to evaluate again.
  // After a capture at pass 5, passes 6 to 9 count 4 down to 0 and pass 10 evaluates.
  cooldown_ = kPsCooldownPasses;
  logger_.Info("Capturing process snapshot (%d processes), reason: %s", processes->size(),
               Quote(*reason));
  std::vector<ProcessSnapshot> out;
  out.push_back(MakeSnapshot(std::move(*reason), std::move(*processes), now));
  return out;
}

Result<std::vector<ProcessSnapshot>> LinuxPsCollector::CollectHourly(PassContext& pass) {
  const TimePoint now = host_.clock->Now();
  // Tested before the hour gate, so a capture made in the sending pass itself replaces the held
  // one and goes out at once.
  if (std::optional<std::string> reason = EvaluateTrigger()) {
    auto processes = ReadProcesses(pass, now);
    if (!processes) return Fail(processes.error());
    pending_ = MakeSnapshot(std::move(*reason), std::move(*processes), now);
    logger_.Info("Captured process snapshot for this hour (%d processes), reason: %s",
                 pending_->Processes.size(), Quote(pending_->Reason));
  }

  const LocalHour hour = HourOf(now);
  // The start is a point in time, not an hour number, so an hour repeated when the clocks go back
  // gets its own delivery.
  if (hour.minute != 0 || hour.start == last_hour_sent_) return std::vector<ProcessSnapshot>{};
  last_hour_sent_ = hour.start;

  if (!pending_) {
    auto processes = ReadProcesses(pass, now);
    if (!processes) return Fail(processes.error());
    pending_ = MakeSnapshot("hourly", std::move(*processes), now);
  }
  std::vector<ProcessSnapshot> out;
  out.push_back(std::move(*pending_));
  // Moving from the value leaves the optional engaged; without the reset the next hour would find
  // a snapshot held and send the moved-from one.
  pending_.reset();
  logger_.Info("Sending hourly process snapshot (%d processes), reason: %s",
               out.front().Processes.size(), Quote(out.front().Reason));
  return out;
}

std::unique_ptr<LinuxPsCollector> NewPsCollector(const HostContext& host, std::string host_uuid,
                                                 std::shared_ptr<const PsConfig> cfg,
                                                 bool self_monitoring, PsCollectorOptions opts,
                                                 Logger logger) {
  return std::make_unique<LinuxPsCollector>(host, std::move(host_uuid), std::move(cfg),
                                            self_monitoring, std::move(opts), std::move(logger));
}

PsCollectorOptions LinuxPsCollectorOptions() {
  PsCollectorOptions opts;
  opts.LoggerName = std::string(kPsLoggerName);
  opts.PSCommand = std::string(kPsCommand);
  // Must agree with --no-headers in the command: with true the parser would drop the first
  // process.
  opts.HasHeader = false;
  // Text that does not parse counts as 0 seconds, which makes the process appear to have started
  // at the capture time.
  opts.ParseElapsed = [](std::string_view text) -> int64_t {
    auto value = ParseInt64(text);
    return value ? *value : 0;
  };
  opts.CpuUtilFunc = &ServerStats::GetServerCpuUtil;
  opts.MemUtilFunc = &ServerStats::GetServerMemUtil;
  opts.ReadProc = true;
  return opts;
}

std::unique_ptr<LinuxPsCollector> NewLinuxPsCollector(const HostContext& host,
                                                      std::string host_uuid,
                                                      std::shared_ptr<const PsConfig> cfg,
                                                      bool self_monitoring, Logger logger) {
  return NewPsCollector(host, std::move(host_uuid), std::move(cfg), self_monitoring,
                        LinuxPsCollectorOptions(), std::move(logger));
}

}  // namespace vestro
