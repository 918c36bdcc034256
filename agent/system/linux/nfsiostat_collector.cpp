/*
 * Gathers read and write figures for the host's NFS mounts, one pass at a time. A pass obtains the
 * text of two nfsiostat reports, either built from two reads of mountstats or printed by the tool
 * itself, has ParseNfsiostat take the figures from it, and files a metric set and a topology
 * record per mount. Collect holds the mutex for the whole pass. ReadMountstats and SwitchOff rely
 * on that, because they change the switch and its re-enable time without locking.
 */
#include "agent/system/linux/nfsiostat_collector.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include "agent/system/linux/nfsiostat_parser.h"
#include "agent/system/linux/nfsiostat_reader.h"
#include "agent/utils/file.h"
#include "agent/utils/strings.h"

namespace vestro {

// Works on calendar fields rather than adding 24 hours, since a day with a clock change is shorter
// or longer. mktime normalises the overflowing day: January 32 becomes February 1.
TimePoint NextLocalMidnight(TimePoint t) {
  const std::time_t now = WallClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mday += 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;  // let the zone decide (days with a clock change)
  const std::time_t midnight = std::mktime(&tm);
  // Without a usable local time, a full day later still gives the switch an end.
  if (midnight == static_cast<std::time_t>(-1)) return t + std::chrono::hours(24);
  return WallClock::from_time_t(midnight);
}

std::string MountstatsPath(const HostPaths& paths) {
  // /proc/self under a moved root would be the agent's own mounts, seen
  // from the host's process table; the host's are those of its process 1.
  if (paths.Proc() != "/proc") return paths.Proc("1/mountstats");
  return "/proc/self/mountstats";
}

// source_ is built from mountstats_, so that member must stay declared before it: members are
// initialised in declaration order, whatever the order of this list.
LinuxNFSCollector::LinuxNFSCollector(const HostContext& host, std::string host_uuid,
                                     bool can_collect, Logger logger)
    : host_(host),
      uuid_{std::move(host_uuid)},
      logger_(std::move(logger)),
      mountstats_(MountstatsPath(*host.paths)),
      source_(host, mountstats_, std::string(kNfsiostatPath) + " 30 2"),
      can_collect_(can_collect) {}

// Takes the same mutex as Collect, so a call made during a pass waits until that pass ends.
bool LinuxNFSCollector::can_collect() const {
  std::lock_guard lock(mu_);
  return can_collect_;
}

Result<CollectResult> LinuxNFSCollector::Collect(PassContext& pass) {
  std::lock_guard lock(mu_);
  CollectResult result;
  const TimePoint now = host_.clock->Now();

  if (!can_collect_) {
    logger_.Debug("Skipping NFS metrics collection because canCollect is false");
    // Unset here means the collector was constructed switched off; SwitchOff sets the time itself.
    if (!reenable_at_) reenable_at_ = NextLocalMidnight(now);
    if (now >= *reenable_at_) {
      can_collect_ = true;
      reenable_at_.reset();
      logger_.Debug("Setting canCollect to true for NFS metrics collection");
    }
    // The pass that turns the switch back on also ends here with an empty result; the next one
    // collects.
    return result;
  }

  std::string output;
  const Read read = source_.UseReader() ? ReadMountstats(now, output) : Read::kUseCommand;
  // SwitchOff has already logged the reason and set the re-enable time.
  if (read == Read::kSwitchedOff) return result;
  if (read == Read::kUseCommand) {
    auto probe = host_.runner->Run({std::string(kNfsiostatPath)});
    if (!probe) {
      SwitchOff(now, probe.error());
      return result;
    }
    // A failed run is read as empty output.
    auto run = host_.runner->Run({std::string(kNfsiostatPath), "30", "2"},
                                 CommandOptions{kNfsiostatTimeout});
    // On failure, a timeout included, output stays empty: the parser then finds no mounts and the
    // collector remains switched on.
    if (run) output = std::move(*run);
  }
  if (output.find("No NFS") != std::string::npos) {
    logger_.Debug("No NFS mount points were found");
    return result;
  }

  const std::string& host_uuid = uuid_.UUID;
  NfsiostatReport report = ParseNfsiostat(output, host_uuid);
  for (const NfsDataLine& line : report.data_lines) {
    logger_.Debug(line.six_values ? "Parsed second data line for mount %s: %s"
                                  : "Parsed data line for mount %s: %s",
                  line.mount_point, FormatList(line.match));
  }
  for (const NfsMountMetrics& mount : report.mounts) {
    MetricSet set;
    for (const auto& [key, value] : mount.metrics) set.AddMetricValue(key, value);
    result.metrics.AddEntity(mount.item_id, set);
    // Six-value mounts are filed as well; they just get no debug line here.
    if (!mount.six_values) {
      if (logger_.debug_enabled()) {
        logger_.Debug("Collected NFS metrics for mount %s: %s", mount.mount_point, set.String());
      }
    }
    Architecture arch =
        NewBasicArchitecture(mount.item_id, mount.mount_point, "linux", "nfs_iostat", "linux");
    arch.AddParent(host_uuid);
    result.architectures.push_back(std::move(arch));
  }

  // Reached with an empty report too, in which case the line shows the empty collection.
  const std::string line = "Collection: " + result.metrics.String() + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return result;
}

// The caller must hold mu_. Both fields are set together so that Collect finds a re-enable time
// whenever a failure has turned the switch off.
void LinuxNFSCollector::SwitchOff(TimePoint now, const Error& why) {
  can_collect_ = false;
  reenable_at_ = NextLocalMidnight(now);
  logger_.Warn(
      "Failed to execute nfsiostat command: %s. Will skip NFS metrics collection till the next "
      "day.",
      why.message);
}

// Fills output for the caller unless it returns kUseCommand or kSwitchedOff. A kDone with output
// left empty means the second read gave nothing usable.
LinuxNFSCollector::Read LinuxNFSCollector::ReadMountstats(TimePoint now, std::string& output) {
  // ReadFile fails with "open ..." when the file cannot be opened at all.
  const auto missing = [](const Error& e) { return e.message.starts_with("open "); };
  auto first_text = ReadFile(mountstats_);
  if (!first_text && missing(first_text.error())) {
    source_.FallBack(logger_, first_text.error());
    return Read::kUseCommand;
  }
  // What would make the tool's probe fail (it reads the file once) switches
  // collection off the same way.
  if (!first_text) {
    SwitchOff(now, first_text.error());
    return Read::kSwitchedOff;
  }
  auto first = ParseMountstats(*first_text);
  // The first report is built before the wait, so text that cannot be reported switches collection
  // off at once instead of after the interval.
  auto report = first ? NfsiostatFirstReport(*first) : Result<std::string>(Fail(first.error()));
  if (!report) {
    SwitchOff(now, Wrap(mountstats_, report.error()));
    return Read::kSwitchedOff;
  }
  // Without NFS mounts there is nothing to compare, so the pass ends without the wait or a second
  // read.
  if (!first->HasNfsMounts()) {
    output = std::move(*report);
    return Read::kDone;
  }

  // mu_ stays held during this wait, so an overlapping Collect starts its own pass after this one.
  host_.clock->SleepFor(kNfsiostatInterval);
  auto second_text = ReadFile(mountstats_);
  // An error from the second read, its parsing or its report is handed down this chain, so the
  // single check below covers all three.
  auto second = second_text ? ParseMountstats(*second_text)
                            : Result<MountstatsSample>(Fail(second_text.error()));
  auto interval =
      second ? NfsiostatIntervalReport(*first, *second,
                                       static_cast<int>(kNfsiostatInterval.count()))
             : Result<std::string>(Fail(second.error()));
  if (!interval) {
    // The tool loses its whole output when its second read fails.
    logger_.Error("Cannot compute the NFS figures from %s: %s", mountstats_,
                  interval.error().message);
    return Read::kDone;
  }
  // Both reports are needed although the figures come from the second: ParseNfsiostat uses a
  // mount's data lines from the second sighting of its heading on.
  output = std::move(*report) + *interval;
  return Read::kDone;
}

std::unique_ptr<LinuxNFSCollector> NewLinuxNFSCollector(const HostContext& host,
                                                        std::string host_uuid, bool can_collect,
                                                        Logger logger) {
  return std::make_unique<LinuxNFSCollector>(host, std::move(host_uuid), can_collect,
                                             std::move(logger));
}

}  // namespace vestro
