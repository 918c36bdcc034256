/*
 * Tests how the health of single components is merged into one document for the server. Set
 * stores, replaces or removes a named component and returns a document built from what is then
 * held, or nothing when there is nothing to send. HealthPriority supplies the ranks that decide
 * the overall status. The last tests cover the JSON text that is sent and calls from several
 * threads at once.
 */
#include "agent/system/shared/health.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/model/configuration_model.h"

namespace vestro {
namespace {

// The match is exact and case-sensitive. A word outside the four known ones, including "ERROR" and
// the empty string, ranks 0 just like "ok".
TEST(HealthPriorityTest, Ranking) {
  EXPECT_EQ(HealthPriority("ok"), 0);
  EXPECT_EQ(HealthPriority("unknown"), 1);
  EXPECT_EQ(HealthPriority("warning"), 2);
  EXPECT_EQ(HealthPriority("error"), 3);
  EXPECT_EQ(HealthPriority("degraded"), 0);
  EXPECT_EQ(HealthPriority("ERROR"), 0);
  EXPECT_EQ(HealthPriority(""), 0);
}

TEST(ServerHealthTest, OverallStatusAndSortedSummary) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, HealthComponent>> components;  // set in this order
    std::string status;
    std::string data;
  };
  // Status and summary follow different rules: the status comes from the highest rank, the summary
  // lists components by name whatever their rank. A lone "degraded" ranks 0, so the overall status
  // is "ok" although its reason still shows in the summary.
  const std::vector<Case> cases = {
      {"highest rank wins, summary sorted by name",
       {{"B", {"warning", "slow"}}, {"A", {"error", "down"}}},
       "error",
       "A: down; B: slow"},
      {"equal rank keeps the first",
       {{"B", {"warning", "b"}}, {"A", {"warning", "a"}}},
       "warning",
       "A: a; B: b"},
      {"unknown status ranks as ok",
       {{"Multipath", {"degraded", "2 of 4 paths"}}},
       "ok",
       "Multipath: 2 of 4 paths"},
      {"unranked after a warning does not replace it",
       {{"A", {"warning", "w"}}, {"B", {"degraded", "d"}}},
       "warning",
       "A: w; B: d"},
      {"unknown beats ok",
       {{"A", {"ok", "fine"}}, {"Z", {"unknown", "?"}}},
       "unknown",
       "A: fine; Z: ?"},
      {"byte order: upper case first",
       {{"b", {"ok", "1"}}, {"C", {"ok", "2"}}},
       "ok",
       "C: 2; b: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHealth health;
    std::optional<HealthStatusProperty> doc;
    // Each call returns a document over the components set so far; the one kept for the checks is
    // the last, which covers them all.
    for (const auto& [name, component] : c.components) doc = health.Set(name, component);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->Status, c.status);
    EXPECT_EQ(doc->Data, c.data);
    ASSERT_EQ(doc->Components.size(), c.components.size());
    for (const auto& [name, component] : c.components)
      EXPECT_EQ(doc->Components.at(name), component);
  }
}

TEST(ServerHealthTest, ReplacingAComponent) {
  ServerHealth health;
  health.Set("Multipath", HealthComponent{"error", "all paths down"});
  // Setting the same name again replaces the entry, so the earlier "error" no longer counts
  // towards the status.
  auto doc = health.Set("Multipath", HealthComponent{"ok", "4 paths active"});
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Status, "ok");
  EXPECT_EQ(doc->Data, "Multipath: 4 paths active");
}

TEST(ServerHealthTest, NothingToCheckIsSentOnce) {
  ServerHealth health;
  // Removing a component that was never set changes nothing, so there is no document to send.
  EXPECT_FALSE(health.Set("Multipath", std::nullopt).has_value());
  EXPECT_FALSE(health.Set("Multipath", std::nullopt).has_value());

  ASSERT_TRUE(health.Set("Multipath", HealthComponent{"warning", "1 path down"}).has_value());
  // Setting an unchanged component still returns a document; only repeated removal is silent.
  ASSERT_TRUE(health.Set("Multipath", HealthComponent{"warning", "1 path down"}).has_value());

  // Removing the last component gives one closing document with status "ok" and no components,
  // which overwrites the earlier warning for the receiver. The next removal returns nothing.
  auto done = health.Set("Multipath", std::nullopt);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, (HealthStatusProperty{"ok", "Multipath: nothing to check", {}}));
  EXPECT_FALSE(health.Set("Multipath", std::nullopt).has_value());

  // The cycle starts again with the next component.
  ASSERT_TRUE(health.Set("Multipath", HealthComponent{"ok", "fine"}).has_value());
  ASSERT_TRUE(health.Set("Multipath", std::nullopt).has_value());
}

TEST(ServerHealthTest, RemovingOneOfTwoComponentsStillReports) {
  ServerHealth health;
  health.Set("A", HealthComponent{"error", "x"});
  health.Set("B", HealthComponent{"warning", "y"});
  // With A gone the status is worked out again from B alone and drops from "error" to "warning".
  auto doc = health.Set("A", std::nullopt);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Status, "warning");
  EXPECT_EQ(doc->Data, "B: y");
  // The last one going away gives the "nothing to check" document, named after it.
  auto done = health.Set("B", std::nullopt);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->Data, "B: nothing to check");
}

TEST(ServerHealthTest, JsonForm) {
  ServerHealth health;
  health.Set("Multipath", HealthComponent{"warning", "mpatha: 1 of 2 paths \"failed\""});
  auto doc = health.Set("Disk", HealthComponent{"ok", "fine"});
  ASSERT_TRUE(doc.has_value());
  // The comparison is on exact text: keys are in sorted order at both levels, there is no white
  // space, and the quotes inside the reason are escaped.
  const std::string want =
      R"({"components":{"Disk":{"reason":"fine","status":"ok"},)"
      R"("Multipath":{"reason":"mpatha: 1 of 2 paths \"failed\"","status":"warning"}},)"
      R"("data":"Disk: fine; Multipath: mpatha: 1 of 2 paths \"failed\"","status":"warning"})";
  EXPECT_EQ(nlohmann::json(*doc).dump(), want);

  // The way the checking collector sends it.
  ConfigurationMetricsCollection props;
  // SetJsonValue must store the same text as dump(), since both are compared with one string.
  props.SetJsonValue("Linux_x", "health_status", *doc);
  EXPECT_EQ(props.GetValue("Linux_x", "health_status"), want);

  HealthStatusProperty done{"ok", "Multipath: nothing to check", {}};
  // An empty component map is written as {} and not as null.
  EXPECT_EQ(nlohmann::json(done).dump(),
            R"({"components":{},"data":"Multipath: nothing to check","status":"ok"})");
}

// Four threads write to one ServerHealth, each under its own name, so no thread overwrites
// another's component.
TEST(ServerHealthTest, ConcurrentSettersSeeWholeDocuments) {
  ServerHealth health;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&health, t] {
      std::string name = "C" + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        auto doc = health.Set(name, HealthComponent{i % 2 ? "error" : "ok", "r"});
        ASSERT_TRUE(doc.has_value());
        // Every document is consistent with its own components.
        int best = 0;
        for (const auto& [n, c] : doc->Components) best = std::max(best, HealthPriority(c.Status));
        EXPECT_EQ(HealthPriority(doc->Status), best);
      }
    });
  }
  for (auto& t : threads) t.join();
  // The last round is i = 499, which is odd, so every thread ends on "error". Removing C0
  // therefore leaves three components, all in error.
  auto doc = health.Set("C0", std::nullopt);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Components.size(), 3u);
  EXPECT_EQ(doc->Status, "error");
}

}  // namespace
}  // namespace vestro
