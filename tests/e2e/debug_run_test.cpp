// The agent binary end to end: a debug run on the fixture host (see
// agent_run.h) against the recording receiver.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "agent/delivery/spool.h"
#include "e2e/agent_run.h"

namespace vestro {
namespace {

using receiver::Receiver;
using testing::AgentRun;
using testing::DebugRun;
using testing::LogCapture;
using testing::Methods;
using testing::RunOptions;
using testing::StartReceiver;
using testing::TempDir;

// Each test runs the agent to its end with its own directory and, where one is needed, its own
// receiver, so no state passes between tests. DebugRun returns only after the agent has exited, so
// the records are complete when they are read. The tests vary the server list, the extra
// configuration and the receiver's replies or failures, then look at the exit status, the console
// text and the recorded calls.
const std::string kHostUuid = testing::kFixtureHostUuid;

RunOptions SelfMonitoring() {
  RunOptions options;
  // The text goes in front of the servers section, so it has to be a complete top-level block
  // ending in a newline.
  options.extra_yaml = "agent:\n  self_monitoring: true\n";
  return options;
}

TEST(DebugRunTest, DeliversTheCollectedPassInOrder) {
  auto server = StartReceiver();
  ASSERT_TRUE(server);
  TempDir dir;
  auto run = DebugRun(dir, {server->address()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  // Console: connection test, the dump, the summary.
  EXPECT_NE(run.out.find("Testing connection to server(s)...\n"), std::string::npos);
  EXPECT_NE(run.out.find("  - " + server->address() + ": connected\n"), std::string::npos);
  EXPECT_NE(run.out.find("Connection OK. Collecting one minute of metric samples...\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("\n========== Collected data (debug) ==========\n"), std::string::npos);
  EXPECT_NE(run.out.find("  [linux] item=" + kHostUuid +
                         " label=\"fixture-host\" subsystem=server agentType=linux\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  [server]\n    uuid=" + kHostUuid + "\n"), std::string::npos);
  // The dump and the wire must agree: the batch below carries the same cpu_usr of 10.
  EXPECT_NE(run.out.find("      cpu_usr = 10\n"), std::string::npos);
  EXPECT_NE(run.out.find("\n============================================\n"), std::string::npos);
  EXPECT_NE(run.out.find("Debug run complete.\n"), std::string::npos);

  // Wire: the calls in their order.
  EXPECT_EQ(Methods(*server),
            (std::vector<std::string>{"Initialize", "GetAgentMappingInfo", "SendArchitecture",
                                      "SendItemProperties", "SendMetricBatch"}));
  auto init = server->CallsOf("Initialize").at(0).message;
  EXPECT_EQ(init["agent_id"], kHostUuid);

  // A copy with a name of its own, so that the reference to the host item below stays valid after
  // the recorded calls are gone.
  auto archs = server->CallsOf("SendArchitecture").at(0).message["items"];
  ASSERT_FALSE(archs.empty());
  // The machine's own item is expected last in the list. back() needs a list that is not empty,
  // hence the assertion above.
  const auto& host = archs.back();
  EXPECT_EQ(host["item_id"], kHostUuid);
  EXPECT_EQ(host["agent_type"], "linux");
  EXPECT_EQ(host["subsystem"], "server");
  EXPECT_EQ(host["label"], "fixture-host");
  bool interface_seen = false;
  // The whole list is searched, so the interface may stand at any position.
  for (const auto& a : archs) interface_seen |= a["item_id"] == kHostUuid + ".eth0";
  EXPECT_TRUE(interface_seen);

  auto props = server->CallsOf("SendItemProperties").at(0).message["items"][kHostUuid]["properties"];
  EXPECT_EQ(props["isBetterAndFunctional"], "yes");
  EXPECT_EQ(props["version"], "0.9.0-go");
  EXPECT_EQ(props["syslog"], "true");
  EXPECT_EQ(props["OS"], "Red Hat Enterprise Linux release 8.9 (Ootpa)");

  auto batch = server->CallsOf("SendMetricBatch").at(0).message;
  EXPECT_EQ(batch["host_id"], kHostUuid);
  // One pass gives one system sample; the assertion also keeps the index below in range.
  ASSERT_EQ(batch["system_samples"].size(), 1u);
  const auto& sample = batch["system_samples"][0];
  EXPECT_EQ(sample["item_id"], kHostUuid);
  EXPECT_EQ(sample["cpu_usr"], 10);
  EXPECT_EQ(sample["cpu_idle"], 85);
  // The utilization is all that is not idle, 100 - 85 = 15, and so more than the 10 of cpu_usr.
  EXPECT_EQ(sample["cpu_util"], 15);
  EXPECT_TRUE(sample.contains("mem_util"));
  EXPECT_TRUE(sample.contains("psi_cpu_some"));
  EXPECT_FALSE(batch["pgs_device_samples"].empty());
}

// The end of the dump lists what each server did not take, and what a
// running agent's spool holds for it (read only: the debug run never
// touches the spool).
TEST(DebugRunTest, ListsTheOutboxesAndTheSpool) {
  auto server = StartReceiver();
  ASSERT_TRUE(server);
  // Only this method fails. The other calls are taken, which is why the outbox line below counts
  // exactly one waiting call.
  server->SetFail("SendMetricBatch", true);
  TempDir dir;
  const std::string spool_dir = dir.Join("spool");
  {
    // Declared before the spool, so it is destroyed after it. The block closes the spool before
    // the agent starts, leaving only the files on disk for the run to find.
    LogCapture log;
    auto spool = Spool::Open(spool_dir, server->address(), log.Get("application"));
    ASSERT_TRUE(spool) << spool.error().message;
    OutboundCall waiting;
    waiting.kind = CallKind::kSysLogEntries;
    waiting.seq = 1;
    // The check below compares the date only; noon UTC falls on the 14th in every zone from UTC-12
    // to just below UTC+12.
    waiting.created_unix_ms = 1699963200000;  // 2023-11-14 12:00 UTC
    waiting.count = 3;
    // The body is no real message, so the 3 entries in the dump can only come from the count
    // stored with the call.
    waiting.request = "x";
    const OutboundCall* calls[] = {&waiting};
    ASSERT_TRUE((*spool)->Append(calls));
  }
  RunOptions options;
  options.extra_yaml = "delivery:\n  spool_dir: " + spool_dir + "\n";
  auto run = DebugRun(dir, {server->address()}, options);
  // A call that could not be delivered does not make the run fail: the status stays 0, and the
  // loss is reported on stderr.
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto at = run.out.find("\n-- Outboxes --\n  " + server->address() + ": 1 calls waiting (");
  ASSERT_NE(at, std::string::npos) << run.out;
  // The spool keeps a directory for each server, named by its key. The search starts at the outbox
  // line, so this line has to come after it.
  EXPECT_NE(run.out.find("    spool " + spool_dir + "/" + Spool::ServerKey(server->address()) +
                             ": 1 calls waiting (0 metric samples, 3 kernel log entries, 0 "
                             "process snapshots), the oldest from 2023-11-14 ",
                         at),
            std::string::npos)
      << run.out;
  EXPECT_LT(at, run.out.find("Debug run complete.\n"));
  // Still the one call appended above: the run neither removed it nor added its own undelivered
  // batch, which would make two.
  EXPECT_EQ(Spool::Peek(spool_dir, server->address()).size(), 1u);
  EXPECT_NE(run.err.find("could not be delivered and are lost"), std::string::npos) << run.err;
}

TEST(DebugRunTest, FirstServerDownSecondGetsEverything) {
  auto server = StartReceiver();
  ASSERT_TRUE(server);
  TempDir dir;
  // The unreachable server is named first, so the test shows that its failure does not keep the
  // next one from being served. One reachable server is enough for status 0.
  auto run = DebugRun(dir, {"127.0.0.1:1", server->address()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("  - 127.0.0.1:1: connection FAILED (rpc error: code = Unavailable"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  - " + server->address() + ": connected\n"), std::string::npos);
  // The same five calls in the same order as in a run with a single server.
  EXPECT_EQ(Methods(*server),
            (std::vector<std::string>{"Initialize", "GetAgentMappingInfo", "SendArchitecture",
                                      "SendItemProperties", "SendMetricBatch"}));
}

TEST(DebugRunTest, EveryCollectedKindArrivesUnderItsIds) {
  auto server = StartReceiver();
  ASSERT_TRUE(server);
  TempDir dir;
  auto run = DebugRun(dir, {server->address()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto archs = server->CallsOf("SendArchitecture").at(0).message["items"];
  std::map<std::string, nlohmann::json> by_id;
  for (const auto& a : archs) by_id[a["item_id"]] = a;
  // Interfaces (first IPv4 only, VLAN under its own name), swap devices.
  ASSERT_TRUE(by_id.count(kHostUuid + ".eth0.10"));
  // A missing id would be inserted as null by this lookup, and the comparison would then fail
  // without throwing.
  EXPECT_EQ(by_id[kHostUuid + ".eth0"]["parents"][0], kHostUuid);
  EXPECT_FALSE(by_id.count(kHostUuid + ".docker0"));
  EXPECT_FALSE(by_id.count(kHostUuid + ".lo"));
  int swap_devices = 0;
  // Each comparison adds 0 or 1, which counts the matching items.
  for (const auto& [id, a] : by_id) swap_devices += a["subsystem"] == "pgs_device";
  EXPECT_EQ(swap_devices, 2);
  auto items = server->CallsOf("SendItemProperties").at(0).message["items"];
  EXPECT_EQ(items[kHostUuid + ".eth0"]["properties"]["ip_address"], "10.0.2.15");
  auto batch = server->CallsOf("SendMetricBatch").at(0).message;
  for (const auto& s : batch["pgs_device_samples"]) {
    // Every device sample must refer to an item the architecture call announced, or its values
    // would belong to nothing known to the receiver.
    EXPECT_TRUE(by_id.count(s["item_id"].get<std::string>())) << s;
  }
  // The network collector only takes its baseline on the first pass.
  EXPECT_FALSE(batch.contains("lan_samples"));
}

TEST(DebugRunTest, SelfMonitoringTakesTheUuidFromTheFirstServer) {
  receiver::Replies replies;
  // The space and the newline are there on purpose: the id has to be trimmed before it is used, as
  // the second Initialize shows.
  replies.self_mon_uuid = " selfmon-7\n";
  auto server = StartReceiver(replies);
  ASSERT_TRUE(server);
  TempDir dir;
  auto run = DebugRun(dir, {server->address()}, SelfMonitoring());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto inits = server->CallsOf("Initialize");
  // The first call asks for the id, the second registers the agent under it.
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_FALSE(inits[0].message.contains("agent_id"));  // asked with an empty id
  EXPECT_EQ(inits[1].message["agent_id"], "selfmon-7");
  // Two spaces: one belongs to the message, the other to the reply, which is logged untrimmed.
  EXPECT_NE(run.out.find("Received self monitoring UUID:  selfmon-7"), std::string::npos) << run.out;
  // Everything is filed under the received id; the machine id is not used as the key here.
  auto props = server->CallsOf("SendItemProperties").at(0).message["items"]["selfmon-7"]["properties"];
  EXPECT_EQ(props["selfmonitoring"], "yes");
  EXPECT_EQ(server->CallsOf("SendMetricBatch").at(0).message["host_id"], "selfmon-7");
}

TEST(DebugRunTest, SelfMonitoringFallsBackToTheMachineId) {
  auto server = StartReceiver();
  ASSERT_TRUE(server);
  TempDir dir;
  // The first server is unreachable: the machine id is used.
  auto run = DebugRun(dir, {"127.0.0.1:1", server->address()},
                      SelfMonitoring());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Failed to initialize agent: rpc error: code = Unavailable"),
            std::string::npos)
      << run.out;
  // The first Initialize this server sees already carries the machine id. Had it been asked for an
  // id, the field would be absent as in the test above: only the first server is asked.
  EXPECT_EQ(server->CallsOf("Initialize").at(0).message["agent_id"], kHostUuid);
}

TEST(DebugRunTest, NoServerReachable) {
  TempDir dir;
  auto run = DebugRun(dir, {"127.0.0.1:1"});
  // Status 1 is the agent's own failure; a run cut off by the timeout command would give 124.
  EXPECT_EQ(run.status, 1);
  // The whole of stderr is compared, so any further line printed there fails the test.
  EXPECT_EQ(run.err, "Debug run failed: could not connect to any configured server, aborting\n");
}

}  // namespace
}  // namespace vestro
