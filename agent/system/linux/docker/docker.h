// The container engine client shared by the container and container-volume
// collectors.
//
// `DockerClient` sends plain HTTP/1.1 GET requests to the engine's API over
// its Unix-domain socket (unversioned paths, placeholder host "localhost",
// no proxy, no TLS) and decodes the JSON answers into the fixed records of
// docker_json.h (which also says how keys are decoded).
//
// Limits: connecting to the socket may take `connect_timeout` (10 s), a
// request `request_timeout` (30 s). Requests made side by side (`GetEach`)
// share one deadline: six stalled requests cost one timeout, not six. An
// answer's body may hold at most kMaxAnswerBytes (8 MiB; kMaxContainerAnswerBytes,
// 1 MiB, for the per-container requests): the transfer stops as soon as
// the bound is passed and that request fails. The body of an answer whose
// status is not 200 is not read.
//
// Failures: "GET <path> failed: <cause>" when the request cannot be made or
// times out ("... failed: no answer within 30s" at a shared deadline,
// "... failed: answer larger than 8388608 bytes" past the bound), "GET <path>
// returned status <code>" for any status but 200, the decoder's error for a
// body that does not fit the record. Nothing retries, nothing logs.
//
// Thread safety: a client may be used from several threads at once; each
// request takes an idle transfer handle of its own (handles are kept for
// reuse), each call its own set of connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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

// Bounds of an answer's body.
inline constexpr size_t kMaxAnswerBytes = size_t{8} << 20;           // lists, disk usage
inline constexpr size_t kMaxContainerAnswerBytes = size_t{1} << 20;  // stats, inspection
// Requests of one `GetEach` call in flight at once; the others wait their turn.
inline constexpr size_t kMaxParallelRequests = 16;

struct DockerClientOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // One request, and the requests of one pass together.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
};

// When requests must have ended (on the steady clock), and how long was
// given (for the error text).
struct Deadline {
  std::chrono::steady_clock::time_point at;
  std::chrono::milliseconds span{0};

  static Deadline After(std::chrono::milliseconds span) {
    return {std::chrono::steady_clock::now() + span, span};
  }
};

// One request of a group.
struct EngineRequest {
  std::string path;
  size_t max_bytes = kMaxAnswerBytes;
};

// How a request ended.
struct EngineAnswer {
  enum class End {
    kOk,        // status 200, `body` holds the answer
    kTimedOut,  // no whole answer by the deadline (or the connect timeout)
    kTooLarge,  // the body passed its bound
    kFailed,    // any other failure, a status but 200 included
  };
  End end = End::kFailed;
  Result<std::string> body;
};

class DockerClient {
 public:
  // `socket_path` is the engine's socket as seen by this process.
  explicit DockerClient(std::string socket_path, DockerClientOptions options = {});
  ~DockerClient();
  DockerClient(const DockerClient&) = delete;
  DockerClient& operator=(const DockerClient&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  const DockerClientOptions& options() const { return options_; }

  // GETs every request side by side (at most kMaxParallelRequests at once)
  // until `deadline`; a request without its whole answer then ends as
  // timed out ("GET <path> failed: no answer within <span>"), one not yet
  // started too. `on_answer(index, answer)` is called once per request, on
  // the calling thread, as each one ends.
  void GetEach(std::span<const EngineRequest> requests, Deadline deadline,
               const std::function<void(size_t, EngineAnswer)>& on_answer);

  // One request within `deadline` (default: `request_timeout` from now).
  [[nodiscard]] EngineAnswer Fetch(std::string_view path, size_t max_bytes = kMaxAnswerBytes,
                                   std::optional<Deadline> deadline = std::nullopt);

  // GET `path` and return the body of a 200 answer.
  [[nodiscard]] Result<std::string> GetBody(std::string_view path,
                                            size_t max_bytes = kMaxAnswerBytes) {
    return Fetch(path, max_bytes).body;
  }

  // GET `path` and decode the answer into `out`; `trims` as for DecodeJson.
  template <typename T>
  [[nodiscard]] Status Get(std::string_view path, T& out, DecodeTrims* trims = nullptr,
                           size_t max_bytes = kMaxAnswerBytes) {
    auto body = GetBody(path, max_bytes);
    if (!body) return Fail(body.error());
    return DecodeJson(*body, out, trims);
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

// The pid of an inspection answer, or its error, as GetContainerPid words it.
[[nodiscard]] Result<int64_t> ContainerPidFrom(std::string_view id,
                                               const Result<std::string>& body);

// Volume sizes from a "/system/df" answer, as GetVolumeSizes gives them.
[[nodiscard]] Result<std::map<std::string, int64_t>> VolumeSizesFrom(
    const Result<std::string>& body, DecodeTrims* trims = nullptr);

std::unique_ptr<DockerClient> NewDockerClient(std::string socket_path,
                                              DockerClientOptions options = {});

}  // namespace vestro
