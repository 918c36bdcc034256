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
      const auto& entities = collection.entities();
      // The sets of a large batch lie far apart in memory. A few entities
      // ahead, ask for the names and the list of metrics; one fewer ahead
      // (its list has arrived by then), for the metrics' values.
      constexpr int kListAhead = 2;
      auto list_ahead = entities.begin();
      for (int i = 0; i < kListAhead && list_ahead != entities.end(); ++i) ++list_ahead;
      auto values_ahead = entities.begin();
      for (int i = 0; i < kListAhead - 1 && values_ahead != entities.end(); ++i) ++values_ahead;
      for (auto it = entities.begin(); it != entities.end(); ++it) {
        const auto& [uuid, set] = *it;
        if (list_ahead != entities.end()) {
          __builtin_prefetch(list_ahead->first.data());
          __builtin_prefetch(list_ahead->second.metrics().data());
          ++list_ahead;
        }
        if (values_ahead != entities.end()) {
          for (const auto& entry : values_ahead->second.metrics()) {
            __builtin_prefetch(entry.second.get());
          }
          ++values_ahead;
        }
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

google::protobuf::ArenaOptions MetricBatchArenaOptions() {
  google::protobuf::ArenaOptions options;
  options.max_block_size = 64 * 1024;
  return options;
}

Result<linux::MetricBatch> BuildLinuxSystemMetricBatches(
    std::string_view host_id, std::span<const TimestampedMetricsCollection> samples) {
  linux::MetricBatch batch;
  FillLinuxSystemMetricBatch(batch, host_id, samples);
  return batch;
}

}  // namespace vestro
