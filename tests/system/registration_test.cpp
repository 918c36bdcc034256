/*
 * Checks the table from which collectors are registered. The first test runs each row's factory
 * directly and compares the names; the second passes a deliberately mismatched row through
 * RegisterRow and reads the log. Both give the factories a RegistrationContext built on a fake
 * runner, so commands sent through it do not reach the real system.
 */
#include "agent/system/registration.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "fakes/fake_command_runner.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using testing::FakeCommandRunner;
using testing::LogCapture;

TEST(RegistrationTest, EveryRowNamesTheCollectorItMakesOnce) {
  FakeCommandRunner runner;
  HostContext host;
  host.runner = &runner;
  AgentConfig config;
  RegistrationContext ctx{host, "Linux_h", config, ZfsStepSeconds(config), runner};
  std::set<std::string_view> names;
  for (const CollectorRow& row : CollectorTable()) {
    SCOPED_TRACE(std::string(row.name));
    auto collector = row.make(ctx);
    ASSERT_NE(collector, nullptr);
    EXPECT_EQ(collector->Name(), row.name);
    EXPECT_TRUE(names.insert(row.name).second) << "two rows of one name";
  }
  // Adding or removing a row means changing this number.
  EXPECT_EQ(names.size(), 19u);
}

// A stub that does nothing but report the name it was given, which lets a test make a row and its
// collector disagree.
class Named : public Collector {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  Result<CollectResult> Collect(PassContext&) override { return CollectResult{}; }
  EntityType GetEntityType() const override { return EntityType("server"); }
  std::string Name() const override { return name_; }
  Status TryInit() override { return {}; }

 private:
  std::string name_;
};

TEST(RegistrationTest, ARowWhoseCollectorHasAnotherNameIsReported) {
  LogCapture logs;
  FakeCommandRunner runner;
  HostContext host;
  host.runner = &runner;
  AgentConfig config;
  RegistrationContext ctx{host, "Linux_h", config, ZfsStepSeconds(config), runner};
  CollectorManager registry("Linux_h", logs.Get("application"));
  const CollectorRow row{"linux_typo", CollectorKind::kConfiguration,
                         [](const RegistrationContext&) -> std::shared_ptr<Collector> {
                           return std::make_shared<Named>("linux_right");
                         }};
  RegisterRow(row, ctx, registry, logs.Get("application"));
  // The mismatch is logged but does not stop registration: the collector is found under the name
  // it reports, not under the row's name.
  EXPECT_NE(registry.GetConfigurationCollector("linux_right"), nullptr);
  EXPECT_EQ(logs.Err(),
            "[ERROR] [application] collector of row 'linux_typo' is named 'linux_right'\n");
}

}  // namespace
}  // namespace vestro
