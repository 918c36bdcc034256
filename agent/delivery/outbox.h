// One server's outbox: the calls that server has not taken yet, in the order
// they were flushed, within an age and a size bound, mirrored in its spool
// when there is one.
//
// What waits: metric batches, kernel log batches and process snapshot
// batches, each exactly as it was built for that server; the newest
// topology and property call, a newer flush of one replacing every one of
// its kind that waits (unless it is being sent). Property calls are never
// written to the spool: every property flush carries all properties.
//
// Sending (the server's courier, in rounds): `BeginSend` picks the next
// call and marks it in flight; one of the outcome methods ends its send.
// Nothing removes or replaces the call in flight meanwhile. A call the
// server answered without taking it may step aside: it keeps its place but
// is skipped for the rest of the round, and in later rounds it goes after
// the calls that have not stepped aside until the server has taken one in
// that round (so that calls the server cannot take, ahead of the others, do
// not end every round before the others are tried). Its tries count only
// in rounds in which the server took another call (`CountTries`); after
// `max_tries` counted tries it is dropped.
//
// Bounds: a call older than `max_age` is dropped (`Expire`); when the calls
// together hold more than `max_bytes` of requests, the oldest go first, as
// soon as a call is added. When the oldest to go is the call in flight, it
// is doomed instead: its bytes no longer count, and it is dropped (counted)
// once its send ends in any way but taken. So no call is ever dropped while
// an older one is kept. What is dropped, and why, is counted until
// `TakeDrops`.
//
// The spool (optional): `AttachSpool` loads what the spool holds (of the
// topology calls only the newest flush). Calls added afterwards reach the
// disk with `Persist` (one sync for all, in seq order); calls leaving the
// outbox are forgotten by the spool, and `Compact` tidies it. When the spool
// cannot be written, what it holds stays there, and the calls not written
// stay in memory and are written by a later `Persist`: one WARN when
// writing starts failing, one INFO when it works again. A failed tidy is one
// WARN; calls delivered since may then be sent again after a restart.
//
// Thread safety: none; the server's courier guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/delivery/outbound_call.h"
#include "agent/delivery/spool.h"
#include "agent/logger/logger.h"

namespace vestro {

struct OutboxLimits {
  std::chrono::seconds max_age{std::chrono::hours(24)};
  size_t max_bytes = size_t{64} << 20;
};

// What a number of calls held, by kind.
struct CallTally {
  size_t calls = 0;
  size_t samples = 0;    // metric samples
  size_t entries = 0;    // kernel log entries
  size_t snapshots = 0;  // process snapshots

  void Add(const OutboundCall& call);
  void Add(const CallTally& other);
  bool empty() const { return calls == 0; }
};

// Dropped calls, by reason.
struct OutboxDrops {
  CallTally expired;   // older than the age bound
  CallTally oversize;  // past the size bound
  CallTally refused;   // refused by the server
  CallTally untaken;   // not taken after the bound of tries

  bool empty() const {
    return expired.empty() && oversize.empty() && refused.empty() && untaken.empty();
  }
  CallTally Total() const;
};

// A call dropped after its tries, for the courier's WARN.
struct UntakenCall {
  CallKind kind = CallKind::kMetricBatch;
  size_t bytes = 0;
  uint32_t attempts = 0;   // sends the server answered without taking the call
  std::string last_error;  // the last of those answers
};

class Outbox {
 public:
  Outbox(std::string address, OutboxLimits limits, Logger logger);

  const std::string& address() const { return address_; }
  const OutboxLimits& limits() const { return limits_; }

  // Takes the spool and queues what it holds (before any call is added).
  void AttachSpool(std::unique_ptr<Spool> spool);
  bool HasSpool() const { return spool_ != nullptr; }

  // Adds the calls of one flush at the end, in order (their seqs are set
  // here); see the bounds above. A topology or property call replaces every
  // call of its kind of earlier flushes that has waited (`MarkWaited`), or
  // every one with `replace_queued`, except the call in flight.
  void Push(std::vector<OutboundCall> calls, bool replace_queued);
  void Push(OutboundCall call, bool replace_queued);

  // The seq of the last call added (0: none yet).
  uint64_t LastSeq() const { return next_seq_ - 1; }
  bool empty() const { return calls_.empty(); }
  size_t size() const { return calls_.size(); }
  // The bytes of the requests that count for the size bound.
  size_t bytes() const { return bytes_; }
  const OutboundCall& front() const { return calls_.front().call; }
  // The i-th call from the front (for tests and listings).
  const OutboundCall& at(size_t i) const {
    return std::next(calls_.begin(), static_cast<long>(i))->call;
  }

  // --- Rounds ---

  // A new round: no call is set aside; tries not counted in the last one
  // are forgotten.
  void NewRound();
  // Every call queued now has waited for a round.
  void MarkWaited();
  // Whether a call is left to send in this round (none set aside in it,
  // none in flight).
  bool HasSendable() const;
  // Marks the next call of this round as in flight and returns it (null
  // when none is left): the first that has not stepped aside in an earlier
  // round, unless `taken_in_round` or there is no such call: then the first
  // not set aside in this round. The call stays where it is until its send
  // ends (the outbox is a list: it keeps its address).
  const OutboundCall* BeginSend(bool taken_in_round);
  // Whether the call in flight had waited before it was sent.
  bool InFlightWaited() const;
  // Whether a later flush brought a call that replaces the one in flight.
  bool InFlightSuperseded() const;
  // How often the call in flight descends from a split call.
  int InFlightSplits() const;

  // The outcomes that end the send of the call in flight. A doomed call is
  // dropped (and counted) by every one of them but `Delivered`.
  // Taken by the server.
  void Delivered();
  // Refused by the server: dropped and counted.
  void Refused();
  // Dropped without counting (a property call that failed: the next pass
  // sends a fresh one; a call sent once only; a replaced one).
  void Dismiss();
  // Not taken, the server away: the call stays where it is (and has waited).
  void Keep();
  // The server answered without taking it: the call stays where it is (and
  // has waited) but is set aside for this round. The try counts at once when
  // `count` (the server took another call in this round) or when the server
  // has taken any call since this one first stepped aside (`taken_total`,
  // the calls it has taken so far, is above what it was then); otherwise
  // `CountTries` counts it if the server takes one later in the round. A
  // server that takes nothing at all thus counts no try.
  void StepAside(const std::string& error, bool count, uint32_t max_tries,
                 uint64_t taken_total = 0);
  // The call in flight is replaced, in its place, by `parts` (new seqs; the
  // kind, target, creation time and whether it had waited from the call).
  void Split(std::vector<CallPart> parts);

  // The server took a call in this round: the tries of the calls set aside
  // in it count now; those at `max_tries` are dropped.
  void CountTries(uint32_t max_tries);
  // The calls dropped after their tries since the last call of this.
  std::vector<UntakenCall> TakeUntaken();

  // --- Bounds ---

  // Drops the oldest calls until the size bound holds again.
  void FitSize();
  // Drops the calls older than the age bound at `now`.
  void Expire(int64_t now_unix_ms);

  // What waits now (a doomed call in flight no longer counts).
  CallTally Waiting() const;
  // What waits now and is on disk; what waits in memory only (property
  // calls, which the spool never holds, are in neither).
  CallTally WaitingOnDisk() const;
  CallTally WaitingInMemoryOnly() const;
  std::optional<int64_t> OldestCreated() const;

  // Writes the calls not yet on disk to the spool, with one sync.
  void Persist();
  // Tidies the spool (what was delivered no longer comes back).
  void Compact();

  OutboxDrops TakeDrops();

 private:
  enum class Doom : uint8_t { kNone, kExpired, kOversize };
  struct Entry {
    OutboundCall call;
    uint64_t flush = 0;        // the flush it came with (parts keep their call's)
    bool on_disk = false;      // in the spool
    bool waited = false;       // it has waited for a round
    bool aside = false;        // skipped for the rest of this round
    bool suspect = false;      // it stepped aside in a round: tried after the others
    bool try_pending = false;  // set aside in this round, its try not counted yet
    Doom doom = Doom::kNone;   // the call in flight, to be dropped unless taken
    uint8_t splits = 0;        // how often its call was split
    uint32_t tries = 0;        // tries counted
    uint32_t attempts = 0;     // answers without taking it
    bool marked = false;       // it has stepped aside before
    uint64_t taken_mark = 0;   // the server's calls taken when it first stepped aside
    std::string last_error;
  };
  using Iter = std::list<Entry>::iterator;

  // Takes one call out (its bytes, its spool record); the next one.
  Iter Remove(Iter it);
  // Ends the send of the call in flight; whether it was doomed (and is
  // then dropped and counted).
  bool EndSend();
  void DoomInFlight(Doom why);
  CallTally& DoomTally(Doom why);
  // Counts one try of `it`; drops it at `max_tries` (the next one, or `it`).
  Iter CountTry(Iter it, uint32_t max_tries);

  const std::string address_;
  const OutboxLimits limits_;
  Logger logger_;
  // A list: a call keeps its address while others are added or removed,
  // so the courier can send one without holding the lock.
  std::list<Entry> calls_;
  size_t bytes_ = 0;
  uint64_t next_seq_ = 1;
  uint64_t next_flush_ = 1;
  bool sending_ = false;
  Iter in_flight_;  // valid while sending_
  std::unique_ptr<Spool> spool_;
  bool write_failing_ = false;
  bool tidy_failing_ = false;
  size_t forgotten_since_tidy_ = 0;  // spool records forgotten since the last tidy
  OutboxDrops drops_;
  std::vector<UntakenCall> untaken_;
};

}  // namespace vestro
