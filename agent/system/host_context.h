// What a collector may touch on the host, handed in at construction so that
// tests can replace each part: the command runner, the clock and the host
// path roots. The referenced objects outlive every collector.
#pragma once

#include "agent/utils/clock.h"
#include "agent/utils/command.h"
#include "agent/utils/host_paths.h"

namespace vestro {

struct HostContext {
  CommandRunner* runner = &DefaultCommandRunner();
  Clock* clock = &DefaultClock();
  const HostPaths* paths = &DefaultHostPaths();
  // true: the collectors gather through the commands and parse their output
  // (the reference path, and what a test handing in a fake runner expects);
  // false: through the in-process readers of the kernel's files, each
  // falling back to its command on a host that lacks its source. The agent
  // sets it from `collection.use_commands`.
  bool use_commands = true;

  // Runs a command; shorthand for the runner.
  CommandRunner& cmd() const { return *runner; }
};

// The real host, read in process.
inline HostContext RealHost() {
  HostContext host;
  host.use_commands = false;
  return host;
}

}  // namespace vestro
