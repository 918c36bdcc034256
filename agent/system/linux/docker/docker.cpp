/*
 * Sends GET requests to the container engine over its Unix socket with libcurl's multi interface,
 * several at once on the calling thread, and turns the end of each into an EngineAnswer. GetEach
 * does the work: it starts transfers on pooled handles, lets WriteBody collect bodies under a
 * bound, words the results in finish, and reports what is left when the shared deadline passes.
 * Fetch is GetEach with one request, and the pid and volume-size calls decode the body it returns.
 * The pool of idle handles is shared between threads under mu_.
 */
#include "agent/system/linux/docker/docker.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "agent/system/linux/docker/curl_library.h"
#include "agent/utils/strings.h"
#include "agent/utils/units.h"

namespace vestro {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Curl's own timeouts are set past the shared deadline, which thus ends a
// request first and words its error the same way for every request.
constexpr milliseconds kCurlSlack{1000};
// The longest wait for the sockets between two looks at the deadline.
constexpr milliseconds kMaxWait{1000};

std::optional<std::string> SystemHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return std::nullopt;
  // POSIX leaves open whether a name cut to fit the buffer is terminated, so the last byte is set
  // by hand.
  buf[HOST_NAME_MAX] = '\0';
  return std::string(buf);
}

std::string Failed(std::string_view path, std::string_view cause) {
  return fmt::sprintf("GET %s failed: %s", std::string(path), std::string(cause));
}

EngineAnswer Failure(EngineAnswer::End end, std::string text) {
  return EngineAnswer{end, Fail(std::move(text))};
}

EngineAnswer TimedOut(std::string_view path, const Deadline& deadline) {
  return Failure(EngineAnswer::End::kTimedOut,
                 Failed(path, "no answer within " + FormatDuration(deadline.span)));
}

}  // namespace

// --- DockerClient ------------------------------------------------------------

struct DockerClient::Handle {
  const CurlLibrary* curl_api = nullptr;
  // Null when easy_init failed; start then lets the handle go instead of returning it, so the pool
  // holds usable handles only.
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_api->easy_cleanup(curl);
  }
};

namespace {

// One request in flight.
struct Transfer {
  const CurlLibrary* api = nullptr;
  CURL* curl = nullptr;
  size_t index = 0;
  std::string path;
  std::string url;
  size_t max_bytes = 0;
  std::string body;
  bool status_seen = false;
  long status = 0;
  // Tells the stop at the bound from the stop on a status other than 200: WriteBody ends both by
  // returning 0, which libcurl reports as the same write error.
  bool too_large = false;
  char error_text[CURL_ERROR_SIZE] = {};
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->status_seen) {
    // The status is known once the headers are in, before the body.
    t->status_seen = true;
    t->api->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  }
  if (t->status != 200) return 0;  // the body of another status is not read
  // Written as a subtraction so that the sum cannot overflow; the body never exceeds max_bytes, so
  // the difference cannot wrap either. With a bound of 1048576 and 1048000 bytes held, a piece of
  // 576 bytes still fits and one of 577 stops the transfer.
  if (n > t->max_bytes - t->body.size()) {
    t->too_large = true;
    return 0;  // stops the transfer
  }
  if (t->body.empty()) {
    // Room for the announced length, or for the bound when none was: the
    // body never moves as it grows (no second copy while it is read), and
    // pages of the room that are never written take no memory.
    curl_off_t announced = -1;
    t->api->easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    t->body.reserve(announced >= 0 ? std::min(t->max_bytes, static_cast<size_t>(announced))
                                   : t->max_bytes);
  }
  t->body.append(data, n);
  return n;
}

}  // namespace

DockerClient::DockerClient(std::string socket_path, DockerClientOptions options)
    : socket_path_(std::move(socket_path)), options_(options) {}

// Defaulted here because destroying idle_ needs the complete Handle, which the header only
// declares.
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
  auto handle = std::make_unique<Handle>();
  handle->curl_api = &api;
  handle->curl = api.easy_init();
  return handle;
}

void DockerClient::ReturnHandle(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(mu_);
  // Handles stay until the client is destroyed, so the pool grows to the largest number that were
  // in use at the same time.
  idle_.push_back(std::move(handle));
}

// Keeps up to kMaxParallelRequests transfers going until all have ended or the deadline passes,
// then reports the rest as timed out. The callback runs inside the loop, so a slow one holds up
// the other transfers and uses up their time.
void DockerClient::GetEach(std::span<const EngineRequest> requests, Deadline deadline,
                           const std::function<void(size_t, EngineAnswer)>& on_answer) {
  if (requests.empty()) return;
  auto loaded = LoadCurl();
  if (!loaded) {
    for (size_t i = 0; i < requests.size(); ++i) {
      on_answer(
          i, Failure(EngineAnswer::End::kFailed, Failed(requests[i].path, loaded.error().message)));
    }
    return;
  }
  const CurlLibrary& api = **loaded;
  CURLM* multi = api.multi_init();
  if (multi == nullptr) {
    for (size_t i = 0; i < requests.size(); ++i) {
      on_answer(i, Failure(EngineAnswer::End::kFailed,
                           Failed(requests[i].path, "cannot create an HTTP handle")));
    }
    return;
  }

  struct Active {
    std::unique_ptr<Handle> handle;
    std::unique_ptr<Transfer> transfer;
  };
  std::map<CURL*, Active> active;
  size_t next = 0;

  // Starts request `i`; one that cannot start is reported at once.
  auto start = [&](size_t i) {
    const EngineRequest& request = requests[i];
    auto handle = TakeHandle(api);
    if (handle->curl == nullptr) {
      on_answer(i, Failure(EngineAnswer::End::kFailed,
                           Failed(request.path, "cannot create an HTTP handle")));
      return;
    }
    CURL* curl = handle->curl;
    // A pooled handle still carries options of its last request; they are cleared before the new
    // ones are set.
    api.easy_reset(curl);
    auto t = std::make_unique<Transfer>();
    t->api = &api;
    t->curl = curl;
    t->index = i;
    t->path = request.path;
    t->url = "http://localhost" + request.path;
    t->max_bytes = request.max_bytes;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline.at - Clock::now());
    // With 30 s left and the default options this gives 31000 ms in total and 10000 ms to connect.
    // A deadline that has just passed counts as 1 ms, so the total never drops below 1001.
    const long total_ms =
        static_cast<long>(std::max(left, milliseconds(1)).count() + kCurlSlack.count());
    const long connect_ms = std::min(total_ms, static_cast<long>(options_.connect_timeout.count()));
    api.easy_setopt(curl, CURLOPT_URL, t->url.c_str());
    api.easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket_path_.c_str());
    api.easy_setopt(curl, CURLOPT_PROXY, "");
    // Matches every host, so proxy variables in the agent's environment cannot divert the request.
    api.easy_setopt(curl, CURLOPT_NOPROXY, "*");
    api.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for its timeouts, which does not suit a process with
    // several threads.
    api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, total_ms);
    // An announced length past the bound fails before the body comes.
    api.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
    api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
    // The Transfer sits on the heap, so this pointer and the error buffer stay valid when its
    // owner moves into `active`.
    api.easy_setopt(curl, CURLOPT_WRITEDATA, t.get());
    api.easy_setopt(curl, CURLOPT_ERRORBUFFER, t->error_text);
    if (api.multi_add_handle(multi, curl) != CURLM_OK) {
      ReturnHandle(std::move(handle));
      on_answer(
          i, Failure(EngineAnswer::End::kFailed, Failed(request.path, "cannot start the request")));
      return;
    }
    active.emplace(curl, Active{std::move(handle), std::move(t)});
  };

  // The answer of a transfer that ended with `code`.
  auto finish = [&](CURL* curl, Transfer& t, CURLcode code) -> EngineAnswer {
    long status = 0;
    api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The bound is looked at first: a body stopped by WriteBody has status 200 and a write error,
    // which the branches below would word as a plain transfer failure.
    if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return Failure(EngineAnswer::End::kTooLarge,
                     Failed(t.path, fmt::format("answer larger than {} bytes", t.max_bytes)));
    }
    // A write error is expected here, since WriteBody refuses the body of such an answer. Other
    // codes, a timeout for example, keep their own wording below even if a status had arrived.
    if (status != 0 && status != 200 && (code == CURLE_OK || code == CURLE_WRITE_ERROR)) {
      return Failure(EngineAnswer::End::kFailed,
                     fmt::sprintf("GET %s returned status %d", t.path, static_cast<int>(status)));
    }
    if (code != CURLE_OK) {
      const std::string cause = t.error_text[0] != '\0' ? std::string(t.error_text)
                                                        : std::string(api.easy_strerror(code));
      return Failure(code == CURLE_OPERATION_TIMEDOUT ? EngineAnswer::End::kTimedOut
                                                      : EngineAnswer::End::kFailed,
                     Failed(t.path, ShortText(cause)));
    }
    return EngineAnswer{EngineAnswer::End::kOk, std::move(t.body)};
  };

  // Detaches the handle from the multi handle and from the Transfer's memory before it goes back
  // to the pool, where another thread may take it at once. The Transfer is handed to the caller,
  // which still needs its index.
  auto release = [&](std::map<CURL*, Active>::iterator it) {
    CURL* curl = it->first;
    api.multi_remove_handle(multi, curl);
    api.easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    api.easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    ReturnHandle(std::move(it->second.handle));
    std::unique_ptr<Transfer> t = std::move(it->second.transfer);
    active.erase(it);
    return t;
  };

  while (true) {
    // Refills the free places. A request that fails to start takes no place, so the loop simply
    // goes on to the next one.
    while (active.size() < kMaxParallelRequests && next < requests.size() &&
           Clock::now() < deadline.at) {
      start(next++);
    }
    if (active.empty() && (next >= requests.size() || Clock::now() >= deadline.at)) break;
    int running = 0;
    api.multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = api.multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // Handle and code are copied out now: the message belongs to libcurl and is no longer valid
      // once release has removed the handle.
      CURL* curl = msg->easy_handle;
      const CURLcode code = msg->data.result;
      auto it = active.find(curl);
      if (it == active.end()) continue;
      Transfer& t = *it->second.transfer;
      EngineAnswer answer = finish(curl, t, code);
      std::unique_ptr<Transfer> done = release(it);
      on_answer(done->index, std::move(answer));
    }
    if (active.empty() && next >= requests.size()) break;
    const auto now = Clock::now();
    if (now >= deadline.at) break;
    // The cast drops fractions of a millisecond, so 0.4 ms left would become a wait of 0 and the
    // loop would spin; with the added one it waits 1 ms.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline.at - now) + milliseconds(1);
    api.multi_wait(multi, nullptr, 0, static_cast<int>(std::min(left, kMaxWait).count()), nullptr);
  }

  // The deadline has passed: what is still in flight, or not yet started,
  // ends here.
  std::vector<size_t> late;
  while (!active.empty()) late.push_back(release(active.begin())->index);
  for (; next < requests.size(); ++next) late.push_back(next);
  // `active` is ordered by handle address, so sorting brings the late answers back into request
  // order.
  std::sort(late.begin(), late.end());
  // Every easy handle has been removed by now, as libcurl asks before a multi handle is freed.
  api.multi_cleanup(multi);
  for (size_t i : late) on_answer(i, TimedOut(requests[i].path, deadline));
}

EngineAnswer DockerClient::Fetch(std::string_view path, size_t max_bytes,
                                 std::optional<Deadline> deadline) {
  const EngineRequest request{std::string(path), max_bytes};
  EngineAnswer out;
  // GetEach answers before it returns, so the request and `out` can be locals.
  GetEach(std::span<const EngineRequest>(&request, 1),
          deadline.value_or(Deadline::After(options_.request_timeout)),
          [&](size_t, EngineAnswer answer) { out = std::move(answer); });
  return out;
}

Result<int64_t> ContainerPidFrom(std::string_view id, const Result<std::string>& body) {
  if (!body) return Fail(body.error());
  ContainerInspect inspect;
  if (auto st = DecodeJson(*body, inspect); !st) return Fail(st.error());
  if (inspect.Pid == 0) return Fail(fmt::sprintf("container %s reports no PID", std::string(id)));
  return inspect.Pid;
}

Result<std::map<std::string, int64_t>> VolumeSizesFrom(const Result<std::string>& body,
                                                       DecodeTrims* trims) {
  if (!body) return Fail(body.error());
  SystemDFResponse df;
  if (auto st = DecodeJson(*body, df, trims); !st) return Fail(st.error());
  std::map<std::string, int64_t> sizes;
  for (const Volume& v : df.Volumes) {
    // A volume the engine gives as -1, meaning not computed, stays out of the map, so callers can
    // tell an unknown size from an empty volume.
    if (v.UsageData && v.UsageData->Size >= 0) sizes[v.Name] = v.UsageData->Size;
  }
  return sizes;
}

Result<int64_t> DockerClient::GetContainerPid(std::string_view id) {
  return ContainerPidFrom(id, GetBody(ContainerInspectPath(id), kMaxContainerAnswerBytes));
}

Result<std::map<std::string, int64_t>> DockerClient::GetVolumeSizes() {
  return VolumeSizesFrom(GetBody(kSystemDFPath));
}

Architecture DockerClient::GetHostArch() const {
  std::optional<std::string> env;
  if (const char* value = std::getenv("HOST_HOSTNAME"); value != nullptr) env = value;
  return DockerHostArch(DockerHostName(env, SystemHostName()));
}

std::unique_ptr<DockerClient> NewDockerClient(std::string socket_path,
                                              DockerClientOptions options) {
  return std::make_unique<DockerClient>(std::move(socket_path), options);
}

}  // namespace vestro
