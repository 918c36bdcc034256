// The agent binary in service mode against a server that is away: what the
// server refused arrives once it takes calls again, and what the stop could
// not deliver arrives after a restart with the same spool directory.
//
// These runs take real minutes (a metric batch is made at every fifth
// pass); they wait on the receiver's records, never on a guessed time.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <set>
#include <thread>

#include "e2e/agent_run.h"

namespace vestro {
namespace {

using namespace std::chrono_literals;
using receiver::RecordedCall;
using testing::ServiceAgent;
using testing::StartReceiver;
using testing::TempDir;

// Waits until `r` holds a call of `method` that `want` accepts.
bool WaitFor(const receiver::Receiver& r, const std::string& method, std::chrono::seconds limit,
             const std::function<bool(const RecordedCall&)>& want) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& c : r.CallsOf(method)) {
      if (want(c)) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}
bool Refused(const RecordedCall& c) { return !c.ok(); }

// How often the agent has logged `text`, waiting until it is `n` times.
bool WaitForLog(const ServiceAgent& agent, const std::string& text, size_t n,
                std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const std::string out = agent.Out();
    size_t count = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++count;
    if (count >= n) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Now, the way sample times are written ("2026-12-16T03:41:00Z").
std::string IsoNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}
bool Taken(const RecordedCall& c) { return c.ok(); }

std::set<std::string> SampleTimes(const RecordedCall& call) {
  std::set<std::string> out;
  for (const auto& s : call.message["system_samples"]) out.insert(s["time"].get<std::string>());
  return out;
}

TEST(DeliveryRunTest, WhatARefusingServerMissedArrivesOnceItAccepts) {
  auto server = StartReceiver();
  ASSERT_TRUE(server);
  server->RefuseFor(std::chrono::hours(1));
  TempDir dir;
  ServiceAgent agent(dir, server->address());
  // Five passes have added their data (kernel log entries come last): the
  // fifth one's metric batch waits in the outbox with the rest.
  ASSERT_TRUE(WaitForLog(agent, "syslogs to buffer", 5, 420s)) << agent.Out() << agent.Err();
  EXPECT_TRUE(server->TakenCallsOf("SendMetricBatch").empty());
  const std::string accepted_at = IsoNow();
  server->RefuseFor(0ms);
  // The next pass sends what waits first.
  ASSERT_TRUE(WaitFor(*server, "SendMetricBatch", 120s, Taken)) << agent.Out() << agent.Err();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(40s), 0) << agent.Out() << agent.Err();

  auto taken = server->TakenCallsOf("SendMetricBatch");
  ASSERT_FALSE(taken.empty());
  // The samples of the refused minutes, once.
  EXPECT_EQ(SampleTimes(taken[0]).size(), 5u);
  for (const auto& t : SampleTimes(taken[0])) EXPECT_LE(t, accepted_at);
  for (size_t i = 1; i < taken.size(); ++i) {
    for (const auto& t : SampleTimes(taken[i])) EXPECT_FALSE(SampleTimes(taken[0]).count(t)) << t;
  }
  // The first pass's topology and kernel log entries came through as well.
  EXPECT_FALSE(server->TakenCallsOf("SendArchitecture").empty());
  EXPECT_FALSE(server->TakenCallsOf("SendItemProperties").empty());
  EXPECT_NE(agent.Out().find("Outbox of server " + server->address() + ": "), std::string::npos)
      << agent.Out();
  EXPECT_NE(agent.Out().find("Delivered "), std::string::npos) << agent.Out();
}

TEST(DeliveryRunTest, WhatTheStopCouldNotDeliverArrivesAfterARestart) {
  auto server = StartReceiver();
  ASSERT_TRUE(server);
  server->RefuseFor(std::chrono::hours(1));
  TempDir dir;
  const std::string yaml = "delivery:\n  spool_dir: " + dir.Join("spool") + "\n";
  std::string first_out;
  {
    ServiceAgent agent(dir, server->address(), yaml);
    // The first pass has added its data; its topology was refused and its
    // sample waits in the buffer for the stop.
    ASSERT_TRUE(WaitForLog(agent, "syslogs to buffer", 1, 150s)) << agent.Out() << agent.Err();
    ASSERT_TRUE(WaitFor(*server, "SendArchitecture", 30s, Refused)) << agent.Out() << agent.Err();
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(40s), 0) << agent.Out() << agent.Err();
    first_out = agent.Out();
    EXPECT_NE(first_out.find("wait in its spool for the next start"), std::string::npos)
        << first_out << agent.Err();
  }
  ASSERT_TRUE(server->TakenCallsOf("SendMetricBatch").empty());
  const std::string restarted_at = IsoNow();
  server->RefuseFor(0ms);
  ServiceAgent again(dir, server->address(), yaml);
  // What waits goes out as soon as the agent has started; its own first
  // sample is then in the buffer after its first pass, for the stop.
  ASSERT_TRUE(WaitFor(*server, "SendMetricBatch", 150s, Taken)) << again.Out() << again.Err();
  ASSERT_TRUE(WaitForLog(again, "syslogs to buffer", 1, 150s)) << again.Out() << again.Err();
  again.Signal(SIGTERM);
  ASSERT_EQ(again.Wait(40s), 0) << again.Out() << again.Err();
  // The sample of the first run's pass, then the second run's own.
  auto taken = server->TakenCallsOf("SendMetricBatch");
  ASSERT_EQ(taken.size(), 2u);
  ASSERT_EQ(SampleTimes(taken[0]).size(), 1u);
  EXPECT_LE(*SampleTimes(taken[0]).begin(), restarted_at);
  for (const auto& t : SampleTimes(taken[1])) EXPECT_GT(t, restarted_at);
  // Exactly once: no later batch repeats those samples.
  for (size_t i = 1; i < taken.size(); ++i) {
    for (const auto& t : SampleTimes(taken[i])) EXPECT_FALSE(SampleTimes(taken[0]).count(t)) << t;
  }
  EXPECT_NE(again.Out().find("from an earlier run"), std::string::npos) << again.Out();
}

}  // namespace
}  // namespace vestro
