// One server's courier: a thread of its own that takes the calls of every
// flush for that server, in order, and keeps those the server did not take
// in the server's outbox until it does.
//
// Rounds. Sending happens in rounds; the manager opens one at every pass
// (`NewRound`) and at the stop. In a round the courier sends the outbox from
// its oldest call on, one call at a time, then each call posted meanwhile;
// the round ends at the first call the server did not take because it is
// away (see the outcomes below), or after
// `round_calls` calls or `round_time` spent sending (the pace of a replay, so
// that a day of backlog drains within minutes without holding up anything
// else). A call posted while no round is open waits for the next one, so
// the server receives everything in the order it was flushed. Each server
// has its own courier: one server away never delays another.
//
// Outcomes of a call (the gRPC status the server answered with):
// - taken: it leaves the outbox;
// - the server is away (unavailable, deadline exceeded, no connection,
//   cancelled by the stop): the call waits where it is and the round ends;
// - too large (resource exhausted, "Received message larger than max (N vs.
//   M)"): the call is split (`CourierOptions::split`) into calls of at most
//   the server's limit M (less `kSplitMargin`; half the call when no limit
//   can be read) that take its place, and the round goes on with the first
//   of them; a part too large again is split again, `kMaxSplits` deep at
//   most; beyond that, or without a splitter, as below;
// - refused (invalid argument, failed precondition, out of range,
//   unimplemented: the server will never take this message): logged as a
//   WARN with the method and dropped at once;
// - not taken for another reason (internal, resource exhausted otherwise,
//   unknown, aborted, not found, already exists, permission denied,
//   unauthenticated, data loss: the server answers, but not for this call):
//   the call steps aside, keeping its place, and the round goes on with the
//   next call. It is tried again in later rounds, after the calls that have
//   not stepped aside until the server takes one there. Its tries count once
//   the server has shown that it takes other calls: in a round in which it
//   took another, and in every round after it has taken any call since this
//   one first stepped aside; after `kMaxCallTries` it is dropped, with one
//   WARN per burst naming the method, size, status and tries. A server that
//   takes nothing at all counts no try, and in a round in which it took
//   nothing such failures behave as if it were away: after
//   `kRoundEndAfterUntaken` in a row the round ends.
// A property call that was not taken is not kept (every property flush
// carries all properties): the courier owes the server one, and the manager
// sends a fresh one at the next pass (`TakeOwedProperties`). A topology call
// that was not taken while a newer one was queued is dropped for it.
// With `keep_failed` off (retry_hours 0), every call is tried once and a
// failure only logged: the agent's send-once behaviour.
//
// Log lines: each call flushed and taken at once, or failed, logs as the
// manager always has ("Successfully sent metrics to client <id>", "Failed to
// send metrics to client: <error>", ...); calls that had waited are summed
// up in one INFO line per burst. At each round where the outbox is not
// empty: one INFO line with the calls and samples waiting and the age of the
// oldest; when calls were dropped since the last round: one WARN with the
// samples, kernel log entries and process snapshots dropped, by reason. A
// split logs one INFO line, and one WARN the first time a server names its
// limit.
//
// A courier starts with a round open. It never drops its connection itself:
// the manager releases every client's connection at the end of each pass.
//
// Thread safety: every public method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/client/agent_client.h"
#include "agent/delivery/outbox.h"
#include "agent/logger/logger.h"
#include "agent/utils/clock.h"
#include "agent/utils/error.h"

namespace vestro {

// Tries of a call the server answers without taking it (counted once the
// server has taken another call, see above) before it is dropped.
inline constexpr uint32_t kMaxCallTries = 5;
// Such failures in a row, in a round in which the server took nothing yet,
// that end the round.
inline constexpr size_t kRoundEndAfterUntaken = 3;
// How often the parts of a call too large may be split again.
inline constexpr int kMaxSplits = 4;
// What a part stays below the server's limit.
inline constexpr size_t kSplitMargin = 1024;

// Splits a serialised request of `kind` into requests of at most
// `max_bytes` that together carry the same data.
using CallSplitter = std::function<Result<std::vector<CallPart>>(
    CallKind kind, const std::string& request, size_t max_bytes, const Logger& logger)>;

struct CourierOptions {
  Clock* clock = nullptr;  // null: the system clock
  Logger logger;           // empty name: the "application" logger
  bool keep_failed = true;
  OutboxLimits limits;
  std::string spool_root;  // empty: the outbox lives in memory
  size_t round_calls = 150;
  std::chrono::seconds round_time{30};
  // Splits a call the server found too large; unset: such a call is
  // treated as one the server did not take.
  CallSplitter split;
};

// What waits for one server (the debug run's dump, the tests).
struct OutboxStatus {
  std::string address;
  CallTally waiting;
  size_t bytes = 0;
  std::optional<int64_t> oldest_created_unix_ms;
  bool spooled = false;
};

class Courier {
 public:
  // Loads the server's spool when there is one; `cancel` aborts calls in
  // flight (the end of the agent's stop).
  Courier(std::shared_ptr<AgentClient> client, CourierOptions options, std::stop_token cancel);
  ~Courier();
  Courier(const Courier&) = delete;
  Courier& operator=(const Courier&) = delete;

  AgentClient& client() { return *client_; }

  // Queues the calls of one flush, in order (they go at once when a round
  // is open and nothing waits before them).
  void Post(std::vector<OutboundCall> calls);
  // Opens a round: drops what is past the age bound, logs the outbox and
  // the drops, and sends.
  void NewRound();
  // Waits until no call is in flight and the round has ended or nothing is
  // left to send; false when `stop` came first.
  bool WaitIdle(std::stop_token stop = {});
  // Whether a property call failed since the last call of this (and
  // forgets it).
  bool TakeOwedProperties();

  // The stop: `BeginFinish` opens one last round without pace (posts after
  // it are ignored); `Finish` waits until nothing is left to send in that
  // round (everything sent, the server away, or every call left set aside)
  // or `cancel` fires, then writes whatever waits to the spool and ends the
  // thread. It reports what waits in the spool for the next start (INFO) and
  // what is lost: everything without a spool, what could not be written to
  // it otherwise (WARN). `Finish` begins by itself when needed. Returns
  // the metric samples of what is lost (0 when everything was delivered,
  // dropped by a rule or written to the spool).
  void BeginFinish();
  size_t Finish();

  OutboxStatus Status();

 private:
  void Run();
  bool Sendable() const;  // under mu_
  void EndRound();        // under mu_
  void ResetRound();      // under mu_
  void LogDrops();        // under mu_
  void LogUntaken();      // under mu_

  std::shared_ptr<AgentClient> client_;
  Clock* clock_;
  Logger logger_;
  const CourierOptions options_;
  const std::stop_token cancel_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  Outbox outbox_;                           // guarded by mu_
  bool round_open_ = true;                  // guarded by mu_
  bool unpaced_ = false;                    // the stop's round: no pace
  size_t round_sent_ = 0;                   // calls tried in this round
  std::chrono::nanoseconds round_busy_{0};  // time spent sending in this round
  size_t round_taken_ = 0;                  // calls the server took in this round
  uint64_t taken_total_ = 0;                // calls the server took in this run
  size_t untaken_in_row_ = 0;               // calls not taken in a row, while none was taken
  bool in_flight_ = false;                  // guarded by mu_
  std::optional<size_t> warned_limit_;      // the server's limit named in a WARN
  size_t replayed_calls_ = 0;               // delivered after waiting, this round
  CallTally replayed_;
  bool owes_properties_ = false;
  bool finishing_ = false;
  bool finished_ = false;
  std::jthread thread_;
};

}  // namespace vestro
