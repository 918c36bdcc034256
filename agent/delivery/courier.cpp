/*
 * Sends one server's calls from a worker thread that shares the outbox with the public methods
 * under one mutex. Post and NewRound change the outbox or the round flags and notify; Run wakes
 * when Sendable holds, releases the lock for the send itself, then removes the front call or
 * leaves it queued and closes the round. While the lock is released, in_flight_ keeps the other
 * methods from removing the front call. finished_ ends the thread, and only after the join is the
 * outbox used without the lock.
 */
#include "agent/delivery/courier.h"

#include <fmt/format.h>

#include "agent/utils/strings.h"

namespace vestro {

namespace {

// Statuses by which a server says it will never take this message.
bool Refused(int code) {
  // A code not listed here, unknown ones included, counts as a failure that may pass, so with
  // keep_failed on the call is tried again.
  switch (static_cast<grpc::StatusCode>(code)) {
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNIMPLEMENTED:
      return true;
    default:
      return false;
  }
}

// What the log lines call the data of each kind.
const char* Noun(CallKind kind) {
  switch (kind) {
    case CallKind::kMetricBatch: return "metrics";
    case CallKind::kArchitecture: return "architectures";
    case CallKind::kItemProperties: return "configurations";
    case CallKind::kSysLogEntries: return "syslogs";
    case CallKind::kProcessSnapshots: return "process snapshots";
  }
  return "data";
}

int64_t UnixMs(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Topology and property calls add to none of these figures: one waiting topology call reads as 0
// samples, 0 entries and 0 snapshots, which is why the log lines also give the number of calls.
std::string TallyText(const CallTally& t) {
  return fmt::format("{} metric samples, {} kernel log entries and {} process snapshots", t.samples,
                     t.entries, t.snapshots);
}

std::string Calls(size_t n) { return fmt::format("{} call{}", n, n == 1 ? "" : "s"); }

}  // namespace

// Members are built in declaration order, so client_ and logger_ are ready when outbox_ takes
// them; the `client` parameter is already moved from by then. The thread starts last, so loading
// the spool needs no lock.
Courier::Courier(std::shared_ptr<AgentClient> client, CourierOptions options,
                 std::stop_token cancel)
    : client_(std::move(client)),
      clock_(options.clock ? options.clock : &DefaultClock()),
      logger_(options.logger.name().empty() ? GetLogger("application") : options.logger),
      options_(options),
      cancel_(std::move(cancel)),
      outbox_(client_->Address(), options.limits, logger_) {
  if (options_.keep_failed && !options_.spool_root.empty()) {
    auto spool = Spool::Open(options_.spool_root, client_->Address(), logger_);
    if (!spool) {
      logger_.Warn("Cannot use the spool of server %s (%s); its waiting calls stay in memory for "
                   "this run",
                   client_->Address(), spool.error().message);
    } else {
      outbox_.AttachSpool(std::move(*spool));
      if (!outbox_.empty()) {
        logger_.Info("Spool of server %s holds %s (%s) from an earlier run", client_->Address(),
                     Calls(outbox_.size()), TallyText(outbox_.Waiting()));
      }
    }
  }
  // Calls loaded from the spool count as having waited: with seqs up to 3 loaded, the mark is 3
  // and the first call posted, seq 4, is fresh.
  fresh_after_ = outbox_.LastSeq();
  thread_ = std::jthread([this] { Run(); });
}

// Without a prior Finish, a call in flight is waited for but no further one is started. The join
// comes before Persist because Run may still change the outbox until then.
Courier::~Courier() {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
  }
  cv_.notify_all();
  thread_.join();
  outbox_.Persist();
}

void Courier::Post(std::vector<OutboundCall> calls) {
  {
    std::lock_guard lock(mu_);
    if (finishing_ || finished_) return;
    // Calls posted while no round is open wait: a newer topology or property
    // call replaces such a waiting one.
    const uint64_t waited = round_open_ ? fresh_after_ : outbox_.LastSeq();
    // `waited` is read before the loop, so two calls of the same batch can never replace each
    // other.
    for (auto& call : calls) outbox_.Push(std::move(call), in_flight_, waited);
    // Calls that cannot go now are waiting: on disk at once.
    if (!round_open_) outbox_.Persist();
  }
  cv_.notify_all();
}

void Courier::NewRound() {
  {
    std::lock_guard lock(mu_);
    if (finishing_ || finished_) return;
    const TimePoint now = clock_->Now();
    // A call being sent is spared here, since Run still holds a reference to it.
    outbox_.Expire(UnixMs(now), in_flight_);
    LogDrops();
    if (!outbox_.empty()) {
      const auto waiting = outbox_.Waiting();
      const int64_t age_ms = UnixMs(now) - outbox_.OldestCreated().value_or(UnixMs(now));
      logger_.Info("Outbox of server %s: %s waiting (%s, %.1f MiB), the oldest from %s ago",
                   client_->Address(), Calls(waiting.calls), TallyText(waiting),
                   static_cast<double>(outbox_.bytes()) / 1048576.0,
                   FormatDuration(std::chrono::seconds(age_ms / 1000)));
    }
    // Opening a round that is already open restarts its pace: both counters go back to zero.
    round_open_ = true;
    round_sent_ = 0;
    round_busy_ = {};
  }
  cv_.notify_all();
}

bool Courier::Sendable() const {
  return round_open_ && !in_flight_ && !outbox_.empty() && !cancel_.stop_requested();
}

// The result is the condition itself when the wait ends, so a stop that arrives once the courier
// is idle still gives true.
bool Courier::WaitIdle(std::stop_token stop) {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, stop, [this] {
    return finished_ || (!in_flight_ && (!round_open_ || outbox_.empty() ||
                                          cancel_.stop_requested()));
  });
}

bool Courier::TakeOwedProperties() {
  std::lock_guard lock(mu_);
  // Read and cleared in one step under the lock, so one failure asks for one fresh property call.
  return std::exchange(owes_properties_, false);
}

void Courier::EndRound() {
  round_open_ = false;
  // Everything queued now has waited for a round.
  fresh_after_ = outbox_.LastSeq();
  outbox_.Persist();
}

// TakeDrops empties the counters, so each drop is reported once. The size bound is turned from
// bytes to MiB by the shift: 67108864 >> 20 is 64.
void Courier::LogDrops() {
  OutboxDrops drops = outbox_.TakeDrops();
  if (drops.empty()) return;
  std::vector<std::string> why;
  if (!drops.expired.empty()) {
    why.push_back(fmt::format("{} older than {}", Calls(drops.expired.calls),
                              FormatDuration(options_.limits.max_age)));
  }
  if (!drops.oversize.empty()) {
    why.push_back(fmt::format("{} past the outbox bound of {} MiB", Calls(drops.oversize.calls),
                              options_.limits.max_bytes >> 20));
  }
  if (!drops.refused.empty()) {
    why.push_back(fmt::format("{} refused by the server", Calls(drops.refused.calls)));
  }
  std::string reasons;
  for (const auto& w : why) reasons += (reasons.empty() ? "" : "; ") + w;
  logger_.Warn("Outbox of server %s: dropped %s (%s): %s", client_->Address(),
               TallyText(drops.Total()), Calls(drops.Total().calls), reasons);
}

void Courier::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return finished_ || Sendable(); });
    if (finished_) break;

    // Checked before each send as well as in NewRound, because a call can pass the age bound while
    // those ahead of it are sent. No call is out at this point, hence false.
    outbox_.Expire(UnixMs(clock_->Now()), false);
    if (outbox_.empty()) continue;
    // The front call stays where it is while it is sent: nothing removes or
    // replaces a call in flight, and the outbox (a list) keeps its address.
    const OutboundCall& call = outbox_.front();
    const bool fresh = call.seq > fresh_after_;
    in_flight_ = true;
    // Time spent sending is measured on the steady clock: a wall clock set
    // meanwhile must not end a round.
    const auto started = std::chrono::steady_clock::now();
    // Released so that Post, NewRound and Status do not wait for the network. in_flight_ has to be
    // set before this, because they read it to decide whether the front call may be touched.
    lock.unlock();
    CallOutcome outcome = client_->SendSerialized(call.kind, call.request, cancel_);
    lock.lock();
    in_flight_ = false;
    ++round_sent_;
    round_busy_ += std::chrono::steady_clock::now() - started;

    if (outcome.ok()) {
      if (fresh) {
        switch (call.kind) {
          case CallKind::kArchitecture:
            logger_.Info("Successfully sent architectures to client %s, length: %d", call.target,
                         static_cast<int>(call.count));
            break;
          case CallKind::kSysLogEntries:
          case CallKind::kProcessSnapshots:
            logger_.Info("Successfully sent %d %s to client %s", static_cast<int>(call.count),
                         Noun(call.kind), call.target);
            break;
          default:
            logger_.Info("Successfully sent %s to client %s", Noun(call.kind), call.target);
        }
      } else {
        ++replayed_calls_;
        replayed_.Add(call);
      }
      // Popped only after the log lines and the tally, which read `call`: the reference dies with
      // the entry.
      outbox_.PopDelivered();
    } else if (Refused(outcome.code)) {
      logger_.Warn("Server %s refused a %s call, dropped: %s", client_->Address(),
                   MethodName(call.kind), outcome.error);
      // A refused property call leaves owes_properties_ as it was, so the refusal itself does not
      // ask for another one.
      if (call.kind == CallKind::kItemProperties) {
        outbox_.PopUncounted();
      } else {
        outbox_.PopRefused();
      }
    } else {
      logger_.Error("Failed to send %s to client: %s", Noun(call.kind), outcome.error);
      if (call.kind == CallKind::kItemProperties) {
        outbox_.PopUncounted();
        // With keep_failed off nothing is owed, since each call is tried once.
        owes_properties_ = options_.keep_failed;
      } else if (!options_.keep_failed || outbox_.FrontSuperseded()) {
        // Sent once only; or a newer topology came while this one was out.
        outbox_.PopUncounted();
      }
      // With keep_failed on, the calls behind are not tried against a server that just failed.
      // With it off the round stays open and the next call gets its one try.
      if (options_.keep_failed) EndRound();
    }
    // Calls posted while this one was in flight may have gone past the
    // bound; this one no longer protects itself.
    outbox_.FitSize(false);
    // Tested after a call, so the last one may carry a round past round_time. With the default of
    // 150 calls, the 150th closes the round and the 151st waits. A round already ended by a
    // failure is not ended twice.
    if (round_open_ && !unpaced_ &&
        (round_sent_ >= options_.round_calls || round_busy_ >= options_.round_time)) {
      EndRound();
    }

    if (!Sendable()) {
      // A burst has ended.
      if (replayed_calls_ > 0) {
        logger_.Info("Delivered %s that had waited to server %s (%s); %s still waiting",
                     Calls(replayed_calls_), client_->Address(), TallyText(replayed_),
                     Calls(outbox_.size()));
        replayed_calls_ = 0;
        replayed_ = {};
      }
      outbox_.Persist();
      outbox_.Compact();
      // Wakes WaitIdle and Finish, whose conditions depend on the round and in-flight state
      // changed above.
      cv_.notify_all();
    }
  }
}

// finishing_ is set under the same lock that opens the last round, so no later Post or NewRound
// can add to it or reset it. A second call changes nothing.
void Courier::BeginFinish() {
  {
    std::lock_guard lock(mu_);
    if (finishing_ || finished_) return;
    finishing_ = true;
    round_open_ = true;
    unpaced_ = true;
    round_sent_ = 0;
  }
  cv_.notify_all();
}

void Courier::Finish() {
  BeginFinish();
  {
    std::unique_lock lock(mu_);
    if (finished_) return;
    // A cancel ends the wait at once; the call in flight then ends with it.
    cv_.wait(lock, cancel_, [this] { return !in_flight_ && (!round_open_ || outbox_.empty()); });
    // Makes Run leave its loop even with calls still queued. After a cancel the join below lasts
    // until the call in flight has returned and its outcome is handled.
    finished_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // Alone from here on.
  outbox_.Persist();
  outbox_.Compact();
  // No later round will report the drops counted since the last one.
  LogDrops();
  if (outbox_.empty()) return;
  const auto waiting = outbox_.Waiting();
  // Asked after Persist and Compact on purpose: a spool that failed in either has been detached by
  // then, and its calls are reported as lost.
  if (outbox_.HasSpool()) {
    logger_.Info("Stopping: %s for server %s (%s) wait in its spool for the next start",
                 Calls(waiting.calls), client_->Address(), TallyText(waiting));
  } else {
    logger_.Warn("Stopping: %s for server %s (%s) could not be delivered and are lost (the "
                 "outbox is in memory only)",
                 Calls(waiting.calls), client_->Address(), TallyText(waiting));
  }
}

// A call in flight is still at the front of the outbox, so it is counted as waiting.
OutboxStatus Courier::Status() {
  std::lock_guard lock(mu_);
  OutboxStatus s;
  s.address = client_->Address();
  s.waiting = outbox_.Waiting();
  s.bytes = outbox_.bytes();
  s.oldest_created_unix_ms = outbox_.OldestCreated();
  s.spooled = outbox_.HasSpool();
  return s;
}

}  // namespace vestro
