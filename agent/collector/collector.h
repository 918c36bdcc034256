// The three kinds of collectors the registry runs once per pass.
//
// A collector is a thin shell: it gets its inputs through the seams of
// `HostContext` (commands, clock, host paths), hands the text to pure
// parsers and files the values as text. `Collect` may be called again while
// an earlier call of an overlapping pass is still running: a collector that
// keeps state between calls serialises its calls with a lock of its own.
// A failing `Collect` contributes nothing to that pass.
#pragma once

#include <string>
#include <vector>

#include "agent/model/configuration_model.h"
#include "agent/model/model.h"
#include "agent/utils/error.h"

namespace vestro {

struct CollectResult {
  MetricsCollection metrics;
  std::vector<Architecture> architectures;
};

struct ConfigurationCollectResult {
  ConfigurationMetricsCollection configurations;
  MetricsCollection metrics;
  std::vector<Architecture> architectures;
};

// Yields metrics and topology.
class Collector {
 public:
  virtual ~Collector() = default;
  [[nodiscard]] virtual Result<CollectResult> Collect() = 0;
  virtual EntityType GetEntityType() const = 0;
  virtual std::string Name() const = 0;
  // No error: the collector can work on this host.
  [[nodiscard]] virtual Status TryInit() = 0;
};

// Yields configuration properties too.
class ConfigurationCollector {
 public:
  virtual ~ConfigurationCollector() = default;
  [[nodiscard]] virtual Result<ConfigurationCollectResult> Collect() = 0;
  virtual EntityType GetEntityType() const = 0;
  virtual std::string Name() const = 0;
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
  [[nodiscard]] virtual Result<std::vector<ProcessSnapshot>> Collect() = 0;
};

}  // namespace vestro
