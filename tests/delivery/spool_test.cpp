// Tests of a server's on-disk spool: records written by Append come back
// from Load in seq order after a reopen, in the documented byte layout (the
// test encodes records and done entries itself, with its own CRC-32C);
// segments rotate, fully forgotten ones are deleted, and Compact names the
// forgotten records in the done file without copying a segment (checked
// under a file size limit smaller than the segment), so that they do not
// come back after a reopen; the done file is pruned once its segments are
// gone; the directory and files are private; the lock keeps a second owner
// out; ServerKey names are distinct and safe. The faults Load meets in
// segments and in the done file (torn, corrupt, foreign, empty, duplicated
// and stale content) are prepared byte by byte in a table: each gives one
// WARN naming the file, never a record twice, and is repaired so that the
// next Load is quiet. A full disk (a write stopped by RLIMIT_FSIZE, or a
// real "No space left on device" on a tiny tmpfs in a mount namespace of
// the test's own) and a directory gone leave every record on disk loadable
// and the spool usable once there is space again.
#include "agent/delivery/spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "support/child_process.h"
#include "support/test_support.h"

namespace vestro {
namespace {

namespace fs = std::filesystem;
using testing::InChild;
using testing::InChildWithFileLimit;
using testing::LogCapture;
using testing::TempDir;

// Every spool in these tests belongs to this one address unless a test names another, so reopening
// the same root finds the same server directory.
constexpr const char* kAddress = "collector.example:8164";
// The length is given so that the view covers exactly the 8 bytes that open a segment, newline
// included. The record offsets worked out further down all start from this 8.
constexpr std::string_view kHeader{"VSPOOL1\n", 8};

// Each field is derived from the seq, so a record that comes back with another record's field
// shows up in a comparison. Call(3) has count 30, target "host-3" and a creation time ending in
// 003.
OutboundCall Call(uint64_t seq, std::string request = "req",
                  CallKind kind = CallKind::kMetricBatch) {
  OutboundCall call;
  call.kind = kind;
  call.seq = seq;
  call.created_unix_ms = 1'700'000'000'000 + static_cast<int64_t>(seq);
  call.count = static_cast<uint32_t>(seq * 10);
  call.target = "host-" + std::to_string(seq);
  call.request = std::move(request);
  return call;
}

using Fields = std::tuple<int, uint64_t, int64_t, uint32_t, std::string, std::string>;
// Turns calls into tuples, which compare field by field, so one EXPECT_EQ checks the order and the
// full content of a whole list.
std::vector<Fields> AllFields(const std::vector<OutboundCall>& calls) {
  std::vector<Fields> out;
  for (const auto& c : calls) {
    out.emplace_back(static_cast<int>(c.kind), c.seq, c.created_unix_ms, c.count, c.target,
                     c.request);
  }
  return out;
}

std::vector<uint64_t> Seqs(const std::vector<OutboundCall>& calls) {
  std::vector<uint64_t> out;
  for (const auto& c : calls) out.push_back(c.seq);
  return out;
}

// Append takes pointers into the caller's vector. A braced list passed here lives until the end of
// the calling statement, which outlasts the append.
Status AppendAll(Spool& spool, const std::vector<OutboundCall>& calls) {
  std::vector<const OutboundCall*> pointers;
  for (const auto& c : calls) pointers.push_back(&c);
  return spool.Append(pointers);
}

// A function that returns a value cannot use ASSERT, so a failed open is recorded here and given
// back as null. The callers assert on the pointer before they use it.
std::unique_ptr<Spool> MustOpen(const std::string& root, Logger logger = {}) {
  auto spool = Spool::Open(root, kAddress, std::move(logger));
  EXPECT_TRUE(spool) << spool.error().what();
  return spool ? std::move(*spool) : nullptr;
}

// The seq is written as 16 hex digits with leading zeros, so names sort in seq order: 5 gives
// seg-0000000000000005.spool and 10 gives seg-000000000000000a.spool.
std::string SegName(uint64_t first) {
  char name[64];
  std::snprintf(name, sizeof name, "seg-%016llx.spool", static_cast<unsigned long long>(first));
  return name;
}

// Every file of the directory but the lock, sorted.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() != "lock") out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// a spool opens it.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Gives the text before each newline; a tail without one is left out, so "a\nb\nc" gives "a" and
// "b". One log line is thus one element, which is how the tests count warnings.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// The record layout, written down independently of the spool's code.
uint32_t TestCrc32c(std::string_view data) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char byte : data) {
    crc ^= byte;
    // One bit at a time, in the reflected form of the polynomial. 0u - (crc & 1) is all ones when
    // the low bit is set and zero when it is not, so the polynomial is applied without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Appends the low bytes of the value, lowest first: Le(s, 0x0102, 2) adds 02 and then 01. This
// keeps the expected bytes independent of the machine's byte order.
void Le(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// Kind and target length are passed apart from the call so that a fault case can write values that
// disagree with it. The fixed fields take 1 + 8 + 8 + 4 + 2 = 23 bytes. The request has no length
// of its own: it is what remains of the payload after the target.
std::string Payload(const OutboundCall& c, uint8_t kind, size_t target_length) {
  std::string p;
  Le(p, kind, 1);
  Le(p, c.seq, 8);
  Le(p, static_cast<uint64_t>(c.created_unix_ms), 8);
  Le(p, c.count, 4);
  Le(p, target_length, 2);
  return p + c.target + c.request;
}

// Puts the payload's length and checksum before it, 8 bytes in all. The checksum covers the
// payload but not the length, so a frame around a bad payload can still carry a matching checksum.
std::string Frame(const std::string& payload) {
  std::string r;
  Le(r, payload.size(), 4);
  Le(r, TestCrc32c(payload), 4);
  return r + payload;
}

std::string Record(const OutboundCall& c) {
  return Frame(Payload(c, static_cast<uint8_t>(c.kind), c.target.size()));
}

// The done file's layout, written down independently too.
constexpr std::string_view kDoneHeader{"VSDONE1\n", 8};

std::string DoneEntry(uint64_t seq, uint32_t record_checksum) {
  std::string e;
  Le(e, seq, 8);
  Le(e, record_checksum, 4);
  Le(e, TestCrc32c(e), 4);
  return e;
}

std::string DoneEntry(const OutboundCall& c) {
  return DoneEntry(c.seq, TestCrc32c(Payload(c, static_cast<uint8_t>(c.kind), c.target.size())));
}

std::string DoneFile(const std::vector<OutboundCall>& named) {
  std::string s(kDoneHeader);
  for (const auto& c : named) s += DoneEntry(c);
  return s;
}

TEST(SpoolTest, TestChecksumIsCrc32c) {
  EXPECT_EQ(TestCrc32c("123456789"), 0xE3069283u);  // the standard check value
}

TEST(SpoolTest, RoundTripGivesTheRecordsInSeqOrderAfterAReopen) {
  TempDir tmp;
  const std::string root = tmp.Join("spool");
  // The seqs jump from 3 to 7, as gaps are allowed. The second request holds a zero byte, a 0xff
  // and a newline, and needs its explicit length of 6 because a plain literal would end at the
  // zero.
  std::vector<OutboundCall> calls = {Call(1),
                                     Call(2, std::string("\0bin\xff\n", 6)),
                                     Call(3, "", CallKind::kArchitecture),
                                     Call(7, "items", CallKind::kItemProperties),
                                     Call(8, "log", CallKind::kSysLogEntries),
                                     Call(9, "ps", CallKind::kProcessSnapshots)};
  // With its request empty too, this record is down to the 23 fixed bytes, the shortest payload
  // that is still valid.
  calls[2].target.clear();
  // A negative time and the largest 32-bit count show that sign and full width survive the trip
  // through the file.
  calls[3].created_unix_ms = -5;
  calls[4].count = 0xffffffffu;
  {
    auto spool = MustOpen(root);
    ASSERT_TRUE(spool);
    EXPECT_TRUE(spool->Load().empty());
    // The six records go in as three batches, and the file is later compared as one run: where a
    // batch ends leaves no trace in the layout.
    ASSERT_TRUE(AppendAll(*spool, {calls[0], calls[1]}));
    ASSERT_TRUE(AppendAll(*spool, {calls[2]}));
    ASSERT_TRUE(AppendAll(*spool, {calls[3], calls[4], calls[5]}));
    EXPECT_EQ(spool->LiveRecords(), 6u);
    EXPECT_EQ(spool->SegmentCount(), 1u);
    // A seq not above the last one is refused and nothing is written.
    auto again = AppendAll(*spool, {Call(9)});
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().what().find("seq 9 is not above"), std::string::npos);
    // Seq 4 was skipped and is in no record, yet it is refused as well: the test is against the
    // highest seq written, 9, not against the seqs present.
    EXPECT_FALSE(AppendAll(*spool, {Call(4)}));
  }
  // The bytes are the documented layout.
  const std::string dir = root + "/" + Spool::ServerKey(kAddress);
  // The whole file is compared, so this also proves that the two refused appends left no bytes
  // behind.
  std::string expected(kHeader);
  for (const auto& c : calls) expected += Record(c);
  EXPECT_EQ(testing::ReadWholeFile(dir + "/" + SegName(1)), expected);

  LogCapture log;
  auto spool = MustOpen(root, log.Get("spool"));
  ASSERT_TRUE(spool);
  EXPECT_EQ(AllFields(spool->Load()), AllFields(calls));
  EXPECT_EQ(spool->LiveRecords(), 6u);
  // Appending after a reopen continues the same segment.
  ASSERT_TRUE(AppendAll(*spool, {Call(10)}));
  EXPECT_EQ(Files(dir), std::vector<std::string>{SegName(1)});
  EXPECT_EQ(log.Err(), "");
}

TEST(SpoolTest, LoadsARecordWrittenByHandInTheDocumentedLayout) {
  TempDir tmp;
  const std::string root = tmp.Join("spool");
  const std::string dir = root + "/" + Spool::ServerKey(kAddress);
  fs::create_directories(dir);
  OutboundCall call;
  call.kind = CallKind::kSysLogEntries;
  // All eight bytes differ, so any mix-up in byte order gives another number.
  call.seq = 0x0102030405060708ull;
  call.created_unix_ms = -2;
  call.count = 0x80706050u;
  call.target = "host-";
  call.request = "request";
  std::string payload = "\x04";                                   // kind
  payload += "\x08\x07\x06\x05\x04\x03\x02\x01";                  // seq
  payload += std::string("\xfe\xff\xff\xff\xff\xff\xff\xff", 8);  // created
  payload += std::string("\x50\x60\x70\x80", 4);                  // count
  // The length 2 is needed here, since the second byte of the target length is zero and would end
  // a plain literal.
  payload += std::string("\x05\x00", 2) + "host-" + "request";    // target, request
  // The file name says 5 while the record's seq is far higher. Load is expected to take the seq
  // from the record, not from the name.
  WriteBytes(dir + "/" + SegName(5), std::string(kHeader) + Frame(payload));
  auto spool = MustOpen(root);
  ASSERT_TRUE(spool);
  EXPECT_EQ(AllFields(spool->Load()), AllFields({call}));
}

// Appends single calls of a quarter segment each: seqs 1..4 fill the first
// segment past kSegmentBytes, 5..6 go to a second one.
void FillTwoSegments(Spool& spool) {
  // Four of these requests alone add up to the segment size, and their prefixes and fields push
  // the file past it. The fifth append therefore finds a full segment and starts seg 5.
  const std::string quarter(Spool::kSegmentBytes / 4, 'q');
  for (uint64_t seq = 1; seq <= 6; ++seq) {
    // A failed ASSERT leaves this helper but not the test that called it, which then goes on to
    // its own checks.
    ASSERT_TRUE(AppendAll(spool, {Call(seq, quarter)}));
  }
}

TEST(SpoolTest, RotatesToANewSegmentPastTheSegmentSize) {
  TempDir tmp;
  const std::string root = tmp.Join("spool");
  {
    auto spool = MustOpen(root);
    ASSERT_TRUE(spool);
    spool->Load();
    FillTwoSegments(*spool);
    EXPECT_EQ(spool->SegmentCount(), 2u);
    EXPECT_EQ(Files(spool->dir()), (std::vector<std::string>{SegName(1), SegName(5)}));
    // The limit is a threshold for starting a new file, not a cap: the record that crosses it is
    // still written whole into the old segment.
    EXPECT_GE(fs::file_size(spool->dir() + "/" + SegName(1)), Spool::kSegmentBytes);
  }
  auto spool = MustOpen(root);
  ASSERT_TRUE(spool);
  EXPECT_EQ(Seqs(spool->Load()), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(spool->SegmentCount(), 2u);
}

TEST(SpoolTest, ForgetDeletesASegmentOnceAllItsRecordsAreForgotten) {
  TempDir tmp;
  const std::string root = tmp.Join("spool");
  auto spool = MustOpen(root);
  ASSERT_TRUE(spool);
  spool->Load();
  FillTwoSegments(*spool);
  const std::string dir = spool->dir();
  // Three of the four records in seg 1 are gone, but seq 4 still needs the file, so it has to
  // stay.
  for (uint64_t seq : {1, 2, 3}) spool->Forget(seq);
  spool->Forget(42);  // unknown: ignored
  EXPECT_EQ(Files(dir), (std::vector<std::string>{SegName(1), SegName(5)}));
  spool->Forget(4);
  EXPECT_EQ(Files(dir), std::vector<std::string>{SegName(5)});
  EXPECT_EQ(spool->SegmentCount(), 1u);
  // The segment appended to goes too; the next append starts a new one.
  spool->Forget(5);
  spool->Forget(6);
  EXPECT_TRUE(Files(dir).empty());
  EXPECT_EQ(spool->LiveRecords(), 0u);
  // Emptying the spool does not reset its numbering. The new segment takes its name from the first
  // seq put in it, here 7.
  ASSERT_TRUE(AppendAll(*spool, {Call(7)}));
  EXPECT_EQ(Files(dir), std::vector<std::string>{SegName(7)});
  // The lock must be released first, or the reopen below would be refused.
  spool.reset();
  auto reopened = MustOpen(root);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(AllFields(reopened->Load()), AllFields({Call(7)}));
}

TEST(SpoolTest, CompactNamesForgottenRecordsInTheDoneFileAndLeavesTheSegmentAlone) {
  TempDir tmp;
  const std::string root = tmp.Join("spool");
  auto spool = MustOpen(root);
  ASSERT_TRUE(spool);
  spool->Load();
  const std::string dir = spool->dir();
  const std::string seg = dir + "/" + SegName(1);
  const std::string done = dir + "/done";
  ASSERT_TRUE(AppendAll(*spool, {Call(1), Call(2), Call(3)}));
  ASSERT_TRUE(AppendAll(*spool, {Call(4), Call(5)}));
  const std::string written = testing::ReadWholeFile(seg);
  spool->Forget(2);
  spool->Forget(4);
  EXPECT_EQ(spool->LiveRecords(), 3u);
  EXPECT_FALSE(spool->Holds(2));
  EXPECT_TRUE(spool->Holds(3));
  // Until compacted, what was forgotten is still on disk (at least once).
  EXPECT_EQ(Seqs(Spool::Peek(root, kAddress)), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Files(dir), std::vector<std::string>{SegName(1)});
  ASSERT_TRUE(spool->Compact());
  // The segment is as written; the done file names the two records.
  EXPECT_EQ(testing::ReadWholeFile(seg), written);
  EXPECT_EQ(testing::ReadWholeFile(done), DoneFile({Call(2), Call(4)}));
  EXPECT_EQ(Files(dir), (std::vector<std::string>{"done", SegName(1)}));
  EXPECT_EQ(Seqs(Spool::Peek(root, kAddress)), (std::vector<uint64_t>{1, 3, 5}));
  ASSERT_TRUE(spool->Compact());  // nothing new
  EXPECT_EQ(testing::ReadWholeFile(done), DoneFile({Call(2), Call(4)}));
  // Appends go on at the segment's end; entries at the done file's.
  ASSERT_TRUE(AppendAll(*spool, {Call(6)}));
  spool->Forget(3);
  ASSERT_TRUE(spool->Compact());
  EXPECT_EQ(testing::ReadWholeFile(seg), written + Record(Call(6)));
  EXPECT_EQ(testing::ReadWholeFile(done), DoneFile({Call(2), Call(4), Call(3)}));
  spool.reset();
  {
    LogCapture log;
    auto reopened = MustOpen(root, log.Get("spool"));
    ASSERT_TRUE(reopened);
    EXPECT_EQ(AllFields(reopened->Load()), AllFields({Call(1), Call(5), Call(6)}));
    EXPECT_FALSE(reopened->Holds(3));
    EXPECT_EQ(log.Err(), "");
    // A loaded record that is forgotten is named at the next Compact too.
    reopened->Forget(5);
    ASSERT_TRUE(reopened->Compact());
  }
  auto again = MustOpen(root);
  ASSERT_TRUE(again);
  EXPECT_EQ(Seqs(again->Load()), (std::vector<uint64_t>{1, 6}));
  EXPECT_EQ(testing::ReadWholeFile(done), DoneFile({Call(2), Call(4), Call(3), Call(5)}));
  // The segment goes with its last records, the done file at the next Compact.
  again->Forget(1);
  again->Forget(6);
  EXPECT_EQ(Files(dir), std::vector<std::string>{"done"});
  ASSERT_TRUE(again->Compact());
  EXPECT_TRUE(Files(dir).empty());
}

TEST(SpoolTest, TheDoneFileKeepsOnlyEntriesOfSegmentsStillThere) {
  TempDir tmp;
  const std::string root = tmp.Join("spool");
  auto spool = MustOpen(root);
  ASSERT_TRUE(spool);
  spool->Load();
  FillTwoSegments(*spool);  // 1..4 | 5..6
  const std::string dir = spool->dir();
  const std::string quarter(Spool::kSegmentBytes / 4, 'q');
  for (uint64_t seq : {1, 2, 5}) spool->Forget(seq);
  ASSERT_TRUE(spool->Compact());
  EXPECT_EQ(testing::ReadWholeFile(dir + "/done"),
            DoneFile({Call(1, quarter), Call(2, quarter), Call(5, quarter)}));
  spool->Forget(3);
  spool->Forget(4);
  EXPECT_EQ(Files(dir), (std::vector<std::string>{"done", SegName(5)}));
  // Forgotten since the last Compact: in the new file at once.
  ASSERT_TRUE(AppendAll(*spool, {Call(7)}));
  spool->Forget(6);
  ASSERT_TRUE(spool->Compact());
  EXPECT_EQ(testing::ReadWholeFile(dir + "/done"), DoneFile({Call(5, quarter), Call(6, quarter)}));
  EXPECT_EQ(Files(dir), (std::vector<std::string>{"done", SegName(5)}));
  spool.reset();
  LogCapture log;
  auto reopened = MustOpen(root, log.Get("spool"));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(Seqs(reopened->Load()), std::vector<uint64_t>{7});
  EXPECT_EQ(log.Err(), "");
}

TEST(SpoolTest, RemoveAllLeavesNothingThatCouldComeBack) {
  TempDir tmp;
  const std::string root = tmp.Join("spool");
  auto spool = MustOpen(root);
  ASSERT_TRUE(spool);
  spool->Load();
  ASSERT_TRUE(AppendAll(*spool, {Call(1), Call(2), Call(3)}));
  spool->Forget(1);
  ASSERT_TRUE(spool->Compact());
  spool->Forget(2);
  spool->RemoveAll();
  EXPECT_TRUE(Files(spool->dir()).empty());
  EXPECT_FALSE(spool->Holds(3));
  EXPECT_EQ(spool->LiveRecords(), 0u);
  EXPECT_EQ(spool->SegmentCount(), 0u);
  EXPECT_TRUE(spool->Compact());
  EXPECT_TRUE(Files(spool->dir()).empty());
  spool.reset();
  auto reopened = MustOpen(root);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->Load().empty());
}

// After a restart the owner may give a seq out again that a delivered
// record on disk still has (the seqs above the last one loaded). The new
// record must come back, not be hidden by the entry naming the old one;
// with other bytes (as a new call always has: its creation time differs)
// and even with the very same bytes.
TEST(SpoolTest, ASeqGivenOutAgainAfterARestartIsNotHiddenByTheDoneFile) {
  for (const std::string request : {"other", "three"}) {
    SCOPED_TRACE(request);
    TempDir tmp;
    const std::string root = tmp.Join("spool");
    {
      auto spool = MustOpen(root);
      ASSERT_TRUE(spool);
      spool->Load();
      ASSERT_TRUE(AppendAll(*spool, {Call(1), Call(2), Call(3, "three")}));
      spool->Forget(3);
      ASSERT_TRUE(spool->Compact());
    }
    {
      auto spool = MustOpen(root);
      ASSERT_TRUE(spool);
      EXPECT_EQ(Seqs(spool->Load()), (std::vector<uint64_t>{1, 2}));
      ASSERT_TRUE(AppendAll(*spool, {Call(3, request)}));
      EXPECT_TRUE(spool->Holds(3));
    }
    {
      auto spool = MustOpen(root);
      ASSERT_TRUE(spool);
      EXPECT_EQ(AllFields(spool->Load()), AllFields({Call(1), Call(2), Call(3, request)}));
      spool->Forget(3);
      ASSERT_TRUE(spool->Compact());
    }
    auto spool = MustOpen(root);
    ASSERT_TRUE(spool);
    EXPECT_EQ(Seqs(spool->Load()), (std::vector<uint64_t>{1, 2}));
  }
}

TEST(SpoolTest, DirectoriesAndFilesArePrivate) {
  TempDir tmp;
  const mode_t saved = umask(0);  // the modes must not come from the umask
  const std::string root = tmp.Join("state/spool");
  auto spool = MustOpen(root);
  ASSERT_TRUE(spool);
  spool->Load();
  ASSERT_TRUE(AppendAll(*spool, {Call(1), Call(2)}));
  spool->Forget(1);
  ASSERT_TRUE(spool->Compact());
  umask(saved);
  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(tmp.Join("state")), 0700u);
  EXPECT_EQ(mode(root), 0700u);
  EXPECT_EQ(mode(spool->dir()), 0700u);
  EXPECT_EQ(mode(spool->dir() + "/lock"), 0600u);
  EXPECT_EQ(mode(spool->dir() + "/" + SegName(1)), 0600u);
  EXPECT_EQ(mode(spool->dir() + "/done"), 0600u);  // created by Compact
  ASSERT_TRUE(AppendAll(*spool, {Call(3)}));
  spool->Forget(2);
  spool->Forget(3);
  umask(0);
  ASSERT_TRUE(AppendAll(*spool, {Call(4)}));  // a new segment
  umask(saved);
  EXPECT_EQ(mode(spool->dir() + "/" + SegName(4)), 0600u);
}

TEST(SpoolTest, ASecondOwnerIsKeptOutWhileTheLockIsHeld) {
  TempDir tmp;
  const std::string root = tmp.Join("spool");
  auto first = MustOpen(root);
  ASSERT_TRUE(first);
  // Both owners are in the same process, so the lock has to hold between two Spool objects and not
  // just between two processes.
  auto second = Spool::Open(root, kAddress, {});
  ASSERT_FALSE(second);
  EXPECT_NE(
      second.error().what().find("spool directory " + first->dir() + " is in use by another agent"),
      std::string::npos)
      << second.error().what();
  EXPECT_TRUE(Spool::Open(root, "other:8164", {}));  // another server's spool
  // Destroying the owner releases the lock, and the directory can be opened again at once.
  first.reset();
  EXPECT_TRUE(Spool::Open(root, kAddress, {}));
}

TEST(SpoolTest, OpenFailsWhenTheRootCannotBeADirectory) {
  TempDir tmp;
  const std::string file = tmp.Write("plain", "x");
  // The path runs through a regular file, so creating the directory fails with ENOTDIR, and the
  // error must name the path and the reason.
  auto spool = Spool::Open(file + "/spool", kAddress, {});
  ASSERT_FALSE(spool);
  EXPECT_NE(spool.error().what().find(file), std::string::npos) << spool.error().what();
  EXPECT_NE(spool.error().what().find(std::strerror(ENOTDIR)), std::string::npos);
}

struct KeyCase {
  std::string address;
  std::string prefix;  // before the hash
};

TEST(SpoolServerKeyTest, NamesAreSafeAndDistinct) {
  // Letters, digits, dots, dashes and underscores stay; other bytes each become an underscore, so
  // a two-byte accented letter gives two. "a:1" and "a_1" end up with the same prefix, and just
  // the hash keeps them apart.
  const std::vector<KeyCase> cases = {
      {"a:1", "a_1-"},
      {"a_1", "a_1-"},
      {"../x", ".._x-"},
      {"[::1]:8164", "___1__8164-"},
      {"", "-"},
      {"/", "_-"},
      {".", ".-"},
      {"..", "..-"},
      {"Host-9.example", "Host-9.example-"},
      {"\xc3\xa9t\xc3\xa9:1", "__t___1-"},
  };
  TempDir tmp;
  std::set<std::string> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string key = Spool::ServerKey(c.address);
    EXPECT_EQ(key, Spool::ServerKey(c.address));
    // The hash is 8 lowercase hex digits, written right after the prefix.
    ASSERT_EQ(key.size(), c.prefix.size() + 8);
    EXPECT_EQ(key.substr(0, c.prefix.size()), c.prefix);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef", c.prefix.size()), std::string::npos);
    keys.insert(key);
    // Whatever the address, the spool stays a direct child of the root.
    auto spool = Spool::Open(tmp.Join("root"), c.address, {});
    ASSERT_TRUE(spool) << spool.error().what();
    EXPECT_EQ(fs::path((*spool)->dir()).parent_path(), fs::path(tmp.Join("root")));
  }
  EXPECT_EQ(keys.size(), cases.size());
  // The name must not change between builds, or a spool would be orphaned.
  EXPECT_EQ(Spool::ServerKey(""), "-811c9dc5");
  // 255 bytes is the usual limit for a file name, so a long address has to be shortened. The two
  // addresses below differ in their last byte alone, so the hash must cover the full address and
  // not the shortened text.
  EXPECT_LE(Spool::ServerKey(std::string(1000, 'a')).size(), 255u);
  EXPECT_NE(Spool::ServerKey(std::string(1000, 'a')),
            Spool::ServerKey(std::string(1000, 'a') + "b"));
}

// A spool directory of two good segments, damaged by a case: seg 1 holds
// seqs 1..3, seg 4 holds 4..5.
const std::vector<OutboundCall> kGood = {Call(1, "one"), Call(2, "two two"), Call(3, "three"),
                                         Call(4, "four"), Call(5, "five")};
std::string SegmentOf(std::vector<std::string> records) {
  std::string s(kHeader);
  for (const auto& r : records) s += r;
  return s;
}
// Globals in one file are initialized from top to bottom, so kGood has to stay above these. The
// records take 40, 44 and 42 bytes, which with the header makes 134.
const std::string kSeg1 = SegmentOf({Record(kGood[0]), Record(kGood[1]), Record(kGood[2])});
const std::string kSeg4 = SegmentOf({Record(kGood[3]), Record(kGood[4])});
// 8 + 40 + 44 = 92, and the second record starts at 8 + 40 = 48. These are the byte positions that
// the warnings about a cut file must quote.
const size_t kThirdRecordAt = kHeader.size() + Record(kGood[0]).size() + Record(kGood[1]).size();
const size_t kSecondRecordAt = kHeader.size() + Record(kGood[0]).size();

struct FaultCase {
  std::string name;
  std::string seg1;                                        // content of seg 1
  std::string seg4;                                        // content of seg 4
  std::vector<std::pair<std::string, std::string>> extra;  // other files
  std::vector<uint64_t> seqs;                              // what Load gives
  std::string warned;              // the file named by the one WARN ("" = none)
  std::string warning;             // what the WARN says of it
  std::vector<std::string> files;  // what is left in the directory
  std::string done = "";           // what the done file holds then, when it is left
};

// Overwrites bytes in place without changing the size, so the records after the patch stay where
// they were.
std::string Patched(std::string bytes, size_t at, std::string with) {
  return bytes.replace(at, with.size(), with);
}

std::vector<FaultCase> FaultCases() {
  const std::string s1 = SegName(1), s4 = SegName(4);
  const std::vector<std::string> both = {s1, s4};
  const std::string flipped(1, static_cast<char>(kSeg1[kSecondRecordAt + 30] ^ 0x01));
  std::string bad_kind = kSeg1;
  bad_kind.replace(kSecondRecordAt, Record(kGood[1]).size(), Frame(Payload(kGood[1], 9, 6)));
  std::string bad_target = kSeg1;
  bad_target.replace(kSecondRecordAt, Record(kGood[1]).size(), Frame(Payload(kGood[1], 1, 1000)));
  std::string short_payload = kSeg1;
  short_payload.replace(kSecondRecordAt, Record(kGood[1]).size(), Frame("\x01short"));
  const std::string d = "done";
  const std::vector<std::string> all = {d, s1, s4};
  const std::string names2 = DoneFile({kGood[1]});
  std::string done_flipped = DoneFile({kGood[1], kGood[2]});
  done_flipped[kDoneHeader.size() + 3] ^= 0x10;  // in the entry naming 2
  return {
      {"Clean", kSeg1, kSeg4, {}, {1, 2, 3, 4, 5}, "", "", both},
      {"TornRecordAtTheEnd",
       kSeg1.substr(0, kSeg1.size() - 3),
       kSeg4,
       {},
       {1, 2, 4, 5},
       s1,
       " is cut short at byte " + std::to_string(kThirdRecordAt) + "; the rest is skipped",
       both},
      {"TornRecordPrefix",
       kSeg1.substr(0, kThirdRecordAt + 5),
       kSeg4,
       {},
       {1, 2, 4, 5},
       s1,
       " is cut short at byte " + std::to_string(kThirdRecordAt),
       both},
      {"BadChecksumInTheMiddle",
       Patched(kSeg1, kSecondRecordAt + 30, flipped),
       kSeg4,
       {},
       {1, 3, 4, 5},
       s1,
       ": 1 corrupt record skipped",
       both},
      {"BadKind", bad_kind, kSeg4, {}, {1, 3, 4, 5}, s1, ": 1 corrupt record skipped", both},
      {"TargetBeyondThePayload",
       bad_target,
       kSeg4,
       {},
       {1, 3, 4, 5},
       s1,
       ": 1 corrupt record skipped",
       both},
      {"PayloadTooShort",
       short_payload,
       kSeg4,
       {},
       {1, 3, 4, 5},
       s1,
       ": 1 corrupt record skipped",
       both},
      {"LengthOf4GiB",
       Patched(kSeg1, kSecondRecordAt, "\xff\xff\xff\xff"),
       kSeg4,
       {},
       {1, 4, 5},
       s1,
       " is cut short at byte " + std::to_string(kSecondRecordAt),
       both},
      {"LengthAbove256MiB",
       Patched(kSeg1, kSecondRecordAt, std::string("\x01\x00\x00\x10", 4)),
       kSeg4,
       {},
       {1, 4, 5},
       s1,
       " is cut short at byte " + std::to_string(kSecondRecordAt),
       both},
      {"CorruptAndTorn",
       Patched(kSeg1, kSecondRecordAt + 30, flipped).substr(0, kSeg1.size() - 1),
       kSeg4,
       {},
       {1, 4, 5},
       s1,
       ": 1 corrupt record skipped; cut short at byte " + std::to_string(kThirdRecordAt),
       both},
      {"GarbageFile",
       kSeg1,
       "this is no spool segment at all\n",
       {},
       {1, 2, 3},
       s4,
       " is not a spool segment; removed",
       {s1}},
      {"EmptyFile", kSeg1, "", {}, {1, 2, 3}, s4, " is empty; removed", {s1}},
      {"HeaderOnly", kSeg1, std::string(kHeader), {}, {1, 2, 3}, "", "", {s1}},
      {"CutInsideTheHeader",
       kSeg1,
       "VSPO",
       {},
       {1, 2, 3},
       s4,
       " is cut short inside its header; removed",
       {s1}},
      {"SeqInTwoSegments",
       kSeg1,
       SegmentOf({Record(kGood[2]), Record(kGood[3]), Record(kGood[4])}),
       {},
       {1, 2, 3, 4, 5},
       s4,
       ": 1 record with a seq seen before skipped",
       both},
      {"SeqTwiceInOneSegment",
       kSeg1 + Record(kGood[0]),
       kSeg4,
       {},
       {1, 2, 3, 4, 5},
       s1,
       ": 1 record with a seq seen before skipped",
       both},
      {"OtherNamesLeftAlone",
       kSeg1,
       kSeg4,
       {{"notes.txt", "garbage"}, {"seg-1.spool", "garbage"}, {"seg-000000000000000G.spool", ""}},
       {1, 2, 3, 4, 5},
       "",
       "",
       {"notes.txt", s1, s4, "seg-000000000000000G.spool", "seg-1.spool"}},
      {"LeftoverOfARewrite",
       kSeg1,
       kSeg4,
       {{s1 + ".tmp", kSeg1.substr(0, 20)}},
       {1, 2, 3, 4, 5},
       "",
       "",
       both},
      // The done file.
      {"DoneNamesARecord", kSeg1, kSeg4, {{d, names2}}, {1, 3, 4, 5}, "", "", all, names2},
      {"DoneNamesAWholeSegment",
       kSeg1,
       kSeg4,
       {{d, DoneFile({kGood[3], kGood[4]})}},
       {1, 2, 3},
       "",
       "",
       {s1}},
      // Entries naming no record on disk: seq 9, and a seq 3 of other bytes
      // (an older record that had that seq); pruned without a word.
      {"DoneNamesRecordsNoLongerThere",
       kSeg1,
       kSeg4,
       {{d, names2 + DoneEntry(9, 0x12345678) + DoneEntry(Call(3, "older"))}},
       {1, 3, 4, 5},
       "",
       "",
       all,
       names2},
      {"DoneNamesNothingThere",
       kSeg1,
       kSeg4,
       {{d, DoneFile({Call(9)})}},
       {1, 2, 3, 4, 5},
       "",
       "",
       both},
      {"DoneTornLastEntry",
       kSeg1,
       kSeg4,
       {{d, names2 + DoneEntry(kGood[2]).substr(0, 7)}},
       {1, 3, 4, 5},
       d,
       " is cut short at byte 24; the rest is skipped",
       all,
       names2},
      {"DoneCorruptEntry",
       kSeg1,
       kSeg4,
       {{d, done_flipped}},
       {1, 2, 4, 5},
       d,
       ": 1 corrupt entry skipped",
       all,
       DoneFile({kGood[2]})},
      {"DoneCorruptAndTorn",
       kSeg1,
       kSeg4,
       {{d, done_flipped + "\x01\x02"}},
       {1, 2, 4, 5},
       d,
       ": 1 corrupt entry skipped; cut short at byte 40, the rest skipped",
       all,
       DoneFile({kGood[2]})},
      {"DoneNotADoneFile",
       kSeg1,
       kSeg4,
       {{d, "this is no done file at all\n"}},
       {1, 2, 3, 4, 5},
       d,
       " is not a spool done file; removed",
       both},
      {"DoneEmpty", kSeg1, kSeg4, {{d, ""}}, {1, 2, 3, 4, 5}, d, " is empty; removed", both},
      {"DoneCutInsideTheHeader",
       kSeg1,
       kSeg4,
       {{d, "VSDO"}},
       {1, 2, 3, 4, 5},
       d,
       " is cut short inside its header; removed",
       both},
      // A named record does not count as a seq seen: its copy is named too.
      {"DoneHidesEveryCopy",
       kSeg1,
       SegmentOf({Record(kGood[1]), Record(kGood[3]), Record(kGood[4])}),
       {{d, names2}},
       {1, 3, 4, 5},
       "",
       "",
       all,
       names2},
      // The segment rewritten without its faults leaves out the named
      // record: the entry is no longer needed.
      {"DoneAndACorruptSegment",
       Patched(kSeg1, kSecondRecordAt + 30, flipped),
       kSeg4,
       {{d, DoneFile({kGood[2]})}},
       {1, 4, 5},
       s1,
       ": 1 corrupt record skipped",
       both},
      {"DoneAndATornSegment",
       kSeg1.substr(0, kSeg1.size() - 3),
       kSeg4,
       {{d, DoneFile({kGood[0]})}},
       {2, 4, 5},
       s1,
       " is cut short at byte " + std::to_string(kThirdRecordAt) + "; the rest is skipped",
       all,
       DoneFile({kGood[0]})},
      {"DoneLeftoverOfARewrite",
       kSeg1,
       kSeg4,
       {{d, names2}, {"done.tmp", std::string(kDoneHeader)}},
       {1, 3, 4, 5},
       "",
       "",
       all,
       names2},
  };
}

// The test framework finds this by overload and prints the case's name instead of its raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SpoolFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SpoolFaultTest, LoadSkipsTheFaultWithOneWarningAndRepairsTheFile) {
  const FaultCase& c = GetParam();
  TempDir tmp;
  const std::string root = tmp.Join("spool");
  const std::string dir = root + "/" + Spool::ServerKey(kAddress);
  fs::create_directories(dir);
  WriteBytes(dir + "/" + SegName(1), c.seg1);
  WriteBytes(dir + "/" + SegName(4), c.seg4);
  for (const auto& [name, content] : c.extra) WriteBytes(dir + "/" + name, content);

  std::vector<Fields> expected;
  for (uint64_t seq : c.seqs) expected.push_back(AllFields({kGood[seq - 1]})[0]);
  // Peek sees the same and changes nothing.
  EXPECT_EQ(AllFields(Spool::Peek(root, kAddress)), expected);
  EXPECT_EQ(testing::ReadWholeFile(dir + "/" + SegName(1)), c.seg1);
  {
    LogCapture log;
    auto spool = MustOpen(root, log.Get("spool"));
    ASSERT_TRUE(spool);
    EXPECT_EQ(AllFields(spool->Load()), expected);
    EXPECT_EQ(spool->LiveRecords(), c.seqs.size());
    const auto warnings = Lines(log.Err());
    if (c.warned.empty()) {
      EXPECT_TRUE(warnings.empty()) << log.Err();
    } else {
      ASSERT_EQ(warnings.size(), 1u) << log.Err();
      EXPECT_NE(warnings[0].find("WARN"), std::string::npos) << warnings[0];
      EXPECT_NE(warnings[0].find("Spool file " + dir + "/" + c.warned + c.warning),
                std::string::npos)
          << warnings[0];
    }
    EXPECT_EQ(Files(dir), c.files);
    if (!c.done.empty()) {
      EXPECT_EQ(testing::ReadWholeFile(dir + "/done"), c.done);
    }
    // The spool goes on: appends land after the good records, entries
    // after the good ones.
    ASSERT_TRUE(AppendAll(*spool, {Call(6, "six"), Call(7, "seven")}));
    spool->Forget(7);
    ASSERT_TRUE(spool->Compact());
  }
  expected.push_back(AllFields({Call(6, "six")})[0]);
  // Repaired: the next start loads the same without a word.
  LogCapture log;
  auto spool = MustOpen(root, log.Get("spool"));
  ASSERT_TRUE(spool);
  EXPECT_EQ(AllFields(spool->Load()), expected);
  EXPECT_EQ(log.Err(), "");
}

INSTANTIATE_TEST_SUITE_P(Spool, SpoolFaultTest, ::testing::ValuesIn(FaultCases()),
                         [](const auto& info) { return info.param.name; });

// Damage drawn from a fixed seed: flipped bytes, random lengths and cuts,
// in a segment and in a done file naming two of its records. Whatever the
// bytes, Load returns each seq at most once, only good records, warns at
// most once a file, and leaves them repaired.
TEST(SpoolTest, LoadSurvivesRandomDamage) {
  std::mt19937 random(20240601);
  TempDir tmp;
  const std::string root = tmp.Join("spool");
  const std::string dir = root + "/" + Spool::ServerKey(kAddress);
  fs::create_directories(dir);
  const std::string path = dir + "/" + SegName(1);
  const std::string done_path = dir + "/done";
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::string bytes = kSeg1 + Record(kGood[3]) + Record(kGood[4]);
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) {
      bytes[kHeader.size() + random() % (bytes.size() - kHeader.size())] =
          static_cast<char>(random());
    }
    if (random() % 2 == 0) bytes.resize(kHeader.size() + random() % (bytes.size() - 7));
    WriteBytes(path, bytes);
    std::string done = DoneFile({kGood[1], kGood[3]});
    if (random() % 2 == 0) done[random() % done.size()] = static_cast<char>(random());
    if (random() % 3 == 0) done.resize(random() % done.size());
    WriteBytes(done_path, done);
    LogCapture log;
    {
      auto spool = MustOpen(root, log.Get("spool"));
      ASSERT_TRUE(spool);
      const auto loaded = spool->Load();
      std::set<uint64_t> seen;
      for (const auto& call : loaded) {
        ASSERT_TRUE(call.seq >= 1 && call.seq <= 5) << call.seq;
        EXPECT_TRUE(seen.insert(call.seq).second) << call.seq;
        EXPECT_EQ(AllFields({call}), AllFields({kGood[call.seq - 1]}));
      }
      EXPECT_LE(Lines(log.Err()).size(), 2u) << log.Err();
    }
    LogCapture again;
    auto spool = MustOpen(root, again.Get("spool"));
    ASSERT_TRUE(spool);
    spool->Load();
    EXPECT_EQ(again.Err(), "");
  }
}

TEST(SpoolTest, PeekReadsWhileTheSpoolIsLockedAndChangesNothing) {
  TempDir tmp;
  const std::string root = tmp.Join("spool");
  auto spool = MustOpen(root);
  ASSERT_TRUE(spool);
  spool->Load();
  ASSERT_TRUE(AppendAll(*spool, {Call(1), Call(2)}));
  const std::string torn = spool->dir() + "/" + SegName(9);
  // One sound record followed by three stray bytes. Peek returns the record and, unlike Load,
  // leaves the tail in the file.
  WriteBytes(torn, SegmentOf({Record(Call(9))}) + "xyz");
  EXPECT_EQ(AllFields(Spool::Peek(root, kAddress)), AllFields({Call(1), Call(2), Call(9)}));
  EXPECT_EQ(testing::ReadWholeFile(torn), SegmentOf({Record(Call(9))}) + "xyz");
  EXPECT_TRUE(Spool::Peek(root, "nobody:1").empty());
  EXPECT_TRUE(Spool::Peek(tmp.Join("missing"), kAddress).empty());
}

TEST(SpoolAppendFailureTest, AWriteThatFailsHalfwayLeavesNoPartialRecord) {
  TempDir tmp;
  const std::string root = tmp.Join("spool");
  std::string path;
  {
    auto spool = MustOpen(root);
    ASSERT_TRUE(spool);
    spool->Load();
    ASSERT_TRUE(AppendAll(*spool, {Call(1), Call(2)}));
    path = spool->dir() + "/" + SegName(1);
  }
  const auto before = fs::file_size(path);
  // The file is 8 + 2 * 40 = 88 bytes, so writes may reach byte 188. The big record can thus be
  // partly written before the limit stops it.
  const std::string report = InChildWithFileLimit(before + 100, [&] {
    auto spool = Spool::Open(root, kAddress, {});
    if (!spool) return "open: " + spool.error().what();
    (*spool)->Load();
    auto appended = AppendAll(**spool, {Call(3, std::string(65536, 'x')), Call(4)});
    return appended ? std::string("appended") : appended.error().what();
  });
  EXPECT_NE(report.find("write " + path + ": " + std::strerror(EFBIG)), std::string::npos)
      << report;
  // The file is back at 88 bytes: the part that was written is cut off, and seq 4 from the same
  // batch is not there either.
  EXPECT_EQ(fs::file_size(path), before);

  LogCapture log;
  auto spool = MustOpen(root, log.Get("spool"));
  ASSERT_TRUE(spool);
  EXPECT_EQ(Seqs(spool->Load()), (std::vector<uint64_t>{1, 2}));
  // The failed append did not use up seq 3, so the same seq is accepted now.
  ASSERT_TRUE(AppendAll(*spool, {Call(3)}));
  EXPECT_EQ(Seqs(Spool::Peek(root, kAddress)), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(log.Err(), "");
}

TEST(SpoolAppendFailureTest, ANewSegmentThatCannotBeCreatedLeavesNothingBehind) {
  TempDir tmp;
  const std::string root = tmp.Join("spool");
  auto spool = MustOpen(root);
  ASSERT_TRUE(spool);
  spool->Load();
  const std::string dir = spool->dir();
  // The directory is gone and a file stands in its place.
  fs::rename(dir, dir + ".away");
  WriteBytes(dir, "not a directory");
  // There is no segment yet, so this append must create one, and the path now runs through a
  // regular file.
  auto appended = AppendAll(*spool, {Call(1)});
  ASSERT_FALSE(appended);
  EXPECT_NE(appended.error().what().find(dir + "/" + SegName(1) + ": " + std::strerror(ENOTDIR)),
            std::string::npos)
      << appended.error().what();
  fs::remove(dir);
  fs::rename(dir + ".away", dir);
  EXPECT_TRUE(Files(dir).empty());
  // Once the directory is back the same records go in.
  ASSERT_TRUE(AppendAll(*spool, {Call(1)}));
  // The failed attempt did not count seq 1 as written, or this append would have been refused as
  // not above the last one.
  EXPECT_EQ(Seqs(Spool::Peek(root, kAddress)), std::vector<uint64_t>{1});
}

// Compact on a spool whose only segment is partly delivered, with no file
// allowed to grow past 64 KiB (a sixteenth of the segment): a second copy
// of the segment could not be written, the done file's 40 bytes can.
TEST(SpoolTest, CompactWritesNoSecondCopyOfAPartlyDeliveredSegment) {
  TempDir tmp;
  const std::string root = tmp.Join("spool");
  const std::string big(Spool::kSegmentBytes / 4, 'q');
  std::string dir;
  {
    auto spool = MustOpen(root);
    ASSERT_TRUE(spool);
    spool->Load();
    for (uint64_t seq = 1; seq <= 4; ++seq) ASSERT_TRUE(AppendAll(*spool, {Call(seq, big)}));
    dir = spool->dir();
  }
  const std::string seg = dir + "/" + SegName(1);
  const std::string before = testing::ReadWholeFile(seg);
  const std::string report = InChildWithFileLimit(64 << 10, [&] {
    auto spool = Spool::Open(root, kAddress, {});
    if (!spool) return "open: " + spool.error().what();
    (*spool)->Load();
    (*spool)->Forget(1);
    (*spool)->Forget(2);
    auto compacted = (*spool)->Compact();
    return compacted ? std::string("compacted") : compacted.error().what();
  });
  EXPECT_EQ(report, "compacted");
  EXPECT_EQ(Files(dir), (std::vector<std::string>{"done", SegName(1)}));
  EXPECT_TRUE(testing::ReadWholeFile(seg) == before) << "the segment changed";
  EXPECT_EQ(testing::ReadWholeFile(dir + "/done"), DoneFile({Call(1, big), Call(2, big)}));
  EXPECT_EQ(Seqs(Spool::Peek(root, kAddress)), (std::vector<uint64_t>{3, 4}));
}

// Neither file of the spool may grow by more than 20 bytes (RLIMIT_FSIZE:
// writes fail with "File too large", as they would with "No space left on
// device", after writing what fits): Compact and Append fail, nothing on
// disk changes or is lost, and once the limit is lifted the same spool goes
// on.
TEST(SpoolAppendFailureTest, AFullDiskKeepsEveryRecordAndTheSpoolGoesOnOnceThereIsSpace) {
  TempDir tmp;
  const std::string root = tmp.Join("spool");
  std::string dir;
  {
    auto spool = MustOpen(root);
    ASSERT_TRUE(spool);
    spool->Load();
    ASSERT_TRUE(AppendAll(*spool, {Call(1), Call(2), Call(3), Call(4), Call(5), Call(6)}));
    spool->Forget(1);
    ASSERT_TRUE(spool->Compact());
    dir = spool->dir();
  }
  const std::string seg = dir + "/" + SegName(1);
  const std::string done = dir + "/done";
  const std::string seg_before = testing::ReadWholeFile(seg);
  const std::string done_before = testing::ReadWholeFile(done);
  const std::string too_large = std::strerror(EFBIG);
  const std::string report = InChildWithFileLimit(done_before.size() + 20, [&] {
    std::string out;
    auto opened = Spool::Open(root, kAddress, {});
    if (!opened) return "open: " + opened.error().what();
    Spool& spool = **opened;
    auto seqs = [](const std::vector<OutboundCall>& calls) {
      std::string text;
      for (const auto& c : calls) text += " " + std::to_string(c.seq);
      return text;
    };
    out += "loaded" + seqs(spool.Load()) + "\n";
    spool.Forget(2);
    spool.Forget(3);
    auto compacted = spool.Compact();
    out += (compacted ? std::string("compacted") : compacted.error().what()) + "\n";
    out += fmt::format("done file: {} bytes\n", fs::file_size(done));
    auto appended = AppendAll(spool, {Call(7)});
    out += (appended ? std::string("appended") : appended.error().what()) + "\n";
    out += fmt::format("holds 4: {}, holds 7: {}\n", spool.Holds(4), spool.Holds(7));
    out += "on disk" + seqs(Spool::Peek(root, kAddress)) + "\n";
    // Space again.
    rlimit rl{};
    getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_FSIZE, &rl);
    appended = AppendAll(spool, {Call(7)});
    out += (appended ? std::string("appended") : appended.error().what()) + "\n";
    compacted = spool.Compact();
    out += (compacted ? std::string("compacted") : compacted.error().what()) + "\n";
    return out;
  });
  EXPECT_EQ(Lines(report), (std::vector<std::string>{
                               "loaded 2 3 4 5 6",
                               "write " + done + ": " + too_large,
                               fmt::format("done file: {} bytes", done_before.size()),
                               "write " + seg + ": " + too_large,
                               "holds 4: true, holds 7: false",
                               // 2 and 3 come back should the agent stop now: at least once.
                               "on disk 2 3 4 5 6",
                               "appended",
                               "compacted",
                           }))
      << report;
  EXPECT_EQ(testing::ReadWholeFile(seg), seg_before + Record(Call(7)));
  EXPECT_EQ(testing::ReadWholeFile(done), DoneFile({Call(1), Call(2), Call(3)}));
  LogCapture log;
  auto spool = MustOpen(root, log.Get("spool"));
  ASSERT_TRUE(spool);
  EXPECT_EQ(Seqs(spool->Load()), (std::vector<uint64_t>{4, 5, 6, 7}));
  EXPECT_EQ(log.Err(), "");
}

// Runs `body` in a child process in a mount namespace of its own (a user
// namespace too when not root), with a tmpfs of `bytes` mounted on `dir`
// that only the child sees; returns what the child reports, or
// "skip: <why>" when mounting is not permitted here.
std::string InChildWithTinyDisk(const std::string& dir, size_t bytes,
                                const std::function<std::string()>& body) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  return InChild([&] {
    auto write_file = [](const char* path, const std::string& text) {
      const int fd = open(path, O_WRONLY | O_CLOEXEC);
      if (fd < 0) return false;
      const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      close(fd);
      return ok;
    };
    std::string report;
    if (uid == 0 ? unshare(CLONE_NEWNS) != 0
                 : unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
                       !write_file("/proc/self/setgroups", "deny") ||
                       !write_file("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
                       !write_file("/proc/self/gid_map", fmt::format("0 {} 1", gid))) {
      report = std::string("skip: no mount namespace of its own for the test (") +
               std::strerror(errno) + ")";
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                     fmt::format("size={},mode=0700", bytes).c_str()) != 0) {
      report = std::string("skip: cannot mount a tmpfs in the test's mount namespace (") +
               std::strerror(errno) + ")";
    } else {
      report = body();
    }
    return report;
  });
}

// Writes to `path` until the file system has not one byte left.
void FillTheDisk(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string chunk(65536, 'f');
  while (write(fd, chunk.data(), chunk.size()) > 0) {
  }
  while (write(fd, "f", 1) == 1) {
  }
  close(fd);
}

// What a child reports: one line per check that failed.
struct ChildChecks {
  std::string failed;
  void Expect(bool ok, const std::string& what) {
    if (!ok) failed += what + "\n";
  }
};

std::string SeqText(const std::vector<OutboundCall>& calls) {
  std::string text;
  for (const auto& c : calls) text += (text.empty() ? "" : " ") + std::to_string(c.seq);
  return text;
}

std::string SeqRange(uint64_t from, uint64_t to) {
  std::string text;
  for (uint64_t seq = from; seq <= to; ++seq) {
    text += (text.empty() ? "" : " ") + std::to_string(seq);
  }
  return text;
}

// A real full disk: appends until there is no space, then Forget and
// Compact with not a byte free. Every record appended stays loadable, the
// failed append leaves no partial record, and once space is freed the same
// spool appends and marks again.
TEST(SpoolFullDiskTest, NoSpaceLeftLosesNothingOnDisk) {
  TempDir tmp;
  const std::string mnt = tmp.Join("disk");
  fs::create_directories(mnt);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const std::string report = InChildWithTinyDisk(mnt, 32 * page, [&] {
    ChildChecks check;
    const std::string root = mnt + "/spool";
    const std::string no_space = std::strerror(ENOSPC);
    const std::string request(6000, 'r');
    uint64_t appended = 0;
    size_t written = kHeader.size();
    std::string dir;
    // Room kept aside, given back once the disk has been full.
    const std::string reserve = mnt + "/reserve";
    std::ofstream(reserve, std::ios::binary) << std::string(4 * request.size(), 'x');
    {
      auto opened = Spool::Open(root, kAddress, {});
      if (!opened) return "open: " + opened.error().what();
      Spool& spool = **opened;
      dir = spool.dir();
      spool.Load();
      Status failed;
      for (uint64_t seq = 1; seq < 1000 && failed; ++seq) {
        failed = AppendAll(spool, {Call(seq, request)});
        if (failed) {
          appended = seq;
          written += Record(Call(seq, request)).size();
        }
      }
      const std::string seg = dir + "/" + SegName(1);
      check.Expect(!failed, "every append succeeded");
      if (failed) return check.failed;
      check.Expect(appended >= 3, fmt::format("only {} appends", appended));
      check.Expect(failed.error().what() == "write " + seg + ": " + no_space,
                   "append error: " + failed.error().what());
      check.Expect(fs::file_size(seg) == written,
                   fmt::format("{} bytes in the segment, not {}", fs::file_size(seg), written));
      check.Expect(spool.Holds(appended) && !spool.Holds(appended + 1), "Holds");
      FillTheDisk(mnt + "/fill");
      spool.Forget(1);
      spool.Forget(2);
      auto compacted = spool.Compact();
      check.Expect(!compacted &&
                       compacted.error().what().find(dir + "/done") != std::string::npos &&
                       compacted.error().what().ends_with(no_space),
                   "compact: " + (compacted ? "done" : compacted.error().what()));
      auto again = AppendAll(spool, {Call(appended + 1, request)});
      check.Expect(!again && again.error().what().ends_with(no_space), "a second append");
      // Nothing is lost; 1 and 2 would come back (at least once).
      check.Expect(SeqText(Spool::Peek(root, kAddress)) == SeqRange(1, appended),
                   "on disk: " + SeqText(Spool::Peek(root, kAddress)));
      // Space again.
      fs::remove(mnt + "/fill");
      fs::remove(reserve);
      again = AppendAll(spool, {Call(appended + 1, request)});
      check.Expect(bool(again), "append with space: " + (again ? "" : again.error().what()));
      compacted = spool.Compact();
      check.Expect(bool(compacted),
                   "compact with space: " + (compacted ? "" : compacted.error().what()));
    }
    LogCapture log;
    auto reopened = Spool::Open(root, kAddress, log.Get("spool"));
    if (!reopened) return "reopen: " + reopened.error().what();
    check.Expect(SeqText((*reopened)->Load()) == SeqRange(3, appended + 1), "reloaded");
    check.Expect(log.Err().empty(), "warnings: " + log.Err());
    return check.failed;
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "");
}

// The done file cannot be pruned on a full disk (its rewrite needs a new
// file): the old one stays valid, new entries go to its end, and the prune
// happens once there is space.
TEST(SpoolFullDiskTest, AFailedPruneKeepsTheDoneFileValid) {
  TempDir tmp;
  const std::string mnt = tmp.Join("disk");
  fs::create_directories(mnt);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const std::string report = InChildWithTinyDisk(mnt, 16 * page, [&] {
    ChildChecks check;
    const std::string root = mnt + "/spool";
    std::string done;
    {
      auto opened = Spool::Open(root, kAddress, {});
      if (!opened) return "open: " + opened.error().what();
      (*opened)->Load();
      if (!AppendAll(**opened, {Call(1), Call(2), Call(3)})) return std::string("append failed");
      (*opened)->Forget(1);
      if (!(*opened)->Compact()) return std::string("compact failed");
      done = (*opened)->dir() + "/done";
    }
    // An entry of a segment gone, as a crash before the prune leaves.
    const std::string stale = DoneEntry(9, 0x12345678);
    std::ofstream(done, std::ios::binary | std::ios::app) << stale;
    FillTheDisk(mnt + "/fill");
    {
      LogCapture log;
      auto opened = Spool::Open(root, kAddress, log.Get("spool"));
      if (!opened) return "open: " + opened.error().what();
      Spool& spool = **opened;
      check.Expect(SeqText(spool.Load()) == "2 3", "loaded on a full disk");
      check.Expect(testing::ReadWholeFile(done) == DoneFile({Call(1)}) + stale, "pruned?");
      spool.Forget(2);
      auto compacted = spool.Compact();
      check.Expect(bool(compacted), "compact: " + (compacted ? "" : compacted.error().what()));
      check.Expect(testing::ReadWholeFile(done) == DoneFile({Call(1)}) + stale + DoneEntry(Call(2)),
                   "entries not appended");
      check.Expect(Files(spool.dir()) == std::vector<std::string>{"done", SegName(1)},
                   "files left behind");
      check.Expect(log.Err().empty(), "warnings: " + log.Err());
    }
    fs::remove(mnt + "/fill");
    auto opened = Spool::Open(root, kAddress, {});
    if (!opened) return "open: " + opened.error().what();
    check.Expect(SeqText((*opened)->Load()) == "3", "loaded with space");
    check.Expect(testing::ReadWholeFile(done) == DoneFile({Call(1), Call(2)}), "not pruned");
    return check.failed;
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace vestro
