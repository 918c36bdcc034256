// The receiver under load: a debug run's calls, replayed at once from fifty
// agent ids by fifty client threads, are all stored, none lost, while the
// web view is read.
#include <gtest/gtest.h>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "e2e/agent_run.h"
#include "linux.grpc.pb.h"
#include "receiver/db_reader.h"
#include "receiver/load_client.h"
#include "tools/receiver/web.h"

namespace vestro {
namespace {

using testing::DbReader;
using testing::DebugRun;
using testing::RunOptions;
using testing::TempDir;

constexpr int kAgents = 50;

TEST(ReceiverLoadTest, FiftyAgentsAtOnceAreAllStored) {
  // What one agent sends: a debug run on the fixture host, recorded.
  TempDir dir;
  auto recorder = testing::StartReceiver();
  ASSERT_TRUE(recorder);
  auto run = DebugRun(dir, {recorder->address()}, RunOptions{});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto calls = recorder->Calls();
  ASSERT_FALSE(calls.empty());

  receiver::Options options;
  options.address = "127.0.0.1:0";
  options.db_file = dir.Join("load.db");
  auto started = receiver::Receiver::Start(options);
  ASSERT_TRUE(started) << started.error().message;
  auto& server = *started;
  auto web = receiver::WebView::Start({.address = "127.0.0.1:0", .db_path = options.db_file});
  ASSERT_TRUE(web) << web.error().message;

  // Fifty agents, each its own id and connection, all at once.
  std::vector<std::vector<testing::LoadCall>> agents;
  for (int k = 0; k < kAgents; ++k) {
    agents.push_back(testing::AsAgent(calls, testing::kFixtureHostUuid, testing::LoadAgentId(k)));
  }
  // The page is read all the while: its agent list and an agent's tree and
  // metrics, as a browser following the calls would.
  std::atomic<bool> sending{true};
  std::atomic<int> pages{0}, page_errors{0};
  std::jthread reader([&] {
    httplib::Client page("127.0.0.1", (*web)->port());
    const std::string agent = testing::LoadAgentId(0);
    while (sending) {
      for (const std::string path : {std::string("/api/agents"), "/api/agents/" + agent + "/tree",
                                     "/api/agents/" + agent + "/metrics?item=" + agent}) {
        auto res = page.Get(path);
        ++pages;
        // An agent not stored yet is a 404; anything else must be an answer.
        if (!res || (res->status != 200 && res->status != 404)) ++page_errors;
      }
    }
  });
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex failure_mu;
  {
    std::vector<std::jthread> senders;
    for (int k = 0; k < kAgents; ++k) {
      senders.emplace_back([&, k] {
        auto channel = grpc::CreateChannel(server->address(), grpc::InsecureChannelCredentials());
        for (const auto& call : agents[k]) {
          auto status = testing::SendRaw(*channel, call);
          if (!status.ok()) {
            ++failures;
            std::lock_guard lock(failure_mu);
            if (first_failure.empty()) first_failure = call.method + ": " + status.error_message();
          }
        }
      });
    }
  }
  sending = false;
  reader.join();
  ASSERT_EQ(failures, 0) << first_failure;
  EXPECT_GT(pages, 0);
  EXPECT_EQ(page_errors, 0);
  server->store()->Flush();
  EXPECT_EQ(server->store()->errors(), 0u) << server->store()->last_error();

  DbReader db(options.db_file);
  // Every call, and per agent the same rows as the first.
  EXPECT_EQ(db.Rows("SELECT id FROM calls").size(), size_t{kAgents} * calls.size());
  EXPECT_EQ(db.Rows("SELECT agent_id FROM agents").size(), size_t{kAgents});
  std::vector<std::string> tables = {"topology", "properties", "kernel_log", "snapshots"};
  for (const auto& row : db.Rows("SELECT table_name FROM sample_tables")) {
    tables.push_back(row["table_name"]);
  }
  for (const auto& table : tables) {
    auto counts = db.Rows("SELECT agent_id, COUNT(*) AS n FROM " + table + " GROUP BY agent_id");
    std::map<std::string, int64_t> by_agent;
    for (const auto& r : counts) by_agent[r["agent_id"]] = r["n"];
    const int64_t first = by_agent.empty() ? 0 : by_agent.begin()->second;
    if (first == 0) continue;  // a table the fixture host does not fill
    EXPECT_EQ(by_agent.size(), size_t{kAgents}) << table;
    for (const auto& [agent, n] : by_agent) EXPECT_EQ(n, first) << table << " " << agent;
  }
}

}  // namespace
}  // namespace vestro
