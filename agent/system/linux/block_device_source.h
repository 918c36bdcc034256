// Reads the host's block devices for the in-process lsblk listings
// (lsblk_reader.h): the entries of /sys/block with their partitions, the
// attribute files the listings need, the /dev/mapper node of each
// device-mapper device, the udev record (/run/udev/data/b<MAJ>:<MIN>) of
// each whole device that may be a disk, the mount table and /proc/swaps.
// Every path goes through `HostPaths`. The mount table is
// /proc/self/mountinfo, or with a moved /proc root (HOST_PROC) the host's
// <root>/1/mountinfo.
//
// Failure: the source is missing when /sys/block cannot be listed or the
// mount table cannot be read ("open <path>: <reason>"); the caller falls
// back to lsblk. A device that vanishes while it is read, or a file of it
// that cannot be read, is only left out as lsblk leaves it out. A missing
// /proc/swaps (a kernel without swap) reads as empty.
//
// Thread safety: a free function over immutable paths; any thread.
#pragma once

#include "agent/system/linux/lsblk_reader.h"
#include "agent/utils/error.h"
#include "agent/utils/host_paths.h"

namespace vestro {

// What the reader reads, for log lines ("/sys/block").
inline constexpr std::string_view kBlockDeviceSource = "/sys/block";

[[nodiscard]] Result<BlockDeviceFacts> ReadBlockDeviceFacts(const HostPaths& paths);

}  // namespace vestro
