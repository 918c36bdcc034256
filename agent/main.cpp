#include <malloc.h>

#include "agent/startup.h"

int main(int argc, char** argv) {
  // Every collector runs on a thread of its own in a pass, and glibc would
  // give each allocating thread an arena of its own (up to eight per core),
  // each keeping freed memory for later. Two arenas serve the few threads
  // that allocate at the same moment.
  mallopt(M_ARENA_MAX, 2);
  return vestro::RunAgent(argc, argv);
}
