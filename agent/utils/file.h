// Whole-file reads for /proc, /sys and the files the agent is given to read
// at start.
#pragma once

#include <cstddef>
#include <string>

#include "agent/utils/error.h"

namespace vestro {

// Reads the whole file. Fails with "open <path>: <reason>" or
// "read <path>: <reason>".
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Reads a file the agent is pointed at by its administrator (its
// configuration, the TLS files): a regular file of at most `max_bytes`.
// Symbolic links are followed. Anything else is refused before a byte is
// read, and the open never waits (a FIFO without a writer, a device), so a
// wrong path ends at once with an error naming it:
//   "open <path>: <reason>"    missing, no permission, a symbolic link loop
//                              ("too many levels of symbolic links"); a link
//                              whose target is missing adds "(a symbolic
//                              link to a missing file)"
//   "read <path>: is a directory, not a regular file"  (likewise "a FIFO",
//                              "a character device", "a block device",
//                              "a socket")
//   "read <path>: larger than <bound> (<size> bytes)"  the bound written as
//                              "4 MiB", "64 KiB" or "100 bytes"
//   "read <path>: <reason>"    a failing read
// Memory used is at most `max_bytes` plus one read block, whatever the file
// does meanwhile (a file that grows while it is read is cut off with the
// "larger than" error).
[[nodiscard]] Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

// A byte count as the bounds are documented: "4 MiB", "64 KiB" where it is
// a whole number of them, else "1000 bytes".
std::string FormatByteBound(size_t bytes);

}  // namespace vestro
