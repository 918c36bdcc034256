// The container engine's answers as records: the JSON decoders, the request
// paths and the container host's topology record.
//
// Decoding: `body` is one JSON value. Keys a record does not list are
// ignored; a listed key that is missing (or null) leaves its field at zero,
// empty or absent; a value of the wrong JSON kind fails the decoding.
// Pure: text in, records out; no I/O, no clock, no logging; every function is
// safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/model.h"
#include "agent/utils/error.h"

namespace vestro {

// --- Records of the engine's answers -----------------------------------------

struct ContainerMount {
  std::string Type;
  std::string Name;
  std::string Source;
};

struct ContainerSummary {
  std::string Id;
  std::vector<std::string> Names;
  std::string Image;
  int64_t Created = 0;
  std::string State;
  std::string Status;
  int64_t SizeRw = 0;
  int64_t SizeRootFs = 0;
  std::vector<ContainerMount> Mounts;
};

struct MemoryStats {
  int64_t Usage = 0;                     // "usage"
  int64_t Limit = 0;                     // "limit"
  std::map<std::string, int64_t> Stats;  // "stats"
};

struct CPUUsage {
  int64_t TotalUsage = 0;  // "total_usage"
};

struct CPUStats {
  CPUUsage CpuUsage;           // "cpu_usage"
  int64_t SystemCpuUsage = 0;  // "system_cpu_usage"
  int64_t OnlineCpus = 0;      // "online_cpus"
};

struct BlkioEntry {
  int64_t Major = 0;
  int64_t Minor = 0;
  std::string Op;
  int64_t Value = 0;
};

struct BlkioStats {
  std::vector<BlkioEntry> IoServiceBytesRecursive;  // "io_service_bytes_recursive"
  std::vector<BlkioEntry> IoServicedRecursive;      // "io_serviced_recursive"
};

struct NetworkStats {
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
};

struct ContainerStats {
  std::string Read;                              // "read": when the engine took it
  MemoryStats Memory;                            // "memory_stats"
  CPUStats Cpu;                                  // "cpu_stats"
  BlkioStats Blkio;                              // "blkio_stats"
  std::map<std::string, NetworkStats> Networks;  // "networks"
};

struct ContainerInspect {
  int64_t Pid = 0;  // "State"."Pid"
};

struct VolumeUsageData {
  int64_t Size = 0;  // -1 when the engine did not compute it
  int64_t RefCount = 0;
};

struct Volume {
  std::string Name;
  std::string Driver;
  std::string Mountpoint;
  std::optional<VolumeUsageData> UsageData;  // absent or null: not computed
};

struct VolumeListResponse {
  std::vector<Volume> Volumes;
  std::vector<std::string> Warnings;
};

struct SystemDFResponse {
  std::vector<Volume> Volumes;
};

// Decoders: `body` is one JSON value. On failure `out` may be partly filled.
[[nodiscard]] Status DecodeJson(std::string_view body, std::vector<ContainerSummary>& out);
[[nodiscard]] Status DecodeJson(std::string_view body, ContainerStats& out);
[[nodiscard]] Status DecodeJson(std::string_view body, ContainerInspect& out);
[[nodiscard]] Status DecodeJson(std::string_view body, VolumeListResponse& out);
[[nodiscard]] Status DecodeJson(std::string_view body, SystemDFResponse& out);

// --- Paths ---------------------------------------------------------------------

inline constexpr std::string_view kContainerListPath = "/containers/json?all=true&size=true";
inline constexpr std::string_view kVolumeListPath = "/volumes";
inline constexpr std::string_view kSystemDFPath = "/system/df";
// "/containers/<id>/stats?stream=false"; the id is percent-encoded where it
// is not a plain path segment.
std::string ContainerStatsPath(std::string_view id);
// "/containers/<id>/json".
std::string ContainerInspectPath(std::string_view id);

// --- The container host's topology record ------------------------------------

// HOST_HOSTNAME when set and not empty, else the system host name, else
// "Others".
std::string DockerHostName(std::optional<std::string> host_hostname_env,
                           std::optional<std::string> system_host_name);

// The record of the host named `host_name`: item id = MD5 hex of
// "docker-" + name, label = name, object and hardware type "docker",
// subsystem "host", agent type "linux", no parents.
Architecture DockerHostArch(std::string_view host_name);

}  // namespace vestro
