// The sample configuration installed as /etc/solvenar/agent.yaml: it loads as
// it stands, it names every key the loader reads (and no key it would ignore),
// and each "#key: value" line shows the value the agent really uses when the
// key is left out.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/system/registration.h"
#include "agent/system/shared/ps_collector.h"
#include "agent/utils/file.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using testing::CaptureFd;

const std::string kSamplePath = VESTRO_SOURCE_DIR "/packaging/agent.yaml";

// Every key of the configuration file; a list of records is written with
// its first element ("servers[0]").
const std::vector<std::string> kKeyPaths = {
    "agent.debug",
    "agent.verbose",
    "agent.uuid",
    "agent.self_monitoring",
    "agent.version",
    "servers[0].host",
    "servers[0].port",
    "servers[0].tls",
    "security.tls",
    "security.cert_file",
    "security.key_file",
    "security.ca_file",
    "security.skip_verify",
    "logging.level",
    "logging.file",
    "logging.format",
    "logging.timestamp",
    "logging.debug_components",
    "logging.max_lines",
    "network.include_interfaces",
    "network.use_ifconfig",
    "collection.use_commands",
    "delivery.retry_hours",
    "delivery.outbox_mb",
    "delivery.max_call_mb",
    "delivery.spool_dir",
    "process_collection.interval_seconds",
    "process_collection.maximum_processes",
    "process_collection.min_uptime_minutes",
    "process_collection.blacklist",
    "process_collection.blacklist_regex",
    "zfs.step_seconds",
    "ps.cpu",
    "ps.mem",
    "ps.always",
    "aix.san.disabled",
    "aix.san.fcstat_path",
    "aix.san.include_arbitrated_loop",
    "aix.lan.disabled",
    "aix.lan.entstat_path",
    "aix.errlog.disabled",
    "aix.errlog.ignore_identifiers",
};

std::string ReadSample() {
  auto text = ReadFile(kSamplePath);
  EXPECT_TRUE(text) << text.error().message;
  return text ? *text : std::string();
}

// Turns every "#key: value" line into "key: value"; prose comments ("# ...")
// stay as they are.
std::string Uncomment(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find_first_not_of(' ');
    if (at != std::string::npos && line[at] == '#' && at + 1 < line.size() &&
        line[at + 1] != ' ' && line[at + 1] != '#') {
      line.erase(at, 1);
    }
    out += line;
    out += '\n';
  }
  return out;
}

// Leaf key paths of a document, lists of records by their elements.
void CollectKeys(const YAML::Node& node, const std::string& prefix, std::set<std::string>& out) {
  if (node.IsMap()) {
    for (const auto& entry : node) {
      std::string key = entry.first.as<std::string>();
      CollectKeys(entry.second, prefix.empty() ? key : prefix + "." + key, out);
    }
    return;
  }
  if (node.IsSequence() && node.size() > 0 && node[0].IsMap()) {
    for (size_t i = 0; i < node.size(); ++i) {
      CollectKeys(node[i], prefix + "[" + std::to_string(i) + "]", out);
    }
    return;
  }
  out.insert(prefix);
}

// A document that sets only `path`, to a mapping (a value of the wrong type
// for every leaf key): "aix.san.disabled" gives
// "aix:\n  san:\n    disabled: {wrong: 1}\n".
std::string DocumentSetting(const std::string& path) {
  std::istringstream in(path);
  std::vector<std::string> parts;
  for (std::string part; std::getline(in, part, '.');) parts.push_back(part);
  std::string out;
  std::string indent;
  bool list_item = false;  // the next key opens an element of a list
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string name = parts[i];
    const bool list = name.ends_with("[0]");
    if (list) name.resize(name.size() - 3);
    out += list_item ? indent.substr(0, indent.size() - 2) + "- " : indent;
    out += name + (i + 1 == parts.size() ? ": {wrong: 1}\n" : ":\n");
    indent += "  ";
    list_item = list;
    if (list) indent += "  ";
  }
  return out;
}

// The value the process snapshot collector triggers at.
std::optional<double> PsThreshold(const YAMLConfig& doc) {
  if (!doc.ps) return kDefaultPsCpuThreshold;
  return doc.ps->cpu;
}

// Every setting of `got` has the effect it has with nothing configured
// (servers and the spool directory aside: the package keeps the outboxes
// under the service's state directory).
void ExpectDefaults(const YAMLConfig& got) {
  const YAMLConfig want;
  EXPECT_EQ(got.agent.debug, want.agent.debug);
  EXPECT_EQ(got.agent.verbose, want.agent.verbose);
  EXPECT_EQ(got.agent.uuid, want.agent.uuid);
  EXPECT_EQ(got.agent.self_monitoring, want.agent.self_monitoring);
  EXPECT_EQ(got.agent.version, want.agent.version);

  EXPECT_EQ(got.security.tls, want.security.tls);
  EXPECT_EQ(got.security.cert_file, want.security.cert_file);
  EXPECT_EQ(got.security.key_file, want.security.key_file);
  EXPECT_EQ(got.security.ca_file, want.security.ca_file);
  EXPECT_EQ(got.security.skip_verify, want.security.skip_verify);

  EXPECT_EQ(got.logging.level, want.logging.level);
  EXPECT_EQ(got.logging.file, want.logging.file);
  EXPECT_EQ(got.logging.format, want.logging.format);
  EXPECT_EQ(got.logging.timestamp, want.logging.timestamp);
  EXPECT_EQ(got.logging.debug_components, want.logging.debug_components);
  EXPECT_EQ(got.logging.max_lines, want.logging.max_lines);

  ASSERT_TRUE(got.network);
  EXPECT_EQ(got.network->include_interfaces, want.network->include_interfaces);
  EXPECT_EQ(got.network->use_ifconfig, want.network->use_ifconfig);
  EXPECT_EQ(got.collection->use_commands, want.collection->use_commands);
  ASSERT_TRUE(got.delivery);
  EXPECT_EQ(got.delivery->retry_hours, want.delivery->retry_hours);
  EXPECT_EQ(got.delivery->outbox_mb, want.delivery->outbox_mb);
  EXPECT_EQ(got.delivery->max_call_mb, want.delivery->max_call_mb);
  EXPECT_EQ(got.delivery->spool_dir, "/var/lib/vestro-agent/spool");

  ASSERT_TRUE(got.process_collection);
  const auto& pc = *got.process_collection;
  EXPECT_EQ(pc.interval_seconds, want.process_collection->interval_seconds);
  EXPECT_EQ(pc.maximum_processes, want.process_collection->maximum_processes);
  EXPECT_EQ(pc.min_uptime_minutes, want.process_collection->min_uptime_minutes);
  EXPECT_EQ(pc.blacklist, want.process_collection->blacklist);
  EXPECT_EQ(pc.blacklist_regex, want.process_collection->blacklist_regex);

  // Sections that are absent by default: compare what the collectors use.
  EXPECT_EQ(ZfsStepSeconds(ToAgentConfig(got)), ZfsStepSeconds(ToAgentConfig(want)));
  EXPECT_EQ(PsThreshold(got), PsThreshold(want));
  if (got.ps) {
    EXPECT_FALSE(got.ps->mem);
    EXPECT_EQ(got.ps->always, false);
  }

  ASSERT_TRUE(got.aix);
  EXPECT_EQ(got.aix->san.disabled, want.aix->san.disabled);
  EXPECT_EQ(got.aix->san.fcstat_path, want.aix->san.fcstat_path);
  EXPECT_EQ(got.aix->san.include_arbitrated_loop, want.aix->san.include_arbitrated_loop);
  EXPECT_EQ(got.aix->lan.disabled, want.aix->lan.disabled);
  EXPECT_EQ(got.aix->lan.entstat_path, want.aix->lan.entstat_path);
  EXPECT_EQ(got.aix->errlog.disabled, want.aix->errlog.disabled);
  EXPECT_EQ(got.aix->errlog.ignore_identifiers, want.aix->errlog.ignore_identifiers);
}

TEST(SampleConfigTest, LoadsAsShippedWithItsPlaceholderServer) {
  CaptureFd out(1);
  auto config = LoadConfig({kSamplePath});
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_FALSE(config->Debug);
  EXPECT_EQ(GetServersWithPorts(*config),
            std::vector<std::string>{"monitoring.example.org:8164"});

  auto doc = ParseYAMLConfig(ReadSample());
  ASSERT_TRUE(doc) << doc.error().message;
  ExpectDefaults(*doc);
}

TEST(SampleConfigTest, EverySettingLineShowsItsDefault) {
  const std::string sample = ReadSample();
  auto shipped = ParseYAMLConfig(sample);
  auto all = ParseYAMLConfig(Uncomment(sample));
  ASSERT_TRUE(shipped) << shipped.error().message;
  ASSERT_TRUE(all) << all.error().message;
  ExpectDefaults(*all);
  EXPECT_EQ(GetServersWithPorts(ToAgentConfig(*all)),
            GetServersWithPorts(ToAgentConfig(*shipped)));
}

TEST(SampleConfigTest, NamesEveryKeyAndNoUnknownOne) {
  std::set<std::string> in_sample;
  CollectKeys(YAML::Load(Uncomment(ReadSample())), "", in_sample);
  const std::set<std::string> known(kKeyPaths.begin(), kKeyPaths.end());
  for (const auto& key : known) EXPECT_TRUE(in_sample.contains(key)) << "not in the sample: " << key;
  for (const auto& key : in_sample) {
    EXPECT_TRUE(known.contains(key)) << "the agent ignores the sample's key " << key;
  }
}

// The key table is the loader's: a value of the wrong type under each of its
// paths is rejected with that path in the message.
TEST(SampleConfigTest, KeyTableMatchesTheLoader) {
  for (const auto& path : kKeyPaths) {
    const std::string text = DocumentSetting(path);
    auto doc = ParseYAMLConfig(text);
    ASSERT_FALSE(doc) << path << " is not read by the loader:\n" << text;
    EXPECT_NE(doc.error().message.find(": " + path + ": "), std::string::npos)
        << path << ": " << doc.error().message;
  }
}

}  // namespace
}  // namespace vestro
