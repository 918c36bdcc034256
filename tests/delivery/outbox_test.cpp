// The outbox's rules: the newest topology and property call replace a
// waiting one, the age and size bounds drop the oldest (never the call in
// flight) and count what they drop, and the spool mirrors what waits, or is
// given up with a warning when it cannot be written.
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

std::vector<CallKind> Kinds(const Outbox& box) {
  std::vector<CallKind> out;
  for (size_t i = 0; i < box.size(); ++i) out.push_back(box.at(i).kind);
  return out;
}

TEST(OutboxTest, ANewerTopologyOrPropertyCallReplacesOneThatWaited) {
  LogCapture log;
  Outbox box("s:1", {}, log.Get("application"));
  box.Push(Call(CallKind::kArchitecture, 1), false, 0);
  box.Push(Call(CallKind::kMetricBatch, 2), false, 0);
  box.Push(Call(CallKind::kItemProperties, 3), false, 0);
  // Queued behind a call being sent, not waited: nothing is replaced.
  box.Push(Call(CallKind::kArchitecture, 4), false, 0);
  EXPECT_EQ(box.size(), 4u);
  // Every call so far has waited: the newer ones replace theirs and go last.
  const uint64_t waited = box.LastSeq();
  box.Push(Call(CallKind::kArchitecture, 5), false, waited);
  box.Push(Call(CallKind::kItemProperties, 6), false, waited);
  EXPECT_EQ(Kinds(box), (std::vector<CallKind>{CallKind::kMetricBatch, CallKind::kArchitecture,
                                               CallKind::kArchitecture, CallKind::kItemProperties}));
  // The replaced calls are not counted as dropped: nothing was lost.
  EXPECT_TRUE(box.TakeDrops().empty());
}

TEST(OutboxTest, TheCallInFlightIsNeverReplacedOrDropped) {
  LogCapture log;
  OutboxLimits limits;
  limits.max_bytes = 25;
  Outbox box("s:1", limits, log.Get("application"));
  box.Push(Call(CallKind::kArchitecture, 1), false, 0);
  box.Push(Call(CallKind::kArchitecture, 2), true, box.LastSeq());
  EXPECT_EQ(box.size(), 2u);
  EXPECT_EQ(box.front().created_unix_ms, 1);
  box.Push(Call(CallKind::kMetricBatch, 3, 5), true, 0);  // 30 bytes: one must go
  EXPECT_EQ(box.front().created_unix_ms, 1);
  EXPECT_LE(box.bytes(), 25u + 10u);
  box.Expire(/*now*/ int64_t{1} << 50, true);
  EXPECT_EQ(box.size(), 1u);
  EXPECT_EQ(box.front().created_unix_ms, 1);
  box.FitSize(false);
  EXPECT_EQ(box.size(), 1u);  // 10 bytes fit
}

TEST(OutboxTest, BoundsDropTheOldestAndCountWhatTheyDrop) {
  LogCapture log;
  OutboxLimits limits;
  limits.max_age = std::chrono::hours(1);
  limits.max_bytes = 100;
  Outbox box("s:1", limits, log.Get("application"));
  const int64_t hour = 3600 * 1000;
  box.Push(Call(CallKind::kMetricBatch, 0, 10, 30), false, 0);
  box.Push(Call(CallKind::kSysLogEntries, 1, 7, 30), false, 0);
  box.Push(Call(CallKind::kProcessSnapshots, hour, 3, 30), false, 0);
  EXPECT_TRUE(box.TakeDrops().empty());
  box.Push(Call(CallKind::kMetricBatch, hour + 1, 10, 30), false, 0);  // 120 bytes: the oldest goes
  auto drops = box.TakeDrops();
  EXPECT_EQ(drops.oversize.calls, 1u);
  EXPECT_EQ(drops.oversize.samples, 10u);
  EXPECT_EQ(box.bytes(), 90u);

  box.Expire(2 * hour, false);  // older than an hour: the kernel log batch
  drops = box.TakeDrops();
  EXPECT_EQ(drops.expired.calls, 1u);
  EXPECT_EQ(drops.expired.entries, 7u);
  EXPECT_EQ(box.Waiting().snapshots, 3u);
  EXPECT_EQ(box.Waiting().samples, 10u);
  EXPECT_EQ(box.OldestCreated(), hour);

  box.PopRefused();
  drops = box.TakeDrops();
  EXPECT_EQ(drops.refused.snapshots, 3u);
  EXPECT_EQ(drops.Total().calls, 1u);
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
    box.Push(Call(CallKind::kMetricBatch, 1), false, 0);
    box.Push(Call(CallKind::kItemProperties, 2), false, 0);
    box.Push(Call(CallKind::kSysLogEntries, 3), false, 0);
    box.Push(Call(CallKind::kProcessSnapshots, 4), false, 0);
    box.Persist();
    box.PopDelivered();  // the metric batch was taken
    box.Compact();
  }
  Outbox again("s:1", {}, log.Get("application"));
  auto spool = Spool::Open(root, "s:1", log.Get("application"));
  ASSERT_TRUE(spool) << spool.error().message;
  again.AttachSpool(std::move(*spool));
  EXPECT_EQ(Kinds(again),
            (std::vector<CallKind>{CallKind::kSysLogEntries, CallKind::kProcessSnapshots}));
  EXPECT_EQ(again.front().request, std::string(10, 'a' + 4));
  again.Push(Call(CallKind::kMetricBatch, 5), false, 0);
  EXPECT_GT(again.LastSeq(), 4u);  // seqs go on after what was loaded
  EXPECT_EQ(log.Err(), "");
}

TEST(OutboxTest, ASpoolThatCannotBeWrittenIsGivenUpAndTheCallsStayInMemory) {
  TempDir dir;
  LogCapture log;
  const std::string root = dir.Join("spool");
  Outbox box("s:1", {}, log.Get("application"));
  auto spool = Spool::Open(root, "s:1", log.Get("application"));
  ASSERT_TRUE(spool) << spool.error().message;
  const std::string server_dir = (*spool)->dir();
  box.AttachSpool(std::move(*spool));
  // A full segment: the next write needs a new file.
  box.Push(Call(CallKind::kMetricBatch, 1, 1, Spool::kSegmentBytes), false, 0);
  box.Persist();
  // The directory goes away under the agent and a file takes its place.
  std::filesystem::remove_all(server_dir);
  dir.Write("spool/" + std::filesystem::path(server_dir).filename().string(), "not a directory");
  box.Push(Call(CallKind::kMetricBatch, 2), false, 0);
  box.Persist();
  EXPECT_FALSE(box.HasSpool());
  EXPECT_EQ(box.size(), 2u);
  EXPECT_NE(log.Err().find("[WARN] [application] Cannot write the spool of server s:1 ("),
            std::string::npos)
      << log.Err();
  EXPECT_NE(log.Err().find("its waiting calls stay in memory for this run"), std::string::npos);
  // Later calls go on in memory, without further warnings.
  const std::string before = log.Err();
  box.Push(Call(CallKind::kMetricBatch, 3), false, 0);
  box.Persist();
  box.PopDelivered();
  box.Compact();
  EXPECT_EQ(log.Err(), before);
}

}  // namespace
}  // namespace vestro
