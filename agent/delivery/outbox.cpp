/*
 * Holds one server's waiting calls in a list and takes each from flush to delivery, replacement,
 * split or counted drop. BeginSend puts one call in flight, and an outcome method such as
 * Delivered, Keep or StepAside has to end that send before BeginSend hands out another. Calls
 * leave the list through Remove, which keeps the byte total and the spool in step. Adding calls
 * ends in FitSize, while Expire, Persist and Compact run only when the caller asks.
 */
#include "agent/delivery/outbox.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace vestro {

namespace {

// The kinds of which only the newest flush waits.
bool LatestOnly(CallKind kind) {
  return kind == CallKind::kArchitecture || kind == CallKind::kItemProperties;
}

std::string Calls(size_t n) { return fmt::format("{} call{}", n, n == 1 ? "" : "s"); }

}  // namespace

void CallTally::Add(const OutboundCall& call) {
  ++calls;
  switch (call.kind) {
    case CallKind::kMetricBatch:
      samples += call.count;
      break;
    case CallKind::kSysLogEntries:
      entries += call.count;
      break;
    case CallKind::kProcessSnapshots:
      snapshots += call.count;
      break;
    default:
      break;
  }
}

void CallTally::Add(const CallTally& other) {
  calls += other.calls;
  samples += other.samples;
  entries += other.entries;
  snapshots += other.snapshots;
}

CallTally OutboxDrops::Total() const {
  CallTally t;
  for (const CallTally* r : {&expired, &oversize, &refused, &untaken}) t.Add(*r);
  return t;
}

Outbox::Outbox(std::string address, OutboxLimits limits, Logger logger)
    : address_(std::move(address)), limits_(limits), logger_(std::move(logger)) {}

void Outbox::AttachSpool(std::unique_ptr<Spool> spool) {
  spool_ = std::move(spool);
  if (!spool_) return;
  std::vector<OutboundCall> loaded = spool_->Load();
  // Of the topology calls only the newest flush's go out: its calls were
  // made at the same instant (a split topology is several calls), the
  // older ones are replaced by it, as they would have been in one run.
  std::optional<int64_t> newest_topology;
  // The last topology call loaded sets the instant to keep, not the largest time. With times 100,
  // 200 and 200 in load order, the first is forgotten and both calls of 200 stay.
  for (const auto& call : loaded) {
    if (call.kind == CallKind::kArchitecture) newest_topology = call.created_unix_ms;
  }
  for (auto& call : loaded) {
    // Raised even for a topology call forgotten just below, so a new call can't share a seq with a
    // record the spool held. After loading seqs 7 and 9, the next call gets 10.
    next_seq_ = std::max(next_seq_, call.seq + 1);
    if (call.kind == CallKind::kArchitecture && call.created_unix_ms != *newest_topology) {
      spool_->Forget(call.seq);
      continue;
    }
    bytes_ += call.request.size();
    Entry e;
    e.call = std::move(call);
    e.on_disk = true;
    // Having waited, a loaded topology call is replaced by the next flush even without
    // `replace_queued`. Its flush stays 0, below the 1 that Push starts from, so any pushed call
    // counts as later.
    e.waited = true;
    calls_.push_back(std::move(e));
  }
  FitSize();
}

void Outbox::Push(OutboundCall call, bool replace_queued) {
  std::vector<OutboundCall> calls;
  calls.push_back(std::move(call));
  Push(std::move(calls), replace_queued);
}

void Outbox::Push(std::vector<OutboundCall> calls, bool replace_queued) {
  // A newer topology or property flush replaces the calls of its kind that
  // wait; it goes to the end, after everything flushed before it.
  std::set<CallKind> replacing;
  for (const auto& call : calls) {
    if (LatestOnly(call.kind)) replacing.insert(call.kind);
  }
  // Old calls go before the new ones are added, so the calls of one split topology don't remove
  // each other. `in_flight_` is compared only under `sending_`, since after a send it may point at
  // an erased entry.
  for (auto it = calls_.begin(); !replacing.empty() && it != calls_.end();) {
    const bool replaced = replacing.contains(it->call.kind) && (it->waited || replace_queued) &&
                          !(sending_ && it == in_flight_);
    it = replaced ? Remove(it) : std::next(it);
  }
  const uint64_t flush = next_flush_++;
  for (auto& call : calls) {
    call.seq = next_seq_++;
    bytes_ += call.request.size();
    Entry e;
    e.call = std::move(call);
    e.flush = flush;
    calls_.push_back(std::move(e));
  }
  FitSize();
}

Outbox::Iter Outbox::Remove(Iter it) {
  // DoomInFlight has already taken off a doomed call's bytes; doing it twice would make the
  // unsigned total wrap.
  if (it->doom == Doom::kNone) bytes_ -= it->call.request.size();
  if (spool_ && it->on_disk) {
    spool_->Forget(it->call.seq);
    ++forgotten_since_tidy_;
  }
  return calls_.erase(it);
}

void Outbox::NewRound() {
  for (auto& e : calls_) {
    e.aside = false;
    e.try_pending = false;
  }
}

void Outbox::MarkWaited() {
  for (auto& e : calls_) e.waited = true;
}

bool Outbox::HasSendable() const {
  return std::any_of(calls_.begin(), calls_.end(),
                     [&](const Entry& e) { return !e.aside && !(sending_ && &e == &*in_flight_); });
}

const OutboundCall* Outbox::BeginSend(bool taken_in_round) {
  if (sending_) return nullptr;
  auto pick = calls_.end();
  if (!taken_in_round) {
    pick = std::find_if(calls_.begin(), calls_.end(),
                        [](const Entry& e) { return !e.aside && !e.suspect; });
  }
  if (pick == calls_.end()) {
    pick = std::find_if(calls_.begin(), calls_.end(), [](const Entry& e) { return !e.aside; });
  }
  if (pick == calls_.end()) return nullptr;
  sending_ = true;
  in_flight_ = pick;
  return &pick->call;
}

bool Outbox::InFlightWaited() const { return sending_ && in_flight_->waited; }

bool Outbox::InFlightSuperseded() const {
  if (!sending_ || !LatestOnly(in_flight_->call.kind)) return false;
  return std::any_of(calls_.begin(), calls_.end(), [&](const Entry& e) {
    // Strictly later, because the parts of one topology share a flush number and must not
    // supersede one another.
    return e.call.kind == in_flight_->call.kind && e.flush > in_flight_->flush;
  });
}

int Outbox::InFlightSplits() const { return sending_ ? in_flight_->splits : 0; }

// Clears `sending_` but leaves `in_flight_` as it was, so an outcome method can still use it after
// a false return. After true the entry is erased and the method has to return without touching it.
bool Outbox::EndSend() {
  sending_ = false;
  if (in_flight_->doom == Doom::kNone) return false;
  DoomTally(in_flight_->doom).Add(in_flight_->call);
  Remove(in_flight_);
  return true;
}

CallTally& Outbox::DoomTally(Doom why) {
  return why == Doom::kExpired ? drops_.expired : drops_.oversize;
}

void Outbox::DoomInFlight(Doom why) {
  // A call may pass both bounds during one send: the first reason stays and the bytes are taken
  // off once.
  if (in_flight_->doom != Doom::kNone) return;
  in_flight_->doom = why;
  bytes_ -= in_flight_->call.request.size();
}

// Doesn't go through EndSend, so a doomed call that the server took after all is not counted as
// dropped.
void Outbox::Delivered() {
  sending_ = false;
  Remove(in_flight_);
}

void Outbox::Refused() {
  if (EndSend()) return;
  drops_.refused.Add(in_flight_->call);
  Remove(in_flight_);
}

void Outbox::Dismiss() {
  if (EndSend()) return;
  Remove(in_flight_);
}

void Outbox::Keep() {
  if (EndSend()) return;
  in_flight_->waited = true;
}

void Outbox::StepAside(const std::string& error, bool count, uint32_t max_tries,
                       uint64_t taken_total) {
  if (EndSend()) return;
  Entry& e = *in_flight_;
  e.aside = true;
  e.suspect = true;
  e.waited = true;
  ++e.attempts;
  e.last_error = error;
  // Set at the first step aside only, so that try counts at once only through `count`. With a mark
  // of 5, a later step aside at a total of 7 counts at once; one still at 5 is left pending.
  if (!e.marked) {
    e.marked = true;
    e.taken_mark = taken_total;
  }
  if (count || taken_total > e.taken_mark) {
    // May erase the entry, so `e` must not be used after this.
    CountTry(in_flight_, max_tries);
  } else {
    e.try_pending = true;
  }
}

void Outbox::Split(std::vector<CallPart> parts) {
  if (EndSend()) return;
  // Parts go in just before the whole call, which keeps their order and leaves this reference
  // valid until Remove. They start with no tries, not set aside and not on disk, so the next
  // Persist picks them up.
  const Entry& whole = *in_flight_;
  for (auto& part : parts) {
    Entry e;
    e.call.kind = whole.call.kind;
    e.call.seq = next_seq_++;
    e.call.created_unix_ms = whole.call.created_unix_ms;
    e.call.count = part.count;
    e.call.target = whole.call.target;
    e.call.request = std::move(part.request);
    e.flush = whole.flush;
    e.waited = whole.waited;
    // Held at 255, as one more split would wrap the byte to 0.
    e.splits = static_cast<uint8_t>(std::min(whole.splits + 1, 255));
    bytes_ += e.call.request.size();
    calls_.insert(in_flight_, std::move(e));
  }
  Remove(in_flight_);
  FitSize();
}

Outbox::Iter Outbox::CountTry(Iter it, uint32_t max_tries) {
  it->try_pending = false;
  // With `max_tries` 3, the first two counted tries keep the call and the third drops it.
  if (++it->tries < max_tries) return std::next(it);
  drops_.untaken.Add(it->call);
  untaken_.push_back(
      UntakenCall{it->call.kind, it->call.request.size(), it->attempts, std::move(it->last_error)});
  return Remove(it);
}

// CountTry clears `try_pending`, so running this again in the same round counts no try twice.
void Outbox::CountTries(uint32_t max_tries) {
  for (auto it = calls_.begin(); it != calls_.end();) {
    const bool pending = it->try_pending && !(sending_ && it == in_flight_);
    it = pending ? CountTry(it, max_tries) : std::next(it);
  }
}

std::vector<UntakenCall> Outbox::TakeUntaken() { return std::exchange(untaken_, {}); }

void Outbox::FitSize() {
  // Oldest first. The call in flight is doomed rather than dropped: its
  // send may still succeed, and nothing newer goes while it is kept.
  for (auto it = calls_.begin(); bytes_ > limits_.max_bytes && it != calls_.end();) {
    if (sending_ && it == in_flight_) {
      DoomInFlight(Doom::kOversize);
      ++it;
      continue;
    }
    drops_.oversize.Add(it->call);
    it = Remove(it);
  }
}

void Outbox::Expire(int64_t now_unix_ms) {
  const int64_t oldest_kept =
      now_unix_ms - std::chrono::duration_cast<std::chrono::milliseconds>(limits_.max_age).count();
  for (auto it = calls_.begin(); it != calls_.end();) {
    // A call exactly `max_age` old stays. The loop doesn't stop at the first young call, so it
    // needs no order among the creation times.
    if (it->call.created_unix_ms >= oldest_kept) {
      ++it;
    } else if (sending_ && it == in_flight_) {
      DoomInFlight(Doom::kExpired);
      ++it;
    } else {
      drops_.expired.Add(it->call);
      it = Remove(it);
    }
  }
}

CallTally Outbox::Waiting() const {
  CallTally t;
  for (const auto& e : calls_) {
    if (e.doom == Doom::kNone) t.Add(e.call);
  }
  return t;
}

CallTally Outbox::WaitingOnDisk() const {
  CallTally t;
  for (const auto& e : calls_) {
    if (e.doom == Doom::kNone && e.on_disk) t.Add(e.call);
  }
  return t;
}

CallTally Outbox::WaitingInMemoryOnly() const {
  CallTally t;
  for (const auto& e : calls_) {
    if (e.doom == Doom::kNone && !e.on_disk && e.call.kind != CallKind::kItemProperties) {
      t.Add(e.call);
    }
  }
  return t;
}

std::optional<int64_t> Outbox::OldestCreated() const {
  std::optional<int64_t> oldest;
  for (const auto& e : calls_) {
    if (e.doom != Doom::kNone) continue;
    if (!oldest || e.call.created_unix_ms < *oldest) oldest = e.call.created_unix_ms;
  }
  return oldest;
}

void Outbox::Persist() {
  if (!spool_) return;
  std::vector<Entry*> entries;
  for (auto& e : calls_) {
    if (e.on_disk || e.doom != Doom::kNone || e.call.kind == CallKind::kItemProperties) continue;
    entries.push_back(&e);
  }
  if (entries.empty()) return;
  // The spool takes seqs in increasing order; the parts of a split call
  // have higher seqs than the calls behind them.
  std::sort(entries.begin(), entries.end(),
            [](const Entry* a, const Entry* b) { return a->call.seq < b->call.seq; });
  std::vector<const OutboundCall*> pending;
  pending.reserve(entries.size());
  for (const Entry* e : entries) pending.push_back(&e->call);
  // On failure no entry is marked as on disk, so the next Persist hands over those still waiting
  // again, along with newer ones.
  if (auto st = spool_->Append(pending); !st) {
    if (!write_failing_) {
      logger_.Warn(
          "Cannot write the spool of server %s (%s); %s stay in memory until it can be "
          "written (what it holds stays there)",
          address_, st.error().message, Calls(pending.size()));
      write_failing_ = true;
    }
    return;
  }
  for (Entry* e : entries) e->on_disk = true;
  if (write_failing_) {
    logger_.Info("The spool of server %s can be written again: %s written to it", address_,
                 Calls(pending.size()));
    write_failing_ = false;
  }
}

void Outbox::Compact() {
  if (!spool_) return;
  if (auto st = spool_->Compact(); !st) {
    // Warns once per run of failures; the count of forgotten records keeps growing until a tidy
    // succeeds.
    if (!tidy_failing_) {
      logger_.Warn(
          "Cannot tidy the spool of server %s (%s); up to %s delivered or dropped "
          "may be sent again after a restart",
          address_, st.error().message, Calls(forgotten_since_tidy_));
      tidy_failing_ = true;
    }
    return;
  }
  tidy_failing_ = false;
  forgotten_since_tidy_ = 0;
}

OutboxDrops Outbox::TakeDrops() { return std::exchange(drops_, OutboxDrops{}); }

}  // namespace vestro
