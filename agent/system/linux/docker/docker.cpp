/*
 * Performs GET requests to the container engine over its Unix socket and turns the answers into
 * values. Get calls GetBody for the text and hands it to DecodeJson; the container and volume
 * queries build on Get. GetBody borrows a handle from the idle list, or creates one, and returns
 * it after the transfer, so the mutex is held only while the list changes and never during a
 * request.
 */
#include "agent/system/linux/docker/docker.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "agent/system/linux/docker/curl_library.h"
#include "agent/utils/units.h"

namespace vestro {
namespace {

// An answer larger than this is refused rather than held in memory.
constexpr size_t kMaxBodyBytes = 256u << 20;

// --- libcurl ---------------------------------------------------------------------

struct Body {
  std::string text;
  bool too_large = false;
};

// libcurl calls this once per received chunk, possibly many times per answer. Any return value
// other than the chunk size aborts the transfer.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->text.size() + n > kMaxBodyBytes) {
    // Lets GetBody name the real cause, since libcurl itself only sees a failed write.
    body->too_large = true;
    return 0;  // makes the transfer fail
  }
  body->text.append(data, n);
  return n;
}

std::optional<std::string> SystemHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return std::nullopt;
  // gethostname need not terminate a name that it had to cut.
  buf[HOST_NAME_MAX] = '\0';
  return std::string(buf);
}

}  // namespace

// --- DockerClient ------------------------------------------------------------

struct DockerClient::Handle {
  const CurlLibrary* curl_api = nullptr;
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_api->easy_cleanup(curl);
  }
};

DockerClient::DockerClient(std::string socket_path, DockerClientOptions options)
    : socket_path_(std::move(socket_path)), options_(options) {}

// Defined here because destroying the idle handles needs the complete Handle type, which the
// header only declares.
DockerClient::~DockerClient() = default;

std::unique_ptr<DockerClient::Handle> DockerClient::TakeHandle(const CurlLibrary& api) {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  // Created outside the lock. easy_init may return null, which GetBody checks; such a handle is
  // destroyed, not put on the idle list.
  auto handle = std::make_unique<Handle>();
  handle->curl_api = &api;
  handle->curl = api.easy_init();
  return handle;
}

// The list never shrinks while the client lives; its size follows the largest number of requests
// that ran at once.
void DockerClient::ReturnHandle(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(handle));
}

Result<std::string> DockerClient::GetBody(std::string_view path) {
  const std::string path_text(path);
  auto loaded = LoadCurl();
  if (!loaded) return Fail(fmt::sprintf("GET %s failed: %s", path_text, loaded.error().message));
  const CurlLibrary& api = **loaded;
  auto handle = TakeHandle(api);
  if (handle->curl == nullptr) {
    return Fail(fmt::sprintf("GET %s failed: %s", path_text, "cannot create an HTTP handle"));
  }
  CURL* curl = handle->curl;
  // Clears the options of the previous request but keeps the open connections, which is what makes
  // reuse worthwhile.
  api.easy_reset(curl);

  Body body;
  char error_text[CURL_ERROR_SIZE] = {};
  const std::string url = "http://localhost" + path_text;
  api.easy_setopt(curl, CURLOPT_URL, url.c_str());
  api.easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket_path_.c_str());
  // An empty proxy string also overrides proxy settings from environment variables.
  api.easy_setopt(curl, CURLOPT_PROXY, "");
  api.easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // The option call is variadic, so numbers must be passed as long; a plain int would be read with
  // the wrong size.
  api.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for timeouts, which would not work with several threads.
  api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A redirect is therefore reported as a status other than 200.
  api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
  api.easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  api.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode code = api.easy_perform(curl);
  long status = 0;
  if (code == CURLE_OK) api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // `error_text` and `body` live on this stack frame, so the handle must drop its pointers to them
  // before another thread can take it.
  api.easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  api.easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  ReturnHandle(std::move(handle));

  if (code != CURLE_OK) {
    std::string cause;
    // Checked first, as libcurl's own message would speak only of a write error. Next comes the
    // detailed error buffer, then the generic text for the code.
    if (body.too_large) {
      cause = fmt::format("answer larger than {} bytes", kMaxBodyBytes);
    } else if (error_text[0] != '\0') {
      cause = error_text;
    } else {
      cause = api.easy_strerror(code);
    }
    return Fail(fmt::sprintf("GET %s failed: %s", path_text, cause));
  }
  if (status != 200) {
    return Fail(fmt::sprintf("GET %s returned status %d", path_text, static_cast<int>(status)));
  }
  return std::move(body.text);
}

Result<int64_t> DockerClient::GetContainerPid(std::string_view id) {
  ContainerInspect inspect;
  if (auto st = Get(ContainerInspectPath(id), inspect); !st) return Fail(st.error());
  // Docker gives PID 0 for a container that is not running.
  if (inspect.Pid == 0) return Fail(fmt::sprintf("container %s reports no PID", std::string(id)));
  return inspect.Pid;
}

Result<std::map<std::string, int64_t>> DockerClient::GetVolumeSizes() {
  SystemDFResponse df;
  if (auto st = Get(kSystemDFPath, df); !st) return Fail(st.error());
  std::map<std::string, int64_t> sizes;
  for (const Volume& v : df.Volumes) {
    if (v.UsageData && v.UsageData->Size >= 0) sizes[v.Name] = v.UsageData->Size;
  }
  return sizes;
}

Architecture DockerClient::GetHostArch() const {
  std::optional<std::string> env;
  // An unset variable stays empty here; DockerHostName then falls back to the system name, as it
  // does for a variable set to "".
  if (const char* value = std::getenv("HOST_HOSTNAME"); value != nullptr) env = value;
  return DockerHostArch(DockerHostName(env, SystemHostName()));
}

std::unique_ptr<DockerClient> NewDockerClient(std::string socket_path,
                                              DockerClientOptions options) {
  return std::make_unique<DockerClient>(std::move(socket_path), options);
}

}  // namespace vestro
