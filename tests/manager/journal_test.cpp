// The sample journal as the manager keeps it: a crash (the manager destroyed
// without a stop: no final flush) loses no sample of a pass that has ended.
// The samples buffered go out after the restart in the batch they would
// have been in; a batch flushed but not yet settled goes out again (at least
// once). A damaged journal loses only what is damaged; a journal that
// cannot be written leaves delivery as it is. In a run without a crash the
// servers get what they always got, and the journal never holds more than
// the batch being filled.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "manager/manager_fixture.h"
#include "support/test_support.h"
#include "tools/receiver/receiver.h"

namespace vestro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using receiver::Receiver;
using testing::HostPass;
using testing::ManagerTest;
using testing::StartReceiver;

// The cpu_usr values of the host samples the server took, by batch.
std::vector<std::vector<int>> TakenBatches(const Receiver& r) {
  std::vector<std::vector<int>> out;
  for (const auto& c : r.TakenCallsOf("SendMetricBatch")) {
    out.emplace_back();
    for (const auto& s : c.message["system_samples"]) out.back().push_back(s["cpu_usr"].get<int>());
  }
  return out;
}

// Sample n: the host's cpu_usr = n, stamped at minute n.
TimestampedMetricsCollection Sample(int n) {
  TimestampedMetricsCollection s;
  s.Timestamp = WallClock::to_time_t(LocalTime(2026, 3, 2, 12, n, 0));
  MetricSet cpu;
  cpu.AddMetricValue("cpu_usr", std::to_string(n));
  s.Metrics.AddEntityMetrics("server", "Linux_h", cpu);
  return s;
}

// Journal files other than the lock, sorted.
std::vector<std::string> JournalFiles(const std::string& spool) {
  std::vector<std::string> out;
  if (!fs::is_directory(spool + "/journal")) return out;
  for (const auto& e : fs::directory_iterator(spool + "/journal")) {
    if (e.path().filename() != "lock") out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Records in a journal file (its framing only).
size_t Records(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t n = 0;
  for (size_t pos = 8; pos + 8 <= bytes.size(); ++n) {
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
      length |= uint32_t{static_cast<unsigned char>(bytes[pos + i])} << (8 * i);
    pos += 8 + length;
  }
  return n;
}

class JournalTest : public ManagerTest {
 protected:
  Manager& MakeWithSpool(const std::vector<Receiver*>& servers) {
    Manager& m = Make("Linux_h", false, servers);
    auto d = std::make_shared<DeliveryConfig>();
    d->spool_dir = spool_;
    system_->config.DeliveryConfig = d;
    system_->SetPass([this] {
      CollectionPass p = HostPass("Linux_h");
      MetricSet cpu;
      cpu.AddMetricValue("cpu_usr", std::to_string(++pass_no_));
      p.metrics.AddEntityMetrics("server", "Linux_h", cpu);
      return p;
    });
    return m;
  }
  // One pass at the next minute, run by the test itself (no loop thread, so
  // that the manager can be destroyed between passes like a crash would
  // end it).
  void Pass() {
    clock_.Set(std::chrono::floor<std::chrono::minutes>(clock_.Now()) + 1min);
    manager_->CollectAndSendMetrics();
  }
  // The crash: no stop, no final flush.
  void Crash() { manager_.reset(); }

  testing::TempDir dir_;
  const std::string spool_ = dir_.Join("spool");
  int pass_no_ = 0;
};

struct DamageCase {
  std::string name;
  std::function<void(const std::string& open_file)> damage;
  std::vector<int> batch;  // the first batch after the restart
  std::string warning;     // what the WARN says ("" = none)
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class JournalCrashTest : public JournalTest, public ::testing::WithParamInterface<DamageCase> {};

// Three passes, a crash, two passes of the next run: one batch of five.
TEST_P(JournalCrashTest, SamplesBufferedAtACrashGoOutInTheirBatchAfterTheRestart) {
  const DamageCase& c = GetParam();
  auto server = StartReceiver();
  MakeWithSpool({server.get()}).Init();
  for (int i = 0; i < 3; ++i) Pass();
  Crash();
  EXPECT_TRUE(server->CallsOf("SendMetricBatch").empty());
  if (c.damage) c.damage(spool_ + "/journal/open.journal");

  MakeWithSpool({server.get()}).Init();
  if (c.warning.empty()) {
    EXPECT_EQ(log_.Err(), "");
  } else {
    const std::string err = log_.Err();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(c.warning), std::string::npos) << err;
  }
  while (server->CallsOf("SendMetricBatch").empty()) Pass();
  EXPECT_EQ(TakenBatches(*server), std::vector<std::vector<int>>{c.batch});
  EXPECT_EQ(server->CallsOf("SendMetricBatch").size(), 1u);
  // Settled at the end of the pass that flushed it.
  EXPECT_EQ(JournalFiles(spool_), std::vector<std::string>{"open.journal"});
}

INSTANTIATE_TEST_SUITE_P(
    Journal, JournalCrashTest,
    ::testing::Values(
        DamageCase{"Whole", nullptr, {1, 2, 3, 4, 5}, ""},
        DamageCase{"TornTail",
                   [](const std::string& path) { fs::resize_file(path, fs::file_size(path) - 3); },
                   {1, 2, 4, 5, 6},
                   "/journal/open.journal: cut short at byte"},
        DamageCase{"Garbage",
                   [](const std::string& path) { std::ofstream(path) << "not a journal"; },
                   {4, 5, 6, 7, 8},
                   "/journal/open.journal is not a journal file; removed"}),
    [](const auto& info) { return info.param.name; });

TEST_F(JournalTest, TheRestoreIsLoggedWithItsCounts) {
  auto server = StartReceiver();
  MakeWithSpool({server.get()}).Init();
  for (int i = 0; i < 3; ++i) Pass();
  Crash();
  MakeWithSpool({server.get()}).Init();
  EXPECT_NE(
      log_.Out().find("[INFO] [application] Journal " + spool_ +
                      "/journal holds the metric samples of 3 passes from an earlier run: 0 in "
                      "0 flushed batches, sent again now (a server may have had them), and 3 "
                      "not flushed yet, back in the buffer"),
      std::string::npos)
      << log_.Out();
}

// What the disk holds right after a flush whose calls are still out: the
// batch goes out again after the restart.
TEST_F(JournalTest, ABatchNotYetSettledAtACrashGoesOutAgain) {
  auto server = StartReceiver();
  server->SetDelay("SendMetricBatch", 60s);
  Manager& m = MakeWithSpool({server.get()});
  m.Init();
  for (int n = 1; n <= 5; ++n) m.AddMetricsSample(Sample(n));
  ASSERT_TRUE(server->WaitForCalls(2, 20s));  // Initialize, the batch (held)
  // The disk at this moment, as a crash would leave it.
  const std::string image = dir_.Join("image");
  fs::copy(spool_, image, fs::copy_options::recursive);
  Crash();
  fs::remove_all(spool_);
  fs::rename(image, spool_);
  EXPECT_EQ(JournalFiles(spool_),
            (std::vector<std::string>{"batch-0000000000000001.journal", "open.journal"}));

  server->ClearCalls();
  server->SetDelay("SendMetricBatch", 0ms);
  MakeWithSpool({server.get()}).Init();
  EXPECT_NE(
      log_.Out().find("holds the metric samples of 5 passes from an earlier run: 5 in 1 flushed "
                      "batches"),
      std::string::npos);
  ASSERT_TRUE(manager_->WaitForDeliveries());
  EXPECT_EQ(TakenBatches(*server), (std::vector<std::vector<int>>{{1, 2, 3, 4, 5}}));
  Pass();  // its end settles the batch
  EXPECT_EQ(JournalFiles(spool_), std::vector<std::string>{"open.journal"});
  EXPECT_EQ(TakenBatches(*server).size(), 1u);
}

// Without a crash the servers get what they always got, the journal holds
// no more than the batch being filled, and the stop empties it.
TEST_F(JournalTest, ARunWithoutACrashSendsWhatItAlwaysSent) {
  auto server = StartReceiver();
  MakeWithSpool({server.get()}).Init();
  for (int n = 1; n <= 12; ++n) {
    Pass();
    ASSERT_EQ(JournalFiles(spool_), std::vector<std::string>{"open.journal"}) << n;
    EXPECT_EQ(Records(spool_ + "/journal/open.journal"), static_cast<size_t>(n % 5)) << n;
  }
  manager_->StopManager();
  EXPECT_EQ(TakenBatches(*server),
            (std::vector<std::vector<int>>{{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {11, 12}}));
  EXPECT_TRUE(JournalFiles(spool_).empty());
  EXPECT_EQ(log_.Err(), "");
}

// A journal that cannot be written: one WARN, and the same batches go out.
TEST_F(JournalTest, AJournalThatCannotBeWrittenLeavesDeliveryAsItIs) {
  struct Case {
    std::string name;
    bool at_start;  // unusable from the start, or gone during the run
    std::string warning;
  } cases[] = {
      {"a file where the directory should be", true, "Cannot use the sample journal (open "},
      {"the directory gone during the run", false,
       "Cannot keep the sample journal in " + spool_ + "/journal (rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(spool_);
    fs::create_directories(spool_);
    const size_t logged_before = log_.Err().size();
    pass_no_ = 0;
    if (c.at_start) std::ofstream(spool_ + "/journal") << "in the way";
    auto server = StartReceiver();
    MakeWithSpool({server.get()}).Init();
    for (int n = 1; n <= 10; ++n) {
      if (!c.at_start && n == 3) {
        fs::remove_all(spool_ + "/journal");
        std::ofstream(spool_ + "/journal") << "in the way";
      }
      Pass();
    }
    manager_->StopManager();
    EXPECT_EQ(TakenBatches(*server),
              (std::vector<std::vector<int>>{{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}}));
    const std::string err = log_.Err().substr(logged_before);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(c.warning), std::string::npos) << err;
    manager_.reset();
  }
}

// Without a spool directory there is no journal; with retry_hours 0 (every
// call sent once, no spool) neither.
TEST_F(JournalTest, NoSpoolNoJournal) {
  auto server = StartReceiver();
  Manager& m = MakeWithSpool({server.get()});
  auto d = std::make_shared<DeliveryConfig>();
  d->spool_dir = spool_;
  d->retry_hours = 0;
  system_->config.DeliveryConfig = d;
  m.Init();
  Pass();
  EXPECT_FALSE(fs::exists(spool_ + "/journal"));
  manager_->StopManager();
}

}  // namespace
}  // namespace vestro
