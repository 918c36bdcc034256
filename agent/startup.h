// Program entry: command line, configuration, logging, the console lines of
// start-up, and the hand-over to the service loop or the debug run.
#pragma once

namespace vestro {

// The allocator set-up of the agent's process, before any thread starts:
// every collector runs on a thread of its own in a pass, and glibc would give
// each allocating thread an arena of its own (up to eight per core), each
// keeping freed memory for later. Two arenas serve the few threads that
// allocate at the same moment.
void ConfigureAllocator();

// Runs the agent as the process would; returns the exit status
// (0 done, 1 configuration or debug run failed, 2 bad command line).
int RunAgent(int argc, char** argv);

}  // namespace vestro
