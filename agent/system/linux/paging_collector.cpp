/*
 * Turns the memory, swap and paging figures of a Linux host into metric sets, properties and
 * topology records. One collector builds a single map of values from /proc/meminfo, adds swap
 * figures and paging rates to it, and files what is left in the map under the host's UUID. The
 * paging rates come from the difference between two passes, so that collector keeps its last
 * /proc/vmstat snapshot. The other reports each swap area as an entity of its own, read from
 * /proc/swaps or, failing that, from the swapon command. Both hold a mutex for the whole pass and
 * answer an unreadable source with an empty or partial result, not an error.
 */
#include "agent/system/linux/paging_collector.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/printf.h>

#include "agent/system/linux/swap_reader.h"
#include "agent/utils/file.h"
#include "agent/utils/strings.h"

namespace vestro {
namespace {

constexpr auto kSwaponRetryAfter = std::chrono::hours(24);
// Used when sysconf gives no positive size and when the constructor is passed one that is not
// positive.
constexpr double kFallbackPageSize = 4096;

// A float the way the log lines print values in their default form: the
// shortest text that reads back to the same number, in exponent form for
// exponents below -4 or from 6 on (819200 -> "819200", 1048576 ->
// "1.048576e+06").
std::string DefaultForm(double v) {
  // NaN and infinity leave first because their text has no 'e', which the exponent search below
  // relies on.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  auto e = text.find('e');
  int exponent = 0;
  // from_chars rejects a leading '+', so it is stepped over, while a '-' is kept as part of the
  // number. 819200 is first written "8.192e+05", giving exponent 5 and so the fixed form; 1048576
  // gives 6 and keeps the scientific text.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  if (exponent < -4 || exponent >= 6) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// "map[key:value ...]" with the keys in ascending order.
std::string DefaultForm(const MemoryValues& values) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : values) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    out += DefaultForm(value);
  }
  out += ']';
  return out;
}

// Counters of 1200 and 1500000 print as "{1200 1.5e+06}".
std::string DefaultForm(const PgsCounter& c) {
  return "{" + DefaultForm(c.Pgs1) + " " + DefaultForm(c.Pgs2) + "}";
}

// The path goes through the host's path resolver, so a moved /proc root is honoured. A failed read
// carries the "command execution failed" prefix into the callers' log lines, although no command
// runs here.
Result<std::string> ReadProcFile(const HostContext& host, std::string_view path) {
  auto text = ReadFile(host.paths->Resolve(path));
  if (!text) return Fail(Wrap("command execution failed", text.error()));
  return text;
}

}  // namespace

double SystemPageSize() {
  long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<double>(size) : kFallbackPageSize;
}

// ---------------------------------------------------------------------------
// LinuxMemoryPagingCollector
// ---------------------------------------------------------------------------

LinuxMemoryPagingCollector::LinuxMemoryPagingCollector(const HostContext& host,
                                                       std::string host_uuid, Logger logger,
                                                       double page_size)
    : host_(host),
      uuid_{std::move(host_uuid)},
      logger_(std::move(logger)),
      page_size_(page_size > 0 ? page_size : kFallbackPageSize) {}

// Without meminfo the pass ends early with an empty, successful result, and the paging snapshot
// stays as it was. Otherwise the order matters: each step adds to or removes from `values`, and
// the loop at the end files whatever the map then holds.
Result<CollectResult> LinuxMemoryPagingCollector::Collect(PassContext& pass) {
  std::lock_guard lock(mu_);
  logger_.Debug("Collecting Memory and Paging metrics");
  CollectResult result;

  auto meminfo = ReadProcFile(host_, "/proc/meminfo");
  if (!meminfo) {
    logger_.Error("failed to collect Memory metrics: %s", meminfo.error().message);
    return result;
  }

  MemoryValues values = ParseMeminfo(*meminfo);
  // The level is checked here because the map's text would otherwise be built on every pass, even
  // with debug logging off.
  if (logger_.debug_enabled()) logger_.Debug("Raw Memory metrics: %s", DefaultForm(values));
  ComputeMemoryMetrics(values);
  pass.State().Stats().SetServerMemUtil(values["mem_util"]);
  if (logger_.debug_enabled()) logger_.Debug("Calculated Memory metrics: %s", DefaultForm(values));

  // Stays empty when the swap keys are missing or no swap is configured; the "pgs" property is
  // then left out instead of being set to 0.
  std::optional<double> pgs;
  // Looked up with find, since indexing would insert a missing key and it would then be filed as a
  // metric.
  auto total_swap = values.find("total_swap");
  auto free_swap = values.find("free_swap");
  if (total_swap != values.end() && free_swap != values.end()) {
    const double total = total_swap->second;
    const double free = free_swap->second;
    logger_.Debug("Raw Swap metrics: total_swap=%f, free_swap=%f", total, free);
    SwapMetrics swap = ComputeSwapMetrics(total, free);
    values["pgs3"] = swap.pgs3;
    values["pg_used"] = swap.pg_used;
    if (swap.has_pgs4) {
      values["pgs4"] = swap.pgs4;
      pgs = swap.pgs4;
      logger_.Debug("Calculated Swap metrics: pgs3=%f, pgs4=%f, pg_used=%f", swap.pgs3, swap.pgs4,
                    swap.pg_used);
    } else {
      logger_.Debug("Calculated Swap metrics: pgs3=%f, pg_used=%f (no swap configured)", swap.pgs3,
                    swap.pg_used);
    }
  }
  // These two appear in the debug lines above but must be gone before the final loop, which would
  // file them too.
  values.erase("mem_buffer");
  values.erase("mem_cached");

  CollectPaging(values);

  const std::string& uuid = uuid_.UUID;
  result.configurations.SetValue(uuid, "mem_total", fmt::sprintf("%.0f", values["mem_total"]));
  if (pgs) result.configurations.SetValue(uuid, "pgs", fmt::sprintf("%.2f", *pgs));

  MetricSet set;
  for (const auto& [key, value] : values) set.AddMetricValue(key, fmt::sprintf("%.2f", value));
  result.metrics.AddEntity(uuid, set);
  return result;
}

// Adds "pgs1" and "pgs2" to `values` when an earlier snapshot allows a rate. Expects `mu_` to be
// held, as it is in `Collect`, because it reads and replaces `prev_`. If vmstat cannot be read,
// `prev_` is kept, so the next rate covers the longer gap, and the memory metrics are still filed.
void LinuxMemoryPagingCollector::CollectPaging(MemoryValues& values) {
  auto vmstat = ReadProcFile(host_, "/proc/vmstat");
  if (!vmstat) {
    logger_.Error("failed to collect Memory metrics: %s", vmstat.error().message);
    return;
  }

  PgsSnapshot current{host_.clock->Now(), {}};
  PagingParse parsed = ParseVmstatPaging(*vmstat);
  // A stat that fails to parse is only logged; the counters of the same parse are still used for
  // the snapshot.
  for (const PagingStat& stat : parsed.stats) {
    if (!stat.value) {
      logger_.Error("failed to parse stat %s: %s", stat.text, stat.value.error().message);
    } else {
      logger_.Debug("Parsed paging metric: %s=%f", stat.name, *stat.value);
    }
  }
  current.CounterVals = parsed.counters;

  // The first pass has nothing to compare with, and after a counter reset the difference would be
  // meaningless, so neither gives rates.
  if (prev_ && !current.CounterVals.DidCounterReset(prev_->CounterVals)) {
    const double interval =
        std::chrono::duration<double>(current.Timestamp - prev_->Timestamp).count();
    PgsCounter diff = current.CounterVals.Diff(prev_->CounterVals);
    // Two snapshots with the same time, or a clock that went back, leave no usable interval to
    // divide by.
    if (interval > 0) {
      if (logger_.debug_enabled()) {
        logger_.Debug("Calculating paging metrics: diff=%s, intervalSeconds=%.2f",
                      DefaultForm(diff), interval);
      }
      const double pgs1 = PagingRate(diff.Pgs1, interval, page_size_);
      const double pgs2 = PagingRate(diff.Pgs2, interval, page_size_);
      values["pgs1"] = pgs1;
      values["pgs2"] = pgs2;
      logger_.Debug("Calculated paging metrics: pgs1=%f, pgs2=%f", pgs1, pgs2);
    } else {
      logger_.Debug("Skipping paging metrics: no time passed since the previous snapshot");
    }
  }
  // Saved after a reset or a skipped interval as well, so the next pass measures from these
  // counters and not from stale ones.
  prev_ = current;
  if (logger_.debug_enabled()) {
    logger_.Debug(
        "Saving current paging snapshot: %s",
        "{" + FormatLocalTime(current.Timestamp) + " " + DefaultForm(current.CounterVals) + "}");
  }
}

// ---------------------------------------------------------------------------
// LinuxPgsDeviceCollector
// ---------------------------------------------------------------------------

LinuxPgsDeviceCollector::LinuxPgsDeviceCollector(const HostContext& host, std::string host_uuid,
                                                 Logger logger)
    : host_(host),
      uuid_{std::move(host_uuid)},
      logger_(std::move(logger)),
      swaps_source_(host, "/proc/swaps", "swapon --show --bytes --noheadings") {}

// An empty optional means no source could be read; an empty list means the source was read and
// yielded no swap area. When the reader fails, control goes on to swapon within the same pass.
// Expects `mu_` to be held for `unavailable_since_`.
std::optional<std::vector<SwapDevice>> LinuxPgsDeviceCollector::ReadDevices() {
  if (swaps_source_.UseReader()) {
    const std::string table = host_.paths->Resolve("/proc/swaps");
    auto text = ReadFile(table);
    if (text) return Areas(ReadProcSwaps(*text), table);
    swaps_source_.FallBack(logger_, text.error());
  }

  const TimePoint now = host_.clock->Now();
  // After a failure at 10:00, passes up to 09:59 the next day return here without starting a
  // process; at 10:00 the difference is no longer below 24 hours and swapon is tried again.
  if (unavailable_since_ && now - *unavailable_since_ < kSwaponRetryAfter) return std::nullopt;
  auto out = host_.runner->Run({"swapon", "--show", "--bytes", "--noheadings"});
  if (!out) {
    // Only the first failure in a row is an error; later ones are logged as information. Each
    // failed try restarts the 24 hours.
    if (unavailable_since_) {
      logger_.Info("swapon still not available on this device, will retry in 24h");
    } else {
      logger_.Error("swapon not available on this device, will retry in 24h: %s",
                    out.error().message);
    }
    unavailable_since_ = now;
    return std::nullopt;
  }
  // Clearing this makes a later failure count as a first one again, logged as an error.
  unavailable_since_.reset();
  return Areas(ReadSwapon(*out), "swapon");
}

// Lines that could not be read cost only themselves: they are quoted in one warning and the
// remaining areas are returned.
std::vector<SwapDevice> LinuxPgsDeviceCollector::Areas(SwapRead read,
                                                       std::string_view source) const {
  if (!read.unreadable.empty()) {
    logger_.Warn("%s: %d line(s) that do not read as a swap area, left out: %s", source,
                 static_cast<int>(read.unreadable.size()), QuotedLines(read.unreadable));
  }
  // The explicit move is needed because a member of a parameter is not moved implicitly on return.
  return std::move(read.devices);
}

// The same item id ties together the metric, the "pgs_device" property and the topology record of
// an area, so the three must keep using it. No source and no swap areas both end in an empty,
// successful result.
Result<CollectResult> LinuxPgsDeviceCollector::Collect(PassContext& pass) {
  std::lock_guard lock(mu_);
  CollectResult result;
  const std::optional<std::vector<SwapDevice>> devices = ReadDevices();
  if (!devices) return result;

  const std::string& host_uuid = uuid_.UUID;
  for (const SwapDevice& device : *devices) {
    std::string id = SwapDeviceItemId(host_uuid, device.path);
    MetricSet set;
    set.AddMetricValue("paging_usage_percent", fmt::sprintf("%.2f", device.usage_percent));
    result.metrics.AddEntity(id, set);
    result.configurations.SetValue(id, "pgs_device", device.path);
    Architecture arch =
        NewBasicArchitecture(id, device.path, "linux", std::string(entity::kPgsDevice), "linux");
    // Places the swap area under the host in the topology.
    arch.AddParent(host_uuid);
    result.architectures.push_back(std::move(arch));
  }
  return result;
}

// ---------------------------------------------------------------------------

std::unique_ptr<LinuxMemoryPagingCollector> NewLinuxMemoryPagingCollector(const HostContext& host,
                                                                          std::string host_uuid,
                                                                          Logger logger,
                                                                          double page_size) {
  return std::make_unique<LinuxMemoryPagingCollector>(host, std::move(host_uuid), std::move(logger),
                                                      page_size);
}

std::unique_ptr<LinuxPgsDeviceCollector> NewLinuxPgsDeviceCollector(const HostContext& host,
                                                                    std::string host_uuid,
                                                                    Logger logger) {
  return std::make_unique<LinuxPgsDeviceCollector>(host, std::move(host_uuid), std::move(logger));
}

}  // namespace vestro
