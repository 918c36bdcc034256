#include "agent/delivery/courier.h"

#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "agent/utils/strings.h"

namespace vestro {

namespace {

// How a call ended, as far as the courier is concerned.
enum class Outcome {
  kTaken,
  kAway,      // the server is not there: the call waits, the round ends
  kTooLarge,  // above the server's message limit: the call is split
  kRefused,   // the server will never take this message: dropped
  kNotTaken,  // the server answers, but not for this call: it steps aside
};

// Whether `error` says the message is above a message size limit, and the
// limit when it names one.
bool SaysTooLarge(const std::string& error, std::optional<size_t>& limit) {
  // gRPC C-core servers (C++, Python, ...): "Received message larger than
  // max (5244486 vs. 4194304)"; Go: "grpc: received message larger than
  // max (...)"; Java: "gRPC message exceeds maximum size 4194304: 5244486".
  static constexpr std::string_view kLarger = "larger than max";
  static constexpr std::string_view kExceeds = "exceeds maximum size";
  unsigned long long a = 0;
  unsigned long long b = 0;
  if (auto at = error.find(kLarger); at != std::string::npos) {
    if (std::sscanf(error.c_str() + at + kLarger.size(), " (%llu vs. %llu)", &a, &b) == 2) {
      limit = static_cast<size_t>(b);
    }
    return true;
  }
  if (auto at = error.find(kExceeds); at != std::string::npos) {
    if (std::sscanf(error.c_str() + at + kExceeds.size(), " %llu", &b) == 1) {
      limit = static_cast<size_t>(b);
    }
    return true;
  }
  return false;
}

Outcome Sort(const CallOutcome& outcome) {
  if (outcome.ok()) return Outcome::kTaken;
  if (outcome.code < 0) return Outcome::kAway;
  switch (static_cast<grpc::StatusCode>(outcome.code)) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::CANCELLED:
      return Outcome::kAway;
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNIMPLEMENTED:
      return Outcome::kRefused;
    case grpc::StatusCode::RESOURCE_EXHAUSTED: {
      std::optional<size_t> limit;
      return SaysTooLarge(outcome.error, limit) ? Outcome::kTooLarge : Outcome::kNotTaken;
    }
    default:
      return Outcome::kNotTaken;
  }
}

// The bound of the parts of a call of `size` bytes the server found too
// large.
size_t PartBound(const std::string& error, size_t size) {
  std::optional<size_t> limit;
  SaysTooLarge(error, limit);
  size_t bound = limit && *limit < size ? *limit : size / 2;
  return bound > 2 * kSplitMargin ? bound - kSplitMargin : bound / 2;
}

// What the log lines call the data of each kind.
const char* Noun(CallKind kind) {
  switch (kind) {
    case CallKind::kMetricBatch:
      return "metrics";
    case CallKind::kArchitecture:
      return "architectures";
    case CallKind::kItemProperties:
      return "configurations";
    case CallKind::kSysLogEntries:
      return "syslogs";
    case CallKind::kProcessSnapshots:
      return "process snapshots";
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
      logger_.Warn(
          "Cannot use the spool of server %s (%s); its waiting calls stay in memory for "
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
    // call replaces every such waiting one.
    outbox_.Push(std::move(calls), !round_open_);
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
    outbox_.Expire(UnixMs(now));
    LogDrops();
    if (!outbox_.empty()) {
      const auto waiting = outbox_.Waiting();
      const int64_t age_ms = UnixMs(now) - outbox_.OldestCreated().value_or(UnixMs(now));
      logger_.Info("Outbox of server %s: %s waiting (%s, %.1f MiB), the oldest from %s ago",
                   client_->Address(), Calls(waiting.calls), TallyText(waiting),
                   static_cast<double>(outbox_.bytes()) / 1048576.0,
                   FormatDuration(std::chrono::seconds(age_ms / 1000)));
    }
    ResetRound();
  }
  cv_.notify_all();
}

void Courier::ResetRound() {
  round_open_ = true;
  round_sent_ = 0;
  round_busy_ = {};
  round_taken_ = 0;
  untaken_in_row_ = 0;
  outbox_.NewRound();
}

bool Courier::Sendable() const {
  return round_open_ && !in_flight_ && outbox_.HasSendable() && !cancel_.stop_requested();
}

bool Courier::WaitIdle(std::stop_token stop) {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, stop, [this] {
    return finished_ ||
           (!in_flight_ && (!round_open_ || !outbox_.HasSendable() || cancel_.stop_requested()));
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
  outbox_.MarkWaited();
  outbox_.Persist();
}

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
  if (!drops.untaken.empty()) {
    why.push_back(fmt::format("{} the server did not take after {} tries",
                              Calls(drops.untaken.calls), kMaxCallTries));
  }
  std::string reasons;
  for (const auto& w : why) reasons += (reasons.empty() ? "" : "; ") + w;
  logger_.Warn("Outbox of server %s: dropped %s (%s): %s", client_->Address(),
               TallyText(drops.Total()), Calls(drops.Total().calls), reasons);
}

void Courier::LogUntaken() {
  std::vector<UntakenCall> untaken = outbox_.TakeUntaken();
  if (untaken.empty()) return;
  // One line for all, by method: the calls, their bytes, how often they
  // were tried and the server's last answer.
  struct Group {
    size_t calls = 0;
    size_t bytes = 0;
    uint32_t least = 0;
    uint32_t most = 0;
    std::string last_error;
  };
  std::map<CallKind, Group> groups;
  for (const auto& u : untaken) {
    Group& g = groups[u.kind];
    g.least = g.calls == 0 ? u.attempts : std::min(g.least, u.attempts);
    g.most = std::max(g.most, u.attempts);
    ++g.calls;
    g.bytes += u.bytes;
    g.last_error = u.last_error;
  }
  std::string text;
  for (const auto& [kind, g] : groups) {
    const std::string times =
        g.least == g.most ? fmt::format("{}", g.most) : fmt::format("{} to {}", g.least, g.most);
    text += fmt::format("{}{} {} {} of {} bytes, tried {} times: {}", text.empty() ? "" : "; ",
                        g.calls, MethodName(kind), g.calls == 1 ? "call" : "calls", g.bytes, times,
                        g.last_error);
  }
  logger_.Warn("Server %s did not take %s after %d counted tries, dropped: %s", client_->Address(),
               Calls(untaken.size()), static_cast<int>(kMaxCallTries), text);
}

void Courier::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return finished_ || Sendable(); });
    if (finished_) break;

    outbox_.Expire(UnixMs(clock_->Now()));
    // The call stays where it is while it is sent: nothing removes or
    // replaces a call in flight, and the outbox (a list) keeps its address.
    const OutboundCall* next = outbox_.BeginSend(round_taken_ > 0);
    if (next == nullptr) {
      cv_.notify_all();
      continue;
    }
    const OutboundCall& call = *next;
    const bool fresh = !outbox_.InFlightWaited();
    const int splits = outbox_.InFlightSplits();
    in_flight_ = true;
    // Time spent sending is measured on the steady clock: a wall clock set
    // meanwhile must not end a round.
    const auto started = std::chrono::steady_clock::now();
    lock.unlock();
    CallOutcome outcome = client_->SendSerialized(call.kind, call.request, cancel_);
    Outcome sorted = Sort(outcome);
    // A call too large is split here, still in flight (nothing touches it).
    std::optional<std::vector<CallPart>> parts;
    size_t part_bound = 0;
    std::string cannot_split;
    if (sorted == Outcome::kTooLarge) {
      part_bound = PartBound(outcome.error, call.request.size());
      if (!options_.split) {
        cannot_split = "no way to split it";
      } else if (splits >= kMaxSplits) {
        cannot_split = fmt::format("split {} times already", splits);
      } else if (part_bound == 0) {
        cannot_split = "the server's limit leaves no room";
      } else if (auto split = options_.split(call.kind, call.request, part_bound, logger_);
                 !split) {
        cannot_split = split.error().message;
      } else if (split->empty()) {
        cannot_split = "it holds nothing to split";
      } else {
        parts = std::move(*split);
      }
      if (!parts) sorted = Outcome::kNotTaken;
    }
    lock.lock();
    in_flight_ = false;
    ++round_sent_;
    round_busy_ += std::chrono::steady_clock::now() - started;

    const bool properties = call.kind == CallKind::kItemProperties;
    switch (sorted) {
      case Outcome::kTaken:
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
        outbox_.Delivered();
        ++round_taken_;
        ++taken_total_;
        untaken_in_row_ = 0;
        // The server answers: the tries of the calls it did not take in
        // this round count.
        outbox_.CountTries(kMaxCallTries);
        break;

      case Outcome::kTooLarge: {
        std::optional<size_t> limit;
        SaysTooLarge(outcome.error, limit);
        if (limit && warned_limit_ != limit) {
          logger_.Warn(
              "Server %s takes no message above %d bytes (a %s call of %d bytes was "
              "too large): calls above it are split for it",
              client_->Address(), *limit, MethodName(call.kind), call.request.size());
          warned_limit_ = limit;
        }
        logger_.Info(
            "Server %s found a %s call of %d bytes too large: it goes as %d calls of at "
            "most %d bytes",
            client_->Address(), MethodName(call.kind), call.request.size(), parts->size(),
            part_bound);
        outbox_.Split(std::move(*parts));
        break;
      }

      case Outcome::kRefused:
        logger_.Warn("Server %s refused a %s call, dropped: %s", client_->Address(),
                     MethodName(call.kind), outcome.error);
        if (properties) {
          outbox_.Dismiss();
        } else {
          outbox_.Refused();
        }
        break;

      case Outcome::kAway:
      case Outcome::kNotTaken: {
        const bool away = sorted == Outcome::kAway;
        if (cannot_split.empty()) {
          logger_.Error("Failed to send %s to client: %s", Noun(call.kind), outcome.error);
        } else {
          logger_.Error("Failed to send %s to client: %s (cannot split it: %s)", Noun(call.kind),
                        outcome.error, cannot_split);
        }
        if (properties) {
          outbox_.Dismiss();
          owes_properties_ = options_.keep_failed;
        } else if (!options_.keep_failed || outbox_.InFlightSuperseded()) {
          // Sent once only; or a newer topology came while this one was out.
          outbox_.Dismiss();
        } else if (away) {
          outbox_.Keep();
        } else {
          outbox_.StepAside(outcome.error, round_taken_ > 0, kMaxCallTries, taken_total_);
        }
        if (options_.keep_failed &&
            (away || (round_taken_ == 0 && ++untaken_in_row_ >= kRoundEndAfterUntaken))) {
          // Away, or answering without taking anything: the calls wait for
          // the next round.
          EndRound();
        }
        break;
      }
    }
    // Calls posted while this one was in flight may have gone past the
    // bound.
    outbox_.FitSize();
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
      LogUntaken();
      outbox_.Persist();
      outbox_.Compact();
      cv_.notify_all();
    }
  }
}

void Courier::BeginFinish() {
  {
    std::lock_guard lock(mu_);
    if (finishing_ || finished_) return;
    finishing_ = true;
    unpaced_ = true;
    ResetRound();
  }
  cv_.notify_all();
}

size_t Courier::Finish() {
  BeginFinish();
  {
    std::unique_lock lock(mu_);
    if (finished_) return 0;
    // A cancel ends the wait at once; the call in flight then ends with it.
    cv_.wait(lock, cancel_,
             [this] { return !in_flight_ && (!round_open_ || !outbox_.HasSendable()); });
    finished_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // Alone from here on.
  outbox_.Persist();
  outbox_.Compact();
  LogUntaken();
  LogDrops();
  if (outbox_.empty()) return 0;
  if (outbox_.HasSpool()) {
    // What is on disk waits for the next start; what could not be written
    // there is lost. Property calls are never kept: the next start sends
    // them all anew.
    const auto on_disk = outbox_.WaitingOnDisk();
    const auto in_memory = outbox_.WaitingInMemoryOnly();
    if (!on_disk.empty()) {
      logger_.Info("Stopping: %s for server %s (%s) wait in its spool for the next start",
                   Calls(on_disk.calls), client_->Address(), TallyText(on_disk));
    }
    if (!in_memory.empty()) {
      logger_.Warn(
          "Stopping: %s for server %s (%s) could not be written to its spool and are "
          "lost",
          Calls(in_memory.calls), client_->Address(), TallyText(in_memory));
    }
    return in_memory.samples;
  }
  const auto waiting = outbox_.Waiting();
  logger_.Warn(
      "Stopping: %s for server %s (%s) could not be delivered and are lost (the "
      "outbox is in memory only)",
      Calls(waiting.calls), client_->Address(), TallyText(waiting));
  return waiting.samples;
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
