// The agent binary in service mode, stopped by SIGTERM: it flushes what it
// has buffered to the servers, prints "Exiting agent." and exits 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/agent_run.h"

namespace vestro {
namespace {

using namespace std::chrono_literals;
using testing::ServiceAgent;
using testing::StartReceiver;
using testing::TempDir;

bool WaitForCall(receiver::Receiver& r, const std::string& method, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!r.CallsOf(method).empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ServiceStopTest, SigtermFlushesTheBufferedSampleAndExits) {
  auto server = StartReceiver();
  ASSERT_TRUE(server);
  TempDir dir;
  ServiceAgent agent(dir, server->address());
  // The first pass runs on the next minute boundary and sends its topology
  // at once; its metric sample waits in the buffer for four more.
  ASSERT_TRUE(WaitForCall(*server, "SendArchitecture", 90s)) << agent.Out() << agent.Err();
  ASSERT_TRUE(server->CallsOf("SendMetricBatch").empty());

  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Out() << agent.Err();
  EXPECT_NE(agent.Out().find("Exiting agent.\n"), std::string::npos) << agent.Out();
  auto batches = server->CallsOf("SendMetricBatch");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].message["host_id"], testing::kFixtureHostUuid);
  EXPECT_EQ(batches[0].message["system_samples"].size(), 1u);
}

TEST(ServiceStopTest, SigtermBeforeTheFirstPassExitsAtOnce) {
  auto server = StartReceiver();
  ASSERT_TRUE(server);
  TempDir dir;
  ServiceAgent agent(dir, server->address());
  ASSERT_TRUE(WaitForCall(*server, "Initialize", 30s)) << agent.Out() << agent.Err();
  agent.Signal(SIGINT);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Out() << agent.Err();
  EXPECT_NE(agent.Out().find("Exiting agent.\n"), std::string::npos) << agent.Out();
  EXPECT_TRUE(server->CallsOf("SendMetricBatch").empty());
}

}  // namespace
}  // namespace vestro
