// Tests of the sample journal: a sample comes back from its encoding exactly
// (missing metrics, labels, empty names, bytes that are not text); the file
// layout is the documented one (the test frames records itself, with its
// own CRC-32C); samples appended, flushed into batches and settled come back
// from Load after a reopen as batches and buffered samples; the directory
// and files are private and the lock keeps a second owner out. The faults
// Load meets are prepared byte by byte in a table: each gives one WARN
// naming the file, only good samples, and a repaired open file that takes
// new samples after its good ones. A write that fails (a file size limit,
// the directory gone) gives one WARN and leaves nothing to come back.
#include "agent/delivery/sample_journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/child_process.h"
#include "support/test_support.h"

namespace vestro {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::InChildWithFileLimit;
using testing::LogCapture;
using testing::TempDir;

constexpr std::string_view kHeader{"VJOURN1\n", 8};

// Everything a sample holds, missing metrics and labels included, as text.
std::string Dump(const TimestampedMetricsCollection& s) {
  std::string out = fmt::format("t={}", s.Timestamp);
  for (const auto& [type, collection] : s.Metrics.types()) {
    out += fmt::format(" [{:?}", type);
    for (const auto& [uuid, set] : collection.entities()) {
      out += fmt::format(" {{{:?}", uuid);
      for (const auto& [name, metric] : set.metrics()) {
        if (!metric) {
          out += fmt::format(" {:?}=<none>", name);
          continue;
        }
        out += fmt::format(" {:?}={:?}", name, metric->Value);
        for (const auto& [k, v] : metric->Labels) out += fmt::format(" ({:?}:{:?})", k, v);
      }
      out += "}";
    }
    out += "]";
  }
  return out;
}

std::vector<std::string> Dumps(const std::vector<TimestampedMetricsCollection>& samples) {
  std::vector<std::string> out;
  for (const auto& s : samples) out.push_back(Dump(s));
  return out;
}

// Sample n: the host's cpu_usr = n and one interface.
TimestampedMetricsCollection Sample(int n) {
  TimestampedMetricsCollection s;
  s.Timestamp = 1'772'452'800 + 60 * n;
  MetricSet cpu;
  cpu.AddMetricValue("cpu_usr", std::to_string(n));
  s.Metrics.AddEntityMetrics("server", "Linux_h", cpu);
  MetricSet lan;
  lan.AddMetricValue("recv_bytes", std::to_string(1000 + n));
  s.Metrics.AddEntityMetrics("lan", "Linux_h.eth0", lan);
  return s;
}

std::vector<TimestampedMetricsCollection> Samples(int from, int to) {
  std::vector<TimestampedMetricsCollection> out;
  for (int n = from; n <= to; ++n) out.push_back(Sample(n));
  return out;
}

std::unique_ptr<SampleJournal> MustOpen(const std::string& root, Logger logger = {}) {
  auto journal = SampleJournal::Open(root, std::move(logger));
  EXPECT_TRUE(journal) << journal.error().what();
  return journal ? std::move(*journal) : nullptr;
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

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string BatchName(uint64_t n) { return fmt::format("batch-{:016x}.journal", n); }

// The record layout, written down independently of the journal's code.
uint32_t TestCrc32c(std::string_view data) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
  }
  return ~crc;
}

void Le(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::string Frame(const std::string& payload) {
  std::string r;
  Le(r, payload.size(), 4);
  Le(r, TestCrc32c(payload), 4);
  return r + payload;
}

std::string FileOf(const std::vector<std::string>& records) {
  std::string f(kHeader);
  for (const auto& r : records) f += r;
  return f;
}

std::string Record(int n) { return Frame(EncodeSample(Sample(n))); }

TEST(SampleJournalTest, ASampleComesBackExactly) {
  std::vector<TimestampedMetricsCollection> cases(6);
  // 0: nothing at all.
  // 1: a type without entities and an entity without metrics.
  cases[1].Timestamp = -5;
  cases[1].Metrics.mutable_types()["gpu"];
  cases[1].Metrics.mutable_types()["lan"].mutable_entities()["Linux_h.eth0"];
  // 2: a missing metric, labels, an empty name and value.
  {
    MetricSet set;
    set.AddMetric("absent", nullptr);
    set.AddMetric("labelled", std::make_shared<const Metric>(
                                  Metric{"7", {{"device", "sda"}, {"", "empty key"}}}));
    set.AddMetricValue("", "");
    cases[2].Metrics.AddEntityMetrics("filesystem", "Linux_h_fs./", set);
  }
  // 3: bytes that are not text, a value of 1 MiB.
  {
    MetricSet set;
    set.AddMetricValue(std::string("n\0me", 4), std::string("\xff\xfe\x00\x80", 4));
    set.AddMetricValue("long", std::string(1 << 20, 'v'));
    cases[3].Metrics.AddEntityMetrics(std::string("t\xc3\x28", 3), std::string(300, 'u'), set);
    cases[3].Timestamp = INT64_MIN;
  }
  // 4: many entities of several types.
  cases[4].Timestamp = INT64_MAX;
  for (int i = 0; i < 300; ++i) {
    MetricSet set;
    for (int k = 0; k < 5; ++k) set.AddMetricValue(fmt::format("m{}", k), fmt::format("{}", i * k));
    cases[4].Metrics.AddEntityMetrics(i % 2 ? "lan" : "job", fmt::format("Linux_h_{}", i), set);
  }
  cases[5] = Sample(3);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto decoded = DecodeSample(EncodeSample(cases[i]));
    ASSERT_TRUE(decoded) << decoded.error().what();
    EXPECT_EQ(Dump(*decoded), Dump(cases[i]));
    EXPECT_EQ(EncodeSample(*decoded), EncodeSample(cases[i]));
  }
}

TEST(SampleJournalTest, DecodingRefusesAnythingButAnEncoding) {
  const std::string good = EncodeSample(Sample(4));
  // Every cut of a good payload, and one byte too many.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(DecodeSample(good.substr(0, n))) << n;
  }
  EXPECT_FALSE(DecodeSample(good + "x"));
  // By hand: timestamp 0, one type "a" with one entity "u" holding metric
  // "m" twice; the same type twice; an unknown metric mark.
  const std::string ts(8, '\0');
  EXPECT_TRUE(DecodeSample(ts + "\x01\x01"
                                "a\x01\x01u\x01\x01m\x01\x01v\x00"s));
  EXPECT_FALSE(DecodeSample(ts + "\x01\x01"
                                 "a\x01\x01u\x02\x01m\x00\x01m\x00"s));
  EXPECT_FALSE(DecodeSample(ts + "\x02\x01"
                                 "a\x00\x01"
                                 "a\x00"s));
  EXPECT_FALSE(DecodeSample(ts + "\x01\x01"
                                 "a\x02\x01u\x00\x01u\x00"s));
  EXPECT_FALSE(DecodeSample(ts + "\x01\x01"
                                 "a\x01\x01u\x01\x01m\x02"s));
  // A count larger than what follows.
  EXPECT_FALSE(DecodeSample(ts + "\xff\xff\xff\xff\x0f"s));
}

TEST(SampleJournalTest, LoadsAFileWrittenByHandInTheDocumentedLayout) {
  TempDir tmp;
  const std::string root = tmp.Join("spool");
  fs::create_directories(root + "/journal");
  // i64 timestamp 1000, one type "server", one entity "Linux_h", metric
  // "cpu_usr" = "12" without labels.
  std::string payload;
  Le(payload, 1000, 8);
  payload +=
      "\x01\x06server\x01\x07Linux_h\x01\x07"
      "cpu_usr\x01\x02"
      "12\x00"s;
  WriteBytes(root + "/journal/open.journal", FileOf({Frame(payload)}));
  auto journal = MustOpen(root);
  ASSERT_TRUE(journal);
  const auto contents = journal->Load();
  ASSERT_EQ(contents.buffered.size(), 1u);
  EXPECT_EQ(Dump(contents.buffered[0]), "t=1000 [\"server\" {\"Linux_h\" \"cpu_usr\"=\"12\"}]");
  EXPECT_EQ(EncodeSample(contents.buffered[0]), payload);
}

TEST(SampleJournalTest, SamplesComeBackAsBatchesAndBufferedSamplesUntilSettled) {
  TempDir tmp;
  const std::string root = tmp.Join("spool");
  const std::string dir = root + "/journal";
  {
    auto journal = MustOpen(root);
    ASSERT_TRUE(journal);
    EXPECT_TRUE(journal->Load().empty());
    for (int n = 1; n <= 5; ++n) journal->Append(Sample(n));
    journal->Flushed();
    for (int n = 6; n <= 10; ++n) journal->Append(Sample(n));
    journal->Flushed();
    journal->Append(Sample(11));
    EXPECT_EQ(journal->Unsettled(), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(Files(dir), (std::vector<std::string>{BatchName(1), BatchName(2), "open.journal"}));
    // Gone without a word: a crash.
  }
  {
    LogCapture log;
    auto journal = MustOpen(root, log.Get("journal"));
    ASSERT_TRUE(journal);
    auto contents = journal->Load();
    ASSERT_EQ(contents.batches.size(), 2u);
    EXPECT_EQ(Dumps(contents.batches[0]), Dumps(Samples(1, 5)));
    EXPECT_EQ(Dumps(contents.batches[1]), Dumps(Samples(6, 10)));
    EXPECT_EQ(Dumps(contents.buffered), Dumps(Samples(11, 11)));
    EXPECT_EQ(contents.BatchSamples(), 10u);
    EXPECT_EQ(journal->Unsettled(), (std::vector<uint64_t>{1, 2}));
    // Settling removes only what it names; new samples follow the old ones
    // and new batches are numbered on.
    journal->Settle({1, 7});
    EXPECT_EQ(Files(dir), (std::vector<std::string>{BatchName(2), "open.journal"}));
    journal->Append(Sample(12));
    EXPECT_EQ(log.Err(), "");
  }
  {
    auto journal = MustOpen(root);
    ASSERT_TRUE(journal);
    auto contents = journal->Load();
    ASSERT_EQ(contents.batches.size(), 1u);
    EXPECT_EQ(Dumps(contents.buffered), Dumps(Samples(11, 12)));
    for (int n = 13; n <= 15; ++n) journal->Append(Sample(n));
    journal->Flushed();
    EXPECT_EQ(journal->Unsettled(), (std::vector<uint64_t>{2, 3}));
    journal->Settle(journal->Unsettled());
    EXPECT_EQ(Files(dir), std::vector<std::string>{"open.journal"});
    journal->Append(Sample(16));
    journal->Clear();
    EXPECT_TRUE(Files(dir).empty());
  }
  auto journal = MustOpen(root);
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal->Load().empty());
}

TEST(SampleJournalTest, DirectoriesAndFilesArePrivateAndOneOwnerAtATime) {
  TempDir tmp;
  const std::string root = tmp.Join("a/b/spool");
  auto journal = MustOpen(root);
  ASSERT_TRUE(journal);
  journal->Load();
  journal->Append(Sample(1));
  journal->Flushed();
  for (const std::string& path : {tmp.Join("a"), tmp.Join("a/b"), root, journal->dir()}) {
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all) << path;
  }
  for (const auto& name : {BatchName(1), std::string("open.journal"), std::string("lock")}) {
    EXPECT_EQ(fs::status(journal->dir() + "/" + name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  auto second = SampleJournal::Open(root, {});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().what().find("is in use by another agent"), std::string::npos);
  journal.reset();
  EXPECT_TRUE(SampleJournal::Open(root, {}));
}

// The journal directory after a case: batch 1 holds samples 1..5, the open
// file 6..8, damaged as the case says.
const std::string kBatch1 = FileOf({Record(1), Record(2), Record(3), Record(4), Record(5)});
const std::string kOpen = FileOf({Record(6), Record(7), Record(8)});
const size_t kSecondAt = kHeader.size() + Record(6).size();
const size_t kThirdAt = kSecondAt + Record(7).size();

std::string Patched(std::string bytes, size_t at, std::string with) {
  return bytes.replace(at, with.size(), with);
}

struct FaultCase {
  std::string name;
  std::string batch1;                                      // "" = no such file
  std::string open;                                        // "" = no such file
  std::vector<std::pair<std::string, std::string>> extra;  // other files
  std::vector<int> batch;                                  // what Load gives
  std::vector<int> buffered;
  std::string warned;              // the file named by the one WARN ("" = none)
  std::string warning;             // what it says of it
  std::vector<std::string> files;  // what is left
};

std::vector<FaultCase> FaultCases() {
  const std::string b1 = BatchName(1), open = "open.journal";
  const std::vector<int> all = {1, 2, 3, 4, 5};
  const std::string flipped(1, static_cast<char>(kOpen[kSecondAt + 12] ^ 0x01));
  std::string bad_fields = kOpen;
  bad_fields.replace(kSecondAt, Record(7).size(), Frame(EncodeSample(Sample(7)) + "x"));
  return {
      {"Clean", kBatch1, kOpen, {}, all, {6, 7, 8}, "", "", {b1, open}},
      {"TornRecordAtTheEnd",
       kBatch1,
       kOpen.substr(0, kOpen.size() - 3),
       {},
       all,
       {6, 7},
       open,
       ": cut short at byte " + std::to_string(kThirdAt) + ", the rest skipped",
       {b1, open}},
      {"TornRecordPrefix",
       kBatch1,
       kOpen.substr(0, kThirdAt + 5),
       {},
       all,
       {6, 7},
       open,
       ": cut short at byte " + std::to_string(kThirdAt),
       {b1, open}},
      {"BadChecksumInTheMiddle",
       kBatch1,
       Patched(kOpen, kSecondAt + 12, flipped),
       {},
       all,
       {6, 8},
       open,
       ": 1 corrupt record skipped",
       {b1, open}},
      {"RightChecksumWrongFields",
       kBatch1,
       bad_fields,
       {},
       all,
       {6, 8},
       open,
       ": 1 corrupt record skipped",
       {b1, open}},
      {"LengthAbove256MiB",
       kBatch1,
       Patched(kOpen, kSecondAt, std::string("\x01\x00\x00\x10", 4)),
       {},
       all,
       {6},
       open,
       ": cut short at byte " + std::to_string(kSecondAt),
       {b1, open}},
      {"TornBatch",
       kBatch1.substr(0, kBatch1.size() - 1),
       kOpen,
       {},
       {1, 2, 3, 4},
       {6, 7, 8},
       b1,
       ": cut short at byte",
       {b1, open}},
      {"GarbageBatch",
       "no journal at all",
       kOpen,
       {},
       {},
       {6, 7, 8},
       b1,
       " is not a journal file; removed",
       {open}},
      {"HeaderOnlyBatchAndEmptyOpenFile",
       std::string(kHeader),
       "",
       {{open, ""}},
       {},
       {},
       "",
       "",
       {}},
      {"OpenFileCutInsideItsHeader", kBatch1, "VJOU", {}, all, {}, "", "", {b1}},
      {"NoOpenFile", kBatch1, "", {}, all, {}, "", "", {b1}},
      {"OtherNamesLeftAndLeftoversRemoved",
       kBatch1,
       kOpen,
       {{"notes.txt", "x"}, {"batch-1.journal", "x"}, {"open.journal.tmp", "x"}},
       all,
       {6, 7, 8},
       "",
       "",
       {b1, "batch-1.journal", "notes.txt", open}},
  };
}

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SampleJournalFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SampleJournalFaultTest, LoadSkipsTheFaultWithOneWarningAndRepairsTheOpenFile) {
  const FaultCase& c = GetParam();
  TempDir tmp;
  const std::string root = tmp.Join("spool");
  const std::string dir = root + "/journal";
  fs::create_directories(dir);
  if (!c.batch1.empty()) WriteBytes(dir + "/" + BatchName(1), c.batch1);
  if (!c.open.empty()) WriteBytes(dir + "/open.journal", c.open);
  for (const auto& [name, bytes] : c.extra) WriteBytes(dir + "/" + name, bytes);

  auto expect = [](const std::vector<int>& numbers) {
    std::vector<std::string> out;
    for (int n : numbers) out.push_back(Dump(Sample(n)));
    return out;
  };
  {
    LogCapture log;
    auto journal = MustOpen(root, log.Get("journal"));
    ASSERT_TRUE(journal);
    auto contents = journal->Load();
    EXPECT_EQ(contents.batches.empty() ? std::vector<std::string>{} : Dumps(contents.batches[0]),
              expect(c.batch));
    EXPECT_LE(contents.batches.size(), 1u);
    EXPECT_EQ(Dumps(contents.buffered), expect(c.buffered));
    const std::string err = log.Err();
    if (c.warned.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_NE(err.find("[WARN] [journal] Journal file " + dir + "/" + c.warned + c.warning),
                std::string::npos)
          << err;
    }
    EXPECT_EQ(Files(dir), c.files);
    // A new sample goes after the good ones.
    journal->Append(Sample(9));
  }
  LogCapture again;
  auto journal = MustOpen(root, again.Get("journal"));
  ASSERT_TRUE(journal);
  auto contents = journal->Load();
  std::vector<int> buffered = c.buffered;
  buffered.push_back(9);
  EXPECT_EQ(Dumps(contents.buffered), expect(buffered));
  // The open file warns no more; a damaged batch file is read as it is
  // until it is settled.
  if (c.warned == "open.journal") {
    EXPECT_EQ(again.Err(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Journal, SampleJournalFaultTest, ::testing::ValuesIn(FaultCases()),
                         [](const auto& info) { return info.param.name; });

// Damage drawn from a fixed seed: whatever the bytes, Load gives only good
// samples in order, warns at most once, and the repaired file is quiet.
TEST(SampleJournalTest, LoadSurvivesRandomDamage) {
  std::mt19937 random(20260302);
  TempDir tmp;
  const std::string root = tmp.Join("spool");
  const std::string path = root + "/journal/open.journal";
  fs::create_directories(root + "/journal");
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::string bytes = kOpen;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) {
      bytes[kHeader.size() + random() % (bytes.size() - kHeader.size())] =
          static_cast<char>(random());
    }
    if (random() % 2 == 0) bytes.resize(kHeader.size() + random() % (bytes.size() - 7));
    WriteBytes(path, bytes);
    LogCapture log;
    {
      auto journal = MustOpen(root, log.Get("journal"));
      ASSERT_TRUE(journal);
      const auto contents = journal->Load();
      int last = 5;
      for (const auto& s : contents.buffered) {
        const int n = static_cast<int>((s.Timestamp - Sample(0).Timestamp) / 60);
        ASSERT_TRUE(n > last && n <= 8) << Dump(s);
        EXPECT_EQ(Dump(s), Dump(Sample(n)));
        last = n;
      }
      const std::string err = log.Err();
      EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    LogCapture again;
    auto journal = MustOpen(root, again.Get("journal"));
    ASSERT_TRUE(journal);
    journal->Load();
    EXPECT_EQ(again.Err(), "");
  }
}

TEST(SampleJournalFailureTest, ASampleThatCannotBeWrittenIsLeftOutAndWhatItHoldsStays) {
  TempDir tmp;
  const std::string root = tmp.Join("spool");
  {
    auto journal = MustOpen(root);
    ASSERT_TRUE(journal);
    journal->Load();
    for (int n = 1; n <= 5; ++n) journal->Append(Sample(n));
    journal->Flushed();
    journal->Append(Sample(6));
  }
  const std::string dir = root + "/journal";
  const auto open_size = fs::file_size(dir + "/open.journal");
  LogCapture log;
  // Room for the next small sample, not for the big one (a disk that is
  // nearly full).
  TimestampedMetricsCollection big = Sample(7);
  MetricSet huge;
  huge.AddMetricValue("cmd", std::string(65536, 'x'));
  big.Metrics.AddEntityMetrics("job", "Linux_h_job.1", huge);
  const std::string report = InChildWithFileLimit(open_size + 4096, [&] {
    auto journal = SampleJournal::Open(root, log.Get("journal"));
    if (!journal) return "open: " + journal.error().what();
    auto contents = (*journal)->Load();
    (*journal)->Append(big);        // left out
    (*journal)->Append(Sample(8));  // tried again, and written
    (*journal)->Flushed();
    return fmt::format("loaded {}+{} failed {}", contents.BatchSamples(), contents.buffered.size(),
                       (*journal)->failed());
  });
  EXPECT_EQ(report, "loaded 5+1 failed false");
  const std::string err = log.Err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("[WARN] [journal] Cannot write a sample to the sample journal in " + dir +
                     " (write " + dir + "/open.journal: " + std::strerror(EFBIG) +
                     "); what it holds stays"),
            std::string::npos)
      << err;
  EXPECT_NE(log.Out().find("[INFO] [journal] The sample journal in " + dir +
                           " can be written again (1 samples were left out of it)"),
            std::string::npos)
      << log.Out();
  // Nothing it held is lost, and the torn record left no trace.
  auto journal = MustOpen(root);
  ASSERT_TRUE(journal);
  LogCapture quiet;
  auto contents = journal->Load();
  EXPECT_EQ(contents.BatchSamples(), 7u);  // 1..5, then 6 and 8
  EXPECT_TRUE(contents.buffered.empty());
}

TEST(SampleJournalFailureTest, ADirectoryGoneAtTheFlushGivesOneWarning) {
  TempDir tmp;
  const std::string root = tmp.Join("spool");
  LogCapture log;
  auto journal = MustOpen(root, log.Get("journal"));
  ASSERT_TRUE(journal);
  journal->Load();
  journal->Append(Sample(1));
  const std::string dir = journal->dir();
  fs::rename(dir, dir + ".away");
  WriteBytes(dir, "not a directory");
  journal->Append(Sample(2));  // the open file is still open
  journal->Flushed();          // its rename fails
  journal->Append(Sample(3));
  journal->Flushed();
  journal->Settle({1});
  journal->Clear();
  EXPECT_TRUE(journal->failed());
  const std::string err = log.Err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("Cannot keep the sample journal in " + dir + " (rename " + dir +
                     "/open.journal to " + dir + "/" + BatchName(1)),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace vestro
