// The filesystem collector.
//
// `LinuxFilesystemCollector` ("linux_fs", entity type "filesystem") runs
// `df` once per pass (argument vector, no shell): "df -kP" when the `df`
// found on the search path resolves, through any chain of symbolic links, to
// busybox, "df -klP" (local filesystems only) otherwise. For every reported
// filesystem it yields an entity "<host uuid>_<hash>_<hash>" with the metrics
// "filesystem", "fs_total", "fs_used", "fs_available" (bytes), "fs_usage"
// and "mount_point", the properties "filesystem" and "mount_point", and a
// topology record (subsystem "fs") under the host. The host gets the
// property "FS": the table of reported rows as JSON, keyed by the row's
// position after the `df` header.
//
// `Collect` fails when `df` is not on the search path or fails to run; the
// error is logged and returned. Nothing is kept between passes.
//
// Ownership: the objects referenced by the `HostContext` outlive the
// collector. Thread safety: `Collect` may be called from several threads at
// once (no state is shared between calls).
#pragma once

#include "agent/utils/look_path.h"  // LookPath

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/collector/collector.h"
#include "agent/logger/logger.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"
#include "agent/system/linux/filesystem_parser.h"

namespace vestro {

inline constexpr std::string_view kFilesystemCollectorName = "linux_fs";
inline constexpr std::string_view kFilesystemLoggerName = "linux_filesystem";

// The `df` command for the `df` found on `search_path`: {"df", "-kP"} when
// the found file resolves to a path containing "busybox", {"df", "-klP"}
// otherwise. Fails with the lookup error when `df` is not found.
[[nodiscard]] Result<std::vector<std::string>> DfCommandFor(std::string_view search_path);

class LinuxFilesystemCollector final : public Collector {
 public:
  // `search_path` replaces the PATH environment variable for the `df`
  // lookup; when empty, PATH is read on every pass.
  LinuxFilesystemCollector(const HostContext& host, std::string host_uuid, Logger logger,
                           std::optional<std::string> search_path = std::nullopt);

  [[nodiscard]] Result<CollectResult> Collect(PassContext& pass) override;
  using Collector::Collect;
  EntityType GetEntityType() const override { return EntityType(entity::kFilesystem); }
  std::string Name() const override { return std::string(kFilesystemCollectorName); }
  [[nodiscard]] Status TryInit() override { return {}; }

  // The `df` command this host gets (see `DfCommandFor`).
  [[nodiscard]] Result<std::vector<std::string>> GetDFCommand() const;

 private:
  // Logs why a line is left out (DEBUG).
  void LogSkip(const DfRow& row) const;

  HostContext host_;
  SystemUUID uuid_;
  Logger logger_;
  std::optional<std::string> search_path_;
};

std::unique_ptr<LinuxFilesystemCollector> NewLinuxFilesystemCollector(
    const HostContext& host, std::string host_uuid,
    Logger logger = GetLogger(std::string(kFilesystemLoggerName)),
    std::optional<std::string> search_path = std::nullopt);

}  // namespace vestro
