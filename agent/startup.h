// Program entry: command line, configuration, logging, the console lines of
// start-up, and the hand-over to the service loop or the debug run.
#pragma once

namespace vestro {

// Runs the agent as the process would; returns the exit status
// (0 done, 1 configuration or debug run failed, 2 bad command line).
int RunAgent(int argc, char** argv);

}  // namespace vestro
