// The container engine client shared by the container and container-volume
// collectors.
//
// `DockerClient` sends plain HTTP/1.1 GET requests to the engine's API over
// its Unix-domain socket (unversioned paths, placeholder host "localhost",
// no proxy, no TLS) and decodes the JSON answers into the fixed records
// below. Keys a record does not list are ignored; a listed key that is
// missing (or null) leaves its field at zero, empty or absent; a value of
// the wrong JSON kind fails the decoding.
//
// Limits: connecting to the socket may take `connect_timeout` (10 s), the
// whole request `request_timeout` (30 s).
//
// Failures: "GET <path> failed: <cause>" when the request cannot be made or
// times out, "GET <path> returned status <code>" for any status but 200, the
// decoder's error for a body that does not fit the record. Nothing retries,
// nothing logs.
//
// Thread safety: a client may be used from several threads at once; each
// request takes an idle connection handle of its own (handles are kept for
// reuse).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/model.h"
#include "agent/utils/error.h"

namespace vestro {

struct CurlLibrary;

// Where the engine listens on the host (resolved through HostPaths).
inline constexpr std::string_view kDockerSocketPath = "/var/run/docker.sock";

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

// --- The client -------------------------------------------------------------------

struct DockerClientOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
};

class DockerClient {
 public:
  // `socket_path` is the engine's socket as seen by this process.
  explicit DockerClient(std::string socket_path, DockerClientOptions options = {});
  ~DockerClient();
  DockerClient(const DockerClient&) = delete;
  DockerClient& operator=(const DockerClient&) = delete;

  const std::string& socket_path() const { return socket_path_; }

  // GET `path` and return the body of a 200 answer.
  [[nodiscard]] Result<std::string> GetBody(std::string_view path);

  // GET `path` and decode the answer into `out`.
  template <typename T>
  [[nodiscard]] Status Get(std::string_view path, T& out) {
    auto body = GetBody(path);
    if (!body) return Fail(body.error());
    return DecodeJson(*body, out);
  }

  // The process id of the container's main process; "container <id> reports
  // no PID" when the engine says 0.
  [[nodiscard]] Result<int64_t> GetContainerPid(std::string_view id);

  // Volume name -> size in bytes, for the volumes whose usage the engine
  // computed (usage data present and size 0 or more).
  [[nodiscard]] Result<std::map<std::string, int64_t>> GetVolumeSizes();

  // The container host's record from HOST_HOSTNAME or the system host name.
  Architecture GetHostArch() const;

 private:
  struct Handle;
  std::unique_ptr<Handle> TakeHandle(const CurlLibrary& api);
  void ReturnHandle(std::unique_ptr<Handle> handle);

  std::string socket_path_;
  DockerClientOptions options_;
  std::mutex mu_;  // guards idle_
  std::vector<std::unique_ptr<Handle>> idle_;
};

std::unique_ptr<DockerClient> NewDockerClient(std::string socket_path,
                                              DockerClientOptions options = {});

}  // namespace vestro
