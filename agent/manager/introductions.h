// Start-up side by side: the agent introduces itself to every server at the
// same time, and the manager waits for the replies on the `Clock`, so that
// a slow server holds nobody else up and the wait can be bounded by a time.
//
// `Introductions` runs one `Initialize` per server, each in a short-lived
// thread of its own and within the client's own deadline. `Start` (re)starts
// the introductions of the servers from an index on with an agent id; an
// attempt still in flight for one of them is cancelled and its reply never
// handed out, and the new attempt waits for the old one to end, so that the
// client config the server stores last is that of the newest attempt.
// `Wait` and `Peek` hand out a server's reply to its newest attempt (once).
// After `HandOver`, replies not handed out so far go to the late-reply
// callback as they arrive (those already in: at once, in the caller's
// thread; the others in the thread of their attempt).
//
// `SideBySide` runs any tasks in threads of their own and waits for all of
// them within a bound (the mapping requests of start-up).
//
// Both cancel their calls when the stop token given at construction (the
// manager's) is requested, and join their threads when they go.
//
// Thread safety: `Wait` from one thread at a time; everything else from any
// thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/client/agent_client.h"
#include "agent/utils/clock.h"

namespace vestro {

class Introductions {
 public:
  using Reply = Result<InitializeResult>;
  // A reply handed over late: the server's index, the agent id it was
  // introduced with, its reply.
  using LateReply =
      std::function<void(size_t index, const std::string& agent_id, const Reply& reply)>;

  Introductions(std::vector<std::shared_ptr<AgentClient>> clients, Clock* clock,
                std::stop_token stop);
  ~Introductions();
  Introductions(const Introductions&) = delete;
  Introductions& operator=(const Introductions&) = delete;

  size_t size() const { return slots_.size(); }

  // Introduces the servers from `from` on with `agent_id`, side by side.
  void Start(size_t from, const std::string& agent_id);
  // The reply of server `i` to its newest introduction, waiting for it
  // until `until` on the clock (no bound: until it comes) or the stop;
  // nothing when it is not in by then, or was handed out before.
  std::optional<Reply> Wait(size_t i, std::optional<TimePoint> until);
  // The same without waiting.
  std::optional<Reply> Peek(size_t i);
  // See the top of the file.
  void HandOver(LateReply late);
  // Introductions whose reply is not in yet.
  size_t Outstanding() const;

 private:
  struct Slot {
    std::shared_ptr<AgentClient> client;
    uint64_t generation = 0;
    std::string agent_id;
    std::optional<Reply> reply;  // to the newest attempt
    bool handed_out = false;
    std::stop_source cancel;
    std::jthread thread;
  };
  void Finished(size_t i, uint64_t generation, Reply reply);

  Clock* const clock_;
  const std::stop_token stop_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::stop_source* waker_ = nullptr;  // cuts the waiter's sleep on the clock
  std::vector<Slot> slots_;
  LateReply late_;        // set by HandOver
  bool closing_ = false;  // the destructor runs: replies are dropped
};

class SideBySide {
 public:
  SideBySide(Clock* clock, std::stop_token stop);
  ~SideBySide();
  SideBySide(const SideBySide&) = delete;
  SideBySide& operator=(const SideBySide&) = delete;

  // Runs `task` (which is given the stop token) in a thread of its own.
  void Run(std::function<void(std::stop_token)> task);
  // Waits until every task has ended, until `until` on the clock (no bound:
  // until they have), or the stop; true when every task has ended.
  bool WaitAll(std::optional<TimePoint> until);

 private:
  Clock* const clock_;
  std::stop_source cancel_;  // the given stop, or the destructor
  std::stop_callback<std::function<void()>> link_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::stop_source* waker_ = nullptr;
  size_t running_ = 0;
  std::vector<std::jthread> threads_;
};

}  // namespace vestro
