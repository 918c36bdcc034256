/*
 * Reports the processes that used the most CPU time between two collections, each as a job entity
 * with metrics, properties and a topology record. Collect drives the work: it lists the processes,
 * compares them with the samples kept in old_metrics_, lets GetTopNProcesses choose, and then
 * makes the current listing the new baseline. The first collection only stores a baseline, so
 * figures appear from the second one on. The baseline and the time of the last run change together
 * under the lock that Collect holds.
 */
#include "agent/system/shared/job_collector.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/system/shared/proc_source.h"
#include "agent/utils/strings.h"

namespace vestro {
namespace {

constexpr int kDefaultIntervalSeconds = 300;
constexpr int kMinimumIntervalSeconds = 60;
constexpr int kDefaultMinUptimeMinutes = 30;
constexpr int kDefaultMaxJobs = 50;

// The first `n` bytes of `text` (for log lines).
std::string Cut(std::string_view text, size_t n) { return std::string(text.substr(0, n)); }

// hh:mm:ss of the local time.
std::string ClockTime(TimePoint t) { return FormatLocalTime(t).substr(11); }

double Seconds(WallClock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// source_ is built from host_ and opts_, so both members must be declared before it in the class:
// members are initialized in declaration order, not in the order written here.
JobCollector::JobCollector(const HostContext& host, std::string host_uuid,
                           JobCollectorOptions opts, Logger logger)
    : host_(host),
      uuid_{std::move(host_uuid)},
      opts_(std::move(opts)),
      logger_(std::move(logger)),
      source_(host_, kProcSourceName, opts_.PSCommand) {
  int interval = kDefaultIntervalSeconds;
  int min_uptime_minutes = kDefaultMinUptimeMinutes;
  if (opts_.Cfg) {
    const ProcessCollectionConfig& cfg = *opts_.Cfg;
    interval = cfg.interval_seconds;
    // Too small a value falls back to the default, not to the minimum: 45 becomes 300, not 60.
    // Zero and negative values do the same without a warning.
    if (interval < kMinimumIntervalSeconds) {
      if (interval > 0) {
        logger_.Warn("process_collection.interval_seconds=%d is below minimum (%d), using %d",
                     interval, kMinimumIntervalSeconds, kDefaultIntervalSeconds);
      }
      interval = kDefaultIntervalSeconds;
    }
    min_uptime_minutes = cfg.min_uptime_minutes;
    // Zero quietly means the default of 30 minutes; only a negative value is worth a warning. The
    // uptime limit therefore cannot be switched off with 0.
    if (min_uptime_minutes <= 0) {
      if (min_uptime_minutes < 0) {
        logger_.Warn("process_collection.min_uptime_minutes=%d is negative, using default %d",
                     min_uptime_minutes, kDefaultMinUptimeMinutes);
      }
      min_uptime_minutes = kDefaultMinUptimeMinutes;
    }
    max_jobs_ = cfg.maximum_processes > 0 ? cfg.maximum_processes : kDefaultMaxJobs;
    blacklist_ = cfg.blacklist;

    RE2::Options options;
    // RE2 would otherwise write its own message for a bad pattern, which is already logged below
    // together with the pattern. One bad pattern is dropped and the others still apply.
    options.set_log_errors(false);
    for (const std::string& pattern : cfg.blacklist_regex) {
      auto re = std::make_unique<RE2>(pattern, options);
      if (!re->ok()) {
        logger_.Error("failed to compile process blacklist regex %s: %s (skipping)",
                      Quote(pattern), re->error());
        continue;
      }
      blacklist_regex_.push_back(std::move(re));
    }
  }
  collection_interval_ = std::chrono::seconds(interval);
  // Widened before the multiplication, so that a large number of minutes cannot overflow int. The
  // default of 30 minutes gives 1800.
  min_uptime_secs_ = static_cast<int64_t>(min_uptime_minutes) * 60;
}

JobCollector::~JobCollector() = default;

// Plain entries match anywhere in the command text, and the expressions are unanchored too, so a
// short entry can exclude more commands than expected. Empty entries are passed over because an
// empty string is found in every command.
bool JobCollector::IsBlacklisted(std::string_view command) const {
  for (const std::string& entry : blacklist_) {
    if (!entry.empty() && command.find(entry) != std::string_view::npos) return true;
  }
  for (const auto& re : blacklist_regex_) {
    if (RE2::PartialMatch(command, *re)) return true;
  }
  return false;
}

// Takes the process table of the pass when reading is enabled and the source allows it, and
// otherwise parses the output of the ps command. An error from the table ends the listing without
// trying the command; only a successful result that holds no table falls through to it.
std::optional<std::vector<ProcessSample>> JobCollector::Listing(PassContext& pass) {
  if (opts_.ReadProc && source_.UseReader()) {
    auto table = PassProcessTable(pass, *host_.paths, source_, logger_);
    if (!table) {
      logger_.Error("Failed to list processes: %s", table.error().message);
      return std::nullopt;
    }
    if (*table) return JobListingFromTable(**table);
  }
  // A Run function in the options takes the place of the host's command runner.
  Result<std::string> out = opts_.Run ? opts_.Run(opts_.PSCommand)
                                      : host_.runner->ExecuteArgs(opts_.PSCommand);
  if (!out) {
    logger_.Error("Failed to list processes: %s", out.error().message);
    return std::nullopt;
  }
  return ParseJobListing(*out, opts_.HasElapsed, opts_.ParseElapsed);
}

// Reduces the listing to the processes worth tracking, keyed by ProcessKey. A failed listing gives
// an empty map.
std::map<std::string, ProcessSample> JobCollector::ListProcesses(PassContext& pass) {
  std::optional<std::vector<ProcessSample>> listing = Listing(pass);
  if (!listing) return {};
  std::map<std::string, ProcessSample> processes;
  for (ProcessSample& sample : *listing) {
    if (IsBlacklisted(sample.Command)) continue;
    // Applies only where the listing carries elapsed times. A process exactly at the limit is
    // kept: with 1800 seconds, 1799 is skipped and 1800 passes.
    if (opts_.HasElapsed && sample.ElapsedSecs < min_uptime_secs_) {
      if (logger_.debug_enabled()) {
        logger_.Debug("Skipping PID=%d (%s): uptime %ds < minimum %ds", sample.PID,
                      Cut(sample.Command, 30), sample.ElapsedSecs, min_uptime_secs_);
      }
      continue;
    }
    // The key must be made before the sample is moved into the map. If two rows share a key, the
    // later one stays.
    std::string key = ProcessKey(sample);
    processes.insert_or_assign(std::move(key), std::move(sample));
  }
  return processes;
}

// Ranks the processes by CPU time gained since the baseline. Those at or above time_diff_limit_
// are kept; if there are none, at most two that reach the lower limit are taken, so that a quiet
// host can still report something. It reads old_metrics_ without a lock of its own and relies on
// Collect holding it.
std::vector<JobCollector::ProcessDiff> JobCollector::GetTopNProcesses(
    const std::map<std::string, ProcessSample>& eligible, int n) const {
  std::vector<ProcessDiff> diffs;
  for (const auto& [key, current] : eligible) {
    auto old = old_metrics_.find(key);
    if (old == old_metrics_.end()) {
      logger_.Warn("No old metric for PID=%d (%s), skipping", current.PID,
                   Cut(current.Command, 30));
      continue;
    }
    const int64_t before = old->second.Sample.CPUTime;
    int64_t diff = current.CPUTime - before;
    // Set to 0 for the ranking only. Collect works out the difference again without this
    // correction and leaves out a process whose value is negative.
    if (diff < 0) {
      logger_.Warn("Negative CPU diff for PID %d (%s): %d -> %d, resetting to 0", current.PID,
                   Cut(current.Command, 30), before, current.CPUTime);
      diff = 0;
    }
    if (logger_.debug_enabled()) {
      logger_.Debug("Process PID=%d User=%s Command=%s CPUTime=%d->%d Diff=%d seconds", current.PID,
                    current.User, Cut(current.Command, 50), before, current.CPUTime, diff);
    }
    diffs.push_back(ProcessDiff{key, diff, current});
  }
  logger_.Info("Total processes with diffs calculated: %d", diffs.size());

  // The input comes from a map, so the stable sort leaves processes with equal gains in key order
  // and the choice between them is repeatable.
  std::stable_sort(diffs.begin(), diffs.end(), [](const ProcessDiff& a, const ProcessDiff& b) {
    return a.CPUTimeDiff > b.CPUTimeDiff;
  });

  std::vector<ProcessDiff> kept;
  for (const ProcessDiff& d : diffs) {
    if (d.CPUTimeDiff < time_diff_limit_) break;  // sorted: the rest are smaller
    logger_.Debug("✓ Process PID=%d passes timeDiffLimit (%d >= %d)", d.Process.PID,
                  d.CPUTimeDiff, time_diff_limit_);
    kept.push_back(d);
  }
  logger_.Info("Processes passing timeDiffLimit (%ds): %d", time_diff_limit_, kept.size());

  if (kept.empty()) {
    logger_.Info("No processes above timeDiffLimit, using timeDiffLimitMin (%ds) for top 2",
                 time_diff_limit_min_);
    // With n = 50 the fallback takes up to 2 processes, with n = 1 just one.
    const size_t limit = static_cast<size_t>(std::min(n, 2));
    for (const ProcessDiff& d : diffs) {
      if (kept.size() >= limit || d.CPUTimeDiff < time_diff_limit_min_) break;
      kept.push_back(d);
      logger_.Debug("✓ Process PID=%d passes timeDiffLimitMin (%d >= %d) [%d/%d]", d.Process.PID,
                    d.CPUTimeDiff, time_diff_limit_min_, kept.size(), limit);
    }
  }

  // The list is in descending order, so cutting it drops the smallest gains: of 80 kept with n =
  // 50, the top 50 remain.
  if (kept.size() > static_cast<size_t>(std::max(n, 0))) kept.resize(static_cast<size_t>(n));
  for (size_t i = 0; i < kept.size(); ++i) {
    const ProcessDiff& d = kept[i];
    if (logger_.debug_enabled()) {
      logger_.Debug("→ Selected top process #%d: PID=%d User=%s CPUDiff=%ds Command=%s", i + 1,
                    d.Process.PID, d.Process.User, d.CPUTimeDiff, Cut(d.Process.Command, 50));
    }
  }
  logger_.Info("Final top processes selected: %d", kept.size());
  return kept;
}

Result<CollectResult> JobCollector::Collect(PassContext& pass) {
  std::lock_guard<std::mutex> lock(mu_);
  CollectResult result;

  logger_.Debug("========== Starting Collection Cycle ==========");
  const TimePoint now = host_.clock->Now();
  const auto since = now - last_run_;
  // A wall clock set back behind the last collection would otherwise hold
  // collections off until it caught up again; such a pass starts afresh.
  const bool clock_went_back = !first_run_ && now < last_run_;
  // The second of tolerance keeps a pass that comes slightly early from being put off to the next
  // one: at an interval of 300 seconds, a pass after 299 is accepted and one after 298 is not.
  const bool should_collect = first_run_ || clock_went_back ||
                              since >= collection_interval_ - std::chrono::seconds(1);
  if (logger_.debug_enabled()) {
    logger_.Debug("Current time: %s, lastRun=%s, interval=%s, shouldCollect=%s", ClockTime(now),
                  ClockTime(last_run_), FormatDuration(collection_interval_),
                  should_collect ? "true" : "false");
  }
  // last_run_ is left alone here, so frequent early passes do not push the next collection back.
  if (!should_collect) {
    logger_.Info("Not at collection interval, returning empty results");
    return result;
  }

  std::map<std::string, ProcessSample> current = ListProcesses(pass);
  logger_.Debug("Current processes found: %d", current.size());
  logger_.Debug("Old metrics tracked: %d", old_metrics_.size());
  logger_.Debug(
      "Config: maxJobs=%d, timeDiffLimit=%ds, timeDiffLimitMin=%ds, minUptimeSecs=%ds, "
      "collectionInterval=%s",
      max_jobs_, time_diff_limit_, time_diff_limit_min_, min_uptime_secs_,
      FormatDuration(collection_interval_));

  if (first_run_ || clock_went_back) {
    if (clock_went_back) {
      logger_.Warn("Clock moved back from %s to %s, re-initializing baseline metrics",
                   FormatLocalTime(last_run_), FormatLocalTime(now));
    } else {
      logger_.Info("First run - initializing baseline metrics");
    }
    // Samples stamped before the clock was set back would lie in the future and give negative
    // elapsed times, so none of them may survive.
    old_metrics_.clear();
    for (const auto& [key, sample] : current) {
      old_metrics_[key] = ProcessSampleWithTimestamp{sample, now};
      if (logger_.debug_enabled()) {
        logger_.Debug("Initialized baseline for PID=%d User=%s Command=%s CPUTime=%d", sample.PID,
                      sample.User, Cut(sample.Command, 40), sample.CPUTime);
      }
    }
    first_run_ = false;
    last_run_ = now;
    logger_.Info("First run complete, returning empty metrics");
    return result;
  }

  std::map<std::string, ProcessSample> eligible;
  size_t added = 0;
  for (const auto& [key, sample] : current) {
    // A process seen for the first time has nothing to be compared with. It is stored now and can
    // be reported from the next collection on.
    if (old_metrics_.contains(key)) {
      eligible.emplace(key, sample);
    } else {
      old_metrics_[key] = ProcessSampleWithTimestamp{sample, now};
      ++added;
      if (logger_.debug_enabled()) {
        logger_.Debug("New process detected PID=%d User=%s Command=%s", sample.PID, sample.User,
                      Cut(sample.Command, 40));
      }
    }
  }
  logger_.Debug("Eligible processes (exist in previous sample): %d", eligible.size());
  logger_.Debug("New processes (added to tracking): %d", added);

  const std::vector<ProcessDiff> top = GetTopNProcesses(eligible, max_jobs_);
  logger_.Info("Building metrics for %d top processes", top.size());

  int index = 0;
  for (const ProcessDiff& d : top) {
    // The lookup cannot fail: the chosen keys come from eligible, and nothing is erased before
    // this loop ends. Keep the refresh of the baseline below it, or the differences would come out
    // as 0.
    const ProcessSampleWithTimestamp& old = old_metrics_.at(d.Key);
    const ProcessSample& p = d.Process;
    const int64_t cpu_diff = p.CPUTime - old.Sample.CPUTime;
    if (cpu_diff < 0) {
      logger_.Warn("WARNING: Negative CPU diff for PID=%d, skipping", p.PID);
      continue;
    }
    const double elapsed = Seconds(now - old.Timestamp);
    // Average number of cores in use: 150 CPU seconds gained over 300 seconds give 0.50. The guard
    // avoids a division by zero when no time has passed.
    const double per_second = elapsed > 0 ? static_cast<double>(cpu_diff) / elapsed : 0;
    const std::string item_id = uuid_.UUID + fmt::format("_job.{}", p.PID);
    logger_.Debug(
        "Metrics #%d: PID=%d UUID=%s CPUDiff=%ds TimeElapsed=%.1fsec CPUCore=%.2f RSS=%dKB "
        "VSZ=%dKB",
        ++index, p.PID, item_id, cpu_diff, elapsed, per_second, p.RSS, p.VSZ);

    MetricSet set;
    // This is the total CPU time of the process so far, while "time_difference" carries the
    // per-second rate and not the raw difference.
    set.AddMetricValue("time_1_sec", fmt::format("{}", p.CPUTime));
    set.AddMetricValue("time_difference", fmt::sprintf("%.2f", per_second));
    // RSS is converted from KB to bytes, so 2048 becomes 2097152; VSZ goes out in KB as it was
    // read.
    set.AddMetricValue("rss", fmt::format("{}", p.RSS * 1024));
    set.AddMetricValue("vzs", fmt::format("{}", p.VSZ));
    result.metrics.AddEntity(item_id, set);

    result.configurations.SetValue(item_id, "pid", fmt::format("{}", p.PID));
    result.configurations.SetValue(item_id, "user", p.User);
    result.configurations.SetValue(item_id, "command", p.Command);

    Architecture arch = NewBasicArchitecture(item_id, fmt::format("{}", p.PID), opts_.HWType,
                                             "job", opts_.AgentType);
    // Places the job under the host in the topology.
    arch.AddParent(uuid_.UUID);
    result.architectures.push_back(std::move(arch));
  }

  // Now is the baseline for the next collection; processes that ended leave.
  size_t removed = 0;
  // The iterator returned by erase continues the walk, since the erased one is no longer valid.
  // Without this step the map would grow with each process that ever passed the filters.
  for (auto it = old_metrics_.begin(); it != old_metrics_.end();) {
    if (current.contains(it->first)) {
      ++it;
    } else {
      it = old_metrics_.erase(it);
      ++removed;
    }
  }
  // Covers the processes that were not reported as well, so that each later difference spans the
  // time since this collection and not a longer stretch.
  for (const auto& [key, sample] : current) {
    old_metrics_[key] = ProcessSampleWithTimestamp{sample, now};
  }
  if (removed > 0) logger_.Debug("Cleaned up %d terminated processes from oldMetrics", removed);

  last_run_ = now;
  logger_.Info("Collection complete: %d entities, %d configs, %d architectures",
               result.metrics.entities().size(), result.configurations.size(),
               result.architectures.size());
  logger_.Info("========== Collection Cycle Complete ==========\n");
  return result;
}

std::unique_ptr<JobCollector> NewJobCollector(const HostContext& host, std::string host_uuid,
                                              JobCollectorOptions opts, Logger logger) {
  return std::make_unique<JobCollector>(host, std::move(host_uuid), std::move(opts),
                                        std::move(logger));
}

std::unique_ptr<JobCollector> NewJobCollector(const HostContext& host, std::string host_uuid,
                                              JobCollectorOptions opts) {
  // Fetched in a statement of its own because opts is moved from in the next call, and the order
  // in which arguments are evaluated is not fixed.
  Logger logger = GetLogger(opts.LoggerName);
  return NewJobCollector(host, std::move(host_uuid), std::move(opts), std::move(logger));
}

JobCollectorOptions LinuxJobCollectorOptions(std::shared_ptr<const ProcessCollectionConfig> cfg) {
  JobCollectorOptions opts;
  opts.Name = std::string(kJobCollectorName);
  opts.LoggerName = std::string(kJobLoggerName);
  opts.EntityType = EntityType(entity::kJob);
  opts.HWType = "linux";
  opts.AgentType = "linux";
  opts.PSCommand = std::string(kJobPsCommand);
  // Turns on the minimum uptime filter, which in turn needs a parser for the elapsed column.
  opts.HasElapsed = true;
  opts.ParseElapsed = ParseElapsedSeconds;
  opts.Cfg = std::move(cfg);
  opts.ReadProc = true;
  return opts;
}

// cfg may be null; the constructor then keeps the default interval and uptime and adds no
// blacklist.
std::unique_ptr<JobCollector> NewLinuxProcessCollector(
    const HostContext& host, std::string host_uuid,
    std::shared_ptr<const ProcessCollectionConfig> cfg, Logger logger) {
  return NewJobCollector(host, std::move(host_uuid), LinuxJobCollectorOptions(std::move(cfg)),
                         std::move(logger));
}

}  // namespace vestro
