// The filesystem collector.
//
// `LinuxFilesystemCollector` ("linux_fs", entity type "filesystem") lists
// the mounted filesystems once per pass as `df` does: "df -kP" when the `df`
// found on the search path resolves, through any chain of symbolic links, to
// busybox, "df -klP" (local filesystems only) otherwise (and when no `df` is
// found). By default it reads the mount table and statvfs(2) in process
// (filesystem_source.h) and renders what that `df` prints; with
// `use_commands`, or once the mount table turns out to be missing (one WARN),
// it runs the command (argument vector, no shell). For every reported
// filesystem it yields an entity "<host uuid>_<hash>_<hash>" with the metrics
// "filesystem", "fs_total", "fs_used", "fs_available" (bytes), "fs_usage"
// and "mount_point", the properties "filesystem" and "mount_point", and a
// topology record (subsystem "fs") under the host. The host gets the
// property "FS": the table of reported rows as JSON, keyed by the row's
// position after the `df` header.
//
// Names are reported whole. The reader has them from the mount table as
// they are; the command's lines are read around their figures
// (filesystem_parser.h), and where that leaves a line two readings or a "?"
// for a control character, the mount table (the reader's, when it can be
// read) tells which names are meant. A line whose names cannot be made out
// is left out with one WARN per pass naming it; a line read by a guess (the
// table cannot tell) is reported and named in one WARN per pass.
//
// `Collect` fails when `df` is not on the search path or fails to run, or
// when the reader meets what would make `df` fail (a mount point whose
// statvfs fails other than with ENOENT/EACCES, nothing to list); the error is
// logged and returned. Between passes only the reader's calls that have not
// returned are kept (their mount points are skipped until they do).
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
#include "agent/collector/source_choice.h"
#include "agent/system/linux/filesystem_parser.h"
#include "agent/system/linux/filesystem_source.h"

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
  // `syscalls` replaces the reader's system calls (tests).
  LinuxFilesystemCollector(const HostContext& host, std::string host_uuid, Logger logger,
                           std::optional<std::string> search_path = std::nullopt,
                           MountSyscalls syscalls = RealMountSyscalls());

  [[nodiscard]] Result<CollectResult> Collect(PassContext& pass) override;
  using Collector::Collect;
  EntityType GetEntityType() const override { return EntityType(entity::kFilesystem); }
  std::string Name() const override { return std::string(kFilesystemCollectorName); }
  [[nodiscard]] Status TryInit() override { return {}; }

  // The `df` command this host gets (see `DfCommandFor`).
  [[nodiscard]] Result<std::vector<std::string>> GetDFCommand() const;

  // The reader's calls (tests wait on them).
  MountProber& prober() { return reader_.prober(); }

 private:
  // Logs why a line is left out (DEBUG).
  void LogSkip(const DfRow& row) const;
  // One WARN for the lines whose names could not be made out, one for those
  // read by a guess.
  void WarnUnreadNames(const std::vector<DfRow>& rows) const;
  // The collection result for the rows of one df listing.
  CollectResult Report(const std::vector<DfRow>& rows) const;

  HostContext host_;
  SystemUUID uuid_;
  Logger logger_;
  std::optional<std::string> search_path_;
  DfReader reader_;
  SourceChoice source_;
};

std::unique_ptr<LinuxFilesystemCollector> NewLinuxFilesystemCollector(
    const HostContext& host, std::string host_uuid,
    Logger logger = GetLogger(std::string(kFilesystemLoggerName)),
    std::optional<std::string> search_path = std::nullopt,
    MountSyscalls syscalls = RealMountSyscalls());

}  // namespace vestro
