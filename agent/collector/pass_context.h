// What the collectors of one collection pass share, handed by the registry
// to every task of the pass (`Collector::Collect(PassContext&)`).
//
// These, and nothing else, pass between collectors:
// - `State()`: the host's `HostState`, which lives across passes. What one
//   collector publishes there for another (WWN lists, CPU and memory
//   utilisation, health components) is written as soon as it is known;
//   host_state.h states who writes and who reads each value, and when.
// - `Queries(runner)`: the read-only commands that several collectors of the
//   pass would each run (the host name, the ZFS pool listings and sampling
//   runs) go through one memo that lives as long as the pass, so that each
//   runs once per pass and every pass asks the host afresh. The first call
//   binds the memo to its runner; every collector of a pass is built on the
//   same host runner.
// - `BlockDevices(read)` and `Processes(scan)`: the one reading of the block
//   devices (volume-group and multipath collectors) and the one scan of
//   /proc (job and process snapshot collectors) of the pass; the first
//   caller reads, the others wait for and share its result, failure
//   included.
//
// Order within a pass: the system adapter makes the context when the pass
// starts, the registry hands it to every task at once, and the adapter
// builds the host's own topology record from `State()` after the last task
// has ended. A collector called outside the registry (a test, a tool) gets
// a pass of its own with a fresh state (`Collector::Collect()`).
//
// Thread safety: any task of the pass may call any member at any time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/collector/host_state.h"
#include "agent/system/linux/lsblk_reader.h"
#include "agent/utils/command.h"
#include "agent/utils/command_memo.h"
#include "agent/utils/error.h"

namespace vestro {

struct ProcessScan;  // agent/system/shared/proc_source.h

class PassContext {
 public:
  // `state` outlives the pass. `use_commands` is the host's setting: true
  // runs `hostname` for `HostName`, false asks the kernel (uname(2)).
  explicit PassContext(HostState& state, bool use_commands = true)
      : state_(state), use_commands_(use_commands) {}
  PassContext(const PassContext&) = delete;
  PassContext& operator=(const PassContext&) = delete;

  HostState& State() { return state_; }

  // The pass's shared queries, run through `runner` on first use.
  CommandRunner& Queries(CommandRunner& runner);

  // The host name as `hostname` prints it, trimmed: the kernel's node name
  // (uname(2), which cannot fail), or with `use_commands` the output of
  // `hostname`, asked once per pass through `runner`.
  [[nodiscard]] Result<std::string> HostName(CommandRunner& runner);

  // The host's block devices as the lsblk listings are made from them
  // (lsblk_reader.h): read by `read` for the first collector of the pass
  // that asks (the volume-group and multipath collectors), then shared; a
  // failed reading is shared too. Callers of one pass hand in the same
  // reading.
  using BlockDeviceRead = std::function<Result<BlockDeviceFacts>()>;
  [[nodiscard]] Result<std::shared_ptr<const BlockDeviceFacts>> BlockDevices(
      const BlockDeviceRead& read);

  // -- Process table (job and process snapshot collectors) --
  // One scan of /proc per pass for the collectors that list processes:
  // `scan` runs on the first call of the pass (a second caller waits for
  // it), later calls of the pass get the same result, failure included.
  std::shared_ptr<const ProcessScan> Processes(
      const std::function<std::shared_ptr<const ProcessScan>()>& scan);

 private:
  std::mutex processes_mu_;  // held while the scan runs
  std::shared_ptr<const ProcessScan> processes_;

  HostState& state_;
  const bool use_commands_;
  std::mutex mu_;  // guards the creation of queries_
  std::unique_ptr<CommandMemo> queries_;

  std::mutex block_mu_;  // held while the block devices are read; guards block_
  std::optional<Result<std::shared_ptr<const BlockDeviceFacts>>> block_;
};

// A pass of its own, with a state of its own: for a collector called
// outside the registry.
class StandalonePass {
 public:
  StandalonePass() : pass_(state_) {}
  PassContext& pass() { return pass_; }
  HostState& state() { return state_; }

 private:
  HostState state_;
  PassContext pass_;
};

}  // namespace vestro
