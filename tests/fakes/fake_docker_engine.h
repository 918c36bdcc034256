// A tiny container engine for tests: an HTTP/1.1 server on a temporary
// Unix-domain socket that answers GET requests from a route table
// (path with query -> status, body, optional delay). Unknown paths get 404.
// Every connection is served by its own thread and closed after one answer.
// A delayed answer waits until its delay has passed or the engine stops.
//
// Hostile engines: a route may answer a body made as it is sent (hundreds
// of MB without holding them, with or without announcing its length), hold
// its answers until the test releases them (a stalled engine, without a
// sleep on either side), or answer in turn from a list (malformed at
// first, well later).
//
// The socket is "<root>/run/docker.sock", so pointing the HostPaths root
// of /var at `var_root()` makes "/var/run/docker.sock" reach it.
//
// Thread safety: routes may be changed while requests are served.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace vestro::testing {

class FakeDockerEngine {
 public:
  struct Route {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    // `repeat` copies of `unit`, then `tail`, follow `body`, made as they
    // are sent.
    std::string unit;
    size_t repeat = 0;
    std::string tail;
    // Whether the answer says its length (else it ends with the connection).
    bool announce_length = true;
    // Held until Release().
    bool held = false;
  };

  // Starts listening at once.
  FakeDockerEngine();
  ~FakeDockerEngine();
  FakeDockerEngine(const FakeDockerEngine&) = delete;
  FakeDockerEngine& operator=(const FakeDockerEngine&) = delete;

  void Set(const std::string& path, std::string body, int status = 200,
           std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Forgets `path`: its answers and what was sent for it.
  void Remove(const std::string& path);
  // Answers `route` (and drops a list of answers set for `path`).
  void SetRoute(const std::string& path, Route route);
  // The answers of `path` in turn: the first request gets the first, ...,
  // and every request past the end the last.
  void SetSequence(const std::string& path, std::vector<Route> answers);
  // `head`, `repeat` copies of `unit`, then `tail`, made as they are sent
  // (never held whole).
  void SetGenerated(const std::string& path, std::string head, std::string unit, size_t repeat,
                    std::string tail, bool announce_length = true);
  // Answers `body`, but only once Release() is called.
  void Hold(const std::string& path, std::string body);
  // Lets every held request, now and later, answer.
  void Release();
  // Waits until `n` requests are held at the same time, or `limit` passed;
  // whether they were.
  bool WaitHeld(int n, std::chrono::milliseconds limit) const;
  // The most requests held at the same time so far.
  int PeakHeld() const;
  // Bytes of body sent for `path` so far (final once the engine stopped):
  // how much of an answer went out before the agent hung up.
  size_t BytesSent(const std::string& path) const;

  // Paths requested so far, in order.
  std::vector<std::string> requests() const;
  int CountRequests(const std::string& path) const;
  // Forgets the requests so far, and the bytes sent (long runs).
  void ClearRequests();

  const std::string& socket_path() const { return socket_path_; }
  std::string var_root() const { return dir_.path().string(); }

  // Stops serving and removes the socket file (tests of a dead engine).
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  TempDir dir_;
  std::string socket_path_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, Route> routes_;
  std::map<std::string, std::vector<Route>> sequences_;
  std::map<std::string, size_t> served_;  // requests of a sequence so far
  std::map<std::string, size_t> bytes_sent_;
  bool released_ = false;
  int held_ = 0;
  int peak_held_ = 0;
  mutable std::condition_variable held_cv_;
  std::vector<std::string> requests_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;  // finished ones are joined at the next accept
  std::thread acceptor_;
};

}  // namespace vestro::testing
