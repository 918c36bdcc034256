// The outbox's rules: a newer topology or property flush replaces every
// call of its kind that waited, the age and size bounds drop the oldest
// (the call in flight included: it is doomed) and count what they drop, a
// call set aside goes after the others and is dropped after its counted
// tries, a split call's parts take its place, and the spool mirrors what
// waits, keeps what it holds when it cannot be written, and gives back only
// the newest topology after a restart.
#include "agent/delivery/outbox.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace vestro {
namespace {

using testing::LogCapture;
using testing::TempDir;

OutboundCall Call(CallKind kind, int64_t created_ms, uint32_t count = 1, size_t bytes = 10) {
  OutboundCall c;
  c.kind = kind;
  c.created_unix_ms = created_ms;
  c.count = count;
  c.target = "Linux_h";
  c.request = std::string(bytes, static_cast<char>('a' + static_cast<int>(kind)));
  return c;
}

// A metric batch named by its creation time.
OutboundCall Batch(int64_t created_ms, size_t bytes = 10) {
  return Call(CallKind::kMetricBatch, created_ms, 1, bytes);
}

std::vector<CallKind> Kinds(const Outbox& box) {
  std::vector<CallKind> out;
  for (size_t i = 0; i < box.size(); ++i) out.push_back(box.at(i).kind);
  return out;
}

std::vector<int64_t> Created(const Outbox& box) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < box.size(); ++i) out.push_back(box.at(i).created_unix_ms);
  return out;
}

// Sends the next call of the round; its creation time.
int64_t Begin(Outbox& box, bool taken_in_round = false) {
  const OutboundCall* call = box.BeginSend(taken_in_round);
  EXPECT_NE(call, nullptr);
  return call ? call->created_unix_ms : -1;
}

TEST(OutboxTest, ANewerTopologyOrPropertyFlushReplacesEveryOneThatWaited) {
  LogCapture log;
  Outbox box("s:1", {}, log.Get("application"));
  box.Push(Call(CallKind::kArchitecture, 1), false);
  box.Push(Call(CallKind::kMetricBatch, 2), false);
  box.Push(Call(CallKind::kItemProperties, 3), false);
  // Queued in an open round, not waited: nothing is replaced.
  box.Push(Call(CallKind::kArchitecture, 4), false);
  EXPECT_EQ(box.size(), 4u);
  // Every call so far has waited: the newer ones replace both topologies
  // and go last; the two calls of one flush (a split topology) stay both.
  box.MarkWaited();
  std::vector<OutboundCall> flush;
  flush.push_back(Call(CallKind::kArchitecture, 5));
  flush.push_back(Call(CallKind::kArchitecture, 5));
  box.Push(std::move(flush), false);
  box.Push(Call(CallKind::kItemProperties, 6), false);
  EXPECT_EQ(Created(box), (std::vector<int64_t>{2, 5, 5, 6}));
  // Queued while no round is open: replaced without having waited.
  box.Push(Call(CallKind::kArchitecture, 7), true);
  EXPECT_EQ(Created(box), (std::vector<int64_t>{2, 6, 7}));
  // The replaced calls are not counted as dropped: nothing was lost.
  EXPECT_TRUE(box.TakeDrops().empty());
}

TEST(OutboxTest, TheCallInFlightIsNeverReplaced) {
  LogCapture log;
  Outbox box("s:1", {}, log.Get("application"));
  box.Push(Call(CallKind::kArchitecture, 1), true);
  box.Push(Batch(2), true);
  EXPECT_EQ(Begin(box), 1);
  box.Push(Call(CallKind::kArchitecture, 3), true);
  EXPECT_EQ(Created(box), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(box.InFlightSuperseded());
  box.Dismiss();
  EXPECT_EQ(Created(box), (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(box.TakeDrops().empty());
}

TEST(OutboxTest, BoundsDropTheOldestAndCountWhatTheyDrop) {
  LogCapture log;
  OutboxLimits limits;
  limits.max_age = std::chrono::hours(1);
  limits.max_bytes = 100;
  Outbox box("s:1", limits, log.Get("application"));
  const int64_t hour = 3600 * 1000;
  box.Push(Call(CallKind::kMetricBatch, 0, 10, 30), false);
  box.Push(Call(CallKind::kSysLogEntries, 1, 7, 30), false);
  box.Push(Call(CallKind::kProcessSnapshots, hour, 3, 30), false);
  EXPECT_TRUE(box.TakeDrops().empty());
  box.Push(Call(CallKind::kMetricBatch, hour + 1, 10, 30), false);  // 120 bytes: the oldest goes
  auto drops = box.TakeDrops();
  EXPECT_EQ(drops.oversize.calls, 1u);
  EXPECT_EQ(drops.oversize.samples, 10u);
  EXPECT_EQ(box.bytes(), 90u);

  box.Expire(2 * hour);  // older than an hour: the kernel log batch
  drops = box.TakeDrops();
  EXPECT_EQ(drops.expired.calls, 1u);
  EXPECT_EQ(drops.expired.entries, 7u);
  EXPECT_EQ(box.Waiting().snapshots, 3u);
  EXPECT_EQ(box.Waiting().samples, 10u);
  EXPECT_EQ(box.OldestCreated(), hour);

  EXPECT_EQ(Begin(box), hour);
  box.Refused();
  drops = box.TakeDrops();
  EXPECT_EQ(drops.refused.snapshots, 3u);
  EXPECT_EQ(drops.Total().calls, 1u);
}

// The oldest call is in flight when a bound must drop it: it is doomed (its
// bytes no longer count, nothing newer goes for it) and dropped once its
// send ends without being taken.
struct DoomCase {
  std::string name;
  bool by_age;                       // the age bound dooms it, or the size bound
  std::function<void(Outbox&)> end;  // how its send ends
  bool dropped;                      // counted as dropped
};

class OutboxDoomTest : public ::testing::TestWithParam<DoomCase> {};

TEST_P(OutboxDoomTest, TheOldestCallInFlightIsDoomedNotKept) {
  const DoomCase& c = GetParam();
  LogCapture log;
  OutboxLimits limits;
  limits.max_age = std::chrono::hours(1);
  limits.max_bytes = 100;
  Outbox box("s:1", limits, log.Get("application"));
  const int64_t hour = 3600 * 1000;
  box.Push(Batch(1, 40), false);
  box.Push(Batch(2, 40), false);
  EXPECT_EQ(Begin(box), 1);
  if (c.by_age) {
    box.Push(Batch(hour + 10, 10), false);
    box.Expire(hour + 5);  // the call in flight is over an hour old, the next one too
    EXPECT_EQ(Created(box), (std::vector<int64_t>{1, hour + 10}));
  } else {
    box.Push(Batch(3, 40), false);  // 120 bytes: the oldest, in flight, is doomed
    EXPECT_EQ(Created(box), (std::vector<int64_t>{1, 2, 3}));
  }
  EXPECT_LE(box.bytes(), limits.max_bytes);
  EXPECT_EQ(box.Waiting().calls, box.size() - 1);
  const OutboxDrops before = box.TakeDrops();
  c.end(box);
  EXPECT_NE(box.size() == 0 ? -1 : box.front().created_unix_ms, 1);
  const OutboxDrops drops = box.TakeDrops();
  const CallTally& doomed = c.by_age ? drops.expired : drops.oversize;
  EXPECT_EQ(doomed.calls, c.dropped ? 1u : 0u);
  EXPECT_EQ(drops.refused.calls + drops.untaken.calls, 0u);
  // Nothing newer was dropped for it by the size bound.
  EXPECT_EQ(before.oversize.calls, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Outbox, OutboxDoomTest,
    ::testing::ValuesIn(std::vector<DoomCase>{
        {"TakenBySize", false, [](Outbox& b) { b.Delivered(); }, false},
        {"AwayBySize", false, [](Outbox& b) { b.Keep(); }, true},
        {"RefusedBySize", false, [](Outbox& b) { b.Refused(); }, true},
        {"AsideBySize", false, [](Outbox& b) { b.StepAside("internal", true, 5); }, true},
        {"SplitBySize", false,
         [](Outbox& b) {
           b.Split({{"x", 1}, {"y", 1}});
         },
         true},
        {"DismissedBySize", false, [](Outbox& b) { b.Dismiss(); }, true},
        {"TakenByAge", true, [](Outbox& b) { b.Delivered(); }, false},
        {"AwayByAge", true, [](Outbox& b) { b.Keep(); }, true},
        {"AsideByAge", true, [](Outbox& b) { b.StepAside("internal", false, 5); }, true},
    }),
    [](const auto& info) { return info.param.name; });

TEST(OutboxTest, ACallSetAsideGoesAfterTheOthersAndIsDroppedAfterItsCountedTries) {
  LogCapture log;
  Outbox box("s:1", {}, log.Get("application"));
  box.Push(Call(CallKind::kArchitecture, 1, 1, 25), false);
  box.Push(Batch(2), false);
  box.Push(Batch(3), false);
  // Round 1: the topology is not taken, nothing was taken before it.
  EXPECT_EQ(Begin(box), 1);
  box.StepAside("rpc error: code = Internal desc = boom", false, 3);
  EXPECT_TRUE(box.HasSendable());
  EXPECT_EQ(Begin(box), 2);  // the round goes on with the next call
  box.Delivered();
  box.CountTries(3);  // the server took one: the topology's try counts
  EXPECT_EQ(Begin(box, true), 3);
  box.Delivered();
  EXPECT_FALSE(box.HasSendable());  // the topology is set aside for this round
  EXPECT_EQ(box.BeginSend(true), nullptr);

  // Round 2: nothing is taken; the try does not count.
  box.NewRound();
  EXPECT_EQ(Begin(box), 1);
  box.StepAside("rpc error: code = Internal desc = boom", false, 3);
  box.NewRound();
  // Round 3: a newer call goes first; the topology after it (counted: 2).
  box.Push(Batch(4), false);
  EXPECT_EQ(Begin(box), 4);
  box.Delivered();
  box.CountTries(3);
  EXPECT_EQ(Begin(box, true), 1);
  box.StepAside("rpc error: code = Internal desc = boom", true, 3);
  EXPECT_EQ(box.size(), 1u);
  EXPECT_TRUE(box.TakeUntaken().empty());
  // Round 4: the third counted try drops it.
  box.NewRound();
  box.Push(Batch(5), false);
  EXPECT_EQ(Begin(box), 5);
  box.Delivered();
  EXPECT_EQ(Begin(box, true), 1);
  box.StepAside("rpc error: code = Internal desc = last", true, 3);
  EXPECT_TRUE(box.empty());
  auto untaken = box.TakeUntaken();
  ASSERT_EQ(untaken.size(), 1u);
  EXPECT_EQ(untaken[0].kind, CallKind::kArchitecture);
  EXPECT_EQ(untaken[0].bytes, 25u);
  EXPECT_EQ(untaken[0].attempts, 4u);
  EXPECT_EQ(untaken[0].last_error, "rpc error: code = Internal desc = last");
  auto drops = box.TakeDrops();
  EXPECT_EQ(drops.untaken.calls, 1u);
  EXPECT_EQ(drops.Total().calls, 1u);
}

TEST(OutboxTest, WhenNothingElseIsLeftTheCallsSetAsideInEarlierRoundsAreTried) {
  LogCapture log;
  Outbox box("s:1", {}, log.Get("application"));
  for (int64_t i = 1; i <= 3; ++i) box.Push(Batch(i), false);
  for (int i = 0; i < 3; ++i) {
    Begin(box);
    box.StepAside("internal", false, 5);
  }
  EXPECT_FALSE(box.HasSendable());
  box.NewRound();
  // Every call stepped aside before: the oldest goes first, in order.
  EXPECT_EQ(Begin(box), 1);
  box.Delivered();
  box.CountTries(5);
  EXPECT_EQ(Begin(box, true), 2);
  box.Delivered();
  EXPECT_EQ(Begin(box, true), 3);
  box.Delivered();
  EXPECT_TRUE(box.TakeDrops().empty());
}

TEST(OutboxTest, ThePartsOfASplitCallTakeItsPlaceAndReachTheSpoolInSeqOrder) {
  TempDir dir;
  LogCapture log;
  const std::string root = dir.Join("spool");
  {
    Outbox box("s:1", {}, log.Get("application"));
    auto spool = Spool::Open(root, "s:1", log.Get("application"));
    ASSERT_TRUE(spool) << spool.error().message;
    box.AttachSpool(std::move(*spool));
    box.Push(Call(CallKind::kMetricBatch, 1, 10, 40), false);
    box.Persist();              // the whole call is on disk
    box.Push(Batch(2), false);  // in memory only, behind it
    EXPECT_EQ(Begin(box), 1);
    box.Split({{"part one", 6}, {"part two", 4}});
    ASSERT_EQ(box.size(), 3u);
    EXPECT_EQ(box.at(0).request, "part one");
    EXPECT_EQ(box.at(0).count, 6u);
    EXPECT_EQ(box.at(1).request, "part two");
    EXPECT_EQ(box.at(1).created_unix_ms, 1);
    EXPECT_EQ(box.at(1).target, "Linux_h");
    EXPECT_GT(box.at(0).seq, box.at(2).seq);  // new seqs, above every other
    EXPECT_EQ(box.bytes(), 16u + 10u);
    EXPECT_EQ(box.Waiting().samples, 11u);
    box.Persist();
    EXPECT_EQ(log.Err(), "");
  }
  // After a restart: the whole call is gone, the parts are there (after the
  // call that had been behind it: the spool keeps seq order).
  Outbox again("s:1", {}, log.Get("application"));
  auto spool = Spool::Open(root, "s:1", log.Get("application"));
  ASSERT_TRUE(spool) << spool.error().message;
  again.AttachSpool(std::move(*spool));
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again.at(0).request, std::string(10, 'b'));
  EXPECT_EQ(again.at(1).request, "part one");
  EXPECT_EQ(again.at(2).request, "part two");
}

TEST(OutboxTest, TheSpoolHoldsWhatWaitsButNoProperties) {
  TempDir dir;
  LogCapture log;
  const std::string root = dir.Join("spool");
  {
    Outbox box("s:1", {}, log.Get("application"));
    auto spool = Spool::Open(root, "s:1", log.Get("application"));
    ASSERT_TRUE(spool) << spool.error().message;
    box.AttachSpool(std::move(*spool));
    box.Push(Call(CallKind::kMetricBatch, 1), false);
    box.Push(Call(CallKind::kItemProperties, 2), false);
    box.Push(Call(CallKind::kSysLogEntries, 3), false);
    box.Push(Call(CallKind::kProcessSnapshots, 4), false);
    box.Persist();
    EXPECT_EQ(box.WaitingOnDisk().calls, 3u);
    EXPECT_EQ(box.WaitingInMemoryOnly().calls, 0u);  // the property call is neither
    Begin(box);
    box.Delivered();  // the metric batch was taken
    box.Compact();
  }
  Outbox again("s:1", {}, log.Get("application"));
  auto spool = Spool::Open(root, "s:1", log.Get("application"));
  ASSERT_TRUE(spool) << spool.error().message;
  again.AttachSpool(std::move(*spool));
  EXPECT_EQ(Kinds(again),
            (std::vector<CallKind>{CallKind::kSysLogEntries, CallKind::kProcessSnapshots}));
  EXPECT_EQ(again.front().request, std::string(10, 'a' + 4));
  again.Push(Call(CallKind::kMetricBatch, 5), false);
  EXPECT_GT(again.LastSeq(), 4u);  // seqs go on after what was loaded
  EXPECT_EQ(log.Err(), "");
}

TEST(OutboxTest, AfterARestartOnlyTheNewestTopologyFlushIsLoaded) {
  TempDir dir;
  LogCapture log;
  const std::string root = dir.Join("spool");
  {
    // Topologies of three runs (the newest split in two calls), never
    // replaced by one another in a run.
    auto spool = Spool::Open(root, "s:1", log.Get("application"));
    ASSERT_TRUE(spool) << spool.error().message;
    (*spool)->Load();
    std::vector<OutboundCall> calls = {Call(CallKind::kArchitecture, 1),
                                       Batch(2),
                                       Call(CallKind::kArchitecture, 3),
                                       Batch(4),
                                       Call(CallKind::kArchitecture, 5),
                                       Call(CallKind::kArchitecture, 5),
                                       Batch(6)};
    std::vector<const OutboundCall*> pointers;
    for (size_t i = 0; i < calls.size(); ++i) {
      calls[i].seq = i + 1;
      pointers.push_back(&calls[i]);
    }
    ASSERT_TRUE((*spool)->Append(pointers));
  }
  {
    Outbox box("s:1", {}, log.Get("application"));
    auto spool = Spool::Open(root, "s:1", log.Get("application"));
    ASSERT_TRUE(spool) << spool.error().message;
    box.AttachSpool(std::move(*spool));
    EXPECT_EQ(Created(box), (std::vector<int64_t>{2, 4, 5, 5, 6}));
    box.Compact();
  }
  // The older ones are gone from the disk too.
  std::vector<int64_t> left;
  for (const auto& c : Spool::Peek(root, "s:1")) left.push_back(c.created_unix_ms);
  EXPECT_EQ(left, (std::vector<int64_t>{2, 4, 5, 5, 6}));
  EXPECT_EQ(log.Err(), "");
}

TEST(OutboxTest, ASpoolThatCannotBeWrittenKeepsWhatItHoldsAndIsWrittenLater) {
  TempDir dir;
  LogCapture log;
  const std::string root = dir.Join("spool");
  Outbox box("s:1", {}, log.Get("application"));
  auto spool = Spool::Open(root, "s:1", log.Get("application"));
  ASSERT_TRUE(spool) << spool.error().message;
  const std::string server_dir = (*spool)->dir();
  box.AttachSpool(std::move(*spool));
  // A full segment: the next write needs a new file.
  box.Push(Call(CallKind::kMetricBatch, 1, 1, Spool::kSegmentBytes), false);
  box.Persist();
  // The directory goes away under the agent and a file takes its place.
  const std::string away = server_dir + ".away";
  std::filesystem::rename(server_dir, away);
  dir.Write("spool/" + std::filesystem::path(server_dir).filename().string(), "not a directory");
  box.Push(Call(CallKind::kMetricBatch, 2), false);
  box.Push(Call(CallKind::kMetricBatch, 3), false);
  box.Persist();
  EXPECT_TRUE(box.HasSpool());
  EXPECT_EQ(box.size(), 3u);
  EXPECT_EQ(box.WaitingOnDisk().calls, 1u);
  EXPECT_EQ(box.WaitingInMemoryOnly().calls, 2u);
  EXPECT_NE(log.Err().find("[WARN] [application] Cannot write the spool of server s:1 ("),
            std::string::npos)
      << log.Err();
  EXPECT_NE(log.Err().find("); 2 calls stay in memory until it can be written"), std::string::npos)
      << log.Err();
  // Later failures go without further warnings.
  const std::string before = log.Err();
  box.Push(Call(CallKind::kMetricBatch, 4), false);
  box.Persist();
  EXPECT_EQ(log.Err(), before);
  // What was on disk is still there.
  std::filesystem::remove(server_dir);
  std::filesystem::rename(away, server_dir);
  ASSERT_EQ(Spool::Peek(root, "s:1").size(), 1u);
  // Once the directory is back the calls in memory go to it, with one INFO.
  box.Persist();
  EXPECT_EQ(log.Err(), before);
  EXPECT_NE(log.Out().find("The spool of server s:1 can be written again: 3 calls written to it"),
            std::string::npos)
      << log.Out();
  EXPECT_EQ(box.WaitingOnDisk().calls, 4u);
  std::vector<int64_t> on_disk;
  for (const auto& c : Spool::Peek(root, "s:1")) on_disk.push_back(c.created_unix_ms);
  EXPECT_EQ(on_disk, (std::vector<int64_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace vestro
