#include "agent/builders/metrics.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "agent/builders/entity_handlers.h"
#include "agent/logger/logger.h"

namespace vestro {
namespace {

// One whole line on standard output in a single write, so that it does not
// interleave with lines of other threads.
void PrintUnknownEntityType(std::string_view type) {
  std::string line = "Unknown entity type: ";
  line += type;
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void FillLinuxSystemMetricBatch(linux::MetricBatch& batch, std::string_view host_id,
                                std::span<const TimestampedMetricsCollection> samples) {
  const Logger log = GetLogger("overview");
  const EntityHandlerMap& handlers = EntityHandlers();

  batch.set_host_id(std::string(host_id));
  // Each list grown once to its final length.
  for (const auto& [type, handler] : handlers) {
    int count = 0;
    for (const TimestampedMetricsCollection& sample : samples) {
      if (const MetricsCollection* collection = sample.Metrics.Get(type)) {
        count += static_cast<int>(collection->entities().size());
      }
    }
    if (count > 0) handler->Reserve(batch, count);
  }
  for (const TimestampedMetricsCollection& sample : samples) {
    const std::chrono::sys_seconds time{std::chrono::seconds(sample.Timestamp)};
    for (const auto& [type, collection] : sample.Metrics.types()) {
      auto handler = handlers.find(type);
      for (const auto& [uuid, set] : collection.entities()) {
        if (log.debug_enabled()) {
          log.Debug("Metrics [%s] uuid=%s type=%s: %s", std::string(host_id), uuid, type,
                    set.String());
        }
        if (handler == handlers.end()) {
          PrintUnknownEntityType(type);
          continue;
        }
        handler->second->Handle(batch, uuid, time, set);
      }
    }
  }
}

Result<linux::MetricBatch> BuildLinuxSystemMetricBatches(
    std::string_view host_id, std::span<const TimestampedMetricsCollection> samples) {
  linux::MetricBatch batch;
  FillLinuxSystemMetricBatch(batch, host_id, samples);
  return batch;
}

}  // namespace vestro
