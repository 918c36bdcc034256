// One server's outbox: the calls that server has not taken yet, oldest
// first, within an age and a size bound, mirrored in its spool when there is
// one.
//
// What waits: metric batches, kernel log batches and process snapshot
// batches, each exactly as it was built for that server; at most one
// topology call and one property call, a newer one replacing the one that
// waits (unless that one is being sent). Property calls are never written
// to the spool: every property flush carries all properties.
//
// Bounds: a call older than `max_age` is dropped (`Expire`); when the calls
// together hold more than `max_bytes` of requests, the oldest go first, as
// soon as a call is added. A call that is being sent (`front_in_flight`) is
// never dropped or replaced. What is dropped, and why, is counted until
// `TakeDrops`.
//
// The spool (optional): `AttachSpool` loads what the spool holds. Calls
// added afterwards reach the disk with `Persist` (one sync for all); calls
// leaving the outbox are forgotten by the spool, and `Compact` rewrites its
// partly delivered files. A spool error is logged once as a WARN naming the
// file, and the outbox goes on in memory for the rest of the run.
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
  bool empty() const { return calls == 0; }
};

// Dropped calls, by reason.
struct OutboxDrops {
  CallTally expired;   // older than the age bound
  CallTally oversize;  // past the size bound
  CallTally refused;   // refused by the server

  bool empty() const { return expired.empty() && oversize.empty() && refused.empty(); }
  CallTally Total() const;
};

class Outbox {
 public:
  Outbox(std::string address, OutboxLimits limits, Logger logger);

  const std::string& address() const { return address_; }
  const OutboxLimits& limits() const { return limits_; }

  // Takes the spool and queues what it holds (before any call is added).
  void AttachSpool(std::unique_ptr<Spool> spool);
  bool HasSpool() const { return spool_ != nullptr; }

  // Adds `call` at the end (its seq is set here); see the bounds above. A
  // topology or property call replaces one of its kind with a seq up to
  // `replaceable_upto` (the calls that have waited, not those merely queued
  // behind a call being sent).
  void Push(OutboundCall call, bool front_in_flight, uint64_t replaceable_upto);

  // The seq of the last call added (0: none yet).
  uint64_t LastSeq() const { return next_seq_ - 1; }
  bool empty() const { return calls_.empty(); }
  size_t size() const { return calls_.size(); }
  size_t bytes() const { return bytes_; }
  const OutboundCall& front() const { return calls_.front().call; }
  // The i-th call from the front (for tests and listings).
  const OutboundCall& at(size_t i) const { return std::next(calls_.begin(), static_cast<long>(i))->call; }
  // The front call has been taken by the server.
  void PopDelivered();
  // The server refused the front call: dropped and counted.
  void PopRefused();
  // Drops and returns the front call without counting it (a property call
  // that failed: the next pass sends a fresh one).
  OutboundCall PopUncounted();
  // Whether a newer call replaces the front one (a topology or property
  // call with another of its kind behind it).
  bool FrontSuperseded() const;

  // Drops the oldest calls until the size bound holds again.
  void FitSize(bool front_in_flight);
  // Drops the calls older than the age bound at `now`.
  void Expire(int64_t now_unix_ms, bool front_in_flight);

  // What waits now.
  CallTally Waiting() const;
  std::optional<int64_t> OldestCreated() const;

  // Writes the calls not yet on disk to the spool, with one sync.
  void Persist();
  // Rewrites the spool's partly delivered files.
  void Compact();

  OutboxDrops TakeDrops();

 private:
  struct Entry {
    OutboundCall call;
    bool on_disk = false;
  };
  // Takes one call out (its bytes, its spool record); the next one.
  std::list<Entry>::iterator Remove(std::list<Entry>::iterator it);
  void SpoolFailed(const std::string& what, const Error& error);

  const std::string address_;
  const OutboxLimits limits_;
  Logger logger_;
  // A list: a call keeps its address while others are added or removed,
  // so the courier can send the front one without holding the lock.
  std::list<Entry> calls_;
  size_t bytes_ = 0;
  uint64_t next_seq_ = 1;
  std::unique_ptr<Spool> spool_;
  OutboxDrops drops_;
};

}  // namespace vestro
