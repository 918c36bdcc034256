// The receiver program's memory under large calls: its resident size stays
// flat (within 20 MB) while it takes a hundred calls of 20 MB, without a
// database and with one. The request is built once and its bytes sent again
// and again; the resident size is read from /proc after a warm-up and after
// the hundred calls, each time once the receiver is done with what it took.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/agent_run.h"
#include "linux.pb.h"
#include "receiver/db_reader.h"
#include "receiver/load_client.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using google::protobuf::FieldDescriptor;
using testing::TempDir;

constexpr size_t kBatchBytes = size_t{20} << 20;
constexpr int kWarmUp = 5;
constexpr int kCalls = 100;
constexpr int64_t kMarginKiB = 20 * 1024;

// Sets every field of a sample: numbers from `n`, the item id given, the
// time at `n` seconds.
void FillSample(google::protobuf::Message& m, const std::string& item_id, int n) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->is_repeated()) continue;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        r->SetInt32(&m, f, n % 100000 + i);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        r->SetInt64(&m, f, int64_t{n} * 1000 + i);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        r->SetUInt32(&m, f, static_cast<uint32_t>(n + i));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        r->SetUInt64(&m, f, static_cast<uint64_t>(n) * 1000 + static_cast<uint64_t>(i));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        r->SetFloat(&m, f, static_cast<float>(n) * 0.25f + static_cast<float>(i));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        r->SetDouble(&m, f, n * 0.125 + i);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        r->SetBool(&m, f, n % 2 == 0);
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        r->SetEnumValue(&m, f, 0);
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        r->SetString(&m, f, f->name() == "item_id" ? item_id : fmt::format("{}-{}", f->name(), n));
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        auto* sub = r->MutableMessage(&m, f);
        const auto* seconds = sub->GetDescriptor()->FindFieldByName("seconds");
        if (seconds && seconds->cpp_type() == FieldDescriptor::CPPTYPE_INT64) {
          sub->GetReflection()->SetInt64(sub, seconds, 1'700'000'000 + n);
        }
        break;
      }
    }
  }
}

// A metric batch of at least `bytes`: samples of every kind in turn, each of
// an item of its own, every field set. The item ids are long (a file system
// mounted deep in a tree, say): the bytes are then mostly text and the
// batch goes through the receiver quickly, the numbers still being many.
linux::MetricBatch LargeBatch(size_t bytes) {
  linux::MetricBatch batch;
  batch.set_host_id(testing::kFixtureHostUuid);
  const auto* d = batch.GetDescriptor();
  const auto* r = batch.GetReflection();
  std::vector<const FieldDescriptor*> kinds;
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->is_repeated()) kinds.push_back(d->field(i));
  }
  std::string deep = "/srv";
  while (deep.size() < 1000) deep += "/tree" + std::to_string(deep.size());
  for (int n = 0; n % 100 != 0 || batch.ByteSizeLong() < bytes; ++n) {
    const FieldDescriptor* kind = kinds[static_cast<size_t>(n) % kinds.size()];
    auto* sample = r->AddMessage(&batch, kind);
    FillSample(*sample, fmt::format("{}_{}{}/{}", testing::kFixtureHostUuid, kind->name(), deep, n),
               n);
  }
  return batch;
}

// A topology batch of at least `bytes`: the host and items under it, each
// with a long label.
linux::ArchitectureBatch LargeTopology(size_t bytes) {
  linux::ArchitectureBatch batch;
  auto* host = batch.add_items();
  host->set_item_id(testing::kFixtureHostUuid);
  host->set_label("host");
  host->set_subsystem("server");
  for (int n = 0; batch.ByteSizeLong() < bytes; ++n) {
    auto* item = batch.add_items();
    item->set_item_id(fmt::format("{}_fs_/srv/{}", testing::kFixtureHostUuid, n));
    item->set_label(std::string(64 << 10, static_cast<char>('a' + n % 26)));
    item->set_subsystem("filesystem");
    item->add_parents(testing::kFixtureHostUuid);
    host->add_children(item->item_id());
  }
  return batch;
}

// A size of process `pid` in KiB from /proc/<pid>/status ("VmRSS", the
// resident size; "VmHWM", its peak), or -1.
int64_t StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

// `vestro-receiver` as a process of its own on a free port; what it prints
// goes to /dev/null, its standard error to a file.
class ReceiverProgram {
 public:
  ReceiverProgram(const TempDir& dir, const std::vector<std::string>& extra)
      : err_file_(dir.Join("receiver.err")) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> args = {VESTRO_RECEIVER_BINARY, "--listen", "127.0.0.1:0",
                                     "--port-file", "/dev/fd/3"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      // The port file is the pipe: its line tells that the receiver is up.
      dup2(fds[1], 3);
      if (!freopen(err_file_.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout)) {
        _exit(127);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(VESTRO_RECEIVER_BINARY, argv.data());
      _exit(127);
    }
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 60000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') port_ += c;
    close(fds[0]);
  }
  ~ReceiverProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool up() const { return pid_ > 0 && !port_.empty(); }
  pid_t pid() const { return pid_; }
  std::string address() const { return "127.0.0.1:" + port_; }
  std::string err() const { return testing::ReadWholeFile(err_file_); }

 private:
  std::string err_file_;
  pid_t pid_ = -1;
  std::string port_;
};

// What is sent a hundred times, and where the receiver keeps it.
struct MemoryCase {
  std::string name;
  bool db;
  std::string method;
  std::function<std::string()> request;  // the serialised request
  friend void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }
};

class ReceiverMemoryTest : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(ReceiverMemoryTest, StaysFlatOverAHundredCallsOfTwentyMegabytes) {
  TempDir dir;
  const std::string db_file = dir.Join("calls.db");
  std::vector<std::string> extra;
  if (GetParam().db) extra = {"--db", db_file};
  ReceiverProgram program(dir, extra);
  ASSERT_TRUE(program.up()) << program.err();

  const testing::LoadCall call{GetParam().method, GetParam().request()};
  ASSERT_GE(call.request.size(), kBatchBytes);
  ASSERT_LT(call.request.size(), kBatchBytes + (size_t{1} << 20));
  auto channel = grpc::CreateChannel(program.address(), grpc::InsecureChannelCredentials());

  int sent = 0;
  // Sends `n` calls, then waits until the receiver is done with them: with a
  // database, until their rows are written (the request is let go before).
  auto send = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto status = testing::SendRaw(*channel, call);
      ASSERT_TRUE(status.ok()) << "call " << sent << ": " << status.error_message();
      ++sent;
    }
    if (!GetParam().db) return;
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          testing::DbReader db(db_file);
          auto rows = db.Rows("SELECT COUNT(*) AS n FROM calls");
          return !rows.empty() && rows[0]["n"] == sent;
        },
        std::chrono::seconds(120)))
        << sent << " calls not written";
  };

  send(kWarmUp);
  if (HasFatalFailure()) return;
  const int64_t before = StatusKiB(program.pid(), "VmRSS");
  ASSERT_GT(before, 0);
  send(kCalls);
  if (HasFatalFailure()) return;
  const int64_t after = StatusKiB(program.pid(), "VmRSS");
  ASSERT_GT(after, 0);
  EXPECT_LE(after - before, kMarginKiB)
      << "resident " << before / 1024 << " MiB after " << kWarmUp << " calls, " << after / 1024
      << " MiB after " << kWarmUp + kCalls;
  RecordProperty("resident_before_kib", std::to_string(before));
  RecordProperty("resident_after_kib", std::to_string(after));
  RecordProperty("resident_peak_kib", std::to_string(StatusKiB(program.pid(), "VmHWM")));

  if (GetParam().db) {
    // Every call stored with its size.
    testing::DbReader db(db_file);
    auto rows = db.Rows(
        "SELECT COUNT(*) AS n, MIN(size) AS small, MAX(size) AS large FROM calls "
        "WHERE status = 'OK'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["n"], kWarmUp + kCalls);
    EXPECT_EQ(rows[0]["small"], static_cast<int64_t>(call.request.size()));
    EXPECT_EQ(rows[0]["large"], static_cast<int64_t>(call.request.size()));
  }
}

// The metric batch goes through the JSON line's numbers. With a database,
// a metric batch of 20 MB is tens of thousands of sample rows, which SQLite
// takes the better part of a second to replace (a hundred calls: well over a
// minute); the database case sends a topology batch instead, whose bytes are
// in few rows.
INSTANTIATE_TEST_SUITE_P(
    Receiver, ReceiverMemoryTest,
    ::testing::Values(MemoryCase{"MetricsWithoutDatabase", false, "SendMetricBatch",
                                 [] { return LargeBatch(kBatchBytes).SerializeAsString(); }},
                      MemoryCase{"TopologyWithDatabase", true, "SendArchitecture",
                                 [] { return LargeTopology(kBatchBytes).SerializeAsString(); }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vestro
