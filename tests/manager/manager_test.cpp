// The minute cycle, the buffers and their flush rules, the per-server id
// rewriting and send failures, against in-process recording receivers, on a
// fake clock.
#include "agent/manager/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "manager/manager_fixture.h"
#include "support/test_support.h"
#include "tools/receiver/receiver.h"

namespace vestro {
namespace {

using namespace std::chrono_literals;
using receiver::Receiver;
using testing::FakeSystem;
using testing::HostPass;
using testing::LogCapture;
using testing::ManagerTest;
using testing::StartReceiver;
using testing::WaitFor;

TEST_F(ManagerTest, PassesRunOnMinuteBoundariesAndBatchFiveSamples) {
  auto server = StartReceiver();
  Manager& m = Make("Linux_h", false, {server.get()});
  system_->SetPass([] { return HostPass("Linux_h"); });
  m.Init();
  EXPECT_EQ(system_->inits, 1);
  Start();
  std::vector<int64_t> times;
  for (int i = 0; i < 5; ++i) {
    NextPass();
    times.push_back(WallClock::to_time_t(clock_.Now()));
  }
  auto batches = WaitFor(*server, "SendMetricBatch", 1);
  Stop();
  ASSERT_EQ(batches.size(), 1u);
  const auto& msg = batches[0].message;
  EXPECT_EQ(msg["host_id"], "Linux_h");
  ASSERT_EQ(msg["system_samples"].size(), 5u);
  ASSERT_EQ(msg["lan_samples"].size(), 5u);
  for (int i = 0; i < 5; ++i) {
    // Passes at 12:01:00, 12:02:00, ... each with its own time.
    EXPECT_EQ(times[i], WallClock::to_time_t(LocalTime(2026, 3, 2, 12, 1 + i, 0)));
    EXPECT_EQ(msg["system_samples"][i]["cpu_usr"], 12);
    EXPECT_EQ(msg["system_samples"][i]["item_id"], "Linux_h");
  }
  std::set<std::string> stamps;
  for (const auto& s : msg["system_samples"]) stamps.insert(s["time"].get<std::string>());
  EXPECT_EQ(stamps.size(), 5u);
  EXPECT_NE(log_.Out().find("Collecting metrics at 2026-03-02 12:01:00.000000000"), std::string::npos);
}

// Between the bursts of sends no connection is held (an idle gRPC channel
// keeps the library's threads waking), and a pass that sends nothing
// connects to nothing.
TEST_F(ManagerTest, ConnectionsAreHeldOnlyWhileSending) {
  auto first = StartReceiver();
  auto second = StartReceiver();
  Manager& m = Make("Linux_h", false, {first.get(), second.get()});
  system_->SetPass([] { return HostPass("Linux_h"); });
  m.Init();
  auto held = [&] {
    size_t n = 0;
    for (const auto& c : m.clients()) n += c->HoldsConnection() ? 1 : 0;
    return n;
  };
  auto made = [&] {
    size_t n = 0;
    for (const auto& c : m.clients()) n += c->ConnectionsMade();
    return n;
  };
  ASSERT_EQ(m.clients().size(), 2u);
  EXPECT_EQ(held(), 0u);
  EXPECT_EQ(made(), 2u);  // Initialize

  Start();
  NextPass();  // the first pass flushes topology, properties and logs
  EXPECT_EQ(held(), 0u);
  EXPECT_EQ(made(), 4u);
  EXPECT_FALSE(first->CallsOf("SendArchitecture").empty());

  NextPass();  // 12:02: nothing to flush
  EXPECT_EQ(held(), 0u);
  EXPECT_EQ(made(), 4u);
  Stop();
}

TEST_F(ManagerTest, FirstPassFlushesThenQuarterHours) {
  auto server = StartReceiver();
  Manager& m = Make("Linux_h", false, {server.get()});
  std::atomic<int> pass_no{0};
  system_->SetPass([&] {
    CollectionPass p = HostPass("Linux_h");
    int n = ++pass_no;
    if (n == 1) {
      // Only the first pass reports this item.
      p.configurations.SetValue("Linux_h_fs.abc", "mount", "/data");
      p.syslogs.push_back({1, "Linux_h", "err", "first", ""});
    }
    if (n == 20) {  // the pass that adds at 12:20
      for (int i = 0; i < 2500; ++i) p.syslogs.push_back({i, "Linux_h", "err", "e", ""});
    }
    return p;
  });
  m.Init();
  Start();
  NextPass();  // 12:01, the first pass
  auto archs = WaitFor(*server, "SendArchitecture", 1);
  auto props = WaitFor(*server, "SendItemProperties", 1);
  auto logs = WaitFor(*server, "SendSysLogEntries", 1);
  ASSERT_EQ(archs.size(), 1u);
  ASSERT_EQ(props.size(), 1u);
  ASSERT_EQ(logs.size(), 1u);
  const auto& first_props = props[0].message["items"];
  EXPECT_EQ(first_props["Linux_h"]["properties"]["isBetterAndFunctional"], "yes");
  EXPECT_EQ(first_props["Linux_h"]["properties"]["version"], "0.9.0-go");
  EXPECT_FALSE(first_props["Linux_h"]["properties"].contains("selfmonitoring"));
  // The host record is in the topology.
  bool host_seen = false;
  for (const auto& a : archs[0].message["items"]) host_seen |= a["item_id"] == "Linux_h";
  EXPECT_TRUE(host_seen);

  for (int minute = 2; minute <= 14; ++minute) NextPass();
  EXPECT_EQ(server->CallsOf("SendArchitecture").size(), 1u);
  EXPECT_EQ(server->CallsOf("SendItemProperties").size(), 1u);
  NextPass();  // 12:15
  EXPECT_EQ(WaitFor(*server, "SendArchitecture", 2).size(), 2u);
  EXPECT_EQ(WaitFor(*server, "SendItemProperties", 2).size(), 2u);
  // Later passes carry no first-run properties of their own, but the buffer
  // keeps them.
  for (int minute = 16; minute <= 19; ++minute) NextPass();
  NextPass();  // 12:20: 2500 entries, not the first pass and not a quarter
  auto syslog_calls = WaitFor(*server, "SendSysLogEntries", 4);
  ASSERT_EQ(syslog_calls.size(), 4u);
  EXPECT_EQ(syslog_calls[1].message["entries"].size(), 1000u);
  EXPECT_EQ(syslog_calls[2].message["entries"].size(), 1000u);
  EXPECT_EQ(syslog_calls[3].message["entries"].size(), 500u);
  for (int minute = 21; minute <= 30; ++minute) NextPass();
  auto at_half = WaitFor(*server, "SendItemProperties", 3);
  Stop();
  ASSERT_EQ(at_half.size(), 3u);
  const auto& items = at_half[2].message["items"];
  EXPECT_EQ(items["Linux_h_fs.abc"]["properties"]["mount"], "/data");
  EXPECT_EQ(items["Linux_h"]["properties"]["isBetterAndFunctional"], "yes");
}

// Each quarter flushes once, however late its add comes: a pass held up
// past the boundary minute (a slow server, a long command) still flushes.
TEST(QuarterClockTest, EachQuarterFlushesOnceHoweverLate) {
  struct Case {
    const char* name;
    std::vector<std::pair<TimePoint, bool>> adds;  // time, expected flush
  } cases[] = {
      {"late add after the boundary",
       {{LocalTime(2026, 3, 2, 12, 0, 30), true}, {LocalTime(2026, 3, 2, 12, 16, 40), true}}},
      {"two adds in one quarter",
       {{LocalTime(2026, 3, 2, 12, 0, 30), true},
        {LocalTime(2026, 3, 2, 12, 15, 5), true},
        {LocalTime(2026, 3, 2, 12, 16, 0), false},
        {LocalTime(2026, 3, 2, 12, 29, 59), false},
        {LocalTime(2026, 3, 2, 12, 30, 0), true}}},
      {"a quarter skipped entirely",
       {{LocalTime(2026, 3, 2, 12, 0, 30), true}, {LocalTime(2026, 3, 2, 12, 47, 0), true}}},
      {"clock set back a little",
       {{LocalTime(2026, 3, 2, 12, 10, 0), true},
        {LocalTime(2026, 3, 2, 12, 15, 5), true},
        {LocalTime(2026, 3, 2, 12, 14, 50), false},
        {LocalTime(2026, 3, 2, 12, 15, 10), false},
        {LocalTime(2026, 3, 2, 12, 30, 2), true}}},
      {"clock set back an hour",
       {{LocalTime(2026, 3, 2, 13, 0, 30), true},
        {LocalTime(2026, 3, 2, 12, 0, 30), false},
        {LocalTime(2026, 3, 2, 12, 1, 0), false},
        {LocalTime(2026, 3, 2, 12, 15, 0), true}}},
  };
  for (const auto& c : cases) {
    QuarterClock q;
    for (size_t i = 0; i < c.adds.size(); ++i) {
      EXPECT_EQ(q.Crossed(c.adds[i].first, i == 0), c.adds[i].second)
          << c.name << ", add " << i << " at " << FormatLocalTime(c.adds[i].first);
    }
  }
}

TEST_F(ManagerTest, APassThatAddsLateInTheQuarterStillFlushes) {
  auto server = StartReceiver();
  Manager& m = Make("Linux_h", false, {server.get()});
  system_->SetPass([] { return HostPass("Linux_h"); });
  m.Init();
  Start();
  NextPass();  // 12:01, the first pass flushes
  ASSERT_EQ(server->CallsOf("SendArchitecture").size(), 1u);
  // The next pass adds at 12:16:40, past minute 15.
  PassAt(LocalTime(2026, 3, 2, 12, 16, 40));
  EXPECT_EQ(server->CallsOf("SendArchitecture").size(), 2u);
  EXPECT_EQ(server->CallsOf("SendItemProperties").size(), 2u);
  NextPass();  // 12:17: nothing more in this quarter
  EXPECT_EQ(server->CallsOf("SendArchitecture").size(), 2u);
  Stop();
}

TEST_F(ManagerTest, ChangedTopologyRecordIsSentOnceInItsLatestForm) {
  auto server = StartReceiver();
  Manager& m = Make("Linux_h", false, {server.get()});
  std::atomic<int> pass_no{0};
  system_->SetPass([&] {
    CollectionPass p;
    int n = ++pass_no;
    Architecture fs = NewBasicArchitecture("Linux_h_fs.1", n < 9 ? "old" : "new", "fs", "fs", "linux");
    p.architectures.push_back(fs);
    return p;
  });
  m.Init();
  Start();
  for (int minute = 1; minute <= 15; ++minute) NextPass();
  auto archs = WaitFor(*server, "SendArchitecture", 2);
  Stop();
  ASSERT_EQ(archs.size(), 2u);
  int fs_records = 0;
  for (const auto& a : archs[1].message["items"]) {
    if (a["item_id"] == "Linux_h_fs.1") {
      ++fs_records;
      EXPECT_EQ(a["label"], "new");
    }
  }
  EXPECT_EQ(fs_records, 1);
}

TEST_F(ManagerTest, StalePropertyItemsAreDroppedAfterADayButNeverTheHost) {
  auto server = StartReceiver();
  Manager& m = Make("Linux_h", false, {server.get()});
  m.Init();
  ConfigurationMetricsCollection first;
  first.SetValue("Linux_h", "version", "1");
  first.SetValue("Linux_h_job.7", "cmd", "short-lived");
  m.AddConfigurations(first);  // first run: flushed
  ASSERT_TRUE(m.WaitForDeliveries());
  clock_.Advance(25h);
  ConfigurationMetricsCollection later;
  later.SetValue("Linux_h.eth0", "mac_address", "aa");
  clock_.Set(std::chrono::floor<std::chrono::hours>(clock_.Now()));  // minute 0: flush
  m.AddConfigurations(later);
  auto props = WaitFor(*server, "SendItemProperties", 2);
  ASSERT_EQ(props.size(), 2u);
  const auto& items = props[1].message["items"];
  EXPECT_TRUE(items.contains("Linux_h"));
  EXPECT_TRUE(items.contains("Linux_h.eth0"));
  EXPECT_FALSE(items.contains("Linux_h_job.7"));
}

TEST_F(ManagerTest, PowerHostMappedOnOneServerOnly) {
  receiver::Replies mapped;
  mapped.mapping_found = true;
  mapped.mapping_item_id = "42";
  auto a = StartReceiver(mapped);
  auto b = StartReceiver();
  Manager& m = Make("power_h", true, {a.get(), b.get()});
  system_->SetPass([] {
    CollectionPass p = HostPass("power_h");
    p.syslogs.push_back({1, "power_h", "err", "x", ""});
    ProcessSnapshot s;
    s.ItemId = "power_h";
    s.Reason = "hourly";
    p.snapshots.push_back(s);
    return p;
  });
  m.Init();  // a POWER host asks every server once, at start-up
  EXPECT_TRUE(m.remap_on_mapping());
  EXPECT_EQ(a->CallsOf("GetAgentMappingInfo").size(), 1u);
  EXPECT_EQ(b->CallsOf("GetAgentMappingInfo").size(), 1u);
  Start();
  for (int i = 0; i < 5; ++i) NextPass();
  WaitFor(*a, "SendMetricBatch", 1);
  WaitFor(*b, "SendMetricBatch", 1);
  Stop();

  auto a_metrics = a->CallsOf("SendMetricBatch").at(0).message;
  EXPECT_EQ(a_metrics["host_id"], "power_42");
  EXPECT_EQ(a_metrics["system_samples"][0]["item_id"], "power_42");
  EXPECT_EQ(a_metrics["lan_samples"][0]["item_id"], "power_42.eth0");
  auto b_metrics = b->CallsOf("SendMetricBatch").at(0).message;
  EXPECT_EQ(b_metrics["host_id"], "power_h");
  EXPECT_EQ(b_metrics["lan_samples"][0]["item_id"], "power_h.eth0");

  auto host_record = [](const nlohmann::json& batch, const std::string& id) {
    for (const auto& r : batch["items"]) {
      if (r["item_id"] == id) return r;
    }
    return nlohmann::json();
  };
  auto a_arch = a->CallsOf("SendArchitecture").at(0).message;
  EXPECT_EQ(host_record(a_arch, "power_42")["agent_mapping"], "42");
  EXPECT_EQ(host_record(a_arch, "power_42.eth0")["parents"][0], "power_42");
  auto b_arch = b->CallsOf("SendArchitecture").at(0).message;
  EXPECT_FALSE(host_record(b_arch, "power_h").is_null());
  EXPECT_FALSE(host_record(b_arch, "power_h").contains("agent_mapping"));

  EXPECT_TRUE(a->CallsOf("SendItemProperties").at(0).message["items"].contains("power_42.eth0"));
  EXPECT_TRUE(b->CallsOf("SendItemProperties").at(0).message["items"].contains("power_h.eth0"));
  EXPECT_EQ(a->CallsOf("SendSysLogEntries").at(0).message["entries"][0]["item_id"], "power_42");
  EXPECT_EQ(b->CallsOf("SendSysLogEntries").at(0).message["entries"][0]["item_id"], "power_h");
  EXPECT_EQ(a->CallsOf("SendProcessSnapshots").at(0).message["snapshots"][0]["item_id"], "power_42");
  EXPECT_EQ(b->CallsOf("SendProcessSnapshots").at(0).message["snapshots"][0]["item_id"], "power_h");
}

TEST_F(ManagerTest, NonPowerHostMappingOnlyMarksTheHostRecord) {
  receiver::Replies mapped;
  mapped.mapping_found = true;
  mapped.mapping_item_id = "42";
  auto a = StartReceiver(mapped);
  auto b = StartReceiver();
  Manager& m = Make("Linux_h", false, {a.get(), b.get()});
  system_->SetPass([] { return HostPass("Linux_h"); });
  m.Init();
  EXPECT_FALSE(m.remap_on_mapping());
  EXPECT_TRUE(a->CallsOf("GetAgentMappingInfo").empty());  // first asked on the first pass
  Start();
  // The first pass flushes its topology while its mapping refresh may still
  // run; the quarter-hour flush carries the mapping.
  for (int minute = 1; minute <= 15; ++minute) NextPass();
  Stop();
  EXPECT_EQ(a->CallsOf("GetAgentMappingInfo").size(), 1u);
  auto a_arch = a->CallsOf("SendArchitecture").at(1).message;
  auto b_arch = b->CallsOf("SendArchitecture").at(1).message;
  bool host_seen = false;
  for (const auto& r : a_arch["items"]) {
    if (r["item_id"] == "Linux_h") {
      host_seen = true;
      EXPECT_EQ(r["agent_mapping"], "42");
    } else {
      EXPECT_FALSE(r.contains("agent_mapping"));
    }
  }
  EXPECT_TRUE(host_seen);
  for (const auto& r : b_arch["items"]) EXPECT_FALSE(r.contains("agent_mapping"));
  // Ids are not rewritten for a host that is not a POWER partition.
  EXPECT_TRUE(a->CallsOf("SendItemProperties").at(0).message["items"].contains("Linux_h.eth0"));
  EXPECT_EQ(a->CallsOf("SendMetricBatch").at(0).message["host_id"], "Linux_h");
}

TEST_F(ManagerTest, UnmappedServerIsAskedAgainOnlyAfterAnHour) {
  receiver::Replies empty_item;
  empty_item.mapping_found = true;  // found but no item id: not mapped
  auto a = StartReceiver(empty_item);
  Manager& m = Make("Linux_h", false, {a.get()});
  m.Init();
  Start();
  for (int i = 0; i < 30; ++i) NextPass();  // 12:01 to 12:30, asked at 12:01
  EXPECT_EQ(a->CallsOf("GetAgentMappingInfo").size(), 1u);
  // Half an hour later: the loop, asleep until 12:31, wakes for one pass at
  // 13:00, 59 minutes after the request.
  PassAt(clock_.Now() + 30min);
  EXPECT_EQ(a->CallsOf("GetAgentMappingInfo").size(), 1u);
  NextPass();  // 13:01, an hour after the request
  Stop();
  EXPECT_EQ(a->CallsOf("GetAgentMappingInfo").size(), 2u);
}

TEST_F(ManagerTest, AFailingServerDoesNotStopTheNextAndTheBufferEmpties) {
  auto a = StartReceiver();
  auto b = StartReceiver();
  a->SetFail("SendMetricBatch", true);
  Manager& m = Make("Linux_h", false, {a.get(), b.get()});
  m.Init();
  for (int i = 0; i < 10; ++i) {
    TimestampedMetricsCollection s;
    s.Timestamp = 1000 + i;
    MetricSet cpu;
    cpu.AddMetricValue("cpu_usr", "1");
    s.Metrics.AddEntityMetrics("server", "Linux_h", cpu);
    m.AddMetricsSample(s);
  }
  ASSERT_TRUE(m.WaitForDeliveries());
  auto b_batches = b->CallsOf("SendMetricBatch");
  ASSERT_EQ(b_batches.size(), 2u);
  // Each batch holds its own five samples: the buffer was emptied although
  // server A failed.
  EXPECT_EQ(b_batches[0].message["system_samples"].size(), 5u);
  EXPECT_EQ(b_batches[1].message["system_samples"].size(), 5u);
  EXPECT_EQ(b_batches[1].message["system_samples"][0]["time"].get<std::string>(),
            "1970-01-01T00:16:45Z");  // 1005: the sixth sample
  // Server A refused the first batch with UNAVAILABLE: that ends its round,
  // so the second waits behind the first in its outbox for the next pass.
  EXPECT_EQ(a->CallsOf("SendMetricBatch").size(), 1u);
  auto outboxes = m.Outboxes();
  ASSERT_EQ(outboxes.size(), 2u);
  EXPECT_EQ(outboxes[0].waiting.calls, 2u);
  EXPECT_EQ(outboxes[0].waiting.samples, 10u);
  EXPECT_EQ(outboxes[1].waiting.calls, 0u);
  EXPECT_NE(log_.Err().find("[ERROR] [application] Failed to send metrics to client: "),
            std::string::npos);
  EXPECT_NE(log_.Out().find("Successfully sent metrics to client Linux_h"), std::string::npos);
}

TEST_F(ManagerTest, AHangingServerIsAbandonedAtTheCallDeadline) {
  auto a = StartReceiver();
  auto b = StartReceiver();
  a->SetDelay("SendArchitecture", 60s);
  Manager& m = Make("Linux_h", false, {a.get(), b.get()}, 300ms);
  m.Init();
  m.AddArchitectures({NewBasicArchitecture("Linux_h", "h", "linux", "server", "linux")});
  // Each server has its own courier: B is not held up by A.
  EXPECT_EQ(WaitFor(*b, "SendArchitecture", 1).size(), 1u);
  ASSERT_TRUE(m.WaitForDeliveries());
  EXPECT_NE(log_.Err().find("Failed to send architectures to client: "), std::string::npos);
  a->Shutdown();
}

TEST_F(ManagerTest, NoClientsStillRunsTheFlushRules) {
  Manager& m = Make("Linux_h", false, {});
  m.Init();
  for (int i = 0; i < 5; ++i) m.AddMetricsSample(TimestampedMetricsCollection{i, {}});
  m.AddSysLogs(std::vector<SyslogEntry>(3));
  EXPECT_TRUE(m.clients().empty());
  EXPECT_NE(log_.Out().find("Adding 3 syslogs to buffer"), std::string::npos);
}

TEST_F(ManagerTest, ResolvedAgentIdReplacesTheHostUuidBeforeRegistration) {
  receiver::Replies resolved;
  resolved.resolved_agent_id = "Linux_x";
  auto a = StartReceiver(resolved);
  auto b = StartReceiver();
  Manager& m = Make("Linux_h", false, {a.get(), b.get()});
  m.Init();
  EXPECT_EQ(system_->GetHostId(), "Linux_x");
  EXPECT_EQ(system_->RegisteredId(), "Linux_x");
  EXPECT_EQ(a->CallsOf("Initialize").at(0).message["agent_id"], "Linux_h");
  // Both servers are introduced at once: B again, with the new id, once A
  // has resolved it (its first introduction, with the old id, may or may
  // not have reached it).
  EXPECT_EQ(b->CallsOf("Initialize").back().message["agent_id"], "Linux_x");
  EXPECT_NE(log_.Out().find("Server " + a->address() + " resolved agent id Linux_h -> Linux_x, updating"),
            std::string::npos);
  EXPECT_NE(log_.Out().find("Created gRPC client: {300 0 5 60 }"), std::string::npos);
}

TEST_F(ManagerTest, UnreachableServerIsKeptWithZeroSettings) {
  auto b = StartReceiver();
  Manager& m = Make("Linux_h", false, {b.get()});
  system_->config.Servers.insert(system_->config.Servers.begin(), "127.0.0.1:1");
  m.Init();
  EXPECT_EQ(m.clients().size(), 2u);
  EXPECT_NE(log_.Err().find("Failed to initialize gRPC client for 127.0.0.1:1: "), std::string::npos);
  EXPECT_NE(log_.Out().find("Created gRPC client: {0 0 0 0 }"), std::string::npos);
}

}  // namespace
}  // namespace vestro

namespace vestro {
namespace {

// A pass of HostPass with one kernel log entry stamped `n`.
CollectionPass PassWithSyslog(const std::string& host, int n) {
  CollectionPass p = HostPass(host);
  SyslogEntry e;
  e.ItemId = host;
  e.Timestamp = 1000 + n;
  e.Level = "err";
  e.Message = "disk error " + std::to_string(n);
  p.syslogs.push_back(e);
  return p;
}

// Runs StopManager apart; the future is ready when it returned.
std::future<void> StopApart(Manager& m) {
  return std::async(std::launch::async, [&m] { m.StopManager(); });
}

TEST_F(ManagerTest, StopFlushesTheBuffersOnce) {
  auto server = StartReceiver();
  Manager& m = Make("Linux_h", false, {server.get()}, 60s);
  std::atomic<int> n{0};
  system_->SetPass([&n] { return PassWithSyslog("Linux_h", ++n); });
  m.Init();
  Start();
  // Pass 1 (first run) flushes topology, properties and its kernel log
  // entry; passes 2 and 3 (12:02, 12:03) only buffer.
  for (int i = 0; i < 3; ++i) NextPass();
  ASSERT_EQ(server->CallsOf("SendSysLogEntries").size(), 1u);
  ASSERT_TRUE(server->CallsOf("SendMetricBatch").empty());

  Stop();
  auto batches = server->CallsOf("SendMetricBatch");
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].message["system_samples"].size(), 3u);  // all three, not five
  EXPECT_EQ(batches[0].message["lan_samples"].size(), 3u);
  auto logs = server->CallsOf("SendSysLogEntries");
  ASSERT_EQ(logs.size(), 2u);
  ASSERT_EQ(logs[1].message["entries"].size(), 2u);
  EXPECT_EQ(logs[1].message["entries"][0]["message"], "disk error 2");
  EXPECT_EQ(logs[1].message["entries"][1]["message"], "disk error 3");
  auto archs = server->CallsOf("SendArchitecture");
  ASSERT_EQ(archs.size(), 2u);
  EXPECT_EQ(archs[1].message["items"].size(), 2u);  // eth0 and the host, once each
  EXPECT_EQ(server->CallsOf("SendItemProperties").size(), 2u);
  // Each call of the stop runs under the capped deadline.
  EXPECT_EQ(m.clients().at(0)->CallDeadline(), kStopCallDeadline);

  // Stopping again sends nothing more, and nothing added later is kept.
  m.StopManager();
  m.AddMetricsSample(TimestampedMetricsCollection{1, {}});
  EXPECT_EQ(server->CallsOf("SendMetricBatch").size(), 1u);
}

TEST_F(ManagerTest, StopAbandonsAPassStillCollecting) {
  auto server = StartReceiver();
  Manager& m = Make("Linux_h", false, {server.get()});
  std::latch release(1);
  std::atomic<int> n{0};
  system_->SetPass([&] {
    if (++n == 2) release.wait();  // the second pass hangs in its collection
    return HostPass("Linux_h");
  });
  m.Init();
  Start();
  NextPass();
  clock_.WaitForSleepers(1);
  clock_.Set(std::chrono::floor<std::chrono::minutes>(clock_.Now()) + 1min);
  while (system_->collects < 2) std::this_thread::sleep_for(1ms);

  auto stop = StopApart(m);
  ASSERT_EQ(stop.wait_for(20s), std::future_status::ready) << "the stop waited for the pass";
  loop_ = {};  // StartManager returned as well
  auto batches = server->CallsOf("SendMetricBatch");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].message["system_samples"].size(), 1u);  // the first pass only

  release.count_down();  // the abandoned pass ends without adding anything
  manager_.reset();
  EXPECT_EQ(server->CallsOf("SendMetricBatch").size(), 1u);
}

TEST_F(ManagerTest, AServerHangingDuringTheStopIsCutAtTheBound) {
  auto hanging = StartReceiver();
  hanging->SetDelay("SendMetricBatch", 120s);
  Manager& m = Make("Linux_h", false, {hanging.get()}, 60s);
  m.Init();
  for (int i = 0; i < 2; ++i) {
    TimestampedMetricsCollection s;
    s.Timestamp = 1000 + i;
    MetricSet cpu;
    cpu.AddMetricValue("cpu_usr", "1");
    s.Metrics.AddEntityMetrics("server", "Linux_h", cpu);
    m.AddMetricsSample(s);
  }
  auto stop = StopApart(m);
  clock_.WaitForSleepers(1);  // the stop's bound is running
  ASSERT_TRUE(hanging->WaitForCalls(2, 20s));  // Initialize, then the final flush hangs
  clock_.Advance(kStopBound);
  ASSERT_EQ(stop.wait_for(20s), std::future_status::ready) << "the stop outlived its bound";
  EXPECT_NE(log_.Err().find("Failed to send metrics to client: "), std::string::npos);
  hanging->Shutdown();
}

}  // namespace
}  // namespace vestro

namespace vestro {
namespace {

TEST_F(ManagerTest, AServerDownAtStartGetsLaterFlushesWithoutARestart) {
  // A free port, with nothing listening on it yet.
  std::string address;
  {
    auto probe = StartReceiver();
    address = probe->address();
    probe->Shutdown();
  }
  Manager& m = Make("Linux_h", false, {});
  system_->config.Servers.push_back(address);
  system_->SetPass([] { return HostPass("Linux_h"); });
  m.Init();
  ASSERT_EQ(m.clients().size(), 1u);
  Start();
  NextPass();  // the first pass's flush finds nobody
  EXPECT_NE(log_.Err().find("Failed to send architectures to client: "), std::string::npos);

  receiver::Options options;
  options.address = address;
  auto late = Receiver::Start(std::move(options));
  ASSERT_TRUE(late) << late.error().message;
  // Passes go on; once the channel has reconnected (its back-off is real
  // time), a metric flush reaches the server.
  for (int i = 0; i < 200 && (*late)->CallsOf("SendMetricBatch").empty(); ++i) {
    NextPass();
    std::this_thread::sleep_for(50ms);
  }
  auto batches = (*late)->CallsOf("SendMetricBatch");
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches[0].message["system_samples"].size(), 5u);
  Stop();
}

}  // namespace
}  // namespace vestro
