// One server's courier against a server whose every answer the test
// scripts: how each outcome is sorted (away, too large, refused, not taken),
// that a call the server cannot take never holds the others, that the
// bounds drop the oldest even while it is in flight, and what the spool
// keeps across a restart and a disk that cannot be written.
#include "agent/delivery/courier.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "agent/delivery/spool.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

// The tag a request carries: its first string field up to '|' (what
// follows pads it to a size).
std::string TagOf(const std::string& field) { return field.substr(0, field.find('|')); }

// A LinuxService server answering the five send methods as the test says:
// each call is recorded with its method and tag, answered by the script (OK
// when none), and, when its tag is held, kept waiting until released.
class ScriptedServer {
 public:
  using Script = std::function<grpc::Status(const std::string& method, const std::string& tag)>;
  struct Seen {
    std::string method;
    std::string tag;
    bool ok = false;
  };

  explicit ScriptedServer(int max_receive_bytes = 64 << 20) : service_(this) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    builder.SetMaxReceiveMessageSize(max_receive_bytes);
    server_ = builder.BuildAndStart();
  }
  ~ScriptedServer() {
    {
      std::lock_guard lock(mu_);
      shutting_down_ = true;
    }
    cv_.notify_all();
    server_->Shutdown(std::chrono::system_clock::now() + 2s);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void SetScript(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  // Every call from now on waits until released (false: none).
  void HoldAll(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_all_ = hold;
    }
    cv_.notify_all();
  }
  // Waits until a call is held; its tag ("" after 30 s without one).
  std::string WaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return !held_.empty(); });
    return held_.empty() ? "" : *held_.begin();
  }
  void Release(const std::string& tag) {
    {
      std::lock_guard lock(mu_);
      released_.insert(tag);
    }
    cv_.notify_all();
  }

  std::vector<Seen> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The tags of the calls of `method` answered with OK, in order.
  std::vector<std::string> Taken(const std::string& method = "SendMetricBatch") const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      if (c.ok && c.method == method) out.push_back(c.tag);
    }
    return out;
  }
  size_t Tried(const std::string& method) const {
    auto calls = Calls();
    return std::count_if(calls.begin(), calls.end(),
                         [&](const Seen& c) { return c.method == method; });
  }

 private:
  grpc::Status Handle(const std::string& method, const std::string& field) {
    const std::string tag = TagOf(field);
    std::unique_lock lock(mu_);
    if (hold_all_) {
      held_.insert(tag);
      cv_.notify_all();
      cv_.wait(lock, [&] { return shutting_down_ || released_.contains(tag) || !hold_all_; });
      held_.erase(tag);
      released_.erase(tag);
    }
    grpc::Status status = script_ ? script_(method, tag) : grpc::Status::OK;
    calls_.push_back(Seen{method, tag, status.ok()});
    return status;
  }

  class Service final : public linux::LinuxService::Service {
   public:
    explicit Service(ScriptedServer* owner) : owner_(owner) {}
    grpc::Status SendMetricBatch(grpc::ServerContext*, const linux::MetricBatch* r,
                                 google::protobuf::Empty*) override {
      return owner_->Handle("SendMetricBatch", r->host_id());
    }
    grpc::Status SendArchitecture(grpc::ServerContext*, const linux::ArchitectureBatch* r,
                                  google::protobuf::Empty*) override {
      return owner_->Handle("SendArchitecture", r->items_size() ? r->items(0).item_id() : "");
    }
    grpc::Status SendItemProperties(grpc::ServerContext*, const linux::ItemPropertyObject* r,
                                    google::protobuf::Empty*) override {
      return owner_->Handle("SendItemProperties",
                            r->items().empty() ? "" : r->items().begin()->first);
    }
    grpc::Status SendSysLogEntries(grpc::ServerContext*, const linux::SysLogEntryBatch* r,
                                   google::protobuf::Empty*) override {
      return owner_->Handle("SendSysLogEntries", r->entries_size() ? r->entries(0).message() : "");
    }
    grpc::Status SendProcessSnapshots(grpc::ServerContext*, const linux::ProcessSnapshotBatch* r,
                                      google::protobuf::Empty*) override {
      return owner_->Handle("SendProcessSnapshots",
                            r->snapshots_size() ? r->snapshots(0).reason() : "");
    }

   private:
    ScriptedServer* owner_;
  };

  Service service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Script script_;
  bool hold_all_ = false;
  bool shutting_down_ = false;
  std::set<std::string> held_;
  std::set<std::string> released_;
  std::vector<Seen> calls_;
};

// The request of `kind` tagged `tag`, padded with `pad` bytes.
std::string Request(CallKind kind, const std::string& tag, size_t pad) {
  const std::string field = tag + "|" + std::string(pad, 'x');
  switch (kind) {
    case CallKind::kMetricBatch: {
      linux::MetricBatch m;
      m.set_host_id(field);
      return m.SerializeAsString();
    }
    case CallKind::kArchitecture: {
      linux::ArchitectureBatch m;
      m.add_items()->set_item_id(field);
      return m.SerializeAsString();
    }
    case CallKind::kItemProperties: {
      linux::ItemPropertyObject m;
      (*m.mutable_items())[field];
      return m.SerializeAsString();
    }
    case CallKind::kSysLogEntries: {
      linux::SysLogEntryBatch m;
      m.add_entries()->set_message(field);
      return m.SerializeAsString();
    }
    case CallKind::kProcessSnapshots: {
      linux::ProcessSnapshotBatch m;
      m.add_snapshots()->set_reason(field);
      return m.SerializeAsString();
    }
  }
  return "";
}

// The tag and padding of a metric batch request.
std::pair<std::string, size_t> TagAndPad(const std::string& request) {
  linux::MetricBatch m;
  m.ParseFromString(request);
  const std::string& field = m.host_id();
  const size_t bar = field.find('|');
  return {field.substr(0, bar), bar == std::string::npos ? 0 : field.size() - bar - 1};
}

class CourierTest : public ::testing::Test {
 protected:
  OutboundCall Make(CallKind kind, const std::string& tag, size_t pad = 0, uint32_t count = 1) {
    OutboundCall c;
    c.kind = kind;
    c.created_unix_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
            .count();
    c.count = count;
    c.target = "Linux_h";
    c.request = Request(kind, tag, pad);
    return c;
  }
  OutboundCall Batch(const std::string& tag, size_t pad = 0, uint32_t count = 1) {
    return Make(CallKind::kMetricBatch, tag, pad, count);
  }
  std::vector<OutboundCall> Calls(std::initializer_list<OutboundCall> calls) { return calls; }

  std::unique_ptr<Courier> Start(CourierOptions options = {}, std::string address = "") {
    options.clock = &clock_;
    options.logger = log_.Get("application");
    ClientOptions o;
    o.clock = &clock_;
    o.logger = log_.Get("application");
    o.call_deadline = 10s;
    auto client =
        NewAgentClient(address.empty() ? server_->address() : address, false, false, {}, o);
    EXPECT_TRUE(client) << (client ? "" : client.error().message);
    return std::make_unique<Courier>(*client, std::move(options), cancel_.get_token());
  }

  // One round: opens it, posts the calls, waits until it is idle.
  void Round(Courier& courier, std::vector<OutboundCall> calls = {}) {
    courier.NewRound();
    if (!calls.empty()) courier.Post(std::move(calls));
    ASSERT_TRUE(courier.WaitIdle());
  }

  static grpc::Status Fail(int code, const std::string& why = "told to fail") {
    return grpc::Status(static_cast<grpc::StatusCode>(code), why);
  }

  LogCapture log_;
  FakeClock clock_{LocalTime(2026, 3, 2, 12, 0, 30)};
  std::stop_source cancel_;
  std::unique_ptr<ScriptedServer> server_ = std::make_unique<ScriptedServer>();
};

// ---------------------------------------------------------------------------
// Outcomes

struct OutcomeCase {
  std::string name;
  int code;
  std::string message;
  enum { kWaits, kDropped, kStepsAside } effect;
};

class CourierOutcomeTest : public CourierTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(CourierOutcomeTest, EachAnswerIsSortedIntoItsClass) {
  const OutcomeCase& c = GetParam();
  server_->SetScript([&](const std::string&, const std::string& tag) {
    return tag == "b1" ? Fail(c.code, c.message) : grpc::Status::OK;
  });
  auto courier = Start();
  courier->Post(Calls({Batch("b1"), Batch("b2")}));
  ASSERT_TRUE(courier->WaitIdle());
  const size_t waiting = courier->Status().waiting.calls;
  switch (c.effect) {
    case OutcomeCase::kWaits:  // the round ends at it
      EXPECT_EQ(server_->Tried("SendMetricBatch"), 1u);
      EXPECT_EQ(waiting, 2u);
      break;
    case OutcomeCase::kDropped:
      EXPECT_EQ(server_->Taken(), std::vector<std::string>{"b2"});
      EXPECT_EQ(waiting, 0u);
      EXPECT_NE(log_.Err().find("refused a SendMetricBatch call, dropped: rpc error: code = "),
                std::string::npos)
          << log_.Err();
      break;
    case OutcomeCase::kStepsAside:  // the round goes on with the next call
      EXPECT_EQ(server_->Taken(), std::vector<std::string>{"b2"});
      EXPECT_EQ(waiting, 1u);
      EXPECT_NE(log_.Err().find("Failed to send metrics to client: rpc error: code = "),
                std::string::npos)
          << log_.Err();
      break;
  }
  // Once the server takes it, whatever waited arrives.
  server_->SetScript({});
  Round(*courier);
  const auto taken = server_->Taken();
  EXPECT_EQ(std::count(taken.begin(), taken.end(), "b1"),
            c.effect == OutcomeCase::kDropped ? 0 : 1);
  EXPECT_EQ(std::count(taken.begin(), taken.end(), "b2"), 1);
  EXPECT_EQ(courier->Status().waiting.calls, 0u);
  courier->Finish();
}

INSTANTIATE_TEST_SUITE_P(
    Courier, CourierOutcomeTest,
    ::testing::ValuesIn(std::vector<OutcomeCase>{
        {"Unavailable", 14, "down", OutcomeCase::kWaits},
        {"DeadlineExceeded", 4, "slow", OutcomeCase::kWaits},
        {"Cancelled", 1, "stopped", OutcomeCase::kWaits},
        {"InvalidArgument", 3, "bad", OutcomeCase::kDropped},
        {"FailedPrecondition", 9, "bad", OutcomeCase::kDropped},
        {"OutOfRange", 11, "bad", OutcomeCase::kDropped},
        {"Unimplemented", 12, "bad", OutcomeCase::kDropped},
        {"Internal", 13, "Exception deserializing request", OutcomeCase::kStepsAside},
        {"Unknown", 2, "?", OutcomeCase::kStepsAside},
        {"Aborted", 10, "conflict", OutcomeCase::kStepsAside},
        {"NotFound", 5, "no such", OutcomeCase::kStepsAside},
        {"AlreadyExists", 6, "twice", OutcomeCase::kStepsAside},
        {"PermissionDenied", 7, "no", OutcomeCase::kStepsAside},
        {"Unauthenticated", 16, "who", OutcomeCase::kStepsAside},
        {"DataLoss", 15, "lost", OutcomeCase::kStepsAside},
        {"ResourceExhaustedQuota", 8, "quota exceeded", OutcomeCase::kStepsAside},
        // Too large, but nothing to split it with.
        {"ResourceExhaustedTooLarge", 8, "Received message larger than max (900 vs. 800)",
         OutcomeCase::kStepsAside},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(CourierTest, ACallTheServerNeverTakesIsDroppedAfterItsTriesAndHoldsNothing) {
  server_->SetScript([](const std::string& method, const std::string&) {
    return method == "SendArchitecture" ? Fail(13, "Exception deserializing request")
                                        : grpc::Status::OK;
  });
  auto courier = Start();
  const size_t topology_bytes = Make(CallKind::kArchitecture, "t1", 100).request.size();
  courier->Post(Calls({Make(CallKind::kArchitecture, "t1", 100), Batch("b1")}));
  ASSERT_TRUE(courier->WaitIdle());
  for (int round = 2; round <= 6; ++round) {
    // Every batch goes in its own round, whatever waits before it.
    EXPECT_EQ(server_->Taken().size(), static_cast<size_t>(round - 1));
    Round(*courier, Calls({Batch("b" + std::to_string(round))}));
  }
  // One try per round, each counted (the server took a batch in each).
  EXPECT_EQ(server_->Tried("SendArchitecture"), kMaxCallTries);
  EXPECT_EQ(server_->Taken(), (std::vector<std::string>{"b1", "b2", "b3", "b4", "b5", "b6"}));
  EXPECT_EQ(courier->Status().waiting.calls, 0u);
  const std::string warn = fmt::format(
      "[WARN] [application] Server {} did not take 1 call after 5 counted tries, dropped: 1 "
      "SendArchitecture call of {} bytes, tried 5 times: rpc error: code = Internal desc = "
      "Exception deserializing request",
      server_->address(), topology_bytes);
  EXPECT_NE(log_.Err().find(warn), std::string::npos) << log_.Err();
  Round(*courier);
  EXPECT_NE(log_.Err().find("Outbox of server " + server_->address() +
                            ": dropped 0 metric samples, 0 kernel log entries and 0 process "
                            "snapshots (1 call): 1 call the server did not take after 5 tries"),
            std::string::npos)
      << log_.Err();
  courier->Finish();
}

TEST_F(CourierTest, TriesCountOnceTheServerHasTakenAnotherCallSinceTheFirstFailure) {
  server_->SetScript([](const std::string&, const std::string& tag) {
    return tag == "t1" ? Fail(13) : grpc::Status::OK;
  });
  auto courier = Start();
  courier->Post(Calls({Make(CallKind::kArchitecture, "t1")}));
  ASSERT_TRUE(courier->WaitIdle());
  // Rounds with nothing else to send, and nothing taken yet: the server
  // answers, but it may answer every call so; no try counts.
  for (int i = 0; i < 10; ++i) Round(*courier);
  EXPECT_EQ(server_->Tried("SendArchitecture"), 11u);
  EXPECT_EQ(courier->Status().waiting.calls, 1u);
  // A round in which a batch is taken counts its try ...
  Round(*courier, Calls({Batch("b")}));
  EXPECT_EQ(courier->Status().waiting.calls, 1u);
  // ... and, the server having shown that it takes other calls, so does
  // every later one, with or without another call in it.
  for (uint32_t i = 1; i + 1 < kMaxCallTries; ++i) Round(*courier);
  EXPECT_EQ(courier->Status().waiting.calls, 1u);
  Round(*courier);
  EXPECT_EQ(courier->Status().waiting.calls, 0u);
  EXPECT_NE(log_.Err().find("SendArchitecture call of "), std::string::npos) << log_.Err();
  EXPECT_NE(log_.Err().find("tried 16 times"), std::string::npos) << log_.Err();
  courier->Finish();
}

TEST_F(CourierTest, AServerThatTakesNothingKeepsEveryCallAndEndsEachRoundAfterAFew) {
  server_->SetScript([](const std::string&, const std::string&) { return Fail(13); });
  auto courier = Start();
  std::vector<OutboundCall> calls;
  std::vector<std::string> tags;
  for (int i = 1; i <= 10; ++i) {
    tags.push_back("b" + std::to_string(i));
    calls.push_back(Batch(tags.back()));
  }
  courier->Post(std::move(calls));
  ASSERT_TRUE(courier->WaitIdle());
  EXPECT_EQ(server_->Calls().size(), kRoundEndAfterUntaken);
  for (int round = 2; round <= 8; ++round) {
    Round(*courier);
    EXPECT_EQ(server_->Calls().size(), round * kRoundEndAfterUntaken);
  }
  // Nothing counted, nothing dropped.
  EXPECT_EQ(courier->Status().waiting.calls, 10u);
  Round(*courier);
  EXPECT_EQ(log_.Err().find("dropped"), std::string::npos) << log_.Err();
  // Back to normal: everything, in order.
  server_->SetScript({});
  Round(*courier);
  EXPECT_EQ(server_->Taken(), tags);
  courier->Finish();
}

TEST_F(CourierTest, APropertyCallNotTakenIsOwedNotKept) {
  server_->SetScript([](const std::string& method, const std::string&) {
    return method == "SendItemProperties" ? Fail(13) : grpc::Status::OK;
  });
  auto courier = Start();
  courier->Post(Calls({Make(CallKind::kItemProperties, "p1"), Batch("b1")}));
  ASSERT_TRUE(courier->WaitIdle());
  EXPECT_TRUE(courier->TakeOwedProperties());
  EXPECT_EQ(server_->Taken(), std::vector<std::string>{"b1"});
  EXPECT_EQ(courier->Status().waiting.calls, 0u);
  courier->Finish();
}

// ---------------------------------------------------------------------------
// Calls too large for the server

// Splits a metric batch "tag|<pad>" into parts "tag.1|...", "tag.2|...":
// into halves, or into as many as `max_bytes` needs, or not at all.
struct FakeSplitter {
  enum Mode { kHalves, kToBound, kUnchanged } mode;
  std::vector<size_t> bounds;  // the bounds it was called with

  Result<std::vector<CallPart>> operator()(CallKind kind, const std::string& request,
                                           size_t max_bytes) {
    bounds.push_back(max_bytes);
    EXPECT_EQ(kind, CallKind::kMetricBatch);
    if (mode == kUnchanged) return std::vector<CallPart>{{request, 4}};
    auto [tag, pad] = TagAndPad(request);
    size_t n = 2;
    if (mode == kToBound) n = (pad + 64) / (max_bytes - 64) + 1;
    std::vector<CallPart> parts;
    for (size_t i = 0; i < n; ++i) {
      const size_t share = pad / n + (i < pad % n ? 1 : 0);
      parts.push_back({Request(CallKind::kMetricBatch, tag + "." + std::to_string(i + 1), share),
                       static_cast<uint32_t>(i == 0 ? 2 : 1)});
    }
    return parts;
  }
};

struct SplitCase {
  std::string name;
  FakeSplitter::Mode mode;
  bool scripted;  // the server says "too large" without its limit
  size_t pad;     // of the call too large
  std::vector<std::string> taken;
  size_t splits;  // calls of the splitter
};

class CourierSplitTest : public CourierTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(CourierSplitTest, ACallTooLargeIsSplitInPlace) {
  const SplitCase& c = GetParam();
  constexpr int kLimit = 64 << 10;
  server_ = std::make_unique<ScriptedServer>(c.scripted ? 64 << 20 : kLimit);
  if (c.scripted) {
    server_->SetScript([](const std::string&, const std::string& tag) {
      return tag == "b2" ? Fail(8, "Received message larger than max") : grpc::Status::OK;
    });
  }
  auto splitter = std::make_shared<FakeSplitter>(FakeSplitter{c.mode, {}});
  CourierOptions options;
  options.split = [splitter](CallKind kind, const std::string& request, size_t max_bytes,
                             const Logger&) { return (*splitter)(kind, request, max_bytes); };
  auto courier = Start(options);
  const OutboundCall big = Batch("b2", c.pad, 4);
  const size_t big_bytes = big.request.size();
  courier->Post(Calls({Batch("b1"), big, Batch("b3")}));
  ASSERT_TRUE(courier->WaitIdle());

  EXPECT_EQ(server_->Taken(), c.taken);
  EXPECT_EQ(splitter->bounds.size(), c.splits);
  ASSERT_FALSE(splitter->bounds.empty());
  // The server's limit less a margin; half the call when it names none.
  EXPECT_EQ(splitter->bounds[0], c.scripted ? big_bytes / 2 - kSplitMargin : kLimit - kSplitMargin);
  if (c.mode == FakeSplitter::kUnchanged) {
    // Split as deep as allowed, then set aside like a call not taken.
    EXPECT_EQ(courier->Status().waiting.calls, 1u);
    EXPECT_NE(log_.Err().find("(cannot split it: split 4 times already)"), std::string::npos)
        << log_.Err();
  } else {
    EXPECT_EQ(courier->Status().waiting.calls, 0u);
    EXPECT_NE(log_.Out().find(fmt::format("Server {} found a SendMetricBatch call of {} bytes too "
                                          "large: it goes as ",
                                          server_->address(), big_bytes)),
              std::string::npos)
        << log_.Out();
    // Fresh calls log as they always have: one line for each part.
    std::regex line("Successfully sent metrics to client Linux_h");
    const std::string out = log_.Out();
    EXPECT_EQ(static_cast<size_t>(std::distance(std::sregex_iterator(out.begin(), out.end(), line),
                                                std::sregex_iterator())),
              c.taken.size());
  }
  // The limit is named once, in a WARN.
  const std::string err = log_.Err();
  const std::string warn = "takes no message above " + std::to_string(kLimit) + " bytes";
  const size_t at = err.find(warn);
  if (c.scripted) {
    EXPECT_EQ(at, std::string::npos) << err;
  } else {
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(warn, at + 1), std::string::npos) << err;
  }
  courier->Finish();
}

INSTANTIATE_TEST_SUITE_P(Courier, CourierSplitTest,
                         ::testing::ValuesIn(std::vector<SplitCase>{
                             {"ToTheServersLimit",
                              FakeSplitter::kToBound,
                              false,
                              150 << 10,
                              {"b1", "b2.1", "b2.2", "b2.3", "b3"},
                              1},
                             // Halves of 100 KiB are too large again: each is split once more.
                             {"AgainWhenStillTooLarge",
                              FakeSplitter::kHalves,
                              false,
                              200 << 10,
                              {"b1", "b2.1.1", "b2.1.2", "b2.2.1", "b2.2.2", "b3"},
                              3},
                             {"ToHalfWithoutALimit",
                              FakeSplitter::kHalves,
                              true,
                              100 << 10,
                              {"b1", "b2.1", "b2.2", "b3"},
                              1},
                             {"NotForever",
                              FakeSplitter::kUnchanged,
                              false,
                              100 << 10,
                              {"b1", "b3"},
                              static_cast<size_t>(kMaxSplits)},
                         }),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Bounds

// The oldest calls are dropped first, the one in flight included: during an
// outage whose every call hangs before it fails, each round's call is the
// oldest, and once the bound is reached it goes rather than a newer one.
TEST_F(CourierTest, DuringALongOutageTheSizeBoundDropsTheOldestFirst) {
  server_->SetScript([](const std::string&, const std::string&) { return Fail(14, "down"); });
  server_->HoldAll(true);
  CourierOptions options;
  options.limits.max_bytes = 100 << 10;  // three calls of 30 KiB
  auto courier = Start(options);
  int posted = 0;
  auto post = [&] {
    ++posted;
    courier->Post(Calls({Batch(fmt::format("b{:02}", posted), 30 << 10, 5)}));
  };
  post();
  std::vector<std::string> in_flight;
  for (int round = 1; round <= 20; ++round) {
    if (round > 1) courier->NewRound();
    const std::string held = server_->WaitHeld();
    ASSERT_NE(held, "");
    in_flight.push_back(held);
    post();  // two calls flushed while one hangs
    post();
    EXPECT_LE(courier->Status().bytes, options.limits.max_bytes);
    server_->Release(held);
    ASSERT_TRUE(courier->WaitIdle());
  }
  // Each round tried the oldest call that was left.
  EXPECT_TRUE(std::is_sorted(in_flight.begin(), in_flight.end()));
  server_->HoldAll(false);
  server_->SetScript({});
  Round(*courier);
  const auto taken = server_->Taken();
  ASSERT_FALSE(taken.empty());
  // What arrived are the newest calls, in order; every call dropped is older
  // than every call delivered.
  std::vector<std::string> newest;
  for (int i = posted - static_cast<int>(taken.size()) + 1; i <= posted; ++i) {
    newest.push_back(fmt::format("b{:02}", i));
  }
  EXPECT_EQ(taken, newest);
  Round(*courier);
  std::regex line(R"(dropped (\d+) metric samples.*: (\d+) calls? past the outbox bound)");
  const std::string err = log_.Err();
  size_t dropped = 0;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator();
       ++it) {
    dropped += std::stoul((*it)[2]);
  }
  EXPECT_EQ(dropped + taken.size(), static_cast<size_t>(posted)) << err;
  courier->Finish();
}

TEST_F(CourierTest, ACallInFlightPastTheAgeBoundIsDroppedOnceItFails) {
  server_->SetScript([](const std::string&, const std::string&) { return Fail(14, "down"); });
  server_->HoldAll(true);
  CourierOptions options;
  options.limits.max_age = 1h;
  auto courier = Start(options);
  courier->Post(Calls({Batch("old", 0, 5)}));
  ASSERT_EQ(server_->WaitHeld(), "old");
  clock_.Advance(2h);
  courier->Post(Calls({Batch("new", 0, 5)}));
  courier->NewRound();  // past the age bound: doomed, not dropped while it is out
  EXPECT_EQ(courier->Status().waiting.calls, 1u);
  server_->Release("old");
  ASSERT_TRUE(courier->WaitIdle());
  server_->HoldAll(false);
  server_->SetScript({});
  Round(*courier);
  EXPECT_EQ(server_->Taken(), std::vector<std::string>{"new"});
  EXPECT_NE(log_.Err().find("dropped 5 metric samples, 0 kernel log entries and 0 process "
                            "snapshots (1 call): 1 call older than 1h0m0s"),
            std::string::npos)
      << log_.Err();
  courier->Finish();
}

TEST_F(CourierTest, ACallInFlightPastTheBoundIsDeliveredWhenTheServerTakesIt) {
  server_->HoldAll(true);
  CourierOptions options;
  options.limits.max_bytes = 100 << 10;
  auto courier = Start(options);
  courier->Post(Calls({Batch("b1", 40 << 10)}));
  ASSERT_EQ(server_->WaitHeld(), "b1");
  courier->Post(Calls({Batch("b2", 40 << 10), Batch("b3", 40 << 10)}));
  EXPECT_EQ(courier->Status().waiting.calls, 2u);  // b1 no longer counts
  server_->HoldAll(false);
  ASSERT_TRUE(courier->WaitIdle());
  EXPECT_EQ(server_->Taken(), (std::vector<std::string>{"b1", "b2", "b3"}));
  Round(*courier);
  EXPECT_EQ(log_.Err().find("dropped"), std::string::npos) << log_.Err();
  courier->Finish();
}

// ---------------------------------------------------------------------------
// The spool

// Writes `calls` (seqs 1, 2, ...) to the spool of `address` under `root`.
void Prefill(const std::string& root, const std::string& address, std::vector<OutboundCall> calls) {
  auto spool = Spool::Open(root, address, {});
  ASSERT_TRUE(spool) << spool.error().message;
  (*spool)->Load();
  std::vector<const OutboundCall*> pointers;
  for (size_t i = 0; i < calls.size(); ++i) {
    calls[i].seq = i + 1;
    pointers.push_back(&calls[i]);
  }
  ASSERT_TRUE((*spool)->Append(pointers));
}

TEST_F(CourierTest, AfterARestartOnlyTheNewestTopologyInTheSpoolIsSent) {
  TempDir dir;
  const std::string root = dir.Join("spool");
  OutboundCall older = Make(CallKind::kArchitecture, "t1");
  clock_.Advance(1h);
  Prefill(root, server_->address(), {older, Batch("b1"), Make(CallKind::kArchitecture, "t2")});
  CourierOptions options;
  options.spool_root = root;
  auto courier = Start(options);
  ASSERT_TRUE(courier->WaitIdle());
  EXPECT_EQ(server_->Taken("SendArchitecture"), std::vector<std::string>{"t2"});
  EXPECT_EQ(server_->Taken(), std::vector<std::string>{"b1"});
  EXPECT_NE(log_.Out().find("holds 2 calls"), std::string::npos) << log_.Out();
  courier->Finish();
  EXPECT_TRUE(Spool::Peek(root, server_->address()).empty());
}

TEST_F(CourierTest, ASpoolThatCannotBeWrittenKeepsWhatItHoldsForTheNextStart) {
  TempDir dir;
  const std::string root = dir.Join("spool");
  const std::string nobody = "127.0.0.1:1";  // nothing listens: the server is away
  // A full segment on disk: the next write needs a new file.
  Prefill(root, nobody, {Batch("b1", Spool::kSegmentBytes, 5)});
  CourierOptions options;
  options.spool_root = root;
  auto courier = Start(options, nobody);
  ASSERT_TRUE(courier->WaitIdle());  // b1 is tried and fails: the round ends
  // The server's spool directory goes away under the agent and a file takes
  // its place.
  const std::string server_dir = root + "/" + Spool::ServerKey(nobody);
  std::filesystem::rename(server_dir, server_dir + ".away");
  dir.Write("spool/" + Spool::ServerKey(nobody), "not a directory");
  courier->Post(Calls({Batch("b2", 0, 5), Batch("b3", 0, 5)}));
  courier->Post(Calls({Batch("b4", 0, 5)}));
  courier->Finish();
  const std::string err = log_.Err();
  EXPECT_NE(err.find("Cannot write the spool of server " + nobody + " ("), std::string::npos)
      << err;
  EXPECT_NE(err.find("); 2 calls stay in memory until it can be written"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("Cannot write the spool", err.find("Cannot write the spool") + 1),
            std::string::npos)
      << err;
  EXPECT_NE(log_.Out().find("Stopping: 1 call for server " + nobody +
                            " (5 metric samples, 0 kernel log entries and 0 process snapshots) "
                            "wait in its spool for the next start"),
            std::string::npos)
      << log_.Out();
  EXPECT_NE(err.find("Stopping: 3 calls for server " + nobody +
                     " (15 metric samples, 0 kernel log entries and 0 process snapshots) could "
                     "not be written to its spool and are lost"),
            std::string::npos)
      << err;
  courier.reset();
  // The next start finds what was on disk.
  std::filesystem::remove(server_dir);
  std::filesystem::rename(server_dir + ".away", server_dir);
  auto left = Spool::Peek(root, nobody);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(TagAndPad(left[0].request).first, "b1");
}

}  // namespace
}  // namespace vestro
