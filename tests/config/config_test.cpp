#include "agent/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_support.h"

namespace vestro {
namespace {

using testing::CaptureFd;
using testing::TempDir;

// Loads `yaml` written as agent.yaml in a temporary directory.
Result<AgentConfig> LoadText(const std::string& yaml) {
  TempDir dir;
  std::string path = dir.Write("agent.yaml", yaml);
  CaptureFd out(1);
  return LoadConfig({path});
}

TEST(ConfigTest, OnlyServersGivesDefaults) {
  auto c = LoadText("servers:\n  - host: host1\n");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Version, "0.9.0-go");
  EXPECT_EQ(c->LoggingConfig->level, "info");
  EXPECT_EQ(c->LoggingConfig->file, "");
  EXPECT_EQ(c->LoggingConfig->format, "text");
  EXPECT_EQ(c->LoggingConfig->max_lines, 0);
  ASSERT_TRUE(c->ProcessCollectionConfig);
  EXPECT_EQ(c->ProcessCollectionConfig->interval_seconds, 300);
  EXPECT_EQ(c->ProcessCollectionConfig->maximum_processes, 50);
  ASSERT_TRUE(c->NetworkConfig);
  EXPECT_TRUE(c->NetworkConfig->include_interfaces.empty());
  EXPECT_FALSE(c->NetworkConfig->use_ifconfig);
  ASSERT_TRUE(c->CollectionConfig);
  EXPECT_FALSE(c->CollectionConfig->use_commands);
  ASSERT_TRUE(c->DeliveryConfig);
  EXPECT_EQ(c->DeliveryConfig->retry_hours, 24);
  EXPECT_EQ(c->DeliveryConfig->outbox_mb, 64);
  EXPECT_EQ(c->DeliveryConfig->max_call_mb, 4);
  EXPECT_EQ(c->DeliveryConfig->spool_dir, "");
  ASSERT_TRUE(c->AIXConfig);
  EXPECT_FALSE(c->ZFSConfig);
  EXPECT_FALSE(c->PsConfig);
  EXPECT_FALSE(c->TLS);
  EXPECT_FALSE(c->Debug);
}

TEST(ConfigTest, PartialSectionKeepsTheRest) {
  auto c = LoadText(
      "servers: [{host: a}]\n"
      "process_collection:\n  maximum_processes: 20\n"
      "logging:\n  file: /tmp/x.log\n");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->ProcessCollectionConfig->maximum_processes, 20);
  EXPECT_EQ(c->ProcessCollectionConfig->interval_seconds, 300);
  EXPECT_EQ(c->LoggingConfig->file, "/tmp/x.log");
  EXPECT_EQ(c->LoggingConfig->level, "info");
}

TEST(ConfigTest, EmptySectionValueCountsAsAbsent) {
  auto c = LoadText("servers: [{host: a}]\nnetwork:\nprocess_collection:\nzfs:\nps:\nagent:\n");
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_TRUE(c->NetworkConfig);
  EXPECT_FALSE(c->NetworkConfig->use_ifconfig);
  EXPECT_EQ(c->ProcessCollectionConfig->interval_seconds, 300);
  EXPECT_FALSE(c->ZFSConfig);
  EXPECT_FALSE(c->PsConfig);
  EXPECT_EQ(c->Version, "0.9.0-go");
}

TEST(ConfigTest, OptionalSectionsWhenGiven) {
  auto c = LoadText(
      "servers: [{host: a}]\nzfs:\n  step_seconds: 30\nps:\n  cpu: 0\n"
      "network:\n  include_interfaces: [eth, bond]\n  use_ifconfig: true\n"
      "aix:\n  errlog:\n    ignore_identifiers: [A1]\n"
      "collection:\n  use_commands: true\n"
      "delivery:\n  retry_hours: 0\n  max_call_mb: 16\n  spool_dir: /var/spool/v\n");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(c->CollectionConfig->use_commands);
  EXPECT_EQ(c->DeliveryConfig->retry_hours, 0);
  EXPECT_EQ(c->DeliveryConfig->outbox_mb, 64);
  EXPECT_EQ(c->DeliveryConfig->max_call_mb, 16);
  EXPECT_EQ(c->DeliveryConfig->spool_dir, "/var/spool/v");
  ASSERT_TRUE(c->ZFSConfig);
  EXPECT_EQ(c->ZFSConfig->step_seconds, 30);
  ASSERT_TRUE(c->PsConfig);
  ASSERT_TRUE(c->PsConfig->cpu.has_value());  // 0 is not absent
  EXPECT_EQ(*c->PsConfig->cpu, 0.0);
  EXPECT_FALSE(c->PsConfig->mem.has_value());
  EXPECT_EQ(c->NetworkConfig->include_interfaces, (std::vector<std::string>{"eth", "bond"}));
  EXPECT_TRUE(c->NetworkConfig->use_ifconfig);
  EXPECT_EQ(c->AIXConfig->errlog.ignore_identifiers, std::vector<std::string>{"A1"});
}

TEST(ConfigTest, FlattensEveryField) {
  auto c = LoadText(
      "agent:\n  debug: true\n  verbose: true\n  uuid: abc\n  self_monitoring: true\n"
      "  version: '1.2'\nsecurity:\n  tls: true\n  skip_verify: true\n  ca_file: /ca.pem\n"
      "servers:\n  - host: host1\n    port: 9000\n  - host: host2\n");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(c->IsDebugMode());
  EXPECT_TRUE(c->IsVerboseMode());
  EXPECT_EQ(c->Uuid, "abc");
  EXPECT_TRUE(c->SelfMonitoring);
  EXPECT_EQ(c->Version, "1.2");
  EXPECT_TRUE(c->TLS);
  EXPECT_TRUE(c->TLSSkipVerify);
  EXPECT_EQ(c->SecurityConfig->ca_file, "/ca.pem");
  EXPECT_EQ(c->Servers, (std::vector<std::string>{"host1:9000", "host2"}));
  EXPECT_EQ(GetServersWithPorts(*c), (std::vector<std::string>{"host1:9000", "host2:8164"}));
}

TEST(ConfigTest, ServersWithPorts) {
  AgentConfig c;
  c.Servers = {"host1:9000", "host1", "[::1]:9000", "[::1]", "h:1:2"};
  EXPECT_EQ(GetServersWithPorts(c),
            (std::vector<std::string>{"host1:9000", "host1:8164", "[::1]:9000", "[::1]", "h:1:2"}));
}

TEST(ConfigTest, DeliveryBoundsMustMakeSense) {
  struct Case {
    const char* yaml;
    const char* error;  // null: valid
  } cases[] = {
      {"delivery:\n  retry_hours: -1\n", "delivery.retry_hours must be 0 or more"},
      {"delivery:\n  outbox_mb: 0\n", "delivery.outbox_mb must be at least 1"},
      {"delivery:\n  retry_hours: 0\n  outbox_mb: 1\n", nullptr},
      {"delivery:\n  max_call_mb: 0\n", "delivery.max_call_mb must be at least 1"},
      {"delivery:\n  max_call_mb: -4\n", "delivery.max_call_mb must be at least 1"},
      {"delivery:\n  max_call_mb: 1\n", nullptr},
  };
  for (const auto& c : cases) {
    auto got = LoadText(std::string("servers: [{host: a}]\n") + c.yaml);
    if (!c.error) {
      EXPECT_TRUE(got) << c.yaml << got.error().message;
      continue;
    }
    ASSERT_FALSE(got) << c.yaml;
    EXPECT_EQ(got.error().message.substr(got.error().message.find("configuration")),
              std::string("configuration validation failed: ") + c.error);
  }
}

TEST(ConfigTest, ValidationNeedsAServerUnlessDebug) {
  auto no_server = LoadText("agent:\n  debug: false\n");
  ASSERT_FALSE(no_server);
  EXPECT_EQ(no_server.error().message.substr(no_server.error().message.find("configuration")),
            "configuration validation failed: at least one server must be specified");
  auto debug = LoadText("agent:\n  debug: true\n");
  ASSERT_TRUE(debug) << debug.error().message;
  EXPECT_TRUE(debug->Servers.empty());
}

TEST(ConfigTest, WrongTypesFailNamingWhere) {
  struct Case {
    std::string yaml;
    std::string where;  // expected in the message
  };
  const std::vector<Case> cases = {
      {"servers:\n  - host: h\n    port: abc\n", "line 3, column 11: servers[0].port"},
      {"servers: [{host: h}]\nlogging:\n  max_lines: 1.5\n", "logging.max_lines"},
      {"servers: [{host: h}]\nagent:\n  debug: maybe\n", "agent.debug"},
      {"servers: [{host: h}]\nnetwork:\n  include_interfaces: eth0\n",
       "network.include_interfaces"},
      {"servers: [{host: h}]\nps:\n  cpu: lots\n", "ps.cpu"},
      {"servers: host1\n", "servers"},
      {"servers: [{host: h}]\nlogging: [a, b]\n", "logging"},
      {"servers: [{host: h}\n", "yaml: line"},  // syntax error
  };
  for (const auto& tc : cases) {
    TempDir dir;
    std::string path = dir.Write("agent.yaml", tc.yaml);
    CaptureFd out(1);
    auto c = LoadConfig({path});
    out.Finish();
    ASSERT_FALSE(c) << tc.yaml;
    const std::string& msg = c.error().message;
    EXPECT_EQ(msg.rfind("failed to parse config file " + path + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(tc.where), std::string::npos) << msg;
  }
}

TEST(ConfigTest, UnknownKeysAreIgnored) {
  auto c = LoadText("servers: [{host: a, color: red}]\nfuture:\n  x: 1\n");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Servers, std::vector<std::string>{"a"});
}

TEST(ConfigTest, FirstExistingCandidateWins) {
  TempDir dir;
  std::string first = dir.Write("a/agent.yaml", "servers: [{host: first}]\n");
  std::string second = dir.Write("b/agent.yaml", "servers: [{host: second}]\n");
  CaptureFd out(1);
  auto c = LoadConfig({dir.Join("missing.yaml"), first, second});
  std::string printed = out.Finish();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Servers, std::vector<std::string>{"first"});
  EXPECT_EQ(printed, "Found configuration file: " + first + "\n");
}

TEST(ConfigTest, DirectoryCandidateIsChosenAndFailsToRead) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("agent.yaml"));
  std::string later = dir.Write("later.yaml", "servers: [{host: later}]\n");
  CaptureFd out(1);
  auto c = LoadConfig({dir.Join("agent.yaml"), later});
  out.Finish();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message.rfind("failed to read config file " + dir.Join("agent.yaml") + ": ", 0),
            0u)
      << c.error().message;
}

TEST(ConfigTest, NothingFoundListsTheCandidates) {
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  unsetenv("HOME");
  auto candidates = ConfigCandidates();
  if (old_home) setenv("HOME", saved.c_str(), 1);
  ASSERT_EQ(candidates.size(), 9u);
  EXPECT_EQ(candidates[8], ".solvenar/agent.yaml");
  EXPECT_EQ(candidates[6], "/etc/solvenar/agent.yaml");

  TempDir dir;
  auto c = LoadConfig({dir.Join("x.yaml"), dir.Join("y.yml")});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "no agent configuration file found (looked for [" +
                                   dir.Join("x.yaml") + " " + dir.Join("y.yml") + "])");
}

TEST(ConfigTest, ClientConfigPrinting) {
  AgentClientConfig c{300, 0, 5, 60, ""};
  EXPECT_EQ(c.Values(), "{300 0 5 60 }");
  EXPECT_EQ(c.ValuesWithNames(),
            "{send_interval_seconds:300 send_offset_seconds:0 data_samples:5 "
            "client_timeout_seconds:60 mapped_id:}");
  EXPECT_EQ(c.GetTimeoutDuration(), std::chrono::seconds(60));
}

}  // namespace
}  // namespace vestro
