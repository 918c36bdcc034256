/*
 * Reports the mounted filesystems of a Linux host as metrics, properties, topology records and one
 * JSON table on the host. A pass first works out which `df` variant applies, since that also tells
 * the in-process reader whether to keep to local mounts. Rows then come from the reader, or from
 * the command's parsed text when the reader is not in use or its mount table is missing. Both
 * routes produce `DfRow` values and end in `Report`, which logs rows left out and builds the
 * result from the others.
 */
#include "agent/system/linux/filesystem_collector.h"

#include "agent/utils/look_path.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include "agent/utils/strings.h"
#include "agent/utils/kb_conversions.h"
#include "agent/utils/units.h"

namespace vestro {

// Resolves the found file through its symbolic links and looks for "busybox" anywhere in the final
// path. With /bin/df linked to /bin/busybox the answer is "-kP", without the "-l" that limits the
// list to local filesystems. When the links cannot be resolved, the path as found is tested
// instead.
Result<std::vector<std::string>> DfCommandFor(std::string_view search_path) {
  auto found = LookPath("df", search_path);
  if (!found) return Fail(found.error());
  std::string resolved = *found;
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(*found, ec);
  if (!ec) resolved = canonical.string();
  if (resolved.find("busybox") != std::string::npos) {
    return std::vector<std::string>{"df", "-kP"};
  }
  return std::vector<std::string>{"df", "-klP"};
}

// `reader_` logs through the member `logger_`, as the parameter has been moved from by then, and
// `source_` asks `reader_` for its path. Members are initialised in the order the class declares
// them, so `logger_`, `reader_` and `source_` must stay in that order there.
LinuxFilesystemCollector::LinuxFilesystemCollector(const HostContext& host, std::string host_uuid,
                                                   Logger logger,
                                                   std::optional<std::string> search_path,
                                                   MountSyscalls syscalls)
    : host_(host),
      uuid_{std::move(host_uuid)},
      logger_(std::move(logger)),
      search_path_(std::move(search_path)),
      reader_(*host.paths, *host.clock, logger_, std::move(syscalls)),
      source_(host, reader_.MountTablePath(), "df") {}

Result<std::vector<std::string>> LinuxFilesystemCollector::GetDFCommand() const {
  if (search_path_) return DfCommandFor(*search_path_);
  const char* path = std::getenv("PATH");
  // getenv returns null for an unset PATH, which must not reach a string_view.
  return DfCommandFor(path != nullptr ? path : "");
}

namespace {

// A name for a log line: as it is, or quoted when it holds a control
// character (the reader's names are the mounts' own).
std::string Loggable(const std::string& name) {
  for (char c : name) {
    // Where char is signed, the non-ASCII bytes of a UTF-8 name are negative and would count as
    // below 0x20, so without the cast an accented name would be quoted.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Quote(name);
  }
  return name;
}

}  // namespace

void LinuxFilesystemCollector::LogSkip(const DfRow& row) const {
  auto log = [&](const std::string& value, const char* check) {
    logger_.Debug("Skipping filesystem: %s", Loggable(value));
    logger_.Debug("Row: %s", Loggable(row.line));
    logger_.Debug("%s", check);
  };
  switch (row.skip) {
    case DfSkip::kNone:
    case DfSkip::kNoSlash:
    case DfSkip::kUnreadable:  // one WARN for the pass (WarnUnreadNames)
      return;
    case DfSkip::kTooFewFields:
      logger_.Debug("Skipping df row with fewer than six fields: %s", Loggable(row.line));
      return;
    case DfSkip::kFirstCheck:
      return log(row.device, "Didn't pass shouldSkip first check");
    case DfSkip::kSecondCheck:
      return log(row.mount_point, "Didn't pass shouldSkip second check");
    case DfSkip::kThirdCheck:
      return log(row.line, "Didn't pass shouldSkip third check");
    case DfSkip::kMissingValues:
      return log(row.mount_point, "Didn't pass check for missing values");
    case DfSkip::kZeroSize:
      return log(row.mount_point, "Didn't pass check for zero values");
    case DfSkip::kDevMountPoint:
      return log(row.mount_point, "Didn't pass check for dev mount points");
  }
}

Result<CollectResult> LinuxFilesystemCollector::Collect(PassContext& /*pass*/) {
  // A failed lookup is not an error yet: the reader works without `df`, so the failure counts
  // further down, once the command has to run.
  auto command = GetDFCommand();
  if (source_.UseReader()) {
    // The reader needs no df; without one it lists what the full df -l would.
    const bool local_only = !command || command->back() == "-klP";
    auto rows = reader_.Read(local_only);
    if (rows) return Report(*rows);
    // A missing mount table is the one reader error that leads on to the command; any other ends
    // the pass with that error.
    if (!rows.error().source_missing) {
      logger_.Error("Failed to read filesystems: %s", rows.error().error.message);
      return Fail(rows.error().error);
    }
    source_.FallBack(logger_, rows.error().error);
  }
  if (!command) {
    logger_.Error("Error getting df command: %s", command.error().message);
    return Fail(command.error());
  }
  auto output = host_.cmd().Run(*command);
  if (!output) {
    logger_.Error("Failed to execute df command: %s", output.error().message);
    return Fail(output.error());
  }
  std::vector<DfRow> rows = ParseDf(*output);
  // Names df's text leaves in doubt (blanks on both sides of the figures,
  // "?" for a control character): the mount table tells, when there is one.
  if (DfNamesNeedMountTable(rows)) {
    // The same text is parsed again with the table's names, so the figures stay those of the one
    // `df` run. If the table cannot be read, the first parse stands, guesses included.
    if (auto names = reader_.MountNames()) rows = ParseDf(*output, &*names);
  }
  WarnUnreadNames(rows);
  return Report(rows);
}

void LinuxFilesystemCollector::WarnUnreadNames(const std::vector<DfRow>& rows) const {
  std::vector<std::string> unreadable, guessed;
  for (const DfRow& row : rows) {
    if (row.skip == DfSkip::kUnreadable) unreadable.push_back(row.line);
    // A guess matters for a row that is reported; one that a check left out gets no warning.
    if (row.skip == DfSkip::kNone && row.guessed) guessed.push_back(row.line);
  }
  if (!unreadable.empty()) {
    logger_.Warn("Cannot make out device and mount point in %d df line(s); left out: %s",
                 static_cast<int>(unreadable.size()), QuotedLines(unreadable));
  }
  if (!guessed.empty()) {
    logger_.Warn(
        "%d df line(s) read more than one way, and the mount table does not tell which is "
        "right; reported with the shortest device name: %s",
        static_cast<int>(guessed.size()), QuotedLines(guessed));
  }
}

CollectResult LinuxFilesystemCollector::Report(const std::vector<DfRow>& rows) const {
  const std::string& host_uuid = uuid_.UUID;
  CollectResult result;
  // Keyed by the row number as text, the way the table goes on the wire.
  std::map<std::string, FsTable> table;
  for (const DfRow& row : rows) {
    if (row.skip != DfSkip::kNone) {
      LogSkip(row);
      continue;
    }
    // The id covers mount point and device, so one device mounted at two places gives two
    // entities.
    const std::string id = FilesystemItemId(host_uuid, row.mount_point, row.device);
    // Row numbers count the skipped lines too, so keys can have gaps: with rows 0, 1 and 2 and row
    // 1 left out, the table holds "0" and "2".
    table[std::to_string(row.row)] = FsTable{
        .MountedOn = row.mount_point,
        .Label = row.device,
        .Total = ConvertKbToGb(row.total_kb),
        .Used = ConvertKbToGb(row.used_kb),
        .Available = ConvertKbToGb(row.available_kb),
        .Usage = row.usage,
    };

    MetricSet set;
    set.AddMetricValue("filesystem", row.device);
    set.AddMetricValue("fs_total", ConvertKbToBytes(row.total_kb));
    set.AddMetricValue("fs_used", ConvertKbToBytes(row.used_kb));
    set.AddMetricValue("fs_available", ConvertKbToBytes(row.available_kb));
    set.AddMetricValue("fs_usage", row.usage);
    set.AddMetricValue("mount_point", row.mount_point);
    result.metrics.AddEntity(id, set);

    result.configurations.SetValue(id, "filesystem", row.device);
    result.configurations.SetValue(id, "mount_point", row.mount_point);

    Architecture arch = NewBasicArchitecture(id, row.mount_point, "linux", "fs", "linux");
    arch.AddParent(host_uuid);
    result.architectures.push_back(std::move(arch));
  }
  // Starting from an object makes the property an empty table, not null, when no row is reported.
  nlohmann::json fs = nlohmann::json::object();
  for (const auto& [key, value] : table) fs[key] = value;
  result.configurations.SetJsonValue(host_uuid, "FS", fs);
  return result;
}

std::unique_ptr<LinuxFilesystemCollector> NewLinuxFilesystemCollector(
    const HostContext& host, std::string host_uuid, Logger logger,
    std::optional<std::string> search_path, MountSyscalls syscalls) {
  return std::make_unique<LinuxFilesystemCollector>(host, std::move(host_uuid), std::move(logger),
                                                    std::move(search_path), std::move(syscalls));
}

}  // namespace vestro
