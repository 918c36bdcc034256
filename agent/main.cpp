/*
 * Configures the allocator before running the agent, whose result is the exit status.
 */
#include "agent/startup.h"

int main(int argc, char** argv) {
  vestro::ConfigureAllocator();
  return vestro::RunAgent(argc, argv);
}
