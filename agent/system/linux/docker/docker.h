// The container engine client shared by the container and container-volume
// collectors.
//
// `DockerClient` sends plain HTTP/1.1 GET requests to the engine's API over
// its Unix-domain socket (unversioned paths, placeholder host "localhost",
// no proxy, no TLS) and decodes the JSON answers into the fixed records of
// docker_json.h (which also says how keys are decoded).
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

#include "agent/system/linux/docker/docker_json.h"
#include "agent/utils/error.h"

namespace vestro {

struct CurlLibrary;

// Where the engine listens on the host (resolved through HostPaths).
inline constexpr std::string_view kDockerSocketPath = "/var/run/docker.sock";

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
