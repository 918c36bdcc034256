/*
 * Finds the `zpool` command, runs it, and turns failures into values the collectors can log.
 * `Locate` comes first, as the other calls put the stored path at the front of their argument
 * vector. `Run` blocks, while the two launch methods share `Launch`, which hands the work to a
 * shared worker and returns a handle to the future result. `ReadPoolStatus` builds on `Run` to
 * give its callers either a status text worth parsing or nothing.
 */
#include "agent/system/linux/zfs/zfs.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>

#include "agent/utils/look_path.h"
#include "agent/utils/worker_pool.h"

namespace vestro {

// ---------------------------------------------------------------------------
// Running the command
// ---------------------------------------------------------------------------

Result<std::string> WhichInProcess(std::string_view name, const char* search_path) {
  // `which` walks nothing when PATH is empty; otherwise its empty entries
  // mean the working directory, as they do for `LookPath`.
  if (search_path == nullptr || *search_path == '\0') {
    return Fail("exec: " + std::string(name) + ": not found in an empty PATH");
  }
  return LookPath(name, search_path);
}

Status ZpoolTool::Locate(std::string_view not_found) {
  auto out = use_commands_ ? runner_->Run({"which", "zpool"})
                           : WhichInProcess("zpool", std::getenv("PATH"));
  // The underlying error is dropped in favour of the caller's message. A lookup that succeeds with
  // empty text counts as not found, and a failed lookup clears a path found earlier.
  path_ = out ? *out : std::string();
  if (path_.empty()) return Fail(std::string(not_found));
  return {};
}

Result<std::string> ZpoolTool::Run(std::vector<std::string> args) const {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(path_);
  for (auto& a : args) argv.push_back(std::move(a));
  return runner_->Run(argv);
}

// A step of 60 gives 90 seconds; a negative step counts as 0 and gives the bare margin of 30
// seconds.
std::chrono::milliseconds ZpoolTool::IostatTimeout(int step_seconds) {
  return std::chrono::seconds(std::max(step_seconds, 0)) + kIostatMargin;
}

IostatRun ZpoolTool::LaunchPoolIOStat(int step_seconds) const {
  return Launch("-Hp", step_seconds);
}

IostatRun ZpoolTool::LaunchVdevIOStat(int step_seconds) const {
  return Launch("-vHp", step_seconds);
}

IostatRun ZpoolTool::Launch(std::string flags, int step_seconds) const {
  // The count of 2 matters: the first report covers the time since boot, and only the second
  // covers the requested interval. The parsers rely on both being present and drop the first.
  std::vector<std::string> argv{path_, "iostat", std::move(flags), std::to_string(step_seconds),
                                "2"};
  CommandOptions options{IostatTimeout(step_seconds)};
  CommandRunner* runner = runner_;
  try {
    // The task captures copies and the runner pointer, not `this`, so it does not depend on the
    // `ZpoolTool` staying alive. The runner itself must outlive the task.
    return IostatRun(RunOnWorker(SharedWorkers(), [runner, argv, options]() {
      IostatResult result;
      try {
        auto out = runner->Run(argv, options);
        if (out) {
          result.output = std::move(*out);
        } else {
          result.err = out.error();
        }
      } catch (const std::exception& e) {
        // Turned into an error value so that `get` hands the collector a result to log instead of
        // rethrowing.
        result.err = Error(std::string("command execution failed: ") + e.what());
      }
      return result;
    }));
  } catch (const std::exception& e) {
    // No thread could be started: hand back the failure as the run's result.
    std::promise<IostatResult> failed;
    failed.set_value(IostatResult{{}, Error(std::string("command execution failed: ") + e.what())});
    return IostatRun(failed.get_future());
  }
}

std::optional<std::string> ReadPoolStatus(const ZpoolTool& zpool, const Logger& logger) {
  auto list = zpool.Run({"list", "-H"});
  if (!list) {
    logger.Debug("Failed to get pool names: %s", list.error().message);
    return std::nullopt;
  }
  // Checked before asking for the status, so a host without pools is spared the second command.
  if (ParsePoolNames(*list).empty()) {
    logger.Debug("No ZFS pools found");
    return std::nullopt;
  }
  auto status = zpool.Run({"status"});
  if (!status) {
    logger.Debug("Failed to get zpool status: %s", status.error().message);
    return std::nullopt;
  }
  if (SaysNoPools(*status)) {
    logger.Debug("No ZFS pools found in status");
    return std::nullopt;
  }
  return std::move(*status);
}

}  // namespace vestro
