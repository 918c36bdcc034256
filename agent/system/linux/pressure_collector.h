// The pressure stall collector ("linux_pressure", entity type "server").
//
// Each pass reads /proc/pressure/cpu, io and memory directly (through
// `HostPaths`) and files the 60-second "some" and "full" averages under the
// host uuid as "psi_<resource>_some" / "psi_<resource>_full", with the text
// exactly as the kernel wrote it. When at least one value was read, the host
// property "psi-stat" is set to the current Unix time in seconds (the
// `Clock`'s), telling the server that this host supplies pressure data.
// A missing or unreadable file (kernel without PSI, or PSI disabled) is
// skipped with a DEBUG line; `Collect` never fails.
//
// Ownership: the objects referenced by the `HostContext` outlive the
// collector. Thread safety: the collector keeps no state between passes;
// `Collect` may run in several threads at once.
#pragma once

#include <memory>
#include <string>

#include "agent/collector/collector.h"
#include "agent/logger/logger.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"
#include "agent/system/linux/pressure_parser.h"

namespace vestro {

inline constexpr std::string_view kPressureCollectorName = "linux_pressure";

// Reads one pressure file and returns its "some" and "full" averages. Fails
// with the read error ("open <path>: <reason>").
[[nodiscard]] Result<PsiValues> ParsePSIFile(const std::string& path);

class LinuxPressureCollector final : public Collector {
 public:
  LinuxPressureCollector(const HostContext& host, std::string host_uuid, Logger logger);

  [[nodiscard]] Result<CollectResult> Collect(PassContext& pass) override;
  using Collector::Collect;
  EntityType GetEntityType() const override { return EntityType(entity::kServer); }
  std::string Name() const override { return std::string(kPressureCollectorName); }
  [[nodiscard]] Status TryInit() override { return {}; }

 private:
  HostContext host_;
  SystemUUID uuid_;
  Logger logger_;
};

std::unique_ptr<LinuxPressureCollector> NewLinuxPressureCollector(
    const HostContext& host, std::string host_uuid,
    Logger logger = GetLogger(std::string(kPressureCollectorName)));

}  // namespace vestro
