/*
 * Keeps a list of calls in seq order together with their total request bytes, and mirrors it in an
 * optional spool. Push appends and then trims to the size bound, Remove and the Pop methods keep
 * the byte count and the spool in step, and Persist writes what is not yet on disk. Each entry's
 * on_disk flag ties the two copies together. A spool error detaches the spool, after which the
 * list works alone.
 */
#include "agent/delivery/outbox.h"

#include <algorithm>
#include <vector>

namespace vestro {

namespace {

// The kinds of which one call waits at most, the newest.
bool LatestOnly(CallKind kind) {
  return kind == CallKind::kArchitecture || kind == CallKind::kItemProperties;
}

}  // namespace

void CallTally::Add(const OutboundCall& call) {
  ++calls;
  switch (call.kind) {
    case CallKind::kMetricBatch: samples += call.count; break;
    case CallKind::kSysLogEntries: entries += call.count; break;
    case CallKind::kProcessSnapshots: snapshots += call.count; break;
    default: break;
  }
}

CallTally OutboxDrops::Total() const {
  CallTally t;
  for (const CallTally* r : {&expired, &oversize, &refused}) {
    t.calls += r->calls;
    t.samples += r->samples;
    t.entries += r->entries;
    t.snapshots += r->snapshots;
  }
  return t;
}

Outbox::Outbox(std::string address, OutboxLimits limits, Logger logger)
    : address_(std::move(address)), limits_(limits), logger_(std::move(logger)) {}

// Loaded entries are marked as on disk so Persist does not append them again. New seqs continue
// above the highest loaded one: after 5 and 6 comes 7. The stored calls may exceed the present
// size bound, hence the trim.
void Outbox::AttachSpool(std::unique_ptr<Spool> spool) {
  spool_ = std::move(spool);
  if (!spool_) return;
  for (auto& call : spool_->Load()) {
    next_seq_ = std::max(next_seq_, call.seq + 1);
    bytes_ += call.request.size();
    calls_.push_back(Entry{std::move(call), true});
  }
  FitSize(false);
}

void Outbox::Push(OutboundCall call, bool front_in_flight, uint64_t replaceable_upto) {
  call.seq = next_seq_++;
  if (LatestOnly(call.kind)) {
    // The newer one replaces the one that waits; it goes to the end, after
    // everything flushed before it.
    for (auto it = calls_.begin(); it != calls_.end(); ++it) {
      // With replaceable_upto 5, a waiting topology call of seq 4 is replaced, while one of seq 7
      // stays and both are sent.
      if (it->call.kind != call.kind || it->call.seq > replaceable_upto) continue;
      if (front_in_flight && it == calls_.begin()) continue;
      Remove(it);
      break;
    }
  }
  bytes_ += call.request.size();
  calls_.push_back(Entry{std::move(call), false});
  FitSize(front_in_flight);
}

std::list<Outbox::Entry>::iterator Outbox::Remove(std::list<Entry>::iterator it) {
  bytes_ -= it->call.request.size();
  if (spool_ && it->on_disk) spool_->Forget(it->call.seq);
  return calls_.erase(it);
}

void Outbox::PopDelivered() { Remove(calls_.begin()); }

void Outbox::PopRefused() {
  drops_.refused.Add(calls_.front().call);
  Remove(calls_.begin());
}

OutboundCall Outbox::PopUncounted() {
  // Size and seq are read from the moved-to call below, because the entry's request string is no
  // longer reliable after the move.
  OutboundCall call = std::move(calls_.front().call);
  bytes_ -= call.request.size();
  if (spool_ && calls_.front().on_disk) spool_->Forget(call.seq);
  calls_.pop_front();
  return call;
}

bool Outbox::FrontSuperseded() const {
  if (calls_.empty() || !LatestOnly(calls_.front().call.kind)) return false;
  return std::any_of(std::next(calls_.begin()), calls_.end(), [&](const Entry& e) {
    return e.call.kind == calls_.front().call.kind;
  });
}

// With a bound of 100 and sizes 60, 30 and 40, the 60 goes and 70 remain; if the 60 is in flight,
// the 30 goes instead and exactly 100 is allowed. A call larger than the whole bound ends up
// dropped itself, after those before it.
void Outbox::FitSize(bool front_in_flight) {
  // Oldest first; the call being sent stays (it is in memory either way).
  auto it = calls_.begin();
  if (front_in_flight && it != calls_.end()) ++it;
  while (bytes_ > limits_.max_bytes && it != calls_.end()) {
    drops_.oversize.Add(it->call);
    it = Remove(it);
  }
}

// A call exactly max_age old is kept. The whole list is scanned because it is ordered by seq, and
// creation times need not rise with it.
void Outbox::Expire(int64_t now_unix_ms, bool front_in_flight) {
  const int64_t oldest_kept =
      now_unix_ms - std::chrono::duration_cast<std::chrono::milliseconds>(limits_.max_age).count();
  auto it = calls_.begin();
  if (front_in_flight && it != calls_.end()) ++it;
  while (it != calls_.end()) {
    if (it->call.created_unix_ms < oldest_kept) {
      drops_.expired.Add(it->call);
      it = Remove(it);
    } else {
      ++it;
    }
  }
}

CallTally Outbox::Waiting() const {
  CallTally t;
  for (const auto& e : calls_) t.Add(e.call);
  return t;
}

std::optional<int64_t> Outbox::OldestCreated() const {
  std::optional<int64_t> oldest;
  for (const auto& e : calls_) {
    if (!oldest || e.call.created_unix_ms < *oldest) oldest = e.call.created_unix_ms;
  }
  return oldest;
}

// Entries are marked only once Append has succeeded. The pointers stay valid meanwhile because
// list nodes do not move.
void Outbox::Persist() {
  if (!spool_) return;
  std::vector<const OutboundCall*> pending;
  std::vector<Entry*> entries;
  for (auto& e : calls_) {
    if (e.on_disk || e.call.kind == CallKind::kItemProperties) continue;
    pending.push_back(&e.call);
    entries.push_back(&e);
  }
  if (pending.empty()) return;
  if (auto st = spool_->Append(pending); !st) {
    SpoolFailed("write", st.error());
    return;
  }
  for (Entry* e : entries) e->on_disk = true;
}

void Outbox::Compact() {
  if (!spool_) return;
  if (auto st = spool_->Compact(); !st) SpoolFailed("tidy", st.error());
}

void Outbox::SpoolFailed(const std::string& what, const Error& error) {
  logger_.Warn("Cannot %s the spool of server %s (%s); its waiting calls stay in memory for "
               "this run",
               what, address_, error.message);
  // What the files hold is in memory too: removed, so that nothing comes
  // back at the next start once delivered from memory.
  spool_->RemoveAll();
  // From here Persist and Compact return at once, so the warning appears once.
  spool_.reset();
  for (auto& e : calls_) e.on_disk = false;
}

OutboxDrops Outbox::TakeDrops() { return std::exchange(drops_, OutboxDrops{}); }

}  // namespace vestro
