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

  // Runs a command; shorthand for the runner.
  CommandRunner& cmd() const { return *runner; }
};

// The real host.
inline HostContext RealHost() { return HostContext{}; }

}  // namespace vestro
