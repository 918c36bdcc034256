/*
 * Gathers the kernel's pressure averages in one pass over kPsiSources, resolving each path,
 * parsing the file and adding the texts found to a single metric set. Only a non-empty set is
 * filed under the host uuid, together with the "psi-stat" time stamp. Nothing is carried over from
 * one pass to the next.
 */
#include "agent/system/linux/pressure_collector.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/printf.h>

#include "agent/utils/file.h"

namespace vestro {

Result<PsiValues> ParsePSIFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  // A readable file without averages is a success with two empty strings, not an error.
  return ParsePsi(*text);
}

LinuxPressureCollector::LinuxPressureCollector(const HostContext& host, std::string host_uuid,
                                               Logger logger)
    : host_(host), uuid_{std::move(host_uuid)}, logger_(std::move(logger)) {}

Result<CollectResult> LinuxPressureCollector::Collect(PassContext& pass) {
  logger_.Debug("Collecting PSI pressure metrics");
  CollectResult result;
  MetricSet set;

  for (const PsiSource& source : kPsiSources) {
    const std::string path = host_.paths->Resolve(source.path);
    auto values = ParsePSIFile(path);
    if (!values) {
      logger_.Debug("Skipping PSI file %s: %s", path, values.error().message);
      // One unreadable file costs only its own two keys; the others are still tried.
      continue;
    }
    logger_.Debug("Parsed %s: some=%s, full=%s", path, values->some, values->full);
    // An absent line must add no key, or the emptiness check below would not hold.
    if (!values->some.empty()) set.AddMetricValue(std::string(source.some_key), values->some);
    if (!values->full.empty()) set.AddMetricValue(std::string(source.full_key), values->full);
  }

  // Leaving here keeps "psi-stat" unset when no average was found.
  if (set.empty()) {
    logger_.Debug("No PSI pressure data found");
    return result;
  }
  result.metrics.AddEntity(uuid_.UUID, set);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(host_.clock->Now().time_since_epoch())
          .count();
  result.configurations.SetValue(uuid_.UUID, "psi-stat", fmt::sprintf("%d", now));
  // The check avoids building the set's text when debug logging is off.
  if (logger_.debug_enabled()) logger_.Debug("Collected PSI pressure metrics: %s", set.String());
  return result;
}

std::unique_ptr<LinuxPressureCollector> NewLinuxPressureCollector(const HostContext& host,
                                                                  std::string host_uuid,
                                                                  Logger logger) {
  return std::make_unique<LinuxPressureCollector>(host, std::move(host_uuid), std::move(logger));
}

}  // namespace vestro
