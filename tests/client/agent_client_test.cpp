/*
 * Drives the agent's gRPC client over loopback connections against a receiver in the same process,
 * which records the calls it gets and can be told what to reply, fail or delay. The plain-text
 * tests share a fixture with a fake clock and a captured log, so retry intervals are checked
 * without waiting and log lines are compared literally. They follow the client from Initialize
 * through mapping lookup and sends to deadlines, stop requests and a server that is gone. The TLS
 * tests create their certificates once per suite and check which settings let a client connect.
 * Call counts are taken from the receiver, so they show what reached the server.
 */
#include "agent/client/agent_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tools/receiver/receiver.h"

namespace vestro {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vestro::receiver::Receiver;
using vestro::testing::LogCapture;
using vestro::testing::TempDir;

std::unique_ptr<Receiver> StartReceiver(receiver::Options options = {}) {
  // Port 0 makes the system pick a free port, so tests running side by side do not collide. Any
  // address passed in by the caller is overwritten; the real one is read back through address().
  options.address = "127.0.0.1:0";
  auto r = Receiver::Start(std::move(options));
  // The fatal ASSERT macros need a function returning void, so a failed start is recorded here and
  // reported as null. Callers turn that null into a fatal check before using the receiver.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? std::move(*r) : nullptr;
}

// Gives each test its own receiver, log and clock, so replies, failures and recorded calls do not
// leak between tests. A client holds a pointer to clock_, so it must not outlive the fixture; the
// tests keep it in a local variable.
class AgentClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver_ = StartReceiver();
    ASSERT_NE(receiver_, nullptr);
  }

  // Fills in the captured log and the fake clock unless the test brought its own. Returns null
  // after recording a failure if the client cannot be created.
  std::shared_ptr<AgentClient> Client(ClientOptions options = {}) {
    if (!options.logger) options.logger = log_.Get("application");
    if (!options.clock) options.clock = &clock_;
    // The two false values stand for no TLS and no skipping of verification, in the same positions
    // as in the TLS fixture's Connect.
    auto c = NewAgentClient(receiver_->address(), false, false, {}, std::move(options));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    return c ? *c : nullptr;
  }

  // Hardware type and serial are fixed so that a test can check that they arrive unchanged; just
  // the agent id varies.
  static linux::MappingRequest Request(const std::string& agent_id) {
    linux::MappingRequest request;
    request.set_agent_id(agent_id);
    request.set_hw_type("power");
    request.set_server_serial("78ABCDE");
    return request;
  }

  LogCapture log_;
  // Time moves when a test calls Advance and not otherwise, which makes it possible to stop
  // exactly one second before a retry is due.
  FakeClock clock_{LocalTime(2026, 3, 2, 12, 0, 30)};
  std::unique_ptr<Receiver> receiver_;
};

// ---------------------------------------------------------------------------
// Initialize

TEST_F(AgentClientTest, InitializeRoundsTheIntervalToWholeMinutes) {
  // The reply is in seconds, interval is that value rounded up to a full minute, and samples is
  // the interval in minutes. For 301 this gives 360 seconds and 6 samples.
  struct Case {
    int32_t reply;
    int32_t interval;
    int32_t samples;
  };
  // The largest value is 2147483647, which leaves 7 when divided by 60. Rounding up would exceed
  // int32_t, so the expected interval is rounded down to 2147483640, with 35791394 samples.
  const int32_t max = std::numeric_limits<int32_t>::max();
  const Case cases[] = {
      {0, 60, 1},     {1, 60, 1},     {59, 60, 1},    {60, 60, 1},
      {90, 120, 2},   {300, 300, 5},  {301, 360, 6},  {600, 600, 10},
      // A negative interval still gives one minute, and the largest value
      // does not overflow while being rounded up.
      {-90, 60, 1},   {-1, 60, 1},    {max, max - max % 60, (max - max % 60) / 60},
  };
  // One client serves all rows, so each Initialize has to replace what the previous one stored.
  // The row with 600, for example, must leave nothing behind for the -90 that follows among the
  // later rows.
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    receiver::Replies replies;
    replies.send_interval_seconds = c.reply;
    // The offset is not rounded: 7 must come back as 7 next to an interval that was changed.
    replies.send_offset_seconds = 7;
    receiver_->SetReplies(replies);
    auto result = client->InitializeAgent("Linux_host1");
    ASSERT_TRUE(result.has_value()) << result.error().message;
    AgentClientConfig config = client->GetConfig();
    EXPECT_EQ(config.send_interval_seconds, c.interval);
    EXPECT_EQ(config.data_samples, c.samples);
    EXPECT_EQ(config.send_offset_seconds, 7);
    // The timeout does not depend on the interval in the reply, and Initialize leaves the mapping
    // id empty.
    EXPECT_EQ(config.client_timeout_seconds, 60);
    EXPECT_EQ(config.mapped_id, "");
  }
}

TEST_F(AgentClientTest, InitializeSendsTheAgentIdAndReturnsTheServerIds) {
  receiver::Replies replies;
  replies.send_interval_seconds = 90;
  replies.self_mon_uuid = "selfmon-1";
  replies.resolved_agent_id = "Linux_resolved";
  receiver_->SetReplies(replies);
  auto client = Client();
  EXPECT_EQ(client->GetConfig().send_interval_seconds, 0);  // zero before Initialize

  auto result = client->InitializeAgent("Linux_host1");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->self_mon_uuid, "selfmon-1");
  EXPECT_EQ(result->resolved_agent_id, "Linux_resolved");

  auto calls = receiver_->CallsOf("Initialize");
  ASSERT_EQ(calls.size(), 1u);
  // The receiver keeps each request in a form that can be indexed by its protobuf field names.
  EXPECT_EQ(calls[0].message["agent_id"], "Linux_host1");
  // The 90 seconds of the reply show up as 120 with two samples. The mapping id is still empty, so
  // nothing stands between its colon and the closing brace.
  EXPECT_THAT(log_.Out(),
              HasSubstr("[INFO] [application] Initialized agent client config: "
                        "{send_interval_seconds:120 send_offset_seconds:0 data_samples:2 "
                        "client_timeout_seconds:60 mapped_id:}\n"));
  // Values() prints the same fields in the same order without their names. The space before the
  // brace belongs to the empty mapping id.
  EXPECT_EQ(client->GetConfig().Values(), "{120 0 2 60 }");
}

TEST_F(AgentClientTest, FailedInitializeKeepsThePreviousConfig) {
  auto client = Client();
  receiver_->SetFail("Initialize", true);
  auto failed = client->InitializeAgent("Linux_host1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "rpc error: code = Unavailable desc = receiver told to fail Initialize");
  EXPECT_EQ(client->GetConfig().send_interval_seconds, 0);
  // The timeout stays 0, not 60, because a failed call must not store even the part of the config
  // that does not come from the reply.
  EXPECT_EQ(client->GetConfig().client_timeout_seconds, 0);

  receiver_->SetFail("Initialize", false);
  // A successful call with the default replies stores an interval of 300, which the next failure
  // must leave alone.
  ASSERT_TRUE(client->InitializeAgent("Linux_host1").has_value());
  receiver_->SetFail("Initialize", true);
  receiver::Replies replies;
  // 600 serves as a marker: if the failing call applied any reply, the final check would read 600
  // instead of 300.
  replies.send_interval_seconds = 600;
  receiver_->SetReplies(replies);
  ASSERT_FALSE(client->InitializeAgent("Linux_host1").has_value());
  EXPECT_EQ(client->GetConfig().send_interval_seconds, 300);  // the earlier reply
}

// ---------------------------------------------------------------------------
// Mapping

TEST_F(AgentClientTest, MappingFoundIsStoredAndFinal) {
  receiver::Replies replies;
  replies.mapping_found = true;
  replies.mapping_item_id = "42";
  receiver_->SetReplies(replies);
  auto client = Client();
  EXPECT_FALSE(client->HasMapping());
  EXPECT_EQ(client->MappingID(), "");

  // True is returned by the call that newly stores a mapping. Later calls return false although
  // the mapping is still held, so callers must ask HasMapping, not this result, whether the agent
  // is mapped.
  EXPECT_TRUE(client->ResolveMappingIfNeeded(Request("power_h"), 0s));
  EXPECT_TRUE(client->HasMapping());
  EXPECT_EQ(client->MappingID(), "42");
  auto calls = receiver_->CallsOf("GetAgentMappingInfo");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].message["agent_id"], "power_h");
  EXPECT_EQ(calls[0].message["hw_type"], "power");
  EXPECT_EQ(calls[0].message["server_serial"], "78ABCDE");
  EXPECT_THAT(log_.Out(), HasSubstr("[INFO] [application] Agent power_h mapped to item 42 on "
                                    "this server\n"));

  // Once found, no further request, whatever the server would say now.
  receiver_->SetReplies({});
  // Five hours is well past the one-hour interval, and the second call below has no interval at
  // all. The retry rule therefore cannot explain the silence; the stored mapping does.
  clock_.Advance(5h);
  EXPECT_FALSE(client->ResolveMappingIfNeeded(Request("power_h"), 1h));
  EXPECT_FALSE(client->ResolveMappingIfNeeded(Request("power_h"), 0s));
  EXPECT_EQ(receiver_->CallsOf("GetAgentMappingInfo").size(), 1u);
  EXPECT_EQ(client->MappingID(), "42");
}

TEST_F(AgentClientTest, UnmappedReplies) {
  // A mapping counts when the server sets the flag and also sends a non-empty id. Either one alone
  // leaves the client unmapped, including the row that sends 42 without the flag.
  struct Case {
    const char* name;
    bool found;
    std::string item_id;
  };
  const Case cases[] = {
      {"not found", false, ""},
      {"found with empty item id", true, ""},
      {"item id without found", false, "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receiver::Replies replies;
    replies.mapping_found = c.found;
    replies.mapping_item_id = c.item_id;
    receiver_->SetReplies(replies);
    // Each row needs a new client. The clock stands still, so a client reused from the row before
    // would still be inside its one-hour wait and would not ask at all.
    auto client = Client();
    EXPECT_FALSE(client->ResolveMappingIfNeeded(Request("Linux_h"), 1h));
    EXPECT_FALSE(client->HasMapping());
    EXPECT_EQ(client->MappingID(), "");
  }
  EXPECT_THAT(log_.Out(), HasSubstr("[INFO] [application] Agent Linux_h not yet mapped on this "
                                    "server, will retry in 1h0m0s\n"));
}

TEST_F(AgentClientTest, RetryWaitsForTheRetryInterval) {
  auto client = Client();
  // Counts the requests that reached the server. The return value is no substitute, since it is
  // false both when nothing was sent and when the answer was "not mapped".
  auto requests = [&] { return receiver_->CallsOf("GetAgentMappingInfo").size(); };

  // The first attempt is not held back, as there is no earlier one to measure from.
  EXPECT_FALSE(client->ResolveMappingIfNeeded(Request("Linux_h"), 1h));
  EXPECT_EQ(requests(), 1u);
  EXPECT_FALSE(client->ResolveMappingIfNeeded(Request("Linux_h"), 1h));
  clock_.Advance(59min + 59s);
  // 3599 of 3600 seconds have passed, so this call must still send nothing.
  EXPECT_FALSE(client->ResolveMappingIfNeeded(Request("Linux_h"), 1h));
  EXPECT_EQ(requests(), 1u);

  clock_.Advance(1s);  // exactly one hour after the first attempt
  receiver::Replies replies;
  replies.mapping_found = true;
  replies.mapping_item_id = "7";
  receiver_->SetReplies(replies);
  // Elapsed time now equals the interval, and equality is enough. It also shows that the calls
  // held back in between did not restart the wait: had the one a second ago counted as an attempt,
  // this one would be held too.
  EXPECT_TRUE(client->ResolveMappingIfNeeded(Request("Linux_h"), 1h));
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(client->MappingID(), "7");
}

TEST_F(AgentClientTest, ZeroRetryIntervalAsksEveryTime) {
  auto client = Client();
  // The clock does not move, so the elapsed time is 0 each time, which already satisfies an
  // interval of 0.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(client->ResolveMappingIfNeeded(Request("Linux_h"), 0s));
  EXPECT_EQ(receiver_->CallsOf("GetAgentMappingInfo").size(), 3u);
  EXPECT_THAT(log_.Out(), HasSubstr("will retry in 0s\n"));
}

TEST_F(AgentClientTest, FailedMappingRequestWarnsAndIsRetriedAfterTheInterval) {
  receiver_->SetFail("GetAgentMappingInfo", true);
  auto client = Client();
  EXPECT_FALSE(client->ResolveMappingIfNeeded(Request("Linux_h"), 1h));
  EXPECT_FALSE(client->HasMapping());
  // Comparing the whole error output, not a part of it, proves that there was exactly one warning.
  // The informational lines go to the other stream.
  EXPECT_EQ(log_.Err(),
            "[WARN] [application] Mapping request failed for agent Linux_h: rpc error: code = "
            "Unavailable desc = receiver told to fail GetAgentMappingInfo\n");

  // A failed attempt counts as an attempt.
  receiver_->SetFail("GetAgentMappingInfo", false);
  // The server would answer now, but the failed attempt was made at this same moment, so the
  // client has to wait out the hour.
  EXPECT_FALSE(client->ResolveMappingIfNeeded(Request("Linux_h"), 1h));
  EXPECT_EQ(receiver_->CallsOf("GetAgentMappingInfo").size(), 1u);
  clock_.Advance(1h);
  // The result is still false because the default reply holds no mapping. The count on the next
  // line is what shows that the request was sent.
  EXPECT_FALSE(client->ResolveMappingIfNeeded(Request("Linux_h"), 1h));
  EXPECT_EQ(receiver_->CallsOf("GetAgentMappingInfo").size(), 2u);
}

TEST_F(AgentClientTest, OverlappingRefreshesSendOneRequest) {
  // The first refresh hangs on the server; a second one in the meantime
  // finds the attempt already made and sends nothing.
  receiver_->SetDelay("GetAgentMappingInfo", 30s);
  // Declared before the thread that uses it, so the thread is joined before the client goes away.
  auto client = Client();
  std::jthread first([&] { (void)client->ResolveMappingIfNeeded(Request("Linux_h"), 1h); });
  // Waiting until the request has arrived makes sure that the calls really overlap. Without it the
  // second call could run first.
  ASSERT_TRUE(receiver_->WaitForCalls(1, 10s));
  // The first call has not returned yet, so the attempt must have been noted before its request
  // went out. Noting it when the reply arrives would let this call send a second request.
  EXPECT_FALSE(client->ResolveMappingIfNeeded(Request("Linux_h"), 1h));
  receiver_->Shutdown();  // releases the held reply
  // Joining first makes the count below final.
  first.join();
  EXPECT_EQ(receiver_->CallsOf("GetAgentMappingInfo").size(), 1u);
}

TEST_F(AgentClientTest, ReadersSeeNoMappingOrACompleteOne) {
  receiver::Replies replies;
  replies.mapping_found = true;
  replies.mapping_item_id = "item-4711";
  receiver_->SetReplies(replies);
  auto client = Client();
  std::atomic<bool> done{false};
  // Polls both getters while the main thread stores the mapping. The flag is read before the id on
  // purpose: in the other order, the id could be read as empty, the mapping stored, and the flag
  // then seen as set, which would look like a half-stored mapping.
  std::jthread reader([&] {
    while (!done) {
      bool has = client->HasMapping();
      std::string id = client->MappingID();
      // Read in this order, a set flag implies the id was stored before.
      if (has) EXPECT_EQ(id, "item-4711");
      else EXPECT_TRUE(id.empty() || id == "item-4711");
    }
  });
  // A non-fatal check is needed here. A fatal one would leave the test before done is set, and the
  // reader's destructor would then wait forever for a loop that does not end.
  EXPECT_TRUE(client->ResolveMappingIfNeeded(Request("power_h"), 0s));
  done = true;
}

// ---------------------------------------------------------------------------
// Sends, deadlines, cancellation

TEST_F(AgentClientTest, SendsDeliverTheirMessages) {
  auto client = Client();
  // Each message gets one recognisable value, enough to show that it arrived under the right
  // method with its content.
  linux::MetricBatch metrics;
  metrics.set_host_id("Linux_h");
  linux::ArchitectureBatch archs;
  archs.add_items()->set_item_id("Linux_h");
  linux::ItemPropertyObject props;
  (*(*props.mutable_items())["Linux_h"].mutable_properties())["version"] = "1.0";
  linux::SysLogEntryBatch logs;
  logs.add_entries()->set_message("oops");
  linux::ProcessSnapshotBatch snaps;
  snaps.add_snapshots()->set_reason("cpu");

  ASSERT_TRUE(client->SendMetricBatch(metrics).has_value());
  ASSERT_TRUE(client->SendArchitecture(archs).has_value());
  ASSERT_TRUE(client->SendItemProperties(props).has_value());
  ASSERT_TRUE(client->SendSysLogEntries(logs).has_value());
  ASSERT_TRUE(client->SendProcessSnapshots(snaps).has_value());

  // The sends ran one after another, so the recorded list follows the same order and can be
  // checked by index. The size is asserted first because the indexes depend on it.
  auto calls = receiver_->Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].method, "SendMetricBatch");
  EXPECT_EQ(calls[0].message["host_id"], "Linux_h");
  EXPECT_EQ(calls[1].method, "SendArchitecture");
  EXPECT_EQ(calls[1].message["items"][0]["item_id"], "Linux_h");
  EXPECT_EQ(calls[2].method, "SendItemProperties");
  EXPECT_EQ(calls[2].message["items"]["Linux_h"]["properties"]["version"], "1.0");
  EXPECT_EQ(calls[3].method, "SendSysLogEntries");
  EXPECT_EQ(calls[3].message["entries"][0]["message"], "oops");
  EXPECT_EQ(calls[4].method, "SendProcessSnapshots");
  EXPECT_EQ(calls[4].message["snapshots"][0]["reason"], "cpu");
}

// A request serialised beforehand (as the outbox keeps it) reaches the
// server as the same message, under its method, and a failure carries the
// status code the courier decides on.
TEST_F(AgentClientTest, SerializedRequestsGoOutUnderTheirMethod) {
  auto client = Client();
  linux::MetricBatch metrics;
  metrics.set_host_id("Linux_h");
  // A nested sample is added so that the comparison below covers more than a single top-level
  // field.
  auto* s = metrics.add_system_samples();
  s->set_item_id("Linux_h");
  linux::SysLogEntryBatch logs;
  logs.add_entries()->set_message("oops");
  // The ordinary send provides the reference that the serialised copy is compared with.
  ASSERT_TRUE(client->SendMetricBatch(metrics).has_value());
  EXPECT_TRUE(client->SendSerialized(CallKind::kMetricBatch, metrics.SerializeAsString()).ok());
  EXPECT_TRUE(client->SendSerialized(CallKind::kSysLogEntries, logs.SerializeAsString()).ok());
  auto calls = receiver_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].method, "SendMetricBatch");
  EXPECT_EQ(calls[1].message, calls[0].message);
  EXPECT_EQ(calls[2].method, "SendSysLogEntries");
  EXPECT_EQ(calls[2].message["entries"][0]["message"], "oops");

  receiver_->SetFailCode("SendArchitecture", 9);  // FAILED_PRECONDITION
  // An empty string is a valid encoding of a message whose fields are all unset, so the request
  // itself is well formed and the refusal comes from the receiver.
  auto refused = client->SendSerialized(CallKind::kArchitecture, "");
  EXPECT_EQ(refused.code, 9);
  EXPECT_EQ(refused.error,
            "rpc error: code = FailedPrecondition desc = receiver told to fail SendArchitecture");
  receiver_->Shutdown();
  auto down = client->SendSerialized(CallKind::kArchitecture, "");
  // A server that is gone gives 14, while the refusal above gave 9. The number lets a caller tell
  // the two apart without reading the text.
  EXPECT_EQ(down.code, 14);  // UNAVAILABLE
}

TEST_F(AgentClientTest, ReleasedConnectionIsMadeAgainByTheNextCall) {
  auto client = Client();
  EXPECT_FALSE(client->HoldsConnection());  // nothing before the first call
  EXPECT_EQ(client->ConnectionsMade(), 0u);

  // Empty messages are enough here, as the test is about connections, not content.
  ASSERT_TRUE(client->SendMetricBatch({}).has_value());
  ASSERT_TRUE(client->SendArchitecture({}).has_value());
  EXPECT_TRUE(client->HoldsConnection());
  EXPECT_EQ(client->ConnectionsMade(), 1u);  // kept between calls

  client->ReleaseConnection();
  EXPECT_FALSE(client->HoldsConnection());
  client->ReleaseConnection();  // nothing to release: no effect
  // The connection is made again without the caller asking for it. The counter is cumulative: one
  // connection for the two sends before the release and one for the two calls after it.
  ASSERT_TRUE(client->InitializeAgent("Linux_h").has_value());
  ASSERT_TRUE(client->SendSysLogEntries({}).has_value());
  EXPECT_EQ(client->ConnectionsMade(), 2u);
  // All four calls arrived, so neither the release nor the new connection lost one.
  EXPECT_EQ(receiver_->Calls().size(), 4u);
}

TEST_F(AgentClientTest, ReleaseDoesNotCutACallInFlight) {
  receiver_->SetDelay("SendSysLogEntries", 60s);
  auto client = Client();
  // Declared before the thread that writes to it, so it outlives that thread. It is read after the
  // join, when the write is finished.
  Status result;
  std::jthread sender([&] { result = client->SendSysLogEntries({}); });
  // Makes sure that the release below happens while the call is waiting for its reply, not before
  // it was sent.
  ASSERT_TRUE(receiver_->WaitForCalls(1, 10s));
  client->ReleaseConnection();
  // The client reports no connection at once, although the call is still running and later
  // succeeds. Whatever the call needs must therefore stay alive until it is done.
  EXPECT_FALSE(client->HoldsConnection());
  receiver_->SetDelay("SendSysLogEntries", 0ms);
  receiver_->Shutdown();  // lets the delayed reply go
  sender.join();
  EXPECT_TRUE(result.has_value()) << result.error().message;
}

TEST_F(AgentClientTest, SendFailureCarriesTheStatus) {
  receiver_->SetFail("SendArchitecture", true);
  auto client = Client();
  auto status = client->SendArchitecture({});
  ASSERT_FALSE(status.has_value());
  // Errors from sends carry the code name and the server's own text in one string, the same form
  // that the FormatRpcError test pins down.
  EXPECT_EQ(status.error().message,
            "rpc error: code = Unavailable desc = receiver told to fail SendArchitecture");
}

TEST_F(AgentClientTest, CallDeadlineFollowsTheClientConfig) {
  auto client = Client();
  // The timeout in the config is 0 until Initialize succeeds. Taken literally, it would make each
  // early call expire at once, so 60 seconds applies instead.
  EXPECT_EQ(client->CallDeadline(), 60s);  // zero config
  ASSERT_TRUE(client->InitializeAgent("Linux_h").has_value());
  EXPECT_EQ(client->CallDeadline(), 60s);
  ClientOptions options;
  options.call_deadline = 300ms;
  // A deadline given in the options takes precedence over that default.
  EXPECT_EQ(Client(options)->CallDeadline(), 300ms);
}

TEST_F(AgentClientTest, HangingServerIsAbandonedAtTheDeadline) {
  receiver_->SetDelay("SendMetricBatch", 60s);
  receiver_->SetDelay("GetAgentMappingInfo", 60s);
  receiver_->SetDelay("Initialize", 60s);
  ClientOptions options;
  // Initialize has a deadline of its own, so both are shortened. With delays of 60 seconds, 300
  // milliseconds leaves no doubt about which limit ended the calls.
  options.call_deadline = 300ms;
  options.initialize_deadline = 300ms;
  auto client = Client(options);

  auto sent = client->SendMetricBatch({});
  ASSERT_FALSE(sent.has_value());
  // The text after the code is left open, because the checks depend on the kind of error and not
  // on its wording.
  EXPECT_THAT(sent.error().message, HasSubstr("rpc error: code = DeadlineExceeded desc = "));

  auto init = client->InitializeAgent("Linux_h");
  ASSERT_FALSE(init.has_value());
  EXPECT_THAT(init.error().message, HasSubstr("code = DeadlineExceeded"));

  // Mapping lookup has no error to return: it answers false, and the reason is found in the log.
  EXPECT_FALSE(client->ResolveMappingIfNeeded(Request("Linux_h"), 1h));
  EXPECT_THAT(log_.Err(), HasSubstr("Mapping request failed for agent Linux_h: rpc error: code = "
                                    "DeadlineExceeded"));
}

TEST_F(AgentClientTest, StopRequestAbortsACallInFlight) {
  receiver_->SetDelay("SendSysLogEntries", 60s);
  auto client = Client();
  std::stop_source stop;
  Status result;
  std::jthread sender([&] { result = client->SendSysLogEntries({}, stop.get_token()); });
  // The request has to be on the server before the stop. Otherwise the test could end up covering
  // a stop requested before the call, which the next test does.
  ASSERT_TRUE(receiver_->WaitForCalls(1, 10s));
  stop.request_stop();
  sender.join();
  ASSERT_FALSE(result.has_value());
  // Checking the code matters as well as the failure: a call that ran into its deadline would also
  // fail, but as DeadlineExceeded.
  EXPECT_THAT(result.error().message, HasSubstr("rpc error: code = Canceled"));
}

TEST_F(AgentClientTest, StopRequestedBeforeTheCallCancelsIt) {
  auto client = Client();
  std::stop_source stop;
  // The stop comes before the call, so no later event will wake it. The client has to notice that
  // the token is already stopped.
  stop.request_stop();
  auto result = client->SendProcessSnapshots({}, stop.get_token());
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message, HasSubstr("code = Canceled"));
}

TEST_F(AgentClientTest, ServerDownMakesCallsFailNotCreation) {
  // Copied first, since the receiver that knows the address is destroyed on the next line.
  std::string address = receiver_->address();
  receiver_.reset();  // nobody listens on that port any more
  // The options are built by hand because the fixture's Client() asks the receiver for its
  // address, and there is none any more.
  ClientOptions options;
  options.logger = log_.Get("application");
  auto client = NewAgentClient(address, false, false, {}, options);
  // Creating a client does not contact the server, so an agent can start while the server is down.
  // The failure appears with the first call.
  ASSERT_TRUE(client.has_value()) << client.error().message;
  EXPECT_EQ((*client)->Address(), address);
  auto status = (*client)->SendMetricBatch({});
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().message, HasSubstr("rpc error: code = Unavailable desc = "));
}

// Needs neither fixture nor server, as the address is checked when the client is created. The
// message quotes the address, which makes an empty one visible.
TEST(NewAgentClient, RejectsAnEmptyAddress) {
  auto client = NewAgentClient("", false, false);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message, "invalid server address \"\"");
}

TEST(FormatRpcError, NamesTheCode) {
  EXPECT_EQ(FormatRpcError(14, "connection refused"),
            "rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(FormatRpcError(4, "Deadline Exceeded"),
            "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  EXPECT_EQ(FormatRpcError(1, "x"), "rpc error: code = Canceled desc = x");
  // An empty description keeps the separator and its trailing space.
  EXPECT_EQ(FormatRpcError(16, ""), "rpc error: code = Unauthenticated desc = ");
  // A number without a name is printed as it is, so an unexpected status is not lost.
  EXPECT_EQ(FormatRpcError(99, "?"), "rpc error: code = Code(99) desc = ?");
}

TEST(ClientSecurity, FromConfig) {
  AgentConfig config;
  // A config without the security section gives empty paths instead of touching the missing
  // section.
  EXPECT_EQ(ClientSecurity::FromConfig(config).ca_file, "");  // no section
  auto security = std::make_shared<SecurityConfig>();
  // Three different paths, so that swapped fields would be noticed.
  security->ca_file = "/etc/ca.pem";
  security->cert_file = "/etc/c.pem";
  security->key_file = "/etc/k.pem";
  config.SecurityConfig = security;
  ClientSecurity s = ClientSecurity::FromConfig(config);
  EXPECT_EQ(s.ca_file, "/etc/ca.pem");
  EXPECT_EQ(s.cert_file, "/etc/c.pem");
  EXPECT_EQ(s.key_file, "/etc/k.pem");
}

// ---------------------------------------------------------------------------
// TLS

// A CA, a server certificate for 127.0.0.1/localhost, a server certificate
// for another name, a client certificate (all signed by the CA), and an
// unrelated CA, made with the openssl tool.
class Certificates {
 public:
  Certificates() {
    // The order matters: the CA must exist before it can sign the three certificates. The chain
    // stops at the first failing command, so error_ describes the cause and not what follows from
    // it. Keys are written without a passphrase, as nobody is there to type one.
    ok_ = Run("openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
              "-keyout ca.key -out ca.crt -days 2 -subj '/CN=Vestro Test CA'") &&
          Run("openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
              "-keyout other.key -out other.crt -days 2 -subj '/CN=Other CA'") &&
          Leaf("server", "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n",
               "localhost", 2) &&
          Leaf("client", "extendedKeyUsage=clientAuth\n", "vestro-agent", 3) &&
          Leaf("wrong", "subjectAltName=DNS:elsewhere.example\nextendedKeyUsage=serverAuth\n",
               "elsewhere.example", 4);
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string Path(const std::string& name) const { return dir_.Join(name); }

 private:
  // Runs in the temporary directory, so the plain file names in the commands stay inside it. The
  // error output is kept just for failing commands, since openssl also prints there when all goes
  // well.
  bool Run(const std::string& command) {
    std::string out, err;
    int rc = vestro::testing::RunProgram("cd '" + dir_.path().string() + "' && " + command, out,
                                         err);
    if (rc != 0) error_ += command + ": " + err;
    return rc == 0;
  }
  // Makes a key with a signing request, then has the CA sign it. The extensions are passed in the
  // signing step because openssl does not by default copy them from the request. Each certificate
  // gets its own serial number, as an issuer must not use one twice.
  bool Leaf(const std::string& name, const std::string& ext, const std::string& cn, int serial) {
    dir_.Write(name + ".ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n" + ext);
    return Run("openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout " +
               name + ".key -out " + name + ".csr -subj '/CN=" + cn + "'") &&
           Run("openssl x509 -req -in " + name + ".csr -CA ca.crt -CAkey ca.key -set_serial " +
               std::to_string(serial) + " -days 2 -extfile " + name + ".ext -out " + name +
               ".crt");
  }

  TempDir dir_;
  bool ok_ = false;
  std::string error_;
};

// A server that insists on a client certificate signed by the test CA.
class MutualTlsServer {
 public:
  explicit MutualTlsServer(const Certificates& certs) {
    grpc::SslServerCredentialsOptions ssl(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    // These are the authorities that client certificates are checked against, not part of the
    // server's own identity.
    ssl.pem_root_certs = vestro::testing::ReadWholeFile(certs.Path("ca.crt"));
    // The key comes first and the certificate second in this pair.
    ssl.pem_key_cert_pairs.push_back({vestro::testing::ReadWholeFile(certs.Path("server.key")),
                                      vestro::testing::ReadWholeFile(certs.Path("server.crt"))});
    grpc::ServerBuilder builder;
    // The chosen port is written to port_ when the server starts, so address() is useful after
    // BuildAndStart and not earlier.
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~MutualTlsServer() {
    // A deadline of now cancels calls that are still open instead of waiting for them. The check
    // covers a server that did not start, for which BuildAndStart returns null.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Implements one method, which is all that Connect calls; the generated base class answers the
  // others with "unimplemented".
  class Service final : public linux::LinuxService::Service {
    grpc::Status Initialize(grpc::ServerContext*, const linux::InitializeRequest*,
                            linux::InitializeResponse* reply) override {
      reply->set_send_interval_seconds(300);
      reply->set_resolved_agent_id("mtls-ok");
      return grpc::Status::OK;
    }
  };
  // The server uses the service without owning it. Declared before server_, it is destroyed after
  // it.
  Service service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Shares one set of certificates between the tests, because making them takes eight openssl runs,
// while each test still gets its own TLS receiver.
class AgentClientTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new Certificates(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    // The constructor of Certificates cannot fail a test, so its result is checked here. If
    // openssl is missing or fails, each test stops with its error text.
    ASSERT_TRUE(certs_->ok()) << certs_->error();
    receiver::Options options;
    options.tls_cert_file = certs_->Path("server.crt");
    options.tls_key_file = certs_->Path("server.key");
    receiver_ = StartReceiver(options);
    ASSERT_NE(receiver_, nullptr);
  }

  // Ten seconds bound a connection that does not come about, so a rejected handshake cannot hold
  // up the suite for long.
  static ClientOptions Quick() {
    ClientOptions options;
    options.initialize_deadline = 10s;
    options.call_deadline = 10s;
    options.logger = Logger();  // silent
    return options;
  }

  // Initializes a client built with these settings; returns the error text,
  // or "" on success.
  static std::string Connect(const std::string& address, bool tls, bool skip_verify,
                             const ClientSecurity& security) {
    auto client = NewAgentClient(address, tls, skip_verify, security, Quick());
    // The prefix keeps a client that could not be created apart from a failed call, so a bad file
    // path cannot pass for a rejected handshake.
    if (!client) return "create: " + client.error().message;
    auto result = (*client)->InitializeAgent("Linux_h");
    if (!result) return result.error().message;
    return "";
  }

  static Certificates* certs_;
  std::unique_ptr<Receiver> receiver_;
};
// A static data member that is not inline needs this definition outside its class.
Certificates* AgentClientTlsTest::certs_ = nullptr;

TEST_F(AgentClientTlsTest, ServerVerification) {
  // With skip_verify set the CA file has no say: the second row connects although that CA did not
  // sign the server. With verification on, an empty ca_file means the system store, which cannot
  // know a CA made moments ago.
  struct Case {
    const char* name;
    bool tls;
    bool skip_verify;
    std::string ca_file;
    bool connects;
  };
  const Case cases[] = {
      {"skip verify", true, true, "", true},
      {"skip verify ignores an unrelated CA", true, true, certs_->Path("other.crt"), true},
      {"system store does not know the test CA", true, false, "", false},
      {"configured CA signed the server", true, false, certs_->Path("ca.crt"), true},
      {"configured CA did not sign the server", true, false, certs_->Path("other.crt"), false},
      {"plain client against a TLS server", false, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSecurity security;
    security.ca_file = c.ca_file;
    std::string error = Connect(receiver_->address(), c.tls, c.skip_verify, security);
    if (c.connects) {
      EXPECT_EQ(error, "");
    } else {
      // A failed handshake is reported as Unavailable, the same code as for a server that is not
      // there. The code alone therefore does not tell a certificate problem from a network one.
      EXPECT_THAT(error, HasSubstr("rpc error: code = Unavailable"));
    }
  }
}

TEST_F(AgentClientTlsTest, HostNameIsCheckedAgainstTheCertificate) {
  ClientSecurity security;
  security.ca_file = certs_->Path("ca.crt");
  EXPECT_EQ(Connect("localhost:" + std::to_string(receiver_->port()), true, false, security), "");

  // A certificate from the trusted CA, but for another name: refused unless
  // verification is off.
  receiver::Options options;
  // This certificate is signed by the CA that the client trusts, so the chain is in order and the
  // name is the one thing left to refuse.
  options.tls_cert_file = certs_->Path("wrong.crt");
  options.tls_key_file = certs_->Path("wrong.key");
  auto elsewhere = StartReceiver(options);
  ASSERT_NE(elsewhere, nullptr);
  EXPECT_THAT(Connect(elsewhere->address(), true, false, security),
              HasSubstr("rpc error: code = Unavailable"));
  EXPECT_EQ(Connect(elsewhere->address(), true, true, security), "");
}

TEST_F(AgentClientTlsTest, ClientCertificateIsPresented) {
  // The fixture's receiver does not ask for client certificates, so this test brings a server that
  // does.
  MutualTlsServer server(*certs_);
  ClientSecurity with_cert;
  with_cert.ca_file = certs_->Path("ca.crt");
  with_cert.cert_file = certs_->Path("client.crt");
  with_cert.key_file = certs_->Path("client.key");
  ClientSecurity without_cert;
  without_cert.ca_file = certs_->Path("ca.crt");

  EXPECT_EQ(Connect(server.address(), true, false, with_cert), "");
  // Skipping verification concerns the client's check of the server. The server still asks for a
  // certificate, so it must be sent in this mode too.
  EXPECT_EQ(Connect(server.address(), true, true, with_cert), "");  // also when not verifying
  EXPECT_THAT(Connect(server.address(), true, false, without_cert),
              HasSubstr("rpc error: code = Unavailable"));
  // Without a certificate the server refuses, and turning off the client's own checks does not
  // help.
  EXPECT_THAT(Connect(server.address(), true, true, ClientSecurity{}),
              HasSubstr("rpc error: code = Unavailable"));
}

TEST_F(AgentClientTlsTest, BadCertificateSettingsFailCreation) {
  TempDir dir;
  std::string junk = dir.Write("junk.pem", "not a certificate\n");
  std::string missing = dir.Join("missing.pem");
  struct Case {
    const char* name;
    // The braces in the rows fill ca_file, cert_file and key_file, in this order.
    ClientSecurity security;
    bool skip_verify;
    std::string error;
  };
  // Bad settings are reported when the client is created, before any connection. Certificate and
  // key problems count even when verification is off, as the rows with true show, because the pair
  // is still presented to the server. One half of the pair without the other is an error either
  // way.
  const Case cases[] = {
      {"missing CA", {missing, "", ""}, false,
       "failed to read CA file " + missing + ": open " + missing + ": no such file or directory"},
      {"CA without PEM", {junk, "", ""}, false, "CA file " + junk + " holds no PEM data"},
      {"missing certificate", {"", missing, certs_->Path("client.key")}, false,
       "failed to read certificate file " + missing + ": open " + missing +
           ": no such file or directory"},
      {"missing key, not verifying", {"", certs_->Path("client.crt"), missing}, true,
       "failed to read key file " + missing + ": open " + missing +
           ": no such file or directory"},
      {"certificate without key", {"", certs_->Path("client.crt"), ""}, false,
       "a client certificate needs both cert_file and key_file"},
      {"key without certificate", {"", "", certs_->Path("client.key")}, true,
       "a client certificate needs both cert_file and key_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewAgentClient(receiver_->address(), true, c.skip_verify, c.security);
    ASSERT_FALSE(client.has_value());
    // The full text is compared, path included, so the message names the file that has to be
    // corrected.
    EXPECT_EQ(client.error().message, c.error);
  }
}

TEST_F(AgentClientTlsTest, CertificateFilesAreIgnoredWithoutTls) {
  // Neither file exists, and the key is missing as well. With TLS on, either would stop the
  // creation; without it, the settings are not looked at.
  ClientSecurity security{"/nonexistent/ca.pem", "/nonexistent/c.pem", ""};
  // Nothing has to listen on this port, since no call is made.
  auto client = NewAgentClient("127.0.0.1:1", false, false, security, Quick());
  EXPECT_TRUE(client.has_value());
}

}  // namespace
}  // namespace vestro
