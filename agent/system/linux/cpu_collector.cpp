/*
 * Produces the host's CPU metrics from three sources read side by side. CollectPass sends the
 * minute-long vmstat sample and the core count to shared workers, reads the load average itself,
 * then waits for both. RunSource separates a source's value from its status, which goes to a queue
 * shared by the three; an error there ends the pass before the metrics are computed. Otherwise the
 * parsers and ComputeCpuMetrics build the values, the utilisation is published to the pass state
 * and the metrics are filed under the host uuid. Collect turns standard exceptions into a failed
 * result.
 */
#include "agent/system/linux/cpu_collector.h"

#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "agent/system/linux/cpu_parser.h"
#include "agent/system/linux/cpu_reader.h"
#include "agent/utils/file.h"
#include "agent/utils/worker_pool.h"

namespace vestro {
namespace {

// The errors of the three source tasks, in the order the tasks finished.
class ErrorQueue {
 public:
  void Deliver(const Status& status) {
    std::lock_guard lock(mu_);
    // The tasks deliver from different threads, so the lock guards the growing vector; after
    // several failures, whichever arrived first is the one reported.
    statuses_.push_back(status);
  }
  // The first error delivered, if any.
  std::optional<Error> First() const {
    std::lock_guard lock(mu_);
    for (const auto& s : statuses_) {
      if (!s) return s.error();
    }
    return std::nullopt;
  }

 private:
  // Mutable lets the const First take the lock.
  mutable std::mutex mu_;
  std::vector<Status> statuses_;
};

// Runs `source` and hands its error to `errors`; the output is the task's
// result (empty on failure).
template <typename Source>
auto RunSource(Source&& source, ErrorQueue& errors) ->
    typename std::invoke_result_t<Source>::value_type {
  auto out = source();
  if (!out) {
    errors.Deliver(std::unexpected(out.error()));
    return {};
  }
  // Successes are queued as well, so the queue holds one status per source that returned; First
  // skips them.
  errors.Deliver({});
  return std::move(*out);
}

// The processors this thread may run on (what a child started from it
// inherits), as nproc counts them; empty when the call fails.
std::optional<long> AffinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 names the calling thread, so the count follows that thread's own mask rather than the
  // machine's total.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  return CPU_COUNT(&set);
}

}  // namespace

std::string_view BuildArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  // This is the build target, so a 32-bit x86 build says `386` on a 64-bit kernel too.
  return "386";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  // Little-endian has to be tested before the plain `__powerpc64__` branch, which is true for both
  // byte orders.
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__loongarch64)
  return "loong64";
#else
  return "unknown";
#endif
}

LinuxCPUCollector::LinuxCPUCollector(const HostContext& host, std::string host_uuid, Logger logger)
    : host_(host),
      uuid_{std::move(host_uuid)},
      logger_(std::move(logger)),
      stat_source_(host, "/proc/stat", "vmstat 60 2") {}

Result<LinuxCPUCollector::VmstatSample> LinuxCPUCollector::SampleVmstat() {
  if (stat_source_.UseReader()) {
    const std::string path = host_.paths->Resolve("/proc/stat");
    auto first = ReadFile(path);
    if (first) {
      // Like vmstat, give up at once on a file it cannot use.
      auto start = ParseProcStat(*first);
      if (!start) return Fail(start.error());
      host_.clock->SleepFor(kVmstatInterval);
      auto second = ReadFile(path);
      if (!second) {
        // Gone while sampling: later passes take the command; this one has
        // no interval to report.
        stat_source_.FallBack(logger_, second.error());
        return Fail(Wrap("command execution failed", second.error()));
      }
      auto end = ParseProcStat(*second, &*start);
      if (!end) return Fail(end.error());
      return VmstatSample{{}, VmstatFromSamples(*start, *end)};
    }
    // Only a failed first read gets here, before the wait, so the command can still supply this
    // pass's sample.
    stat_source_.FallBack(logger_, first.error());
  }
  auto text = host_.runner->Run({"vmstat", "60", "2"}, CommandOptions{kVmstatTimeout});
  if (!text) return Fail(text.error());
  return VmstatSample{std::move(*text), std::nullopt};
}

Result<CoreCount> LinuxCPUCollector::ReadCoreCount() {
  if (!host_.use_commands) return CoreCountFromAffinity(AffinityCount(), sysconf(_SC_NPROCESSORS_ONLN));
  auto text = host_.runner->Run({"nproc"});
  if (!text) return Fail(text.error());
  return ParseCoreCount(*text);
}

EntityType LinuxCPUCollector::GetEntityType() const { return EntityType(entity::kServer); }

Result<CollectResult> LinuxCPUCollector::Collect(PassContext& pass) {
  try {
    return CollectPass(pass);
  } catch (const std::exception& e) {
    // Starting a task can fail (no threads left); the pass fails, the agent
    // goes on.
    Error cause(e.what());
    logger_.Error("Error executing command: %s", cause.message);
    return Fail(Wrap("error executing command", cause));
  }
}

Result<CollectResult> LinuxCPUCollector::CollectPass(PassContext& pass) {
  ErrorQueue errors;

  std::future<VmstatSample> vmstat = RunOnWorker(
      SharedWorkers(), [&] { return RunSource([&] { return SampleVmstat(); }, errors); });
  std::future<CoreCount> nproc = RunOnWorker(SharedWorkers(), [&] {
    return RunSource(
        [&] {
          logger_.Debug("Collecting CPU core count using nproc or lparstat");
          if (logger_.debug_enabled()) {
            logger_.Debug("Detected architecture: %s", std::string(BuildArchitecture()));
          }
          return ReadCoreCount();
        },
        errors);
  });
  // The third source is a plain file: read it here while the commands run.
  std::string loadavg = RunSource(
      [&]() -> Result<std::string> {
        auto text = ReadFile(host_.paths->Resolve("/proc/loadavg"));
        if (!text) return Fail(Wrap("command execution failed", text.error()));
        return text;
      },
      errors);
  // Both waits come before the queue is checked, so each task has delivered its status by then;
  // checking earlier could miss a failure.
  VmstatSample sample = vmstat.get();
  CoreCount cores = nproc.get();

  if (auto err = errors.First()) {
    logger_.Error("Error executing command: %s", err->message);
    return Fail(Wrap("error executing command", *err));
  }

  // A sample holds either finished figures from the reader or the command's text, so ParseVmstat
  // runs only for the latter.
  Result<VmstatStats> stats =
      sample.stats ? Result<VmstatStats>(std::move(*sample.stats)) : ParseVmstat(sample.text);
  if (!stats) {
    logger_.Error("Unexpected vmstat output: %s", sample.text);
    return Fail(stats.error());
  }
  for (const auto& line : stats->problems) logger_.Error("%s", line);

  if (!cores.problem.empty()) logger_.Error("%s", cores.problem);

  LoadAverage load = ParseLoadAverage(loadavg);
  if (!load.problem.empty()) logger_.Error("%s", load.problem);

  CpuMetrics metrics = ComputeCpuMetrics(*stats, cores, load);
  // This follows the last error return, so a pass that fails on a source or on the report leaves
  // the shared utilisation untouched.
  pass.State().Stats().SetServerCpuUtil(metrics.cpu_util);
  // The check spares building the map text when debug logging is off.
  if (logger_.debug_enabled()) {
    logger_.Debug("Collected CPU metrics: %s", FormatCpuMetricMap(metrics.values));
  }

  MetricSet set;
  for (const auto& [key, value] : metrics.values) {
    set.AddMetricValue(key, std::to_string(value));
  }
  // This value is already text with two decimals, so it is kept outside the integer map and added
  // on its own.
  set.AddMetricValue("cpu_core", metrics.cpu_core);

  CollectResult result;
  result.metrics.AddEntity(uuid_.UUID, set);
  return result;
}

std::unique_ptr<LinuxCPUCollector> NewLinuxCPUCollector(const HostContext& host,
                                                        std::string host_uuid, Logger logger) {
  return std::make_unique<LinuxCPUCollector>(host, std::move(host_uuid), std::move(logger));
}

}  // namespace vestro
