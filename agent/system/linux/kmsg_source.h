// The kernel log as the kernel log collector reads it in process: every
// record /dev/kmsg holds, read without blocking, and what `dmesg` would take
// from the host to print them (the boot second, the locale's characters).
//
// Failures: `missing` is set when the host does not let the agent read the
// records this way (no such device, not allowed to open it: a container, or
// kernel.dmesg_restrict for an agent that is not root; a kernel whose
// /dev/kmsg cannot be read); the collector then runs `dmesg` instead. Other
// read errors fail the gathering.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "agent/system/linux/kmsg_reader.h"
#include "agent/utils/error.h"

namespace vestro {

struct KmsgReadError {
  bool missing = false;
  Error error;
};

// Opens the device and closes it again: whether the records can be read.
[[nodiscard]] std::expected<void, KmsgReadError> ProbeKmsg(const std::string& path);

// All records back to back, from the first one after the last clearing of
// the log (as `dmesg` starts) to the newest. A regular file standing in for
// the device is read to its end.
[[nodiscard]] std::expected<std::string, KmsgReadError> ReadKmsg(const std::string& path);

// The boot second as `dmesg` reckons it from the real-time, boot-time and
// monotonic clocks.
int64_t DmesgBootSeconds();

// How `dmesg` started with the agent's environment prints characters, for a
// given boot second.
KmsgView CommandKmsgView(int64_t boot_seconds);

}  // namespace vestro
