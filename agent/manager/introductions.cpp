#include "agent/manager/introductions.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <tuple>

namespace vestro {

namespace {

// An introduction that fails with this is tried once more after the pause.
constexpr std::string_view kUnavailable = "rpc error: code = Unavailable";
constexpr auto kRetryPause = std::chrono::milliseconds(200);

}  // namespace

namespace {

// Waits, with `lock` held between the checks, until `ready()`, until
// `until` on the clock, or the stop. While it sleeps on the clock `waker`
// points at a stop source that a notifier (holding the lock) requests to
// cut the sleep short; without a bound it waits on `cv` instead.
template <typename Ready>
void WaitOnClock(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_source*& waker, Clock* clock, std::optional<TimePoint> until,
                 std::stop_token stop, Ready ready) {
  if (!until) {
    cv.wait(lock, stop, ready);
    return;
  }
  while (!ready() && !stop.stop_requested()) {
    std::stop_source wake;
    waker = &wake;
    lock.unlock();
    bool reached;
    {
      std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
      reached = clock->SleepUntil(*until, wake.get_token());
    }
    lock.lock();
    waker = nullptr;
    if (reached) return;
  }
}

}  // namespace

Introductions::Introductions(std::vector<std::shared_ptr<AgentClient>> clients, Clock* clock,
                             std::stop_token stop)
    : clock_(clock), stop_(std::move(stop)), slots_(clients.size()) {
  for (size_t i = 0; i < clients.size(); ++i) slots_[i].client = std::move(clients[i]);
}

Introductions::~Introductions() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& slot : slots_) slot.cancel.request_stop();
  }
  for (auto& slot : slots_) {
    if (slot.thread.joinable()) slot.thread.join();
  }
}

void Introductions::Start(size_t from, const std::string& agent_id) {
  std::lock_guard lock(mu_);
  if (closing_) return;
  for (size_t i = from; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    slot.cancel.request_stop();
    std::jthread previous = std::move(slot.thread);
    slot.cancel = std::stop_source();
    const uint64_t generation = ++slot.generation;
    slot.agent_id = agent_id;
    slot.reply.reset();
    slot.handed_out = false;
    slot.thread = std::jthread([this, i, generation, agent_id, client = slot.client,
                                cancel = slot.cancel, previous = std::move(previous)]() mutable {
      // The cancelled attempt ends first: the config it may still store
      // comes before that of this one.
      if (previous.joinable()) previous.join();
      Reply reply = [&] {
        std::stop_callback link(stop_, [&cancel] { cancel.request_stop(); });
        Reply first = client->InitializeAgent(agent_id, cancel.get_token());
        if (first || !first.error().message.starts_with(kUnavailable)) return first;
        // Connections made side by side at the start may fail at once
        // for a reason of the library's own ("failed to connect to all
        // addresses ... No such file or directory") while the server is
        // there: one more try, a moment later, tells a server that is away
        // from that.
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait_for(lock, cancel.get_token(), kRetryPause, [] { return false; });
        if (cancel.stop_requested()) return first;
        lock.unlock();
        // A fresh connection: the failed one would answer from its backoff.
        client->ReleaseConnection();
        return client->InitializeAgent(agent_id, cancel.get_token());
      }();
      Finished(i, generation, std::move(reply));
    });
  }
}

void Introductions::Finished(size_t i, uint64_t generation, Reply reply) {
  LateReply late;
  std::string agent_id;
  {
    std::lock_guard lock(mu_);
    Slot& slot = slots_[i];
    if (closing_ || slot.generation != generation) return;  // cancelled
    slot.reply = reply;
    if (late_) {
      slot.handed_out = true;
      late = late_;
      agent_id = slot.agent_id;
    } else if (waker_) {
      waker_->request_stop();
    }
  }
  cv_.notify_all();
  if (late) late(i, agent_id, reply);
}

std::optional<Introductions::Reply> Introductions::Wait(size_t i, std::optional<TimePoint> until) {
  std::unique_lock lock(mu_);
  WaitOnClock(lock, cv_, waker_, clock_, until, stop_, [&] { return slots_[i].reply.has_value(); });
  Slot& slot = slots_[i];
  if (!slot.reply || slot.handed_out) return std::nullopt;
  slot.handed_out = true;
  return slot.reply;
}

std::optional<Introductions::Reply> Introductions::Peek(size_t i) {
  std::lock_guard lock(mu_);
  Slot& slot = slots_[i];
  if (!slot.reply || slot.handed_out) return std::nullopt;
  slot.handed_out = true;
  return slot.reply;
}

void Introductions::HandOver(LateReply late) {
  std::vector<std::tuple<size_t, std::string, Reply>> ready;
  {
    std::lock_guard lock(mu_);
    late_ = late;
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = slots_[i];
      if (slot.reply && !slot.handed_out) {
        slot.handed_out = true;
        ready.emplace_back(i, slot.agent_id, *slot.reply);
      }
    }
  }
  for (const auto& [i, agent_id, reply] : ready) late(i, agent_id, reply);
}

size_t Introductions::Outstanding() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& slot : slots_) n += slot.reply ? 0 : 1;
  return n;
}

SideBySide::SideBySide(Clock* clock, std::stop_token stop)
    : clock_(clock), link_(stop, [this] { cancel_.request_stop(); }) {}

SideBySide::~SideBySide() {
  cancel_.request_stop();
  for (auto& thread : threads_) thread.join();
}

void SideBySide::Run(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(mu_);
  ++running_;
  threads_.emplace_back([this, task = std::move(task)] {
    task(cancel_.get_token());
    {
      std::lock_guard done(mu_);
      --running_;
      if (waker_) waker_->request_stop();
    }
    cv_.notify_all();
  });
}

bool SideBySide::WaitAll(std::optional<TimePoint> until) {
  std::unique_lock lock(mu_);
  WaitOnClock(lock, cv_, waker_, clock_, until, cancel_.get_token(), [&] { return running_ == 0; });
  return running_ == 0;
}

}  // namespace vestro
