/*
 * Turns the engine's container list and statistics answers into topology, properties and metrics.
 * A pass lists the containers, fetches the running ones' statistics into slots found by container
 * id, looks up the processes it needs for cgroup directories, and then walks the list once to fill
 * the result. Rates come from comparing a reading with the one kept in last_state_, so a
 * container's first reading yields none. The physical disks that filter block I/O are loaded apart
 * from this, at start-up or when a waiting engine first answers. When both locks are needed,
 * collect_mu_ is taken before mu_.
 */
#include "agent/system/linux/docker/container_collector.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/printf.h>

#include "agent/system/linux/block_device_source.h"
#include "agent/utils/file.h"
#include "agent/utils/strings.h"

namespace vestro {
namespace {

// A path before `Resolve`: directories are composed under it first and resolved once afterwards.
// The directories kept in cgroup_paths_ are already resolved and must not be resolved again.
constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

// Every key a stopped container reports as "0".
constexpr const char* kStoppedZeroKeys[] = {
    "size_rw",    "memory_used", "memory_available", "memory_free", "memory_usage",
    "cpu_number", "cpu_usage",   "cpu_cores_usage",  "read_bytes",  "write_bytes",
    "read_io",    "write_io",    "rx_bytes",         "tx_bytes",
};

// The id stands in only when the list of names is empty; a first name that is itself empty stays
// empty. One leading slash is dropped, so "/web" becomes "web".
std::string DisplayName(const ContainerSummary& c) {
  if (c.Names.empty()) return c.Id;
  std::string_view name = c.Names.front();
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return std::string(name);
}

// True for whatever `stat` can reach, directories included. Any error counts as absence, a denied
// permission as much as a missing file.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string Str(int64_t v) { return std::to_string(v); }

}  // namespace

// The engine client is not created here: TryInit makes it, or Collect when there is none yet. The
// socket path is resolved once and serves both.
DockerContainerCollector::DockerContainerCollector(const HostContext& host, std::string host_uuid,
                                                   Logger logger, DockerClientOptions options)
    : host_(host),
      uuid_{std::move(host_uuid)},
      options_(options),
      socket_path_(host.paths->Resolve(kDockerSocketPath)),
      log_(std::move(logger)),
      disks_source_(host, std::string(kBlockDeviceSource), "lsblk -d") {}

// Has three outcomes: an error when the socket cannot be found, success with waiting_ set when the
// list cannot be had, and success with the disks loaded.
Status DockerContainerCollector::TryInit() {
  {
    // The lock covers client_ and waiting_ and ends with this block, so the disks are loaded after
    // it is released and a slow `lsblk` does not hold up a pass through this lock.
    std::lock_guard lock(collect_mu_);
    struct stat st {};
    if (::stat(socket_path_.c_str(), &st) != 0) {
      // Saved at once, because the calls that build the message may change errno.
      const int err = errno;
      return Fail(fmt::sprintf("docker socket not found at %s: stat %s: %s", socket_path_,
                               socket_path_, std::strerror(err)));
    }
    client_ = NewDockerClient(socket_path_, options_);
    // Filled just to learn whether the list can be fetched and decoded; its contents are dropped
    // and the next pass asks again.
    std::vector<ContainerSummary> probe;
    if (auto st2 = client_->Get(kContainerListPath, probe); !st2) {
      // The engine may be starting, or busy: every pass asks again.
      waiting_ = true;
      log_.Warn("Failed to list containers at start-up (%s); trying again at every pass",
                st2.error().message);
      // Success, so the collector stays in use. The disks are not loaded yet; Collect does that
      // once the list arrives.
      return {};
    }
    waiting_ = false;
  }
  log_.Info("Docker container collector initialised, socket: %s", socket_path_);
  LoadPhysicalDisks();
  return {};
}

// Takes mu_ but must never take collect_mu_: Collect calls this while holding that lock, and a
// std::mutex locked twice by one thread can deadlock.
void DockerContainerCollector::LoadPhysicalDisks() {
  if (disks_source_.UseReader()) {
    auto facts = ReadBlockDeviceFacts(*host_.paths);
    if (facts) {
      // Built before locking, so that mu_ is held for little more than the exchange of the sets.
      std::set<std::string> disks = ReadPhysicalDisks(*facts);
      std::lock_guard lock(mu_);
      physical_disks_ = std::move(disks);
      log_.Info("Loaded %d physical disk entries", static_cast<int>(physical_disks_.size()));
      return;
    }
    // No return here: the same call goes on to the command, so a failed reader still gets its
    // disks in this attempt.
    disks_source_.FallBack(log_, facts.error());
  }
  // Runs before mu_ is taken, so nobody waits on that lock for a child process. If the command
  // fails, the set loaded earlier stays as it was.
  auto out = host_.runner->Run({"lsblk", "-d"});
  std::lock_guard lock(mu_);
  if (!out) {
    log_.Error("Failed to enumerate physical disks via lsblk: %s", out.error().message);
  } else {
    physical_disks_ = ParsePhysicalDisks(*out);
  }
  log_.Info("Loaded %d physical disk entries", static_cast<int>(physical_disks_.size()));
}

namespace {

// The names of `names` for a log line: the first few, then how many more.
std::string SomeNames(const std::vector<std::string>& names) {
  // Seven names a to g give "a, b, c, d, e and 2 more"; five or fewer are listed without the
  // ending.
  constexpr size_t kShown = 5;
  std::string out;
  for (size_t i = 0; i < names.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += ShortText(names[i], 64);
  }
  if (names.size() > kShown)
    out += fmt::sprintf(" and %d more", static_cast<int>(names.size() - kShown));
  return out;
}

}  // namespace

// The lock is held for the whole pass, requests included, since the per-container state is read
// and replaced throughout.
Result<CollectResult> DockerContainerCollector::Collect(PassContext& pass) {
  std::lock_guard lock(collect_mu_);
  CollectResult result;
  if (!client_) client_ = NewDockerClient(socket_path_, options_);
  // Every request of the pass ends by one deadline.
  const Deadline deadline = Deadline::After(options_.request_timeout);
  // One tally for the list and all statistics answers, reported once near the end of the pass.
  DecodeTrims trims;

  std::vector<ContainerSummary> containers;
  const EngineAnswer list = client_->Fetch(kContainerListPath, kMaxAnswerBytes, deadline);
  // Folds a failed request and an answer that does not decode into one status, so the branches
  // below treat them alike.
  Status listed = list.body ? DecodeJson(*list.body, containers, &trims) : Fail(list.body.error());
  if (waiting_) {
    if (!listed) {
      // Said once at start-up; until the engine answers, passes say nothing.
      log_.Debug("The engine does not list containers yet: %s", listed.error().message);
      // An empty result rather than an error: a waiting engine does not make the pass fail.
      return result;
    }
    waiting_ = false;
    log_.Info("Docker container collector initialised, socket: %s", socket_path_);
    // Must come before physical_disks_ is copied below, or this first full pass would work with a
    // set not yet loaded.
    LoadPhysicalDisks();
  } else if (!listed) {
    log_.Error("Failed to list containers: %s", listed.error().message);
    return Fail(Wrap("failed to list containers", listed.error()));
  }
  // A copy, so that mu_ is free during the requests and all containers of the pass are measured
  // against the same disks.
  std::set<std::string> disks;
  {
    std::lock_guard disks_lock(mu_);
    disks = physical_disks_;
  }
  log_.Info("Found %d containers", static_cast<int>(containers.size()));

  const std::string& host_uuid = uuid_.UUID;
  Architecture host_arch = client_->GetHostArch();
  host_arch.AddParent(host_uuid);
  // Copied out now, because the record is moved into the result on the next line while its id is
  // still needed as a parent of each container.
  const std::string host_item = host_arch.item_id;
  result.architectures.push_back(std::move(host_arch));

  // The statistics of every running container, asked side by side.
  std::vector<EngineRequest> requests;
  std::map<std::string, size_t> request_of;  // container id -> index in `requests`
  for (const ContainerSummary& c : containers) {
    // An id listed twice is asked for once, and both entries then share one reading.
    if (c.State != "running" || request_of.contains(c.Id)) continue;
    // Taken before the push, so it is the position the request is about to get: with A running, B
    // stopped and C running, A maps to 0 and C to 1.
    request_of[c.Id] = requests.size();
    requests.push_back(EngineRequest{ContainerStatsPath(c.Id), kMaxContainerAnswerBytes});
  }
  // Sized in advance so that answer i has its slot whatever the order of arrival.
  std::vector<StatsReading> readings(requests.size());
  // The callback refers to locals and updates `trims` without a lock, so it relies on GetEach
  // calling it one at a time and finishing before it returns.
  client_->GetEach(requests, deadline, [&](size_t i, EngineAnswer answer) {
    StatsReading& r = readings[i];
    // Taken before decoding, so that the time spent on a large answer does not count towards the
    // interval between readings.
    r.clock_read = host_.clock->Now();
    r.end = answer.end;
    r.status = answer.body ? DecodeJson(*answer.body, r.stats, &trims) : Fail(answer.body.error());
  });
  const bool cgroup_v2 = !requests.empty() && CgroupV2();
  // Needs the finished readings to tell which containers lack operation counts, and must precede
  // the loop below, where ContainerIOStat uses the processes found.
  FetchPids(containers, request_of, readings, cgroup_v2, deadline, trims);

  std::vector<std::string> late;       // no stats by the deadline
  std::vector<std::string> too_large;  // stats past their bound
  std::set<std::string> listed_ids;
  for (const ContainerSummary& c : containers) {
    // Noted for any state and before any `continue`, so a container whose statistics failed keeps
    // its earlier reading.
    listed_ids.insert(c.Id);
    const std::string name = DisplayName(c);
    log_.Debug("Processing container %s (ID: %s, Image: %s, State: %s)", ShortText(name),
               ShortText(c.Id), ShortText(c.Image), ShortText(c.State));

    Architecture arch = NewBasicArchitecture(c.Id, name, "docker", "container", "linux");
    arch.AddParent(host_uuid);
    arch.AddParent(host_item);
    result.architectures.push_back(std::move(arch));

    result.configurations.SetValue(c.Id, "name", name);
    result.configurations.SetValue(c.Id, "image", c.Image);
    result.configurations.SetValue(c.Id, "state", c.State);

    MetricSet set;
    if (c.State == "running") {
      // `at` finds an entry for each running container, since the request loop above used the same
      // test on the same list.
      const StatsReading& reading = readings[request_of.at(c.Id)];
      if (!reading.status) {
        if (reading.end == EngineAnswer::End::kTimedOut) {
          late.push_back(name);
        } else if (reading.end == EngineAnswer::End::kTooLarge) {
          too_large.push_back(name);
        } else {
          log_.Error("Failed to get stats for container %s: %s", ShortText(name),
                     reading.status.error().message);
        }
        // last_state_ is left alone, so the next good reading is measured from the older one:
        // after one missed pass at a minute's spacing, the rates cover about 120 seconds.
        continue;
      }
      if (!CollectRunning(c, name, disks, cgroup_v2, reading, set)) continue;
    } else {
      set.AddMetricValue("size_root_fs", Str(c.SizeRootFs));
      for (const char* key : kStoppedZeroKeys) set.AddMetricValue(key, "0");
      // Forgetting both makes a container that is started again begin without an old baseline and
      // have its cgroup directory looked up anew.
      last_state_.erase(c.Id);
      cgroup_paths_.erase(c.Id);
    }
    result.metrics.AddEntity(c.Id, set);
  }
  // A process id holds for this pass alone; by the next one the container may run as another
  // process.
  pass_pids_.clear();

  if (!late.empty()) {
    log_.Warn("No stats within %s from %d running containers (%s): no metrics for them this pass",
              FormatDuration(deadline.span), static_cast<int>(late.size()), SomeNames(late));
  }
  if (!too_large.empty()) {
    log_.Warn(
        "Stats answers larger than %d bytes from %d running containers (%s): no metrics for "
        "them this pass",
        static_cast<int>(kMaxContainerAnswerBytes), static_cast<int>(too_large.size()),
        SomeNames(too_large));
  }
  // Passed as an argument to "%s", so that a percent sign in the text is not taken for a format.
  if (trims.any()) log_.Warn("%s", DescribeTrims(trims, "containers", "an id"));

  // Readings of containers that are gone are never used again.
  std::erase_if(last_state_, [&](const auto& entry) { return !listed_ids.contains(entry.first); });
  std::erase_if(cgroup_paths_,
                [&](const auto& entry) { return !listed_ids.contains(entry.first); });
  return result;
}

void DockerContainerCollector::FetchPids(const std::vector<ContainerSummary>& containers,
                                         const std::map<std::string, size_t>& request_of,
                                         const std::vector<StatsReading>& readings, bool cgroup_v2,
                                         const Deadline& deadline, DecodeTrims& trims) {
  pass_pids_.clear();
  // Set on each call, for the single request ResolveCgroupPath may still make later in the pass.
  pass_deadline_ = deadline;
  if (!cgroup_v2) return;
  // The containers whose cgroup directory is to be found through their
  // process: those ContainerIOStat will look up, as CollectRunning calls it.
  std::vector<std::string> ids;
  for (const ContainerSummary& c : containers) {
    auto at = request_of.find(c.Id);
    if (c.State != "running" || at == request_of.end()) continue;
    const StatsReading& r = readings[at->second];
    // These tests must stay in step with CollectRunning. A container wrongly left out here is
    // still resolved, but by a request of its own instead of side by side with the rest.
    if (!r.status || r.stats.Memory.Limit == 0 || !r.stats.Blkio.IoServicedRecursive.empty()) {
      continue;
    }
    // A known or directly found directory needs no process. A cached one that proved unreadable
    // was dropped by ContainerIOStat, so its container gets here again.
    if (cgroup_paths_.contains(c.Id) || CgroupCandidate(c.Id)) continue;
    if (std::find(ids.begin(), ids.end(), c.Id) == ids.end()) ids.push_back(c.Id);
  }
  std::vector<EngineRequest> requests;
  for (const std::string& id : ids) {
    requests.push_back(EngineRequest{ContainerInspectPath(id), kMaxContainerAnswerBytes});
  }
  client_->GetEach(requests, deadline, [&](size_t i, EngineAnswer answer) {
    // Failures are stored as well, so a lookup that failed is not repeated within the pass. `ids`
    // and `requests` share their order, which is why i serves both.
    pass_pids_.emplace(ids[i], ContainerPidFrom(ids[i], answer.body));
  });
}

// Compares the new reading with the kept one and replaces that last, so each comparison has to
// stand before the assignment to last_state_.
bool DockerContainerCollector::CollectRunning(const ContainerSummary& c, const std::string& name,
                                              const std::set<std::string>& disks, bool cgroup_v2,
                                              const StatsReading& reading, MetricSet& set) {
  const ContainerStats& stats = reading.stats;
  const TimePoint clock_read = reading.clock_read;
  const std::optional<TimePoint> engine_read = ParseEngineTime(stats.Read);
  // Leaves before `set` or last_state_ is touched, so the earlier reading remains the baseline.
  if (stats.Memory.Limit == 0) {
    log_.Error("Memory limit is 0 for container %s, skipping", ShortText(name));
    return false;
  }
  set.AddMetricValue("size_rw", Str(c.SizeRw));
  set.AddMetricValue("size_root_fs", Str(c.SizeRootFs));

  const MemoryFigures mem = ComputeMemory(stats.Memory);
  set.AddMetricValue("memory_used", Str(mem.used));
  set.AddMetricValue("memory_available", Str(mem.available));
  set.AddMetricValue("memory_free", Str(mem.free));
  set.AddMetricValue("memory_usage", Str(mem.usage_percent));

  auto last = last_state_.find(c.Id);
  const bool has_last = last != last_state_.end();

  if (has_last) {
    auto cpu = ComputeCpu(stats.Cpu, last->second.cpuTotalUsage, last->second.systemCPUUsage);
    if (cpu) {
      set.AddMetricValue("cpu_number", Str(cpu->cpus));
      set.AddMetricValue("cpu_usage", Str(cpu->usage));
      set.AddMetricValue("cpu_cores_usage", cpu->cores);
    } else {
      log_.Debug("Container %s: CPU counter went down, skipping this interval", ShortText(name));
    }
  }

  BlockCounters block = BlockCountersFrom(stats.Blkio, disks);
  // Fills in operation counts alone; the byte counters stay those of the engine's answer.
  if (stats.Blkio.IoServicedRecursive.empty() && cgroup_v2) {
    for (const auto& [key, entry] : ContainerIOStat(c.Id)) {
      // Entries are matched by device number: with "8:0" as the sole disk, an entry for "253:0" is
      // dropped.
      if (!disks.contains(key)) continue;
      block.read_io[key] = entry.rios;
      block.write_io[key] = entry.wios;
    }
  }

  // Stays zero without an earlier reading, and a zero interval yields no rates.
  std::chrono::nanoseconds interval{0};
  if (has_last) {
    const ContainerLastState& prev = last->second;
    interval = ReadingInterval(prev.engineRead, engine_read, prev.clockRead, clock_read);
    if (interval <= std::chrono::nanoseconds::zero()) {
      log_.Debug(
          "Container %s: no time passed since the previous reading, skipping I/O and "
          "network rates",
          ShortText(name));
    }
  }
  // Adds `key` as a rate over the interval, when there is one.
  auto add_rate = [&](const char* key, int64_t delta) {
    // Without a rate the key is left out, not reported as zero, so a gap cannot be mistaken for an
    // idle container.
    if (auto rate = PerSecondOver(delta, interval)) set.AddMetricValue(key, Str(*rate));
  };

  if (has_last) {
    const ContainerLastState& prev = last->second;
    // Differences are taken per device, not on totals: if 8:0 goes from 100 to 130 and 8:16 falls
    // from 50 to 10, the delta is 30, where the totals would show a loss of 10.
    add_rate("read_bytes", CounterDelta(prev.readBytesCounter, block.read_bytes));
    add_rate("write_bytes", CounterDelta(prev.writeBytesCounter, block.write_bytes));
    add_rate("read_io", CounterDelta(prev.readIOCounter, block.read_io));
    add_rate("write_io", CounterDelta(prev.writeIOCounter, block.write_io));
  }

  int64_t rx = 0;
  int64_t tx = 0;
  for (const auto& [iface, net] : stats.Networks) {
    rx += net.RxBytes;
    tx += net.TxBytes;
  }
  if (has_last) {
    const ContainerLastState& prev = last->second;
    // A fall in either direction drops both: with rx going from 900 to 1000 and tx from 500 to 20,
    // the rise in rx is not reported either.
    if (rx < prev.rxBytes || tx < prev.txBytes) {
      // The interfaces were created anew (a restarted container): the old
      // reading says nothing about this interval.
      log_.Debug("Container %s: network counters went down, skipping this interval",
                 ShortText(name));
    } else {
      add_rate("rx_bytes", rx - prev.rxBytes);
      add_rate("tx_bytes", tx - prev.txBytes);
    }
  }

  ContainerLastState now;
  // Both times are kept, as it is not known yet whether the next answer will carry a usable engine
  // time to pair with this one.
  now.engineRead = engine_read;
  now.clockRead = clock_read;
  now.cpuTotalUsage = stats.Cpu.CpuUsage.TotalUsage;
  now.systemCPUUsage = stats.Cpu.SystemCpuUsage;
  // Empties the maps in `block`, so this must stay below the rate calculations that read them.
  now.readBytesCounter = std::move(block.read_bytes);
  now.writeBytesCounter = std::move(block.write_bytes);
  now.readIOCounter = std::move(block.read_io);
  now.writeIOCounter = std::move(block.write_io);
  now.rxBytes = rx;
  now.txBytes = tx;
  // Done even when figures were skipped above, so the next interval starts from this reading.
  // `last` points at this same entry and shows the new values from here on.
  last_state_[c.Id] = std::move(now);

  log_.Debug("Container %s: mem_used=%d, mem_available=%d, mem_free=%d, mem_usage=%d%%",
             ShortText(name), mem.used, mem.available, mem.free, mem.usage_percent);
  return true;
}

// In the unified hierarchy this file sits at the root of the mount; with separate v1 hierarchies
// there is none at that place.
bool DockerContainerCollector::CgroupV2() const {
  return FileExists(host_.paths->Resolve(std::string(kCgroupRoot) + "/cgroup.controllers"));
}

// An empty map stands for any failure, which is logged here; the caller then adds no operation
// counts and still reports the other metrics.
std::map<std::string, IoStatEntry> DockerContainerCollector::ContainerIOStat(
    const std::string& id) {
  std::string dir;
  if (auto it = cgroup_paths_.find(id); it != cgroup_paths_.end()) {
    dir = it->second;
  } else {
    auto resolved = ResolveCgroupPath(id);
    if (!resolved) {
      log_.Error("Failed to resolve cgroup path for container %s: %s", ShortText(id),
                 resolved.error().message);
      return {};
    }
    dir = *resolved;
    cgroup_paths_[id] = dir;
    log_.Debug("Resolved cgroup path for container %s: %s", id, dir);
  }
  auto entries = ReadIOStat(dir + "/io.stat");
  if (!entries) {
    log_.Error("Failed to read io.stat under %s: %s", dir, entries.error().message);
    // Drops a directory that no longer reads, so that the next pass resolves it afresh instead of
    // failing on the same path for good.
    cgroup_paths_.erase(id);
    return {};
  }
  return std::move(*entries);
}

// Tries the layout of Docker's systemd cgroup driver first, then that of cgroupfs. A directory
// counts only if it holds an io.stat, and it is returned resolved.
std::optional<std::string> DockerContainerCollector::CgroupCandidate(const std::string& id) const {
  // The id becomes part of a file name only when it cannot name another
  // directory.
  if (!IsPlainContainerId(id)) return std::nullopt;
  const std::string root(kCgroupRoot);
  for (const std::string& candidate :
       {root + "/system.slice/docker-" + id + ".scope", root + "/docker/" + id}) {
    const std::string dir = host_.paths->Resolve(candidate);
    if (FileExists(dir + "/io.stat")) return dir;
  }
  return std::nullopt;
}

// Goes from cheap to costly: the usual directories, then the process already asked for in this
// pass, then a request of its own. A stored failure is final for the pass and leads to no new
// request.
Result<std::string> DockerContainerCollector::ResolveCgroupPath(const std::string& id) {
  if (auto dir = CgroupCandidate(id)) return *dir;
  // Asked side by side with the others of the pass (FetchPids); alone, and
  // within the pass's deadline, when the directories changed meanwhile.
  auto it = pass_pids_.find(id);
  Result<int64_t> pid =
      it != pass_pids_.end()
          ? it->second
          : ContainerPidFrom(
                id,
                client_->Fetch(ContainerInspectPath(id), kMaxContainerAnswerBytes, pass_deadline_)
                    .body);
  if (!pid) return Fail(Wrap("failed to look up PID", pid.error()));
  return CgroupPathFromProc(*pid);
}

// For process 4321 this reads /proc/4321/cgroup, whose v2 entry has the form "0::/some/path". The
// directory is derived under the unresolved root and resolved on return, like those of
// CgroupCandidate.
Result<std::string> DockerContainerCollector::CgroupPathFromProc(int64_t pid) {
  const std::string file = host_.paths->Resolve(fmt::sprintf("/proc/%d/cgroup", pid));
  auto text = ReadFile(file);
  if (!text) return Fail(Wrap(fmt::sprintf("failed to read %s", file), text.error()));
  auto dir = CgroupV2Directory(*text, kCgroupRoot);
  if (!dir) return Fail(fmt::sprintf("no cgroup v2 entry in %s", file));
  return host_.paths->Resolve(*dir);
}

// Expects a path that is already resolved, as ContainerIOStat builds it from a kept directory.
Result<std::map<std::string, IoStatEntry>> DockerContainerCollector::ReadIOStat(
    const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    // An open failure is reported as it is; a failure while reading names
    // the file.
    if (text.error().message.starts_with("open ")) return Fail(text.error());
    return Fail(Wrap(fmt::sprintf("failed to read %s", path), text.error()));
  }
  return ParseIOStat(*text);
}

// Construction alone does not check the socket or load the disks; that is left to TryInit.
std::unique_ptr<DockerContainerCollector> NewDockerContainerCollector(const HostContext& host,
                                                                      std::string host_uuid,
                                                                      Logger logger,
                                                                      DockerClientOptions options) {
  return std::make_unique<DockerContainerCollector>(host, std::move(host_uuid), std::move(logger),
                                                    options);
}

}  // namespace vestro
