// What a server does not take waits for it: the manager driven pass by pass
// on a fake clock against recording receivers that are away for a while,
// refuse a message, answer without taking it, or come back after a restart
// of the agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>

#include "agent/delivery/courier.h"
#include "agent/delivery/spool.h"
#include "manager/manager_fixture.h"
#include "support/test_support.h"
#include "tools/receiver/receiver.h"

namespace vestro {
namespace {

using namespace std::chrono_literals;
using receiver::Receiver;
using testing::FakeSystem;
using testing::HostPass;
using testing::ManagerTest;
using testing::StartReceiver;

const std::vector<std::string> kSendMethods = {"SendMetricBatch", "SendArchitecture",
                                               "SendItemProperties", "SendSysLogEntries",
                                               "SendProcessSnapshots"};

// Pass n: the host's CPU metric cpu_usr = n and an interface, one kernel log
// entry "entry n" and one process snapshot stamped n; the host's topology
// label names the pass.
CollectionPass NumberedPass(const std::string& host, int n) {
  CollectionPass p = HostPass(host);
  MetricSet cpu;
  cpu.AddMetricValue("cpu_usr", std::to_string(n));
  p.metrics.AddEntityMetrics("server", host, cpu);
  p.syslogs.push_back({n, host, "err", "entry " + std::to_string(n), ""});
  ProcessSnapshot snap;
  snap.ItemId = host;
  snap.Timestamp = n;
  snap.Reason = "pass " + std::to_string(n);
  p.snapshots.push_back(snap);
  p.architectures.push_back(
      NewBasicArchitecture(host + "_fs.1", "fs of pass " + std::to_string(n), "fs", "fs", "linux"));
  return p;
}

// The cpu_usr values of the host samples the server took, in the order it
// received them.
std::vector<int> TakenSamples(const Receiver& r) {
  std::vector<int> out;
  for (const auto& c : r.TakenCallsOf("SendMetricBatch")) {
    for (const auto& s : c.message["system_samples"]) out.push_back(s["cpu_usr"].get<int>());
  }
  return out;
}

std::vector<std::string> TakenEntries(const Receiver& r) {
  std::vector<std::string> out;
  for (const auto& c : r.TakenCallsOf("SendSysLogEntries")) {
    for (const auto& e : c.message["entries"]) out.push_back(e["message"].get<std::string>());
  }
  return out;
}

std::vector<std::string> TakenSnapshots(const Receiver& r) {
  std::vector<std::string> out;
  for (const auto& c : r.TakenCallsOf("SendProcessSnapshots")) {
    for (const auto& s : c.message["snapshots"]) out.push_back(s.dump());
  }
  return out;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// The sum of one figure over the outbox WARN lines of `address`.
size_t DroppedSamples(const std::string& log, const std::string& address) {
  std::regex line("Outbox of server " + address + R"(: dropped (\d+) metric samples)");
  size_t total = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    total += std::stoul((*it)[1]);
  }
  return total;
}

class DeliveryTest : public ManagerTest {
 protected:
  // Passes numbered from 1 on.
  void NumberPasses(const std::string& host) {
    system_->SetPass([this, host] { return NumberedPass(host, ++pass_no_); });
  }
  void SetDelivery(int retry_hours, int outbox_mb, std::string spool_dir = "") {
    auto d = std::make_shared<DeliveryConfig>();
    d->retry_hours = retry_hours;
    d->outbox_mb = outbox_mb;
    d->spool_dir = std::move(spool_dir);
    system_->config.DeliveryConfig = d;
  }
  std::atomic<int> pass_no_{0};
};

TEST_F(DeliveryTest, AServerAwayForThreeHoursGetsEverythingOnceAndInOrder) {
  auto away = StartReceiver();
  auto near = StartReceiver();
  Manager& m = Make("Linux_h", false, {away.get(), near.get()});
  NumberPasses("Linux_h");
  away->RefuseFor(1h);  // until the test lets it back
  m.Init();
  Start();
  for (int i = 0; i < 180; ++i) NextPass();  // 12:01 .. 15:00

  // Meanwhile the other server received everything on time.
  EXPECT_EQ(TakenSamples(*near), Range(1, 180));
  EXPECT_TRUE(away->TakenCallsOf("SendMetricBatch").empty());
  auto waiting = m.Outboxes()[0].waiting;
  EXPECT_EQ(waiting.samples, 360u);  // 36 batches of five samples of two entities
  EXPECT_EQ(waiting.snapshots, 180u);
  EXPECT_EQ(m.Outboxes()[1].waiting.calls, 0u);
  EXPECT_NE(log_.Out().find("Outbox of server " + away->address() + ": "), std::string::npos);
  // One call tried per pass: the first failure ends the round.
  EXPECT_EQ(away->CallsOf("SendMetricBatch").size() + away->CallsOf("SendArchitecture").size() +
                away->CallsOf("SendSysLogEntries").size() +
                away->CallsOf("SendProcessSnapshots").size() +
                away->CallsOf("SendItemProperties").size(),
            180u);

  const size_t topology_before = away->TakenCallsOf("SendArchitecture").size();
  away->RefuseFor(0ms);
  NextPass();  // 15:01: the replay, paced
  NextPass();  // 15:02: the rest
  ASSERT_EQ(m.Outboxes()[0].waiting.calls, 0u);

  EXPECT_EQ(TakenSamples(*away), Range(1, 180));
  EXPECT_EQ(TakenEntries(*near).size(), 180u);  // flushed up to the quarter of 15:00
  EXPECT_EQ(TakenEntries(*away), TakenEntries(*near));
  EXPECT_EQ(TakenSnapshots(*away), TakenSnapshots(*near));
  // The newest topology only, in the form the other server got last.
  auto away_topology = away->TakenCallsOf("SendArchitecture");
  ASSERT_EQ(away_topology.size(), topology_before + 1);
  auto near_topology = near->TakenCallsOf("SendArchitecture");
  EXPECT_EQ(away_topology.back().message, near_topology.back().message);
  EXPECT_NE(log_.Out().find("Delivered "), std::string::npos);
  Stop();
}

TEST_F(DeliveryTest, ARefusedCallIsDroppedAndNothingElse) {
  auto server = StartReceiver();
  Manager& m = Make("Linux_h", false, {server.get()});
  NumberPasses("Linux_h");
  server->SetFailCode("SendMetricBatch", 3);  // INVALID_ARGUMENT
  m.Init();
  Start();
  for (int i = 0; i < 5; ++i) NextPass();  // the first batch is refused
  server->SetFailCode("SendMetricBatch", 0);
  for (int i = 0; i < 5; ++i) NextPass();
  Stop();
  EXPECT_EQ(TakenSamples(*server), Range(6, 10));
  EXPECT_EQ(server->CallsOf("SendMetricBatch").size(), 2u);  // never sent again
  EXPECT_EQ(m.Outboxes()[0].waiting.calls, 0u);
  EXPECT_NE(log_.Err().find("[WARN] [application] Server " + server->address() +
                            " refused a SendMetricBatch call, dropped: rpc error: code = "
                            "InvalidArgument"),
            std::string::npos)
      << log_.Err();
  EXPECT_NE(log_.Err().find("Outbox of server " + server->address() +
                            ": dropped 10 metric samples, 0 kernel log entries and 0 process "
                            "snapshots (1 call): 1 call refused by the server"),
            std::string::npos)
      << log_.Err();
  // Everything else went through.
  EXPECT_EQ(TakenSnapshots(*server).size(), 10u);
}

// The number of calls of the send methods the server received.
size_t SendCalls(const Receiver& r) {
  size_t n = 0;
  for (const auto& method : kSendMethods) n += r.CallsOf(method).size();
  return n;
}

TEST_F(DeliveryTest, AServerThatNeverTakesTheTopologyStillGetsEveryBatchOnTime) {
  auto server = StartReceiver();
  Manager& m = Make("Linux_h", false, {server.get()});
  NumberPasses("Linux_h");
  server->SetFailCode("SendArchitecture", 13);  // INTERNAL, as for a message it cannot decode
  m.Init();
  Start();
  for (int i = 1; i <= 10; ++i) {
    NextPass();
    // Each batch in the pass that made it.
    EXPECT_EQ(TakenSamples(*server), Range(1, i / 5 * 5)) << "pass " << i;
    EXPECT_EQ(TakenSnapshots(*server).size(), static_cast<size_t>(i));
  }
  // The topology of 12:01 was tried once a pass, each try counted (the
  // server took the pass's other calls), and dropped after the last.
  EXPECT_EQ(server->CallsOf("SendArchitecture").size(), kMaxCallTries);
  EXPECT_EQ(m.Outboxes()[0].waiting.calls, 0u);
  EXPECT_NE(log_.Err().find("[WARN] [application] Server " + server->address() +
                            " did not take 1 call after 5 counted tries, dropped: 1 "
                            "SendArchitecture call of "),
            std::string::npos)
      << log_.Err();
  EXPECT_NE(log_.Err().find("tried 5 times: rpc error: code = Internal desc = receiver told to "
                            "fail SendArchitecture"),
            std::string::npos)
      << log_.Err();
  EXPECT_NE(log_.Err().find("1 call the server did not take after 5 tries"), std::string::npos)
      << log_.Err();
  Stop();
}

TEST_F(DeliveryTest, AServerThatTakesNothingKeepsEverythingAndIsNotFloodedWithTries) {
  auto server = StartReceiver();
  Manager& m = Make("Linux_h", false, {server.get()});
  NumberPasses("Linux_h");
  for (const auto& method : kSendMethods) server->SetFailCode(method, 13);
  m.Init();
  Start();
  for (int i = 1; i <= 10; ++i) {
    NextPass();
    // A few calls a pass, however many wait.
    EXPECT_EQ(SendCalls(*server), i * kRoundEndAfterUntaken) << "pass " << i;
  }
  // Nothing was dropped: the server took nothing at all, as if it were away.
  auto waiting = m.Outboxes()[0].waiting;
  EXPECT_EQ(waiting.samples, 20u);  // two batches of five samples of two entities
  EXPECT_EQ(waiting.snapshots, 10u);
  EXPECT_EQ(log_.Err().find("dropped"), std::string::npos) << log_.Err();
  for (const auto& method : kSendMethods) server->SetFailCode(method, 0);
  NextPass();
  NextPass();
  EXPECT_EQ(m.Outboxes()[0].waiting.calls, 0u);
  auto taken = TakenSamples(*server);
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, Range(1, 10));
  EXPECT_EQ(TakenSnapshots(*server).size(), 12u);
  EXPECT_EQ(server->TakenCallsOf("SendArchitecture").size(), 1u);
  EXPECT_EQ(log_.Err().find("dropped"), std::string::npos) << log_.Err();
  Stop();
}

TEST_F(DeliveryTest, CallsOlderThanTheRetryHoursAreDroppedOldestFirst) {
  auto server = StartReceiver();
  Manager& m = Make("Linux_h", false, {server.get()});
  SetDelivery(1, 64);
  NumberPasses("Linux_h");
  server->RefuseFor(1h);
  m.Init();
  Start();
  for (int i = 0; i < 120; ++i) NextPass();  // 12:01 .. 14:00
  server->RefuseFor(0ms);
  NextPass();  // 14:01: what is not older than an hour goes out
  NextPass();
  // Batches are made at passes 5, 10, ..., 120; those of 13:05 on are
  // younger than an hour at 14:01.
  EXPECT_EQ(TakenSamples(*server), Range(61, 120));
  Stop();
  EXPECT_EQ(DroppedSamples(log_.Err(), server->address()), 120u);
  EXPECT_NE(log_.Err().find("older than 1h0m0s"), std::string::npos);
}

TEST_F(DeliveryTest, TheOutboxNeverHoldsMoreThanItsBound) {
  auto server = StartReceiver();
  Manager& m = Make("Linux_h", false, {server.get()});
  SetDelivery(24, 1);
  // About 150 KiB per sample: a batch of five fills most of a MiB.
  system_->SetPass([this] {
    CollectionPass p = NumberedPass("Linux_h", ++pass_no_);
    for (int i = 0; i < 2500; ++i) {
      MetricSet lan;
      lan.AddMetricValue("recv_bytes", std::to_string(1000000 + i));
      p.metrics.AddEntityMetrics("lan", "Linux_h.interface-with-a-long-name-" + std::to_string(i),
                                 lan);
    }
    return p;
  });
  server->RefuseFor(1h);
  m.Init();
  Start();
  size_t largest = 0;
  for (int i = 0; i < 20; ++i) {
    NextPass();
    largest = std::max(largest, m.Outboxes()[0].bytes);
  }
  EXPECT_LE(largest, size_t{1} << 20);
  server->RefuseFor(0ms);
  NextPass();
  // The newest batch made it; the older ones were dropped, and counted.
  auto taken = TakenSamples(*server);
  Stop();
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.back(), 20);
  const size_t per_sample = 2502;  // host, eth0 and 2500 interfaces
  EXPECT_EQ(DroppedSamples(log_.Err(), server->address()), (20 - taken.size()) * per_sample);
  EXPECT_NE(log_.Err().find("past the outbox bound of 1 MiB"), std::string::npos);
}

TEST_F(DeliveryTest, APowerHostsOutboxKeepsThatServersIds) {
  receiver::Replies mapped;
  mapped.mapping_found = true;
  mapped.mapping_item_id = "42";
  auto a = StartReceiver(mapped);
  auto b = StartReceiver();
  Manager& m = Make("power_h", true, {a.get(), b.get()});
  NumberPasses("power_h");
  m.Init();
  ASSERT_EQ(m.clientTargetID(*m.clients()[0]), "power_42");
  for (const auto& method : kSendMethods) a->SetFail(method, true);
  Start();
  for (int i = 0; i < 5; ++i) NextPass();
  for (const auto& method : kSendMethods) a->SetFail(method, false);
  NextPass();
  Stop();
  auto batches = a->TakenCallsOf("SendMetricBatch");
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches[0].message["host_id"], "power_42");
  EXPECT_EQ(batches[0].message["lan_samples"][0]["item_id"], "power_42.eth0");
  EXPECT_EQ(TakenSamples(*a), TakenSamples(*b));
  EXPECT_EQ(b->TakenCallsOf("SendMetricBatch")[0].message["host_id"], "power_h");
  for (const auto& c : a->TakenCallsOf("SendSysLogEntries")) {
    for (const auto& e : c.message["entries"]) EXPECT_EQ(e["item_id"], "power_42");
  }
}

TEST_F(DeliveryTest, AServerThatMissedThePropertiesGetsThemAtTheNextPass) {
  auto server = StartReceiver();
  Manager& m = Make("Linux_h", false, {server.get()});
  NumberPasses("Linux_h");
  server->SetFail("SendItemProperties", true);
  m.Init();
  Start();
  NextPass();  // 12:01, the first pass: its properties fail
  server->SetFail("SendItemProperties", false);
  NextPass();  // 12:02: not a quarter hour, but they are owed
  NextPass();  // 12:03: nothing owed any more
  EXPECT_EQ(server->TakenCallsOf("SendItemProperties").size(), 1u);
  EXPECT_EQ(server->CallsOf("SendItemProperties").size(), 2u);
  Stop();
}

TEST_F(DeliveryTest, RetryHoursZeroSendsEachCallOnce) {
  auto server = StartReceiver();
  Manager& m = Make("Linux_h", false, {server.get()});
  SetDelivery(0, 64);
  NumberPasses("Linux_h");
  server->SetFail("SendMetricBatch", true);
  m.Init();
  Start();
  for (int i = 0; i < 5; ++i) NextPass();
  server->SetFail("SendMetricBatch", false);
  for (int i = 0; i < 5; ++i) NextPass();
  Stop();
  EXPECT_EQ(TakenSamples(*server), Range(6, 10));
  EXPECT_EQ(m.Outboxes()[0].waiting.calls, 0u);
  // The calls after the failure in the same pass were not held back.
  EXPECT_EQ(TakenSnapshots(*server).size(), 10u);
}

// The spool: what the stop could not deliver is there at the next start and
// goes out once the server takes calls again, exactly once.
TEST_F(DeliveryTest, WhatTheStopCouldNotDeliverArrivesAfterARestart) {
  testing::TempDir dir;
  auto server = StartReceiver();
  const std::string spool = dir.Join("spool");
  {
    Manager& m = Make("Linux_h", false, {server.get()});
    SetDelivery(24, 64, spool);
    NumberPasses("Linux_h");
    server->RefuseFor(1h);
    m.Init();
    Start();
    for (int i = 0; i < 7; ++i) NextPass();  // one batch waits, two samples buffered
    Stop();                                  // the stop's flush fails as well
    EXPECT_NE(log_.Out().find("wait in its spool for the next start"), std::string::npos)
        << log_.Out() << log_.Err();
    manager_.reset();
  }
  EXPECT_FALSE(Spool::Peek(spool, server->address()).empty());
  server->RefuseFor(0ms);
  Manager& m = Make("Linux_h", false, {server.get()});
  SetDelivery(24, 64, spool);
  NumberPasses("Linux_h");  // numbers go on from 8
  m.Init();
  Start();
  NextPass();
  EXPECT_EQ(TakenSamples(*server), Range(1, 7));
  EXPECT_EQ(TakenSnapshots(*server).size(), 8u);
  EXPECT_TRUE(Spool::Peek(spool, server->address()).empty());
  Stop();
  EXPECT_EQ(TakenSamples(*server), Range(1, 8));
}

}  // namespace
}  // namespace vestro

namespace vestro {
namespace {

// A host whose topology is far above the call bound, with names in another
// encoding: every call the flushes make is one a strict server takes, and
// the parts of the topology together carry every record once.
TEST_F(DeliveryTest, BigTopologyAndBytesThatAreNotUtf8ReachAStrictServerWhole) {
  auto server = StartReceiver();
  Manager& m = Make("Linux_h", false, {server.get()});
  auto d = std::make_shared<DeliveryConfig>();
  d->max_call_mb = 1;
  system_->config.DeliveryConfig = d;
  std::set<std::string> items;
  system_->SetPass([&items] {
    CollectionPass p = HostPass("Linux_h");
    // About 3 MiB of topology: 3,000 records of a 1 KiB label each.
    for (int i = 0; i < 3000; ++i) {
      const std::string id = "Linux_h_fs." + std::to_string(i);
      p.architectures.push_back(
          NewBasicArchitecture(id, std::string(1024, 'a' + i % 26), "fs", "fs", "linux"));
      items.insert(id);
    }
    items.insert("Linux_h");
    items.insert("Linux_h.eth0");
    ProcessSnapshot snap;
    snap.ItemId = "Linux_h";
    snap.Timestamp = 1;
    snap.Reason = "hourly";
    ProcessInfo proc;
    proc.Pid = 7;
    proc.User = "ro\xfft";
    proc.Command = "/bin/sh -c \xc3\x28\xe2\x82";
    snap.Processes.push_back(proc);
    p.snapshots.push_back(snap);
    p.configurations.SetValue("Linux_h", "os_name", "Deb\xe9ian");
    return p;
  });
  m.Init();
  Start();
  NextPass();
  Stop();

  for (const auto& c : server->Calls()) EXPECT_TRUE(c.ok()) << c.method << " " << c.status;
  auto topology = server->TakenCallsOf("SendArchitecture");
  ASSERT_GE(topology.size(), 3u);
  std::multiset<std::string> seen;
  for (const auto& c : topology) {
    EXPECT_LE(c.message.dump().size(), size_t{2} << 20);
    for (const auto& item : c.message["items"]) seen.insert(item["item_id"].get<std::string>());
  }
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), items);
  for (const auto& id : items) EXPECT_EQ(seen.count(id), 1u) << id;  // none twice

  auto snapshots = server->TakenCallsOf("SendProcessSnapshots");
  ASSERT_EQ(snapshots.size(), 1u);
  const auto& proc = snapshots[0].message["snapshots"][0]["processes"][0];
  EXPECT_EQ(proc["user"], "ro?t");
  EXPECT_EQ(proc["command"], "/bin/sh -c ?(??");
  auto properties = server->TakenCallsOf("SendItemProperties");
  ASSERT_FALSE(properties.empty());
  EXPECT_EQ(properties[0].message["items"]["Linux_h"]["properties"]["os_name"], "Deb?ian");
}

}  // namespace
}  // namespace vestro
