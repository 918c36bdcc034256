/*
 * Turns the first configuration file present into the flat `AgentConfig` the agent runs on.
 * `LoadConfig` walks the candidate paths, reads the chosen file within a size bound, has
 * `ParseYAMLConfig` decode it, and checks servers, delivery limits and TLS files before
 * `ToAgentConfig` flattens the result. Each step returns early with a wrapped error, so flattening
 * sees only a document that passed the checks. Server entries may still lack a port at that point;
 * `GetServersWithPorts` fills it in on request.
 */
#include "agent/config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "agent/logger/logger.h"
#include "agent/utils/file.h"
#include "agent/utils/strings.h"

namespace vestro {

std::string AgentClientConfig::Values() const {
  // In fmt a doubled brace prints one literal brace, so `{{{}` gives "{300" and the closing `{}}}`
  // gives the id and "}".
  return fmt::format("{{{} {} {} {} {}}}", send_interval_seconds, send_offset_seconds,
                     data_samples, client_timeout_seconds, mapped_id);
}

std::string AgentClientConfig::ValuesWithNames() const {
  return fmt::format(
      "{{send_interval_seconds:{} send_offset_seconds:{} data_samples:{} "
      "client_timeout_seconds:{} mapped_id:{}}}",
      send_interval_seconds, send_offset_seconds, data_samples, client_timeout_seconds,
      mapped_id);
}

std::vector<std::string> ConfigCandidates() {
  const char* home = std::getenv("HOME");
  // With HOME unset the base is an empty path, so this candidate becomes the relative
  // ".solvenar/agent.yaml", looked up from the working directory.
  std::filesystem::path user = std::filesystem::path(home ? home : "") / ".solvenar" / "agent.yaml";
  return {"agent.yaml",
          "agent.yml",
          "solvenar-agent.yaml",
          "solvenar-agent.yml",
          "config.yaml",
          "config.yml",
          "/etc/solvenar/agent.yaml",
          "/etc/solvenar/agent.yml",
          user.string()};
}

Result<AgentConfig> LoadConfig() { return LoadConfig(ConfigCandidates()); }

Result<std::string> ReadPemFile(const std::string& path, std::string_view what) {
  auto text = ReadRegularFile(path, kMaxPemFileBytes);
  if (!text) return Fail(Wrap(fmt::format("failed to read {} {}", what, path), text.error()));
  // Only the marker is looked for, anywhere in the text; whether the certificate or key parses is
  // not checked here.
  if (text->find("-----BEGIN ") == std::string::npos) {
    return Fail(fmt::format("{} {} holds no PEM data", what, path));
  }
  return std::move(*text);
}

Status CheckTLSFiles(const SecurityConfig& security) {
  if (!security.tls) return {};
  // True when exactly one of the two is set. Past this check a non-empty cert_file implies a
  // non-empty key_file, which the block below relies on.
  if (security.cert_file.empty() != security.key_file.empty()) {
    return Fail("a client certificate needs both cert_file and key_file");
  }
  if (!security.cert_file.empty()) {
    if (auto cert = ReadPemFile(security.cert_file, "certificate file"); !cert) {
      return Fail(cert.error());
    }
    if (auto key = ReadPemFile(security.key_file, "key file"); !key) return Fail(key.error());
  }
  if (!security.skip_verify && !security.ca_file.empty()) {
    if (auto ca = ReadPemFile(security.ca_file, "CA file"); !ca) return Fail(ca.error());
  }
  return {};
}

Result<AgentConfig> LoadConfig(const std::vector<std::string>& candidates) {
  // The first candidate that is there, as itself: a symbolic link counts,
  // whether its target exists or not, so that a broken link is reported
  // rather than passed over for a later candidate. Only a path that is not
  // there at all (ENOENT, or ENOTDIR: a part of it is a file) sends the
  // search on; any other failure (a link loop in the path, no permission on
  // a directory) is that candidate's error.
  const std::string* chosen = nullptr;
  for (const auto& c : candidates) {
    struct stat st;
    if (lstat(c.c_str(), &st) == 0) {
      chosen = &c;
      break;
    }
    // Saved at once, because later library calls may overwrite errno before the message is built.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) continue;
    return Fail(Wrap("failed to read config file " + c,
                     Error("open " + c + ": " + ToLower(std::strerror(err)))));
  }
  if (chosen == nullptr) {
    return Fail("no agent configuration file found (looked for " + FormatList(candidates) + ")");
  }
  std::fputs(("Found configuration file: " + EscapeControl(*chosen) + "\n").c_str(), stdout);
  // Standard output may be buffered when it is not a terminal; flushing makes the line appear even
  // if a later step fails.
  std::fflush(stdout);

  auto text = ReadRegularFile(*chosen, kMaxConfigFileBytes);
  if (!text) return Fail(Wrap("failed to read config file " + *chosen, text.error()));
  auto doc = ParseYAMLConfig(*text);
  if (!doc) return Fail(Wrap("failed to parse config file " + *chosen, doc.error()));
  // Debug mode is the one case in which an empty server list is accepted.
  if (doc->servers.empty() && !doc->agent.debug) {
    return Fail(Wrap("configuration validation failed",
                     Error("at least one server must be specified")));
  }
  // Relies on the document starting out with a delivery section: `DecodeShared` replaces the
  // pointer with a filled copy but does not clear it.
  const auto& delivery = *doc->delivery;
  if (delivery.retry_hours < 0) {
    return Fail(Wrap("configuration validation failed",
                     Error("delivery.retry_hours must be 0 or more")));
  }
  // The decoder takes any integer, so ranges are enforced here. Unlike retry_hours, a size of 0 is
  // refused.
  if (delivery.outbox_mb < 1) {
    return Fail(Wrap("configuration validation failed",
                     Error("delivery.outbox_mb must be at least 1")));
  }
  if (delivery.max_call_mb < 1) {
    return Fail(Wrap("configuration validation failed",
                     Error("delivery.max_call_mb must be at least 1")));
  }
  if (auto st = CheckTLSFiles(doc->security); !st) {
    return Fail(Wrap("configuration validation failed", st.error()));
  }
  return ToAgentConfig(*doc);
}

AgentConfig ToAgentConfig(const YAMLConfig& doc) {
  AgentConfig c;
  c.Verbose = doc.agent.verbose;
  c.Debug = doc.agent.debug;
  c.TLS = doc.security.tls;
  c.TLSSkipVerify = doc.security.skip_verify;
  c.SelfMonitoring = doc.agent.self_monitoring;
  c.Uuid = doc.agent.uuid;
  c.Version = doc.agent.version;
  for (const auto& s : doc.servers) {
    // Port 0 means none was given: "db1" stays "db1", while port 9000 yields "db1:9000".
    c.Servers.push_back(s.port != 0 ? fmt::format("{}:{}", s.host, s.port) : s.host);
  }
  c.NetworkConfig = doc.network;
  // Logging and security are held by value in the document, so they are copied into shared
  // records; the other sections share the document's pointers, and a null one stays null.
  c.LoggingConfig = std::make_shared<const ::vestro::LoggingConfig>(doc.logging);
  c.CollectionConfig = doc.collection;
  c.DeliveryConfig = doc.delivery;
  c.ProcessCollectionConfig = doc.process_collection;
  c.ZFSConfig = doc.zfs;
  c.AIXConfig = doc.aix;
  c.PsConfig = doc.ps;
  c.SecurityConfig = std::make_shared<const ::vestro::SecurityConfig>(doc.security);
  return c;
}

std::vector<std::string> GetServersWithPorts(const AgentConfig& config) {
  std::vector<std::string> out;
  out.reserve(config.Servers.size());
  for (const auto& s : config.Servers) {
    // "db1" becomes "db1:8164"; "db1:9000" is kept as it is.
    out.push_back(s.find(':') != std::string::npos ? s : s + ":" + std::to_string(kDefaultServerPort));
  }
  return out;
}

}  // namespace vestro
