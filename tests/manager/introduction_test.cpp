// Start-up side by side: every server is introduced at once, the replies are
// applied in the configured order (a resolved agent id reaches the servers
// after it and the collector registry as it did one server after another),
// and the first pass starts on the first minute boundary of the fake clock
// whatever a server does; replies that come later are logged, and a late
// resolved id is not taken over. Servers that answer late are receivers
// whose Initialize reply is held back (until the test releases it). Waits on
// real time are generous: a loaded machine may be slow to connect, but
// never as slow as a held reply.
#include <gtest/gtest.h>

#include <cstdio>

#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "manager/manager_fixture.h"
#include "support/test_support.h"
#include "tools/receiver/receiver.h"

namespace vestro {
namespace {

using namespace std::chrono_literals;
using receiver::Receiver;
using testing::HostPass;
using testing::ManagerTest;
using testing::StartReceiver;

// Waits (really, up to 20 s) until `read()` holds one of `texts`; the
// index of the one found, or -1.
int WaitForText(const std::function<std::string()>& read, const std::vector<std::string>& texts) {
  for (int i = 0; i < 4000; ++i) {
    const std::string now = read();
    for (size_t t = 0; t < texts.size(); ++t) {
      if (now.find(texts[t]) != std::string::npos) return static_cast<int>(t);
    }
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

// The lines of `log` that hold one of `marks`, in order.
std::vector<std::string> LinesWith(const std::string& log, const std::vector<std::string>& marks) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = log.substr(start, nl - start);
    for (const auto& mark : marks) {
      if (line.find(mark) != std::string::npos) {
        out.push_back(line.substr(line.find("] ", line.find("[application]")) + 2));
        break;
      }
    }
  }
  return out;
}

std::vector<Receiver*> Raw(const std::vector<std::unique_ptr<Receiver>>& servers) {
  std::vector<Receiver*> out;
  for (const auto& s : servers) out.push_back(s.get());
  return out;
}

class IntroductionTest : public ManagerTest {
 protected:
  // Runs Init apart; the future is ready when it returned.
  std::future<void> InitApart() {
    return std::async(std::launch::async, [this] { manager_->Init(); });
  }
  // Waits (really, up to 20 s) for the first pass the loop starts, without
  // moving the clock.
  bool FirstPassRan() {
    for (int i = 0; i < 4000 && manager_->CompletedPasses() == 0; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    return manager_->CompletedPasses() > 0;
  }
  const TimePoint kBoundary = LocalTime(2026, 3, 2, 12, 1, 0);
};

TEST_F(IntroductionTest, FourLateServersAreIntroducedAtOnceAndTheFirstPassIsOnTime) {
  std::vector<std::unique_ptr<Receiver>> servers;
  for (int i = 0; i < 5; ++i) servers.push_back(StartReceiver());
  for (int i = 1; i < 5; ++i) servers[i]->SetDelay("Initialize", 300s);
  Make("Linux_h", false, Raw(servers));
  system_->SetPass([] { return HostPass("Linux_h"); });
  auto init = InitApart();
  // Every server has its introduction while four replies are held back:
  // one after another, the third would not have had one yet.
  for (const auto& s : servers) {
    ASSERT_TRUE(s->WaitForCalls(1, 120s)) << s->address() << "\n" << log_.All();
  }
  ASSERT_EQ(WaitForText([this] { return log_.Out(); }, {"Created gRPC client: {300 0 5 60 }"}), 0);
  EXPECT_EQ(init.wait_for(0s), std::future_status::timeout) << "Init did not wait for the rest";

  // The first minute boundary ends the wait.
  clock_.WaitForSleepers(1);
  clock_.Set(kBoundary);
  ASSERT_EQ(init.wait_for(20s), std::future_status::ready);
  EXPECT_NE(log_.Out().find("4 of 5 servers have not answered their introduction by the first "
                            "minute boundary (" +
                            servers[1]->address() + ", " + servers[2]->address() + ", " +
                            servers[3]->address() + ", " + servers[4]->address() +
                            "); the first pass starts without waiting for them"),
            std::string::npos)
      << log_.Out();
  EXPECT_EQ(manager_->clients().size(), 5u);
  EXPECT_EQ(system_->inits, 1);

  // The loop's first pass starts on that boundary, not a minute later.
  Start();
  ASSERT_TRUE(FirstPassRan()) << "no pass at the first boundary";
  EXPECT_NE(log_.Out().find("Collecting metrics at 2026-03-02 12:01:00.000000000"),
            std::string::npos);
  EXPECT_EQ(servers[0]->TakenCallsOf("SendArchitecture").size(), 1u);

  // A late reply is logged when it comes; the client keeps its settings.
  const std::string late = servers[1]->address();
  servers[1]->ReleaseDelayed();
  // (Or, should the reply not make it back, a failure.)
  EXPECT_NE(WaitForText([this] { return log_.All(); },
                        {"Created gRPC client: {300 0 5 60 } (server " + late +
                             " answered after the first minute boundary)",
                         "Failed to initialize gRPC client for " + late}),
            -1);
  Stop();
}

TEST_F(IntroductionTest, AServerThatNeverAnswersDoesNotDelayTheFirstPassNorChangeItsId) {
  receiver::Replies resolves;
  resolves.resolved_agent_id = "Linux_x";
  std::vector<std::unique_ptr<Receiver>> servers;
  servers.push_back(StartReceiver(resolves));
  servers.push_back(StartReceiver());
  servers[0]->SetDelay("Initialize", 300s);
  Make("Linux_h", false, Raw(servers));
  system_->SetPass([] { return HostPass("Linux_h"); });
  auto init = InitApart();
  ASSERT_TRUE(servers[1]->WaitForCalls(1, 120s));
  clock_.WaitForSleepers(1);
  clock_.Set(kBoundary);
  ASSERT_EQ(init.wait_for(20s), std::future_status::ready);
  Start();
  ASSERT_TRUE(FirstPassRan()) << "no pass at the first boundary";
  EXPECT_NE(log_.Out().find("Collecting metrics at 2026-03-02 12:01:00.000000000"),
            std::string::npos);
  EXPECT_EQ(servers[1]->TakenCallsOf("SendArchitecture").size(), 1u);

  // Its reply comes during the passes: the id in force stays.
  servers[0]->ReleaseDelayed();
  const std::string warning = "Server " + servers[0]->address() +
                              " resolved agent id Linux_h -> Linux_x after the first pass had "
                              "started; this run keeps Linux_h";
  const int seen = WaitForText(
      [this] { return log_.All(); },
      {"(server " + servers[0]->address() + " answered after the first minute boundary)",
       "Failed to initialize gRPC client for " + servers[0]->address()});
  ASSERT_NE(seen, -1) << log_.All();
  // (A failure when the reply did not make it back.)
  if (seen == 0) {
    EXPECT_NE(log_.Err().find(warning), std::string::npos) << log_.Err();
  }
  EXPECT_EQ(system_->GetHostId(), "Linux_h");
  EXPECT_EQ(system_->RegisteredId(), "Linux_h");
  NextPass();
  EXPECT_EQ(servers[1]->TakenCallsOf("SendItemProperties").at(0).message["items"].count("Linux_h"),
            1u);
  Stop();
}

// Whatever order the replies come in, the outcome is that of introducing the
// servers one after another: the first reply that resolves an id replaces
// the host uuid, the servers after it are introduced again with it.
TEST_F(IntroductionTest, ResolvedIdsAreAppliedInTheConfiguredOrder) {
  struct Server {
    std::string resolves;             // the reply's resolved agent id
    std::chrono::milliseconds delay;  // its reply held back that long
    std::string last_introduced_as;   // the agent id of its last Initialize
    std::string logged;               // the resolution logged for it ("" = none)
  };
  struct Case {
    std::string name;
    std::vector<Server> servers;
    std::string id;  // the host uuid after Init
  } cases[] = {
      {"the first resolves late, the second is introduced again",
       {{"Linux_x", 300ms, "Linux_h", "Linux_h -> Linux_x"}, {"", 0ms, "Linux_x", ""}},
       "Linux_x"},
      {"the second resolves, the first is not asked again",
       {{"", 0ms, "Linux_h", ""},
        {"Linux_x", 0ms, "Linux_h", "Linux_h -> Linux_x"},
        {"", 200ms, "Linux_x", ""}},
       "Linux_x"},
      {"each resolves in turn, on the id the one before gave",
       {{"Linux_x", 300ms, "Linux_h", "Linux_h -> Linux_x"},
        {"Linux_y", 0ms, "Linux_x", "Linux_x -> Linux_y"},
        {"", 0ms, "Linux_y", ""}},
       "Linux_y"},
      {"the id in force resolved again changes nothing",
       {{"Linux_h", 0ms, "Linux_h", ""}, {"", 0ms, "Linux_h", ""}},
       "Linux_h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logged_before = log_.Out().size();
    std::vector<std::unique_ptr<Receiver>> servers;
    for (const auto& s : c.servers) {
      receiver::Replies replies;
      replies.resolved_agent_id = s.resolves;
      servers.push_back(StartReceiver(replies));
      if (s.delay > 0ms) servers.back()->SetDelay("Initialize", s.delay);
    }
    Manager& m = Make("Linux_h", false, Raw(servers));
    m.Init();
    EXPECT_EQ(system_->GetHostId(), c.id);
    EXPECT_EQ(system_->RegisteredId(), c.id);
    std::vector<std::string> expected;
    for (size_t i = 0; i < servers.size(); ++i) {
      // Introduced with the id in force after the servers before it (an
      // earlier attempt that was cancelled may reach the server after it,
      // so any of its calls may be the last it recorded).
      std::set<std::string> introduced_as;
      for (const auto& call : servers[i]->CallsOf("Initialize")) {
        introduced_as.insert(call.message.value("agent_id", ""));
      }
      EXPECT_TRUE(introduced_as.count(c.servers[i].last_introduced_as))
          << i << ": " << ::testing::PrintToString(introduced_as);
      if (!c.servers[i].logged.empty()) {
        expected.push_back("Server " + servers[i]->address() + " resolved agent id " +
                           c.servers[i].logged + ", updating");
      }
      expected.push_back("Created gRPC client: {300 0 5 60 }");
    }
    EXPECT_EQ(
        LinesWith(log_.Out().substr(logged_before), {"resolved agent id", "Created gRPC client"}),
        expected);
    manager_->StopManager();
    manager_.reset();
  }
}

// The debug run introduces its servers side by side too, waits for every
// one, and reports them in the configured order. It keeps no journal.
TEST_F(IntroductionTest, TheDebugRunIntroducesItsServersAtOnce) {
  testing::TempDir dir;
  std::vector<std::unique_ptr<Receiver>> servers;
  for (int i = 0; i < 3; ++i) servers.push_back(StartReceiver());
  servers[0]->SetDelay("Initialize", 300s);
  servers[1]->SetDelay("Initialize", 300s);
  Manager& m = Make("Linux_h", false, Raw(servers));
  auto delivery = std::make_shared<DeliveryConfig>();
  delivery->spool_dir = dir.Join("spool");
  system_->config.DeliveryConfig = delivery;
  system_->SetPass([] { return HostPass("Linux_h"); });
  testing::CaptureFd out(1);
  auto run = std::async(std::launch::async, [&m] { return m.RunDebugMode(); });
  for (const auto& s : servers) ASSERT_TRUE(s->WaitForCalls(1, 120s)) << s->address();
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout);
  // The held replies go out; the servers stay up for the sends that follow.
  for (const auto& s : servers) s->SetDelay("Initialize", 0ms);
  servers[1]->ReleaseDelayed();
  servers[0]->ReleaseDelayed();
  const bool ended = run.wait_for(60s) == std::future_status::ready;
  if (!ended) {
    // Stdout is captured: the failure is told on stderr.
    std::fprintf(stderr, "the debug run did not end:\n%s\n", out.Finish().c_str());
    FAIL();
  }
  const Status status = run.get();
  const std::string printed = out.Finish();
  EXPECT_TRUE(status) << status.error().message;
  const size_t first = printed.find("  - " + servers[0]->address() + ": ");
  const size_t second = printed.find("  - " + servers[1]->address() + ": ");
  const size_t third = printed.find("  - " + servers[2]->address() + ": connected");
  ASSERT_NE(first, std::string::npos) << printed;
  ASSERT_NE(second, std::string::npos) << printed;
  ASSERT_NE(third, std::string::npos) << printed;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_FALSE(std::filesystem::exists(dir.Join("spool/journal")));
}

}  // namespace
}  // namespace vestro
