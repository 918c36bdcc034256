// The web view's JSON endpoints over a prepared receiver database, its
// errors (bad paths, bad parameters, a missing database) and a taken port.
#include "tools/receiver/web.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <set>

#include "receiver/sample_database.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using nlohmann::json;
using receiver::WebView;
using testing::SampleDatabase;

// Each test gets its own sample database and a live web view on a loopback port, and talks to it
// over real HTTP. Tests build paths with Agent() and fetch them with Get(), which also checks the
// status.
class WebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.Join("receiver.db");
    auto made = testing::MakeSampleDatabase(db_, sample_);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with view_ or
    // client_ unset.
    ASSERT_TRUE(made) << made.error().message;
    Start(db_);
  }

  // Port 0 lets the system pick a free port, so parallel runs don't collide. May be called again
  // within a test: the new view replaces the old one, and the client is rebuilt because the port
  // differs.
  void Start(const std::string& db) {
    auto view = WebView::Start({.address = "127.0.0.1:0", .db_path = db});
    ASSERT_TRUE(view) << view.error().message;
    // Must come before the client is made, which reads the port actually bound from view_.
    view_ = std::move(*view);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", view_->port());
    client_->set_read_timeout(30, 0);
  }

  // The body of a GET answered with `status`, as JSON.
  json Get(const std::string& path, int status = 200) {
    auto res = client_->Get(path);
    EXPECT_TRUE(res) << path << ": " << httplib::to_string(res.error());
    // ASSERT_TRUE can't be used in a function that returns a value, so a request without an answer
    // is recorded above and ends here, before res is dereferenced.
    if (!res) return nullptr;
    EXPECT_EQ(res->status, status) << path << ": " << res->body;
    // With exceptions off, a body that isn't JSON gives a discarded value, and the caller's checks
    // fail instead of the test aborting on a throw.
    return json::parse(res->body, nullptr, false);
  }

  // `what` may carry a query string, as in "metrics?kind=FileSystemMetrics"; nothing is escaped
  // here.
  std::string Agent(const std::string& what) { return "/api/agents/" + sample_.agent_id + "/" + what; }

  // Members are destroyed in reverse order, so the client and the view are gone before the
  // directory that holds their database.
  testing::TempDir dir_;
  SampleDatabase sample_;
  std::string db_;
  std::unique_ptr<WebView> view_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(WebViewTest, AgentsWithHostNameLastCallAndCallsByMethod) {
  json agents = Get("/api/agents");
  ASSERT_EQ(agents.size(), 2u) << agents;
  const json& a = agents[0];
  EXPECT_EQ(a["id"], sample_.agent_id);
  EXPECT_EQ(a["host_name"], "web-01");
  EXPECT_EQ(a["calls"]["SendMetricBatch"], sample_.minutes + 1);
  EXPECT_EQ(a["calls"]["Initialize"], 1);
  EXPECT_EQ(a["failed_calls"], 1);
  // Sample times are in seconds and the answer is in milliseconds. The last call comes one minute
  // after the last sample, which is at first_sample + 60 * (minutes - 1).
  EXPECT_EQ(a["last_call_ms"], (sample_.first_sample + 60 * sample_.minutes) * 1000);
  EXPECT_EQ(agents[1]["id"], "Linux_other");
  EXPECT_EQ(agents[1]["host_name"], "db-02");
  EXPECT_EQ(agents[1]["calls"].size(), 1u);
}

TEST_F(WebViewTest, TreeNestsEachItemUnderItsParents) {
  json body = Get(Agent("tree"));
  const json& tree = body["tree"];
  ASSERT_EQ(tree.size(), 1u) << body;
  const json& host = tree[0];
  EXPECT_EQ(host["id"], sample_.agent_id);
  EXPECT_EQ(host["label"], "web-01");
  EXPECT_EQ(host["subsystem"], "server");
  EXPECT_EQ(host["kinds"], json::array({"LinuxServerMetrics"}));

  // Indexed by id so that the checks don't depend on the order of the children. The size is
  // checked first because operator[] adds a null entry for an id that is absent.
  std::map<std::string, json> children;
  for (const auto& c : host["children"]) children[c["id"]] = c;
  ASSERT_EQ(children.size(), 4u) << host;
  EXPECT_EQ(children[sample_.root_fs]["label"], "/");
  EXPECT_EQ(children[sample_.root_fs]["subsystem"], "fs");
  EXPECT_EQ(children[sample_.root_fs]["kinds"], json::array({"FileSystemMetrics"}));
  EXPECT_EQ(children[sample_.eth0]["subsystem"], "lan");
  const json& engine = children[sample_.docker];
  std::set<std::string> containers;
  for (const auto& c : engine["children"]) {
    EXPECT_EQ(c["subsystem"], "container");
    containers.insert(c["id"]);
  }
  EXPECT_EQ(containers, (std::set<std::string>{sample_.web_container, sample_.db_container}));

  std::map<std::string, json> kinds;
  for (const auto& k : body["kinds"]) kinds[k["message"]] = k;
  EXPECT_EQ(kinds["FileSystemMetrics"]["items"], 2);
  EXPECT_EQ(kinds["FileSystemMetrics"]["field"], "filesystem_samples");
  EXPECT_EQ(kinds["LinuxServerMetrics"]["tables"],
            json::array({"metrics_linux_server", "metrics_linux_server_1"}));
  // A kind without any items is still listed, with a count of 0; were it left out, the lookup
  // would give null, which doesn't equal 0.
  EXPECT_EQ(kinds["ProcessMetrics"]["items"], 0);
}

TEST_F(WebViewTest, PropertiesOfAnItemWithFirstAndLastReceived) {
  json body = Get(Agent("properties?item=" + sample_.agent_id));
  EXPECT_EQ(body["label"], "web-01");
  EXPECT_EQ(body["record"]["hw_type"], "linux");
  std::map<std::string, json> props;
  for (const auto& p : body["properties"]) props[p["key"]] = p;
  ASSERT_EQ(props.size(), 4u) << body;
  EXPECT_EQ(props["hostname"]["value"], "web-01");
  EXPECT_EQ(props["kernel"]["value"], "6.1.0-18-amd64");
  EXPECT_EQ(props["hostname"]["first_ms"], sample_.first_sample * 1000);
  EXPECT_EQ(props["hostname"]["last_ms"], (sample_.first_sample + 60 * sample_.minutes) * 1000);

  // An unknown item is not an error: Get() expects status 200 here, with no properties in the
  // body.
  EXPECT_TRUE(Get(Agent("properties?item=nothing"))["properties"].empty());
}

// The series of one column of one metrics entry, by item id.
std::map<std::string, json> SeriesOf(const json& body, const std::string& column) {
  std::map<std::string, json> out;
  for (const auto& m : body["metrics"]) {
    if (m["column"] != column) continue;
    // Series are merged across the matching entries; for a repeated item id the later one wins.
    for (const auto& s : m["series"]) out[s["item_id"]] = s;
  }
  return out;
}

TEST_F(WebViewTest, MetricsOfAnItemAreItsNumericColumnsInTimeOrder) {
  json body = Get(Agent("metrics?item=" + sample_.agent_id));
  std::set<std::string> columns;
  for (const auto& m : body["metrics"]) {
    columns.insert(m["column"]);
    EXPECT_EQ(m["message"], "LinuxServerMetrics");
  }
  // cpu_wait has no value in any sample; both tables of the split message.
  EXPECT_EQ(columns, (std::set<std::string>{"cpu_idle", "cpu_sys", "cpu_usr", "cpu_util",
                                            "mem_util", "load_avrg", "phys_processors",
                                            "psi_cpu_some"}));
  // Copied, not bound by reference, because the map SeriesOf() returns is gone at the end of this
  // statement.
  json points = SeriesOf(body, "cpu_util")[sample_.agent_id]["points"];
  ASSERT_EQ(points.size(), static_cast<size_t>(sample_.minutes)) << body;
  for (size_t i = 0; i < points.size(); ++i) {
    // A point is a pair of time in seconds and value. For i = 2 that is first_sample + 120 and 22.
    EXPECT_EQ(points[i][0], sample_.first_sample + 60 * static_cast<int64_t>(i));
    EXPECT_EQ(points[i][1], 20 + static_cast<int>(i));
  }

  // The latest `limit` points, from `since` on.
  const int64_t since = sample_.first_sample + 120;
  json cut = Get(Agent("metrics?item=" + sample_.agent_id + "&since=" + std::to_string(since) +
                       "&limit=3"));
  json last = SeriesOf(cut, "cpu_util")[sample_.agent_id]["points"];
  ASSERT_EQ(last.size(), 3u) << cut;
  // The limit drops the oldest points, yet the rest stay in ascending order, so the third of three
  // is the newest sample.
  EXPECT_EQ(last[2][0], sample_.first_sample + 60 * (sample_.minutes - 1));
  json from = SeriesOf(Get(Agent("metrics?item=" + sample_.agent_id + "&since=" +
                                 std::to_string(since))),
                       "cpu_util")[sample_.agent_id]["points"];
  // `since` is the time of sample 2, so samples 0 and 1 fall away. It is inclusive: the first
  // point left lies exactly on it.
  ASSERT_EQ(from.size(), static_cast<size_t>(sample_.minutes - 2));
  EXPECT_EQ(from[0][0], since);
}

TEST_F(WebViewTest, MetricsOfAKindShareOneEntryPerColumn) {
  json body = Get(Agent("metrics?kind=FileSystemMetrics"));
  ASSERT_EQ(body["metrics"].size(), 4u) << body;  // total, used, available, usage
  auto usage = SeriesOf(body, "fs_usage");
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[sample_.root_fs]["label"], "/");
  EXPECT_EQ(usage[sample_.data_fs]["label"], "/data");
  // The other agent's sample of the same item id stays out.
  for (const auto& p : usage[sample_.root_fs]["points"]) EXPECT_NE(p[1], 99);
  // Needed beside the loop above, which would also pass with no points at all.
  EXPECT_EQ(usage[sample_.root_fs]["points"].size(), static_cast<size_t>(sample_.minutes));
}

TEST_F(WebViewTest, KernelLogNewestFirstAndLimited) {
  json all = Get(Agent("kernel_log"));
  ASSERT_EQ(all.size(), static_cast<size_t>(sample_.kernel_lines));
  // Strictly greater, so two entries with the same time would fail too.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GT(all[i - 1]["time"], all[i]["time"]);

  json five = Get(Agent("kernel_log?limit=5"));
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[0]["message"], "kernel line 29");
  EXPECT_EQ(five[0]["level"], "err");
  EXPECT_EQ(five[4]["message"], "kernel line 25");
}

TEST_F(WebViewTest, SnapshotsNewestFirstWithTheirProcesses) {
  json snaps = Get(Agent("snapshots"));
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0]["reason"], "memory above 95%");
  ASSERT_EQ(snaps[1]["processes"].size(), 2u);
  const json& worker = snaps[1]["processes"][1];
  EXPECT_EQ(worker["pid"], 812);
  EXPECT_EQ(worker["user"], "www-data");
  // 93.5 is exact in binary floating point, so plain equality holds.
  EXPECT_EQ(worker["cpu"], 93.5);
  EXPECT_EQ(worker["command"], "nginx: worker process");
  // The nesting already ties a process to its snapshot, so the row doesn't repeat the key.
  EXPECT_FALSE(worker.contains("snapshot_id"));
}

TEST_F(WebViewTest, BadPathsAndParameters) {
  struct Case {
    std::string path;
    int status;
  };
  const std::string a = "/api/agents/" + sample_.agent_id;
  // An unknown path or agent gives 404; a known view with a missing, conflicting or malformed
  // parameter gives 400. Metrics wants either item or kind, not both or neither, and a limit must
  // be at least 1.
  const Case cases[] = {
      {"/nothing", 404},
      {"/api", 404},
      {"/api/agents/", 404},
      {"/api/agents/Linux_unknown/tree", 404},
      {a + "/bogus", 404},
      {a + "/tree/more", 404},
      {a + "/properties", 400},
      {a + "/metrics", 400},
      {a + "/metrics?item=x&kind=y", 400},
      {a + "/metrics?item=x&since=soon", 400},
      {a + "/kernel_log?limit=0", 400},
      {a + "/snapshots?limit=-1", 400},
  };
  for (const auto& c : cases) {
    auto res = client_->Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << ": " << res->body;
    // Errors are JSON objects too, for unknown paths as well; contains() is false for a body that
    // didn't parse.
    EXPECT_TRUE(json::parse(res->body, nullptr, false).contains("error")) << c.path << res->body;
  }
}

TEST_F(WebViewTest, ServesThePageAndChartJs) {
  auto page = client_->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<script src=\"/chart.min.js\">"), std::string::npos);
  auto chart = client_->Get("/chart.min.js");
  ASSERT_TRUE(chart);
  // The skip comes after the page checks, so those still count on a host without the library. Even
  // there the request for the script must get some answer.
  if (!std::filesystem::exists(receiver::kChartJsPath)) GTEST_SKIP() << "libjs-chart.js is missing";
  EXPECT_EQ(chart->status, 200);
  EXPECT_NE(chart->body.find("Chart"), std::string::npos);
}

TEST_F(WebViewTest, AMissingDatabaseAnswers503AndAnEmptyOneNoAgents) {
  // Starting succeeds without the database; its absence shows only when a request needs it, and
  // the error names the file.
  Start(dir_.Join("absent.db"));
  json missing = Get("/api/agents", 503);
  EXPECT_NE(missing["error"].get<std::string>().find("absent.db"), std::string::npos) << missing;

  const std::string empty = dir_.Join("empty.db");
  ASSERT_TRUE(testing::MakeEmptyReceiverDatabase(empty));
  Start(empty);
  EXPECT_EQ(Get("/api/agents"), json::array());
}

TEST_F(WebViewTest, APortInUseFailsWithTheAddress) {
  // The view from SetUp still holds this port, so a second one can't bind it.
  const std::string address = "127.0.0.1:" + std::to_string(view_->port());
  auto second = WebView::Start({.address = address, .db_path = db_});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            "cannot listen on " + address + " for the web view: Address already in use");

  // An address without a port is refused with the same wording, the reason being the expected form
  // instead of a system error.
  auto bad = WebView::Start({.address = "127.0.0.1", .db_path = db_});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "cannot listen on 127.0.0.1 for the web view: expected ADDR:PORT");
}

}  // namespace
}  // namespace vestro
