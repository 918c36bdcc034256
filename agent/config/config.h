// The agent's run-time configuration.
//
// `LoadConfig` finds the configuration file (first existing candidate of a
// fixed list), decodes it over the defaults, validates it and flattens it
// into `AgentConfig`. The section records are shared, read-only, between the
// document and every copy of `AgentConfig`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/yaml_config.h"
#include "agent/utils/error.h"

namespace vestro {

inline constexpr int kDefaultServerPort = 8164;

struct AgentConfig {
  bool Verbose = false;
  bool Debug = false;
  bool TLS = false;
  bool TLSSkipVerify = false;
  bool SelfMonitoring = false;
  std::string Uuid;
  std::string Version;
  std::vector<std::string> Servers;
  std::shared_ptr<const ::vestro::NetworkConfig> NetworkConfig;
  std::shared_ptr<const ::vestro::LoggingConfig> LoggingConfig;
  std::shared_ptr<const ::vestro::CollectionConfig> CollectionConfig;  // null: the defaults
  std::shared_ptr<const ::vestro::DeliveryConfig> DeliveryConfig;      // null: the defaults
  std::shared_ptr<const ::vestro::ProcessCollectionConfig> ProcessCollectionConfig;
  std::shared_ptr<const ::vestro::ZFSConfig> ZFSConfig;  // may be null
  std::shared_ptr<const ::vestro::AIXConfig> AIXConfig;
  std::shared_ptr<const ::vestro::PsConfig> PsConfig;  // may be null
  // Certificate files for TLS connections (trust root, client certificate).
  std::shared_ptr<const ::vestro::SecurityConfig> SecurityConfig;

  bool IsDebugMode() const { return Debug; }
  bool IsVerboseMode() const { return Verbose; }
};

// The per-server settings a server hands out at initialization.
struct AgentClientConfig {
  int32_t send_interval_seconds = 0;
  int32_t send_offset_seconds = 0;
  int32_t data_samples = 0;
  int32_t client_timeout_seconds = 0;
  std::string mapped_id;

  int32_t GetSendInterval() const { return send_interval_seconds; }
  int32_t GetSendOffset() const { return send_offset_seconds; }
  int32_t GetDataSamples() const { return data_samples; }
  std::chrono::seconds GetTimeoutDuration() const {
    return std::chrono::seconds(client_timeout_seconds);
  }
  const std::string& GetMappedID() const { return mapped_id; }
  void SetMappedID(std::string id) { mapped_id = std::move(id); }

  // "{300 0 5 60 }": the values in braces.
  std::string Values() const;
  // "{send_interval_seconds:300 ... mapped_id:}": with field names.
  std::string ValuesWithNames() const;
};

// Bounds of the files read at start; larger ones are refused.
inline constexpr size_t kMaxConfigFileBytes = size_t{4} << 20;
inline constexpr size_t kMaxPemFileBytes = size_t{1} << 20;

// Reads one of the TLS files (`what`: "CA file", "certificate file", "key
// file"): a regular file of at most kMaxPemFileBytes (ReadRegularFile) that
// holds PEM data. Fails with "failed to read <what> <path>: <cause>" or
// "<what> <path> holds no PEM data".
[[nodiscard]] Result<std::string> ReadPemFile(const std::string& path, std::string_view what);

// With `tls`, reads the files a connection will read, as the server clients
// read them: the client certificate and its key when given (both or
// neither: "a client certificate needs both cert_file and key_file"), the
// CA file when given and the server's certificate is verified.
[[nodiscard]] Status CheckTLSFiles(const SecurityConfig& security);

// The candidate paths, in search order; relative ones are taken from the
// working directory, the last is $HOME/.solvenar/agent.yaml.
std::vector<std::string> ConfigCandidates();

// Search, read, parse, validate, flatten. Prints "Found configuration file:
// <path>" on standard output once a candidate exists. The search takes the
// first candidate that is there (a symbolic link counts, even a broken one);
// a candidate that cannot be looked at for another reason than not being
// there (a link loop in its path, a directory without permission) ends the
// search with its error. The file is read with ReadRegularFile (at most
// kMaxConfigFileBytes) and decoded within the bounds of ParseYAMLConfig;
// validation includes the TLS files (CheckTLSFiles).
[[nodiscard]] Result<AgentConfig> LoadConfig();
[[nodiscard]] Result<AgentConfig> LoadConfig(const std::vector<std::string>& candidates);

AgentConfig ToAgentConfig(const YAMLConfig& doc);

// One address per server, each with a port (":8164" added when the entry
// holds no colon).
std::vector<std::string> GetServersWithPorts(const AgentConfig& config);

}  // namespace vestro
