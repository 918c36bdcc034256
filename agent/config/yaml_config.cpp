#include "agent/config/yaml_config.h"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

namespace vestro {

namespace {

// Thrown inside the decoder only; turned into an Error at the boundary.
struct DecodeError {
  std::string text;
};

std::string Where(const YAML::Node& node) {
  const auto& m = node.Mark();
  if (m.is_null()) return "yaml";
  return fmt::format("yaml: line {}, column {}", m.line + 1, m.column + 1);
}

std::string Describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Scalar: return fmt::format("\"{}\"", node.Scalar());
    default: return "nothing";
  }
}

[[noreturn]] void Bad(const YAML::Node& node, const std::string& path, std::string_view want) {
  throw DecodeError{fmt::format("{}: {}: cannot use {} as {}", Where(node), path, Describe(node),
                                want)};
}

// An absent key and a key with an empty value are the same: keep the default.
bool Given(const YAML::Node& node) { return node && !node.IsNull(); }

void Decode(const YAML::Node& node, const std::string& path, bool& out) {
  if (!Given(node)) return;
  if (!node.IsScalar()) Bad(node, path, "a boolean");
  try {
    out = node.as<bool>();
  } catch (const YAML::Exception&) {
    Bad(node, path, "a boolean");
  }
}

void Decode(const YAML::Node& node, const std::string& path, int& out) {
  if (!Given(node)) return;
  if (!node.IsScalar()) Bad(node, path, "an integer");
  try {
    out = node.as<int>();
  } catch (const YAML::Exception&) {
    Bad(node, path, "an integer");
  }
}

void Decode(const YAML::Node& node, const std::string& path, double& out) {
  if (!Given(node)) return;
  if (!node.IsScalar()) Bad(node, path, "a number");
  try {
    out = node.as<double>();
  } catch (const YAML::Exception&) {
    Bad(node, path, "a number");
  }
}

void Decode(const YAML::Node& node, const std::string& path, std::optional<double>& out) {
  if (!Given(node)) return;
  double v = 0;
  Decode(node, path, v);
  out = v;
}

void Decode(const YAML::Node& node, const std::string& path, std::string& out) {
  if (!Given(node)) return;
  if (!node.IsScalar()) Bad(node, path, "a text");
  out = node.Scalar();
}

void Decode(const YAML::Node& node, const std::string& path, std::vector<std::string>& out) {
  if (!Given(node)) return;
  if (!node.IsSequence()) Bad(node, path, "a list of texts");
  out.clear();
  for (size_t i = 0; i < node.size(); ++i) {
    std::string item;
    Decode(node[i], fmt::format("{}[{}]", path, i), item);
    out.push_back(std::move(item));
  }
}

void RequireMap(const YAML::Node& node, const std::string& path) {
  if (!node.IsMap()) Bad(node, path, "a section");
}

void DecodeSection(const YAML::Node& n, AgentSettings& s) {
  RequireMap(n, "agent");
  Decode(n["debug"], "agent.debug", s.debug);
  Decode(n["verbose"], "agent.verbose", s.verbose);
  Decode(n["uuid"], "agent.uuid", s.uuid);
  Decode(n["self_monitoring"], "agent.self_monitoring", s.self_monitoring);
  Decode(n["version"], "agent.version", s.version);
}

void DecodeSection(const YAML::Node& n, std::vector<ServerConfig>& servers) {
  if (!n.IsSequence()) Bad(n, "servers", "a list of servers");
  servers.clear();
  for (size_t i = 0; i < n.size(); ++i) {
    const auto& e = n[i];
    std::string path = fmt::format("servers[{}]", i);
    ServerConfig s;
    if (Given(e)) {
      RequireMap(e, path);
      Decode(e["host"], path + ".host", s.host);
      Decode(e["port"], path + ".port", s.port);
      Decode(e["tls"], path + ".tls", s.tls);
    }
    servers.push_back(std::move(s));
  }
}

void DecodeSection(const YAML::Node& n, SecurityConfig& s) {
  RequireMap(n, "security");
  Decode(n["tls"], "security.tls", s.tls);
  Decode(n["cert_file"], "security.cert_file", s.cert_file);
  Decode(n["key_file"], "security.key_file", s.key_file);
  Decode(n["ca_file"], "security.ca_file", s.ca_file);
  Decode(n["skip_verify"], "security.skip_verify", s.skip_verify);
}

void DecodeSection(const YAML::Node& n, LoggingConfig& s) {
  RequireMap(n, "logging");
  Decode(n["level"], "logging.level", s.level);
  Decode(n["file"], "logging.file", s.file);
  Decode(n["format"], "logging.format", s.format);
  Decode(n["timestamp"], "logging.timestamp", s.timestamp);
  Decode(n["debug_components"], "logging.debug_components", s.debug_components);
  Decode(n["max_lines"], "logging.max_lines", s.max_lines);
}

void DecodeSection(const YAML::Node& n, NetworkConfig& s) {
  RequireMap(n, "network");
  Decode(n["include_interfaces"], "network.include_interfaces", s.include_interfaces);
  Decode(n["use_ifconfig"], "network.use_ifconfig", s.use_ifconfig);
}

void DecodeSection(const YAML::Node& n, CollectionConfig& s) {
  RequireMap(n, "collection");
  Decode(n["use_commands"], "collection.use_commands", s.use_commands);
}

void DecodeSection(const YAML::Node& n, DeliveryConfig& s) {
  RequireMap(n, "delivery");
  Decode(n["retry_hours"], "delivery.retry_hours", s.retry_hours);
  Decode(n["outbox_mb"], "delivery.outbox_mb", s.outbox_mb);
  Decode(n["max_call_mb"], "delivery.max_call_mb", s.max_call_mb);
  Decode(n["spool_dir"], "delivery.spool_dir", s.spool_dir);
}

void DecodeSection(const YAML::Node& n, ProcessCollectionConfig& s) {
  const std::string p = "process_collection";
  RequireMap(n, p);
  Decode(n["interval_seconds"], p + ".interval_seconds", s.interval_seconds);
  Decode(n["maximum_processes"], p + ".maximum_processes", s.maximum_processes);
  Decode(n["min_uptime_minutes"], p + ".min_uptime_minutes", s.min_uptime_minutes);
  Decode(n["blacklist"], p + ".blacklist", s.blacklist);
  Decode(n["blacklist_regex"], p + ".blacklist_regex", s.blacklist_regex);
}

void DecodeSection(const YAML::Node& n, ZFSConfig& s) {
  RequireMap(n, "zfs");
  Decode(n["step_seconds"], "zfs.step_seconds", s.step_seconds);
}

void DecodeSection(const YAML::Node& n, AIXConfig& s) {
  RequireMap(n, "aix");
  if (auto san = n["san"]; Given(san)) {
    RequireMap(san, "aix.san");
    Decode(san["disabled"], "aix.san.disabled", s.san.disabled);
    Decode(san["fcstat_path"], "aix.san.fcstat_path", s.san.fcstat_path);
    Decode(san["include_arbitrated_loop"], "aix.san.include_arbitrated_loop",
           s.san.include_arbitrated_loop);
  }
  if (auto lan = n["lan"]; Given(lan)) {
    RequireMap(lan, "aix.lan");
    Decode(lan["disabled"], "aix.lan.disabled", s.lan.disabled);
    Decode(lan["entstat_path"], "aix.lan.entstat_path", s.lan.entstat_path);
  }
  if (auto err = n["errlog"]; Given(err)) {
    RequireMap(err, "aix.errlog");
    Decode(err["disabled"], "aix.errlog.disabled", s.errlog.disabled);
    Decode(err["ignore_identifiers"], "aix.errlog.ignore_identifiers",
           s.errlog.ignore_identifiers);
  }
}

void DecodeSection(const YAML::Node& n, PsConfig& s) {
  RequireMap(n, "ps");
  Decode(n["cpu"], "ps.cpu", s.cpu);
  Decode(n["mem"], "ps.mem", s.mem);
  Decode(n["always"], "ps.always", s.always);
}

// Optional sections: present with defaults unless given; `absent_default`
// sections (zfs, ps) exist only when the file gives them a value.
template <typename T>
void DecodeShared(const YAML::Node& n, std::shared_ptr<T>& out) {
  if (!Given(n)) return;
  auto section = out ? std::make_shared<T>(*out) : std::make_shared<T>();
  DecodeSection(n, *section);
  out = std::move(section);
}

}  // namespace

Result<YAMLConfig> ParseYAMLConfig(std::string_view text) {
  YAMLConfig cfg;
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    if (!Given(root)) return cfg;  // an empty document keeps every default
    if (!root.IsMap()) Bad(root, "document", "the configuration");
    if (auto n = root["agent"]; Given(n)) DecodeSection(n, cfg.agent);
    if (auto n = root["servers"]; Given(n)) DecodeSection(n, cfg.servers);
    if (auto n = root["security"]; Given(n)) DecodeSection(n, cfg.security);
    if (auto n = root["logging"]; Given(n)) DecodeSection(n, cfg.logging);
    DecodeShared(root["network"], cfg.network);
    DecodeShared(root["collection"], cfg.collection);
    DecodeShared(root["delivery"], cfg.delivery);
    DecodeShared(root["process_collection"], cfg.process_collection);
    DecodeShared(root["zfs"], cfg.zfs);
    DecodeShared(root["aix"], cfg.aix);
    DecodeShared(root["ps"], cfg.ps);
  } catch (const DecodeError& e) {
    return Fail(e.text);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail("yaml: " + e.msg);
    return Fail(fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1,
                            e.msg));
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  return cfg;
}

}  // namespace vestro
