// The top-process collector ("linux_jobs", entity type "job", logger
// "linux_process").
//
// Every collection interval (300 seconds by default; a pass up to one second
// early still counts) it lists all processes and compares each process's cumulative CPU time with the baseline
// recorded at the previous collection. The processes that used the most CPU
// in the interval (at least 2 seconds; when none did, at most the top 2 with
// at least 1 second) are reported, at most `maximum_processes` of them, as
// "job" entities under the item id host uuid + "_job." + PID:
//   metrics    "time_1_sec" (cumulative CPU seconds), "time_difference"
//              (CPU seconds per second over the interval, "%.2f"), "rss"
//              (bytes), "vzs" (kilobytes as listed);
//   properties "pid", "user", "command";
//   topology   one record per job under the host.
// The first collection only records the baseline. Processes younger than the
// minimum uptime and blacklisted commands (substrings and RE2 expressions,
// searched anywhere in the command) are never tracked. Passes between
// collections return empty results at once. All time comes from the `Clock`.
//
// The listing: with `ReadProc` (Linux) and unless the host context asks for
// commands, the pass's shared scan of /proc (proc_source.h), which gives
// what `ps` would; when /proc lacks what the scan needs, one WARN and `ps`
// from then on. Otherwise `ps`, run as an argument vector, and its parser.
//
// Failure: `Collect` never fails. A failing `ps` or scan counts as an empty listing
// (logged at ERROR): nothing is reported and the baseline is emptied.
// Blacklist expressions that do not compile are logged at ERROR at
// construction and left out.
//
// Ownership: the objects referenced by the `HostContext` outlive the
// collector. Thread safety: `Collect` may be called from several threads;
// calls are serialised by the collector's own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/collector/collector.h"
#include "agent/collector/source_choice.h"
#include "agent/config/yaml_config.h"
#include "agent/logger/logger.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"
#include "agent/system/shared/job_parser.h"
#include "agent/utils/clock.h"

namespace re2 {
class RE2;
}

namespace vestro {

inline constexpr std::string_view kJobCollectorName = "linux_jobs";
inline constexpr std::string_view kJobLoggerName = "linux_process";
inline constexpr std::string_view kJobPsCommand =
    "ps -aeo pid,user,time,etimes,vsize,rssize,args";

// How one platform's instance of the collector is set up.
struct JobCollectorOptions {
  std::string Name;
  std::string LoggerName;
  ::vestro::EntityType EntityType;
  std::string HWType;
  std::string AgentType;
  std::string PSCommand;  // split at blanks and run as an argument vector
  bool HasElapsed = true;
  ElapsedParser ParseElapsed;  // null: decimal seconds
  std::shared_ptr<const ProcessCollectionConfig> Cfg;  // may be null
  // Runs PSCommand; null: the host's runner (`ExecuteArgs`).
  std::function<Result<std::string>(const std::string&)> Run;
  // Lists the processes from /proc by default instead of running PSCommand
  // (which must then have the elapsed column).
  bool ReadProc = false;
};

// A process as recorded at a collection.
struct ProcessSampleWithTimestamp {
  ProcessSample Sample;
  TimePoint Timestamp;
};

class JobCollector final : public Collector {
 public:
  JobCollector(const HostContext& host, std::string host_uuid, JobCollectorOptions opts,
               Logger logger);
  ~JobCollector() override;

  // Never fails.
  [[nodiscard]] Result<CollectResult> Collect(PassContext& pass) override;
  using Collector::Collect;
  EntityType GetEntityType() const override { return opts_.EntityType; }
  std::string Name() const override { return opts_.Name; }
  [[nodiscard]] Status TryInit() override { return {}; }

  // The settings in force after the corrections made at construction.
  std::chrono::seconds collection_interval() const { return collection_interval_; }
  int64_t min_uptime_secs() const { return min_uptime_secs_; }
  int max_jobs() const { return max_jobs_; }
  size_t blacklist_regex_count() const { return blacklist_regex_.size(); }

 private:
  struct ProcessDiff {
    std::string Key;
    int64_t CPUTimeDiff = 0;
    ProcessSample Process;
  };

  std::map<std::string, ProcessSample> ListProcesses(PassContext& pass);
  // The listing of `ps` or of the scan; nullopt after a logged failure.
  std::optional<std::vector<ProcessSample>> Listing(PassContext& pass);
  bool IsBlacklisted(std::string_view command) const;
  std::vector<ProcessDiff> GetTopNProcesses(const std::map<std::string, ProcessSample>& eligible,
                                            int n) const;

  HostContext host_;
  SystemUUID uuid_;
  JobCollectorOptions opts_;
  Logger logger_;
  SourceChoice source_;  // /proc or PSCommand

  std::mutex mu_;  // guards the three fields below across overlapping passes
  std::map<std::string, ProcessSampleWithTimestamp> old_metrics_;
  bool first_run_ = true;
  TimePoint last_run_{};

  int max_jobs_ = 50;
  int64_t time_diff_limit_ = 2;
  int64_t time_diff_limit_min_ = 1;
  std::chrono::seconds collection_interval_{300};
  int64_t min_uptime_secs_ = 30 * 60;
  std::vector<std::string> blacklist_;
  std::vector<std::unique_ptr<re2::RE2>> blacklist_regex_;
};

// A collector from platform options, logging through `logger`.
std::unique_ptr<JobCollector> NewJobCollector(const HostContext& host, std::string host_uuid,
                                              JobCollectorOptions opts, Logger logger);
// The same, logging through the logger named by `opts.LoggerName`.
std::unique_ptr<JobCollector> NewJobCollector(const HostContext& host, std::string host_uuid,
                                              JobCollectorOptions opts);

// The Linux options: `ps -aeo pid,user,time,etimes,vsize,rssize,args`,
// elapsed seconds, hardware and agent type "linux", /proc read in process.
JobCollectorOptions LinuxJobCollectorOptions(std::shared_ptr<const ProcessCollectionConfig> cfg);

// The Linux instance; `cfg` is the `process_collection` section (null: the
// defaults).
std::unique_ptr<JobCollector> NewLinuxProcessCollector(
    const HostContext& host, std::string host_uuid,
    std::shared_ptr<const ProcessCollectionConfig> cfg,
    Logger logger = GetLogger(std::string(kJobLoggerName)));

}  // namespace vestro
