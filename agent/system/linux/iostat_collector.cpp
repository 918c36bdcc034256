/*
 * Turns cumulative disk counters into throughput, operation rates and latencies summed over the
 * devices. Each pass takes a snapshot, from /proc/diskstats or from `vmstat -d` when that file
 * cannot be used, and compares it with the one kept in `prev_`. The first pass therefore only
 * stores its snapshot and returns an empty result. Collect holds the mutex for the whole pass,
 * because it both reads and replaces `prev_`.
 */
#include "agent/system/linux/iostat_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/printf.h>

#include "agent/system/linux/diskstats_reader.h"
#include "agent/utils/strings.h"

namespace vestro {
namespace {

// The unit of the sector counts of /proc/diskstats (and so of `vmstat -d`).
constexpr double kKernelSectorBytes = 512;

// The entry names of a directory, or nullopt when it cannot be listed.
std::optional<std::vector<std::string>> ListDirectory(const std::string& path) {
  // The names include "." and "..", as readdir returns them.
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
  closedir(dir);
  return names;
}

// Local date, time and zone offset in RFC 3339 form ("Z" for UTC).
std::string FormatRFC3339(TimePoint t) {
  const std::time_t secs = WallClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  long offset = tm.tm_gmtoff;
  // Any zone with a zero offset is written as "Z", not just UTC.
  if (offset == 0) return out + "Z";
  const char sign = offset < 0 ? '-' : '+';
  // The sign is taken first, so division and remainder work on a positive number: 19800 seconds
  // give 5 hours and 1800 / 60 = 30 minutes, so "+05:30".
  if (offset < 0) offset = -offset;
  return out + fmt::sprintf("%c%02d:%02d", sign, offset / 3600, (offset % 3600) / 60);
}

}  // namespace

LinuxIOStatCollector::LinuxIOStatCollector(const HostContext& host, std::string host_uuid,
                                           Logger logger)
    : host_(host),
      uuid_{std::move(host_uuid)},
      logger_(std::move(logger)),
      diskstats_(host_, "/proc/diskstats", "vmstat -d") {}

// There are three outcomes: nullopt tells TakeSnapshot to run `vmstat -d` instead, an error fails
// the pass, and a value holds the parsed disks.
std::optional<Result<std::vector<ParsedIOStat>>> LinuxIOStatCollector::ReadDisks() {
  const std::string path = host_.paths->Proc("diskstats");
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    Error why{"open " + path + ": " + ToLower(std::strerror(err))};
    // These codes mean the file is absent or may not be opened, so the other source is worth
    // trying. A different error, such as running out of descriptors, is reported without
    // switching.
    if (err == ENOENT || err == EACCES || err == EPERM || err == ENOTDIR) {
      diskstats_.FallBack(logger_, why);
      return std::nullopt;
    }
    logger_.Error("Failed to read %s: %s", path, why.message);
    return Result<std::vector<ParsedIOStat>>(std::unexpected(std::move(why)));
  }
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    // An interrupted read is repeated; the text gathered so far is kept.
    if (errno == EINTR) continue;
    // The message is built before close, which could change errno.
    Error why{"read " + path + ": " + ToLower(std::strerror(errno))};
    close(fd);
    logger_.Error("Failed to read %s: %s", path, why.message);
    return Result<std::vector<ParsedIOStat>>(std::unexpected(std::move(why)));
  }
  close(fd);
  // The block directory listing is passed on as an optional, so failing to list it does not by
  // itself end the read here.
  auto disks = ReadDiskstats(text, ListDirectory(host_.paths->Sys("block")));
  if (!disks) logger_.Error("Failed to read %s: %s", path, disks.error().message);
  return disks;
}

Result<IOStatSnapshot> LinuxIOStatCollector::TakeSnapshot() {
  std::vector<ParsedIOStat> parsed;
  std::optional<Result<std::vector<ParsedIOStat>>> read;
  if (diskstats_.UseReader()) read = ReadDisks();
  // The outer optional says whether the reader produced an answer at all, the inner result whether
  // that answer is an error. Empty covers both a reader not in use and one that has just fallen
  // back.
  if (read) {
    if (!*read) return Fail(read->error());
    parsed = std::move(**read);
  } else {
    auto output = host_.cmd().Run({"vmstat", "-d"});
    if (!output) {
      logger_.Error("Failed to execute vmstat -d command: %s", output.error().message);
      return Fail(output.error());
    }
    parsed = FormatVmStatCmd(*output);
  }
  // The time is taken after the counters have been read, in both snapshots alike, so the interval
  // runs from the end of one read to the end of the next.
  IOStatSnapshot snap{host_.clock->Now(), {}};
  // If a device name occurs twice, the later line replaces the earlier one.
  for (const ParsedIOStat& disk : parsed) snap.PerDisk[disk.Device] = CountersOf(disk);
  if (logger_.debug_enabled()) {
    logger_.Debug("Took IO stat snapshot at %s, length: %d", FormatRFC3339(snap.Timestamp),
                  static_cast<int>(snap.PerDisk.size()));
  }
  return snap;
}

Result<CollectResult> LinuxIOStatCollector::Collect(PassContext& pass) {
  std::lock_guard lock(mu_);
  if (!prev_) {
    auto first = TakeSnapshot();
    if (!first) {
      logger_.Error("Failed to take initial IO stat snapshot: %s", first.error().message);
      return Fail(first.error());
    }
    // Rates need two readings, so this pass yields no metrics. A failed first snapshot leaves
    // `prev_` empty and the next pass tries again.
    prev_ = std::move(*first);
    return CollectResult{};
  }

  auto current = TakeSnapshot();
  // `prev_` is left alone on failure, so the next good pass covers a longer interval, which the
  // timestamps account for.
  if (!current) {
    logger_.Error("Failed to take current IO stat snapshot: %s", current.error().message);
    return Fail(current.error());
  }

  const double seconds =
      std::chrono::duration<double>(current->Timestamp - prev_->Timestamp).count();

  double reads = 0, writes = 0, read_bytes = 0, write_bytes = 0, read_ms = 0, write_ms = 0;
  // Only devices in the current snapshot are visited, so a disk that has disappeared adds nothing.
  for (const auto& [device, now] : current->PerDisk) {
    auto before = prev_->PerDisk.find(device);
    if (before == prev_->PerDisk.end()) continue;  // new since the last pass
    // Leaving the device out keeps a meaningless difference from the totals. Its new counters
    // still become the base for the next pass, so it is counted again then.
    if (now.DidCounterReset(before->second)) {
      logger_.Debug("Counter reset detected for device %s, skipping this interval", device);
      continue;
    }
    const DiskCounters d = before->second.Diff(now);
    if (logger_.debug_enabled()) logger_.Debug("Device: %s, Diff: %s", device, FormatCounters(d));
    reads += d.IOPSRead;
    writes += d.IOPSWrite;
    // For example, 2048 sectors are 1048576 bytes, which over 60 seconds is reported as 17476.27
    // per second.
    read_bytes += d.SectorsRead * kKernelSectorBytes;
    write_bytes += d.SectorsWrite * kKernelSectorBytes;
    read_ms += d.MSRead;
    write_ms += d.MSWrite;
  }
  logger_.Debug("Total IOPS Read: %f, Total IOPS Write: %f", reads, writes);
  logger_.Debug("Total Latency Read: %f, Total Latency Write: %f", read_ms, write_ms);
  // Taken from the summed time and operations of the counted devices, not from averages worked out
  // per device.
  const double read_latency = AverageLatency(read_ms, reads);
  const double write_latency = AverageLatency(write_ms, writes);
  logger_.Debug("Average Latency Read: %f ms, Average Latency Write: %f ms", read_latency,
                write_latency);

  MetricSet set;
  // The timestamps come from the wall clock, which may stand still or be set back. Rates are then
  // left out, which also avoids a division by zero; the latencies do not depend on the interval
  // and are still reported.
  if (seconds > 0) {
    set.AddMetricValue("read_data", fmt::sprintf("%.2f", read_bytes / seconds));
    set.AddMetricValue("write_data", fmt::sprintf("%.2f", write_bytes / seconds));
    set.AddMetricValue("read_iops", fmt::sprintf("%.2f", reads / seconds));
    set.AddMetricValue("write_iops", fmt::sprintf("%.2f", writes / seconds));
  } else {
    logger_.Debug("No time passed since the previous IO stat snapshot, no rates this interval");
  }
  set.AddMetricValue("read_latency", FormatShortestFixed(read_latency));
  set.AddMetricValue("write_latency", FormatShortestFixed(write_latency));

  // Done after the last use of both snapshots. It happens even when no rates were produced, so the
  // next interval starts from this reading.
  prev_ = std::move(*current);

  CollectResult result;
  const std::string& host_uuid = uuid_.UUID;
  // A new clock reading, so it may be slightly later than the snapshot's timestamp.
  const auto now_secs =
      std::chrono::duration_cast<std::chrono::seconds>(host_.clock->Now().time_since_epoch());
  result.configurations.SetValue(host_uuid, "disk-total",
                                 fmt::sprintf("%d", static_cast<long long>(now_secs.count())));
  // `set` is passed without a move because the debug line below still prints it.
  result.metrics.AddEntity(host_uuid, set);
  if (logger_.debug_enabled()) logger_.Debug("Collected IO stat metrics: %s", set.String());
  return result;
}

std::unique_ptr<LinuxIOStatCollector> NewLinuxIOStatCollector(const HostContext& host,
                                                              std::string host_uuid,
                                                              Logger logger) {
  return std::make_unique<LinuxIOStatCollector>(host, std::move(host_uuid), std::move(logger));
}

}  // namespace vestro
