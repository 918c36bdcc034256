// The base configuration collector ("linux_baseconf", entity type "server").
//
// Describes the host itself as properties of the host item: processor facts
// from `lscpu` ("cpu_count", "cpu_mhz", "sockets", "model_name",
// "architecture", "hypervisor_vendor", "cores_per_socket",
// "threads_per_core"), "virtualization" from `systemd-detect-virt`, "OS"
// from /etc/system-release or the PRETTY_NAME of /etc/os-release, "uptime"
// from /proc/uptime and "hostname". The facts change rarely, so they are
// gathered on the first pass and afterwards only in passes whose local
// minute is 0, 15, 30 or 45; the other passes return an empty collection.
// It yields properties only (no metrics, no topology) and `Collect` never
// fails: a failing `lscpu` is logged and gives no properties that time.
//
// Commands run as argument vectors through the context's runner; files are
// read directly through `HostPaths`; the minute comes from the context's
// clock.
//
// Ownership: the objects referenced by the `HostContext` outlive the
// collector. Thread safety: `Collect` may be called from several threads;
// calls run one after the other (they share the first-run flag).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/collector/collector.h"
#include "agent/logger/logger.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"

namespace vestro {

inline constexpr std::string_view kBaseconfCollectorName = "linux_baseconf";

class LinuxBaseconfCollector final : public Collector {
 public:
  LinuxBaseconfCollector(const HostContext& host, std::string host_uuid, Logger logger);

  [[nodiscard]] Result<CollectResult> Collect(PassContext& pass) override;
  using Collector::Collect;
  EntityType GetEntityType() const override { return EntityType(entity::kServer); }
  std::string Name() const override { return std::string(kBaseconfCollectorName); }
  [[nodiscard]] Status TryInit() override { return {}; }

  // Each adds its properties for the host to `out`. `GetCpuInfo` gathers
  // everything (it calls the other two); it adds nothing when `lscpu` fails.
  void GetCpuInfo(ConfigurationMetricsCollection& out, PassContext& pass);
  void GetLinuxOs(ConfigurationMetricsCollection& out);
  void GetUptime(ConfigurationMetricsCollection& out);

 private:
  HostContext host_;
  SystemUUID uuid_;
  Logger logger_;
  std::mutex mu_;  // guards first_run_ and serialises Collect
  bool first_run_ = true;
};

std::unique_ptr<LinuxBaseconfCollector> NewLinuxBaseconfCollector(
    const HostContext& host, std::string host_uuid,
    Logger logger = GetLogger(std::string(kBaseconfCollectorName)));

}  // namespace vestro
