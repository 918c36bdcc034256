// One call of each of the nine methods against the recording receiver, read
// back from the recorded JSON lines.
#include "tools/receiver/receiver.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "linux.grpc.pb.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using receiver::Options;
using receiver::Receiver;

// The sink appends to lines while gRPC calls are being served, so the vector is guarded by mu
// wherever the sink or a test touches it. The object lives on the heap because the sink keeps its
// address.
struct Started {
  std::unique_ptr<Receiver> receiver;
  std::unique_ptr<linux::LinuxService::Stub> stub;
  std::vector<std::string> lines;
  std::mutex mu;
};

// Replaces the caller's address and sink, so options passed in matter for the other settings
// alone. Port 0 lets the kernel pick a free port, and the stub then connects to the real one
// through address(). Returns null after a recorded failure, which is why the tests assert on the
// pointer first.
std::unique_ptr<Started> Start(Options options) {
  auto s = std::make_unique<Started>();
  options.address = "127.0.0.1:0";
  // Handing s back moves the unique_ptr, not the object, so this raw pointer still points at the
  // right Started after the return.
  auto* raw = s.get();
  options.sink = [raw](const std::string& line) {
    std::lock_guard lock(raw->mu);
    raw->lines.push_back(line);
  };
  auto r = Receiver::Start(std::move(options));
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  // EXPECT records the failure and goes on, and ASSERT cannot be used in a function that returns a
  // value, so the early return is written out.
  if (!r) return nullptr;
  s->receiver = std::move(*r);
  s->stub = linux::LinuxService::NewStub(
      grpc::CreateChannel(s->receiver->address(), grpc::InsecureChannelCredentials()));
  return s;
}

// A grpc::ClientContext serves a single call, so callers make a new one each time. The temporary
// in Ctx().get() lives to the end of the full expression, which covers the blocking call. The ten
// seconds turn a hung receiver into a failed status instead of a hung test.
std::unique_ptr<grpc::ClientContext> Ctx() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  return ctx;
}

TEST(ReceiverTest, RoundTripOfEveryMethod) {
  Options options;
  options.replies.send_interval_seconds = 120;
  options.replies.resolved_agent_id = "Linux_resolved";
  // The spaces around the value are deliberate: the reply has to carry it untrimmed.
  options.replies.self_mon_uuid = " self ";
  options.replies.mapping_found = true;
  options.replies.mapping_item_id = "42";
  auto s = Start(options);
  ASSERT_TRUE(s);
  google::protobuf::Empty empty;

  linux::InitializeRequest init;
  init.set_agent_id("Linux_h");
  linux::InitializeResponse init_reply;
  ASSERT_TRUE(s->stub->Initialize(Ctx().get(), init, &init_reply).ok());
  EXPECT_EQ(init_reply.send_interval_seconds(), 120);
  EXPECT_EQ(init_reply.resolved_agent_id(), "Linux_resolved");
  EXPECT_EQ(init_reply.self_mon_uuid(), " self ");

  linux::MappingRequest map;
  map.set_agent_id("Linux_h");
  map.set_hw_type("linux");
  linux::MappingResponse map_reply;
  ASSERT_TRUE(s->stub->GetAgentMappingInfo(Ctx().get(), map, &map_reply).ok());
  EXPECT_TRUE(map_reply.found());
  EXPECT_EQ(map_reply.item_id(), "42");

  linux::MetricBatch batch;
  batch.set_host_id("Linux_h");
  auto* sample = batch.add_system_samples();
  sample->mutable_time()->set_seconds(1700000000);
  sample->set_item_id("Linux_h");
  sample->set_cpu_usr(12);
  // Set to zero on purpose, while mem_total stays unset, so that the JSON read back below can tell
  // the two cases apart.
  sample->set_mem_util(0.0f);
  ASSERT_TRUE(s->stub->SendMetricBatch(Ctx().get(), batch, &empty).ok());

  linux::ArchitectureBatch archs;
  auto* a = archs.add_items();
  a->set_item_id("Linux_h");
  a->add_interfaces()->set_interface_item_id("");
  ASSERT_TRUE(s->stub->SendArchitecture(Ctx().get(), archs, &empty).ok());

  // Sends the item itself, not a batch. The pointer a still points into archs, which has to
  // outlive this call.
  ASSERT_TRUE(s->stub->SendInitialArchitecture(Ctx().get(), *a, &empty).ok());

  linux::PropertyMap props;
  (*props.mutable_properties())["version"] = "1";
  ASSERT_TRUE(s->stub->SendProperties(Ctx().get(), props, &empty).ok());

  linux::ItemPropertyObject items;
  (*items.mutable_items())["Linux_h"] = props;
  ASSERT_TRUE(s->stub->SendItemProperties(Ctx().get(), items, &empty).ok());

  linux::SysLogEntryBatch logs;
  auto* e = logs.add_entries();
  e->set_timestamp(1700000000);
  e->set_level("err");
  e->set_message("disk failed");
  ASSERT_TRUE(s->stub->SendSysLogEntries(Ctx().get(), logs, &empty).ok());

  linux::ProcessSnapshotBatch snaps;
  auto* snap = snaps.add_snapshots();
  snap->set_reason("CPU 83%");
  snap->add_processes()->set_pid(7);
  ASSERT_TRUE(s->stub->SendProcessSnapshots(Ctx().get(), snaps, &empty).ok());

  auto calls = s->receiver->Calls();
  // There is no wait before this count, so the test relies on a call being recorded by the time
  // its reply arrives. The calls block one after another, which also fixes their order.
  ASSERT_EQ(calls.size(), 9u);
  std::vector<std::string> methods;
  for (const auto& c : calls) methods.push_back(c.method);
  EXPECT_EQ(methods, (std::vector<std::string>{
                         "Initialize", "GetAgentMappingInfo", "SendMetricBatch", "SendArchitecture",
                         "SendInitialArchitecture", "SendProperties", "SendItemProperties",
                         "SendSysLogEntries", "SendProcessSnapshots"}));

  // The JSON lines read back: optional fields present exactly when set.
  std::vector<nlohmann::json> lines;
  {
    std::lock_guard lock(s->mu);
    for (const auto& l : s->lines) lines.push_back(nlohmann::json::parse(l));
  }
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0]["method"], "Initialize");
  EXPECT_EQ(lines[0]["message"]["agent_id"], "Linux_h");
  EXPECT_TRUE(lines[0].contains("received"));
  // Index 2 is the third call, SendMetricBatch. The reference stays valid because the vector does
  // not change any more.
  const auto& s0 = lines[2]["message"]["system_samples"][0];
  EXPECT_EQ(s0["cpu_usr"], 12);
  EXPECT_EQ(s0["mem_util"], 0);            // set to 0: present
  EXPECT_FALSE(s0.contains("mem_total"));  // unset: absent
  // 1700000000 seconds is 19675 whole days and 80000 seconds after the epoch, and 80000 seconds is
  // 22:13:20.
  EXPECT_EQ(s0["time"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(lines[3]["message"]["items"][0]["interfaces"][0]["interface_item_id"], "");
  EXPECT_FALSE(lines[3]["message"]["items"][0].contains("agent_mapping"));
  EXPECT_EQ(lines[6]["message"]["items"]["Linux_h"]["properties"]["version"], "1");
  EXPECT_EQ(lines[7]["message"]["entries"][0]["message"], "disk failed");
  EXPECT_EQ(lines[8]["message"]["snapshots"][0]["processes"][0]["pid"], 7);
}

TEST(ReceiverTest, FailAndDelayChosenMethods) {
  auto s = Start(Options{});
  ASSERT_TRUE(s);
  s->receiver->SetFail("SendMetricBatch", true);
  // The delay of 5 seconds is far above the 200 ms deadline below, so the client gives up first
  // and sees DEADLINE_EXCEEDED.
  s->receiver->SetDelay("SendArchitecture", std::chrono::milliseconds(5000));
  google::protobuf::Empty empty;
  auto status = s->stub->SendMetricBatch(Ctx().get(), linux::MetricBatch(), &empty);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  // Ctx() would not do here: its ten seconds outlast the delay, and the call would succeed.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  status = s->stub->SendArchitecture(&ctx, linux::ArchitectureBatch(), &empty);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // Failed and delayed calls are still recorded.
  EXPECT_EQ(s->receiver->Calls().size(), 2u);
  s->receiver->Shutdown();  // releases the delayed reply at once
}

TEST(ReceiverTest, RefusesEverythingForAWhileThenAnswers) {
  Options options;
  // An hour cannot run out during the test, so the refusal ends just where RefuseFor(0) ends it
  // below.
  options.refuse_for = std::chrono::hours(1);
  // Code 3 is INVALID_ARGUMENT. It concerns one method and shows once the general refusal is over.
  options.fail_codes["SendSysLogEntries"] = 3;
  auto s = Start(options);
  ASSERT_TRUE(s);
  google::protobuf::Empty empty;
  auto status = s->stub->SendMetricBatch(Ctx().get(), linux::MetricBatch(), &empty);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  s->receiver->RefuseFor(std::chrono::milliseconds(0));
  status = s->stub->SendMetricBatch(Ctx().get(), linux::MetricBatch(), &empty);
  EXPECT_TRUE(status.ok());
  status = s->stub->SendSysLogEntries(Ctx().get(), linux::SysLogEntryBatch(), &empty);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  auto calls = s->receiver->Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The recorded status is gRPC's numeric code, 14 for UNAVAILABLE, while the JSON line spells out
  // its name.
  EXPECT_EQ(calls[0].status, 14);
  EXPECT_NE(calls[0].line.find(R"("status":"UNAVAILABLE")"), std::string::npos) << calls[0].line;
  EXPECT_TRUE(calls[1].ok());
  // A call answered OK has no status entry in its line, so readers must take its absence as
  // success.
  EXPECT_EQ(calls[1].line.find("status"), std::string::npos);
  EXPECT_NE(calls[2].line.find(R"("status":"INVALID_ARGUMENT")"), std::string::npos);
  // Two SendMetricBatch calls were made and the first was refused: TakenCallsOf leaves that one
  // out.
  EXPECT_EQ(s->receiver->TakenCallsOf("SendMetricBatch").size(), 1u);
}

// A string field that is not valid UTF-8 does not decode: the receiver
// answers INTERNAL, as gRPC does, and records the call with the status's
// text and no message. Valid multibyte text passes as it is.
TEST(ReceiverTest, RefusesAStringFieldThatIsNotUtf8) {
  auto s = Start(Options{});
  ASSERT_TRUE(s);
  google::protobuf::Empty empty;
  // Wraps a typed stub method so that one loop can drive different request types with the same
  // text.
  struct Case {
    std::string method;
    std::function<grpc::Status(const std::string& text)> send;
  };
  // The text sits at different depths: in a message nested two levels down, in a map inside a map,
  // and in a direct field of a batch's item.
  const std::vector<Case> cases = {
      {"SendProcessSnapshots",
       [&](const std::string& text) {
         linux::ProcessSnapshotBatch batch;
         batch.add_snapshots()->add_processes()->set_user(text);
         return s->stub->SendProcessSnapshots(Ctx().get(), batch, &empty);
       }},
      {"SendItemProperties",
       [&](const std::string& text) {
         linux::ItemPropertyObject items;
         (*(*items.mutable_items())["Linux_h_job.7"].mutable_properties())["user"] = text;
         return s->stub->SendItemProperties(Ctx().get(), items, &empty);
       }},
      {"SendArchitecture",
       [&](const std::string& text) {
         linux::ArchitectureBatch batch;
         batch.add_items()->set_label(text);
         return s->stub->SendArchitecture(Ctx().get(), batch, &empty);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    s->receiver->ClearCalls();
    // Written as single characters because in a literal "\xffd" the hex escape would swallow the
    // d. The byte 0xff occurs nowhere in valid UTF-8. The C++ serializer does not stop it, so the
    // refusal comes from the receiving side, as the recorded call shows.
    auto status = c.send(std::string{'b', '\xff', 'd'});
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << status.error_message();
    // Valid text with characters beyond ASCII, the replacement character
    // among them.
    EXPECT_TRUE(c.send("caf\xc3\xa9 \xef\xbf\xbd").ok());
    auto calls = s->receiver->CallsOf(c.method);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].status, 13);
    EXPECT_EQ(calls[0].error, "request does not decode");
    // The message is an empty object and not null, so code that looks up keys in it works for
    // undecoded calls too.
    EXPECT_EQ(calls[0].message, nlohmann::json::object());
    EXPECT_NE(calls[0].line.find(R"("status":"INTERNAL")"), std::string::npos) << calls[0].line;
    EXPECT_TRUE(calls[1].ok());
    EXPECT_NE(calls[1].line.find("caf\xc3\xa9 \xef\xbf\xbd"), std::string::npos) << calls[1].line;
    EXPECT_EQ(s->receiver->TakenCallsOf(c.method).size(), 1u);
  }
}

// The window of recorded calls: the newest ones, at most keep_calls of them
// and keep_bytes of their lines; WaitForCalls counts every call, those let
// go included; ClearCalls empties the window and starts the count again.
TEST(ReceiverTest, KeepsABoundedWindowOfTheNewestCalls) {
  EXPECT_EQ(Options{}.keep_calls, 10'000u);
  EXPECT_EQ(Options{}.keep_bytes, size_t{256} << 20);
  // Every call's line has the same length: agent ids of one length.
  auto agent = [](int i) { return fmt::format("Linux_{:03}_", i) + std::string(100, 'x'); };
  // Measured with a real call instead of computed, since the line also holds fields the receiver
  // adds. The byte limits in the cases are multiples of it.
  size_t line_bytes = 0;
  {
    auto probe = Start(Options{});
    ASSERT_TRUE(probe);
    linux::InitializeRequest init;
    init.set_agent_id(agent(0));
    linux::InitializeResponse reply;
    ASSERT_TRUE(probe->stub->Initialize(Ctx().get(), init, &reply).ok());
    line_bytes = probe->receiver->Calls().at(0).line.size();
  }
  struct Case {
    std::string name;
    size_t keep_calls;
    size_t keep_bytes;
    std::vector<int> kept;  // of calls 0 to 5
  };
  // If a line took 400 bytes, "by bytes" would allow 1000: two lines take 800 and a third would
  // make 1200, so calls 4 and 5 stay. "bytes before count" shows that a sum equal to the limit
  // still fits. With one byte less than a line, not even the newest call is kept.
  const std::vector<Case> cases = {
      {"every call", 10, 100 * line_bytes, {0, 1, 2, 3, 4, 5}},
      {"by count", 3, 100 * line_bytes, {3, 4, 5}},
      {"by bytes", 10, 2 * line_bytes + line_bytes / 2, {4, 5}},
      {"bytes before count", 3, 2 * line_bytes, {4, 5}},
      {"a line above the bytes", 10, line_bytes - 1, {}},
      {"none", 0, 100 * line_bytes, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.keep_calls = c.keep_calls;
    options.keep_bytes = c.keep_bytes;
    auto s = Start(options);
    ASSERT_TRUE(s);
    for (int i = 0; i < 6; ++i) {
      linux::InitializeRequest init;
      init.set_agent_id(agent(i));
      linux::InitializeResponse reply;
      ASSERT_TRUE(s->stub->Initialize(Ctx().get(), init, &reply).ok());
    }
    // A timeout of zero tests the count as it stands. It must be six even in the cases where the
    // window is empty.
    EXPECT_TRUE(s->receiver->WaitForCalls(6, std::chrono::milliseconds(0)));
    std::vector<int> kept;
    for (const auto& call : s->receiver->Calls()) {
      ASSERT_EQ(call.line.size(), line_bytes);
      // "Linux_" has six characters, so the three digits start at position 6: "Linux_004_" gives
      // 4.
      kept.push_back(std::stoi(call.message["agent_id"].get<std::string>().substr(6, 3)));
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(s->receiver->CallsOf("Initialize").size(), c.kept.size());
    EXPECT_EQ(s->receiver->TakenCallsOf("Initialize").size(), c.kept.size());
    // Every line went to the sink all the same.
    {
      std::lock_guard lock(s->mu);
      EXPECT_EQ(s->lines.size(), 6u);
    }
    // The clearing also resets the count, so waiting for one call with no time to spare fails.
    s->receiver->ClearCalls();
    EXPECT_TRUE(s->receiver->Calls().empty());
    EXPECT_FALSE(s->receiver->WaitForCalls(1, std::chrono::milliseconds(0)));
  }
}

// A request above the receive limit is answered by gRPC with
// RESOURCE_EXHAUSTED naming both sizes; one at the limit is taken. gRPC's
// core refuses it before the receiver's code runs: it leaves no record.
TEST(ReceiverTest, RefusesARequestAboveItsReceiveLimit) {
  Options options;
  options.max_receive_bytes = 1 << 20;
  auto s = Start(options);
  ASSERT_TRUE(s);
  google::protobuf::Empty empty;
  // Builds a batch of exactly the given size. The first label makes the batch too large by the
  // framing bytes; the second label is shorter by that surplus. With 8 framing bytes, a target of
  // 1048576 gives a label of 1048568. It works because both label lengths have varints of the same
  // width, three bytes for 16384 to 2097151.
  auto batch_of = [](size_t bytes) {
    linux::ArchitectureBatch batch;
    batch.add_items()->set_label(std::string(bytes, 'x'));
    // The label's tag and length, and the item's, take the rest.
    batch.mutable_items(0)->set_label(std::string(bytes - (batch.ByteSizeLong() - bytes), 'x'));
    return batch;
  };
  auto at_limit = batch_of(1 << 20);
  ASSERT_EQ(at_limit.ByteSizeLong(), 1u << 20);
  EXPECT_TRUE(s->stub->SendArchitecture(Ctx().get(), at_limit, &empty).ok());
  auto above = batch_of((1 << 20) + 1);
  ASSERT_EQ(above.ByteSizeLong(), (1u << 20) + 1);
  auto status = s->stub->SendArchitecture(Ctx().get(), above, &empty);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // The wording is gRPC's own. 1048577 is one byte over 1 << 20, the smallest excess there is.
  EXPECT_EQ(status.error_message(), "Received message larger than max (1048577 vs. 1048576)");
  auto calls = s->receiver->CallsOf("SendArchitecture");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].ok());
  // The default limit stays 64 MiB.
  EXPECT_EQ(Options{}.max_receive_bytes, 64 << 20);
}

// The limit as the program's option: --max-receive-mb N.
TEST(ReceiverTest, ProgramTakesItsReceiveLimitInMiB) {
  testing::TempDir dir;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string err_file = dir.Join("receiver.err");
  pid_t pid = fork();
  if (pid == 0) {
    // The port file is the pipe: its line tells that the receiver is up.
    dup2(fds[1], 3);
    // The child's stderr goes to a file so that the parent can show it if no port arrives.
    if (!freopen(err_file.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(127);
    const char* argv[] = {
        VESTRO_RECEIVER_BINARY, "--listen", "127.0.0.1:0", "--port-file", "/dev/fd/3",
        "--max-receive-mb",     "1",        nullptr};
    execv(VESTRO_RECEIVER_BINARY, const_cast<char**>(argv));
    // Reached when execv fails. _exit ends the child without running the exit handlers copied from
    // the test process.
    _exit(127);
  }
  // While the parent held a write end, a child that died early would not produce an end of file,
  // and the read loop would sit out its timeout.
  close(fds[1]);
  // The loop below takes the port byte by byte up to the newline. It also stops at end of file or
  // after 60 seconds without a byte, and the port is then empty or cut short.
  pollfd p{fds[0], POLLIN, 0};
  std::string port;
  char c = 0;
  while (poll(&p, 1, 60000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') port += c;
  close(fds[0]);
  ASSERT_FALSE(port.empty()) << testing::ReadWholeFile(err_file);
  auto stub = linux::LinuxService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + port, grpc::InsecureChannelCredentials()));
  google::protobuf::Empty empty;
  // The value alone is as large as the limit, so the map's framing pushes the request over it.
  linux::PropertyMap props;
  (*props.mutable_properties())["k"] = std::string(1 << 20, 'x');
  auto status = stub->SendProperties(Ctx().get(), props, &empty);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "Received message larger than max (" +
                                        std::to_string(props.ByteSizeLong()) + " vs. 1048576)");
  (*props.mutable_properties())["k"] = std::string(1000, 'x');
  EXPECT_TRUE(stub->SendProperties(Ctx().get(), props, &empty).ok());
  kill(pid, SIGTERM);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  // WIFEXITED is false for a process killed by a signal, so the receiver has to handle SIGTERM and
  // exit with 0 by itself.
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;

  // 2047 MiB still fits a signed 32-bit byte count, while 2048 MiB is 2^31 bytes, one too many.
  // The other values are below the range, not whole or not a number.
  for (const char* bad : {"0", "2048", "-1", "1.5", "x"}) {
    std::string out, err;
    const int code = testing::RunProgram(
        std::string(VESTRO_RECEIVER_BINARY) + " --listen 127.0.0.1:0 --max-receive-mb " + bad, out,
        err);
    EXPECT_EQ(code, 2) << bad << "\n" << err;
    EXPECT_NE(err.find("vestro-receiver: bad --max-receive-mb (1 to 2047)"), std::string::npos)
        << bad << "\n"
        << err;
  }
  std::string out, err;
  EXPECT_EQ(testing::RunProgram(std::string(VESTRO_RECEIVER_BINARY) + " --help", out, err), 0);
  EXPECT_NE(out.find("--max-receive-mb N"), std::string::npos) << out;
}

TEST(ReceiverTest, AddressInUseFails) {
  auto s = Start(Options{});
  ASSERT_TRUE(s);
  // Goes to Receiver::Start directly, because the helper would replace the address with port 0.
  // gRPC servers on Linux can share a port through SO_REUSEPORT by default, so this passes only
  // while the receiver rules that out.
  Options clash;
  clash.address = s->receiver->address();
  auto r = Receiver::Start(clash);
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace vestro
