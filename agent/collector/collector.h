// The collector contract: what the registry runs once per pass.
//
// A collector is a thin shell: it gets its inputs through the seams of
// `HostContext` (commands, clock, host paths), hands the text to pure
// parsers and files the values as text. What it learns for other collectors
// goes through the pass (`PassContext`), never through a side door.
//
// `Collect` may be called again while an earlier call of an overlapping pass
// is still running: a collector that keeps state between calls serialises
// its calls with a lock of its own. A failing `Collect` contributes nothing
// to that pass.
#pragma once

#include <string>
#include <vector>

#include "agent/collector/pass_context.h"
#include "agent/model/configuration_model.h"
#include "agent/model/model.h"
#include "agent/utils/error.h"

namespace vestro {

// What one collector found in one pass; any part may be empty.
struct CollectResult {
  // Metrics per entity uuid, filed under the collector's entity type.
  MetricsCollection metrics;
  // Metrics that belong to the host itself (entity type "server") although
  // the collector reports another type: the network collector's totals
  // over its interfaces.
  MetricsCollection host_metrics;
  // Properties per item uuid.
  ConfigurationMetricsCollection configurations;
  // Topology records.
  std::vector<Architecture> architectures;
};

class Collector {
 public:
  virtual ~Collector() = default;
  [[nodiscard]] virtual Result<CollectResult> Collect(PassContext& pass) = 0;
  // In a pass of its own (tests, tools).
  [[nodiscard]] Result<CollectResult> Collect() {
    StandalonePass alone;
    return Collect(alone.pass());
  }
  virtual EntityType GetEntityType() const = 0;
  // The registry name; the registration row of the collector carries the
  // same name.
  virtual std::string Name() const = 0;
  // No error: the collector can work on this host.
  [[nodiscard]] virtual Status TryInit() = 0;
};

// The kernel log collector.
class SyslogCollector {
 public:
  virtual ~SyslogCollector() = default;
  [[nodiscard]] virtual Result<std::vector<SyslogEntry>> Collect() = 0;
  // Whether the kernel log can be read on this host.
  virtual bool IsAvailable() = 0;
};

// The process snapshot collector.
class PsCollector {
 public:
  virtual ~PsCollector() = default;
  [[nodiscard]] virtual Result<std::vector<ProcessSnapshot>> Collect(PassContext& pass) = 0;
  // In a pass of its own (tests, tools).
  [[nodiscard]] Result<std::vector<ProcessSnapshot>> Collect() {
    StandalonePass alone;
    return Collect(alone.pass());
  }
};

}  // namespace vestro
