/*
 * Answers HTTP requests over a Unix-domain socket from tables the test fills. The acceptor thread
 * polls the listening socket and a wake pipe, and starts a worker per connection; the worker reads
 * the request, copies the matching route under `mu_`, waits if the route is held or delayed, then
 * sends without the lock. `mu_` guards the tables, the counters and the worker list. Stop() sets
 * `stopping_`, wakes every waiter, and joins the acceptor before the workers.
 */
#include "fakes/fake_docker_engine.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace vestro::testing {
namespace {

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// False when the peer went away; `sent` counts what went out.
bool WriteAll(int fd, std::string_view text, size_t& sent) {
  size_t done = 0;
  while (done < text.size()) {
    // send() may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; otherwise SIGPIPE could end the whole test process.
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The body of `route`; a generated one is made a chunk at a time.
bool WriteBody(int fd, const FakeDockerEngine::Route& route, size_t& sent) {
  if (!WriteAll(fd, route.body, sent)) return false;
  if (route.repeat > 0 && !route.unit.empty()) {
    constexpr size_t kChunk = 256 * 1024;
    // Whole units per chunk: a 100-byte unit gives 262144 / 100 = 2621 copies. A unit larger than
    // the chunk would give 0 and the loop below would never advance, hence at least 1.
    const size_t per_chunk = std::max<size_t>(1, kChunk / route.unit.size());
    std::string chunk;
    for (size_t i = 0; i < per_chunk; ++i) chunk += route.unit;
    size_t left = route.repeat;
    while (left > 0) {
      // The last round sends only what is left: 5000 copies at 2621 per chunk go out as 2621, then
      // 2379.
      const size_t n = std::min(left, per_chunk);
      if (!WriteAll(fd, std::string_view(chunk).substr(0, n * route.unit.size()), sent)) {
        return false;
      }
      left -= n;
    }
  }
  return WriteAll(fd, route.tail, sent);
}

}  // namespace

FakeDockerEngine::FakeDockerEngine() {
  std::filesystem::create_directories(dir_.path() / "run");
  socket_path_ = (dir_.path() / "run" / "docker.sock").string();

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `>=` keeps room for the terminating NUL, which the unbounded strcpy below writes too.
  if (socket_path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::strcpy(addr.sun_path, socket_path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::pipe(wake_pipe_) != 0) {
    throw std::runtime_error(std::string("fake engine: ") + std::strerror(errno));
  }
  // Started last, because AcceptLoop() uses the socket and the pipe at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeDockerEngine::~FakeDockerEngine() {
  // The acceptor polls the pipe until Stop() has joined it, so the pipe is closed only afterwards.
  Stop();
  if (wake_pipe_[0] >= 0) ::close(wake_pipe_[0]);
  if (wake_pipe_[1] >= 0) ::close(wake_pipe_[1]);
}

void FakeDockerEngine::Stop() {
  {
    std::lock_guard lock(mu_);
    // Makes a second call harmless, such as the destructor's after a test's own Stop().
    if (stopping_) return;
    stopping_ = true;
  }
  stop_cv_.notify_all();
  held_cv_.notify_all();
  // Ends the acceptor's poll, which has no timeout.
  char c = 1;
  (void)!::write(wake_pipe_[1], &c, 1);
  // Once the acceptor is gone no worker can be added, so the swap below takes them all.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    // Joined outside the lock, since a worker needs `mu_` to finish its request.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::error_code ec;
  std::filesystem::remove(socket_path_, ec);
}

void FakeDockerEngine::Set(const std::string& path, std::string body, int status,
                           std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  Route route;
  route.status = status;
  route.body = std::move(body);
  route.delay = delay;
  routes_[path] = std::move(route);
  // Serve() looks at sequences first, so one left here would hide the new route.
  sequences_.erase(path);
}

void FakeDockerEngine::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  routes_.erase(path);
  sequences_.erase(path);
  served_.erase(path);
  bytes_sent_.erase(path);
}

void FakeDockerEngine::SetRoute(const std::string& path, Route route) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(route);
  sequences_.erase(path);
}

void FakeDockerEngine::SetSequence(const std::string& path, std::vector<Route> answers) {
  std::lock_guard lock(mu_);
  sequences_[path] = std::move(answers);
  served_[path] = 0;
}

void FakeDockerEngine::SetGenerated(const std::string& path, std::string head, std::string unit,
                                    size_t repeat, std::string tail, bool announce_length) {
  Route route;
  route.body = std::move(head);
  route.unit = std::move(unit);
  route.repeat = repeat;
  route.tail = std::move(tail);
  route.announce_length = announce_length;
  SetRoute(path, std::move(route));
}

void FakeDockerEngine::Hold(const std::string& path, std::string body) {
  Route route;
  route.body = std::move(body);
  route.held = true;
  SetRoute(path, std::move(route));
}

void FakeDockerEngine::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  held_cv_.notify_all();
}

bool FakeDockerEngine::WaitHeld(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The wait gives up `mu_`, which lets workers count themselves in. Requests already held satisfy
  // it at once.
  return held_cv_.wait_for(lock, limit, [&] { return held_ >= n; });
}

size_t FakeDockerEngine::BytesSent(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = bytes_sent_.find(path);
  return it == bytes_sent_.end() ? 0 : it->second;
}

int FakeDockerEngine::PeakHeld() const {
  std::lock_guard lock(mu_);
  return peak_held_;
}

void FakeDockerEngine::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
  bytes_sent_.clear();
}

std::vector<std::string> FakeDockerEngine::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeDockerEngine::CountRequests(const std::string& path) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count(requests_.begin(), requests_.end(), path));
}

void FakeDockerEngine::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so stopping wins over a connection that is still pending.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Stop() may have begun after the poll returned; a worker must not start then.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Join the workers that have finished, so a long run keeps no dead threads.
    std::erase_if(workers_, [](Worker& w) {
      // The flag is set after Serve() returns, so this join cannot wait on a worker that still
      // needs `mu_`, held here.
      if (!*w.done) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([this, fd, done] {
                                Serve(fd);
                                *done = true;
                              }),
                              done});
  }
}

void FakeDockerEngine::Serve(int fd) {
  std::string request;
  char buf[4096];
  // Reads to the blank line that ends the headers. A timeout, error or early close leaves the
  // loop, and whatever arrived is parsed.
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 5000);
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  // "GET <path> HTTP/1.1"
  std::string path;
  const size_t sp1 = request.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
  // For "GET /info HTTP/1.1" the blanks are at 3 and 9, so 5 characters from 4 give "/info".
  // Without two blanks the path stays empty, yet is still recorded.
  if (sp2 != std::string::npos) path = request.substr(sp1 + 1, sp2 - sp1 - 1);

  Route route{404, R"({"message":"page not found"})", std::chrono::milliseconds(0)};
  {
    std::unique_lock lock(mu_);
    requests_.push_back(path);
    if (auto seq = sequences_.find(path); seq != sequences_.end() && !seq->second.empty()) {
      size_t& served = served_[path];
      // With two answers, requests one, two and three take indexes 0, 1 and 1. The route is
      // copied, so the tables may change while it is being sent.
      route = seq->second[std::min(served, seq->second.size() - 1)];
      ++served;
    } else if (auto it = routes_.find(path); it != routes_.end()) {
      route = it->second;
    }
    if (route.held) {
      ++held_;
      peak_held_ = std::max(peak_held_, held_);
      held_cv_.notify_all();
      // Releases `mu_` while waiting, so other requests and Release() can proceed. If the engine
      // stops, the connection closes without an answer.
      held_cv_.wait(lock, [this] { return released_ || stopping_; });
      --held_;
      if (stopping_) {
        ::close(fd);
        return;
      }
    }
    if (route.delay.count() > 0) {
      stop_cv_.wait_for(lock, route.delay, [this] { return stopping_; });
      if (stopping_) {
        ::close(fd);
        return;
      }
    }
  }
  // Must equal what WriteBody() sends: a 2-byte body, 3 units of 10 and a 2-byte tail make 34.
  const size_t length = route.body.size() + route.repeat * route.unit.size() + route.tail.size();
  std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " + Reason(route.status) +
                     "\r\nContent-Type: application/json\r\n";
  if (route.announce_length) head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "Connection: close\r\n\r\n";
  size_t sent = 0;
  if (WriteAll(fd, head, sent)) {
    // Header bytes do not count towards BytesSent().
    sent = 0;
    WriteBody(fd, route, sent);
  }
  {
    std::lock_guard lock(mu_);
    // Added even when the peer hung up partway, and summed over all requests for the path.
    bytes_sent_[path] += sent;
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace vestro::testing
