// The ZFS command layer shared by the pool, volume and disk collectors.
//
// The pure parsers of its texts are in zfs_parser.h. Here:
//
// * `ZpoolTool`, which finds the command once (in process, or with
//   `use_commands` through `which zpool`) and runs it as
//   an argument vector: the path that was found is never pasted into a shell
//   line, and standard error is discarded by the runner. The `iostat`
//   sampling runs are started in the background (`LaunchPoolIOStat`,
//   `LaunchVdevIOStat`) so that their interval overlaps the collector's other
//   work, on a worker of the agent's pool; each hands back exactly one
//   `IostatResult` through an `IostatRun`. A sampling run has a deadline of
//   its interval plus `kIostatMargin`.
//
// Ownership: a `ZpoolTool` refers to the `CommandRunner` it was given, which
// must outlive it and every `IostatRun` it returned. Thread safety: the parsers
// keep no state; a `ZpoolTool` may be used from any number of threads once
// `Locate` has returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/logger/logger.h"
#include "agent/system/linux/zfs/zfs_parser.h"
#include "agent/utils/clock.h"
#include "agent/utils/command.h"
#include "agent/utils/error.h"

namespace vestro {

// Added to the interval of a sampling run to form its deadline.
inline constexpr std::chrono::seconds kIostatMargin{30};

// The single result of a background `zpool iostat` run.
struct IostatResult {
  std::string output;
  std::optional<Error> err;
};

// A background `zpool iostat` run: its result comes once through `get`.
// Dropped unread (a collector that returns early), it waits for the run to
// end, at the latest at its deadline, so that no run outlives its pass.
class IostatRun {
 public:
  explicit IostatRun(std::future<IostatResult> result) : result_(std::move(result)) {}
  IostatRun(IostatRun&&) noexcept = default;
  IostatRun& operator=(IostatRun&&) = delete;
  ~IostatRun() {
    if (result_.valid()) result_.wait();
  }
  IostatResult get() { return result_.get(); }

 private:
  std::future<IostatResult> result_;
};

// ---------------------------------------------------------------------------
// Running the command
// ---------------------------------------------------------------------------

class ZpoolTool {
 public:
  // `use_commands` false finds the command in process (`LookPath` over the
  // agent's PATH, as `which` searches it) instead of running `which`.
  explicit ZpoolTool(CommandRunner& runner, bool use_commands = true)
      : runner_(&runner), use_commands_(use_commands) {}

  // Finds the command and keeps its path: what `which zpool` prints. Fails
  // with `not_found` when there is none.
  [[nodiscard]] Status Locate(std::string_view not_found);
  const std::string& path() const { return path_; }
  // The same located command, run through `runner` (which outlives the copy).
  ZpoolTool WithRunner(CommandRunner& runner) const {
    ZpoolTool copy(runner, use_commands_);
    copy.path_ = path_;
    return copy;
  }

  // Runs the command with `args` (e.g. {"list", "-Hp"}); trimmed standard
  // output or "command execution failed: ...".
  [[nodiscard]] Result<std::string> Run(std::vector<std::string> args) const;

  // Start `zpool iostat -Hp <step> 2` / `zpool iostat -vHp <step> 2` in the
  // background and return at once.
  IostatRun LaunchPoolIOStat(int step_seconds) const;
  IostatRun LaunchVdevIOStat(int step_seconds) const;

  // The deadline of a sampling run of `step_seconds`.
  static std::chrono::milliseconds IostatTimeout(int step_seconds);

 private:
  IostatRun Launch(std::string flags, int step_seconds) const;

  CommandRunner* runner_;
  bool use_commands_;
  std::string path_;
};

// What `which <name>` prints for the PATH value `search_path` (null: PATH
// unset): the first executable regular file on it; an empty or unset PATH
// finds nothing.
[[nodiscard]] Result<std::string> WhichInProcess(std::string_view name, const char* search_path);

// The first two steps of the volume and disk collectors: check that there
// are pools (`zpool list -H`) and read `zpool status`. Returns the status
// text, or none after logging at DEBUG why the pass has nothing to report.
std::optional<std::string> ReadPoolStatus(const ZpoolTool& zpool, const Logger& logger);

}  // namespace vestro
