// The configuration document: one YAML file, read once at start-up.
//
// Every section and key has a default; a key absent from the file keeps it,
// also inside a section the file gives only in part. A key given with an
// empty value (`network:` with nothing under it) counts as absent. Keys the
// schema does not know are ignored. A value of the wrong type is an error
// that names its line, column and key; it never falls back to a default.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/utils/error.h"

namespace vestro {

inline constexpr std::string_view kDefaultAgentVersion = "0.9.0-go";

struct AgentSettings {
  bool debug = false;
  bool verbose = false;
  std::string uuid;
  bool self_monitoring = false;
  std::string version{kDefaultAgentVersion};
};

struct ServerConfig {
  std::string host;
  int port = 0;      // 1 to 65535; 0: the default port
  bool tls = false;  // carried; connections follow security.tls
};

struct SecurityConfig {
  bool tls = false;
  std::string cert_file;  // client certificate presented with TLS (with key_file)
  std::string key_file;
  std::string ca_file;  // trust root instead of the system store, with TLS
  bool skip_verify = false;
};

struct LoggingConfig {
  std::string level = "info";
  std::string file;
  std::string format = "text";
  bool timestamp = false;
  std::vector<std::string> debug_components;
  int max_lines = 0;
};

struct NetworkConfig {
  std::vector<std::string> include_interfaces;
  bool use_ifconfig = false;
};

// How the collectors gather what the kernel's files already give.
struct CollectionConfig {
  // false: read /proc, /sys and the system calls in process; true: run the
  // commands (vmstat, ps, df, ip, lsblk, ...) and parse their output.
  bool use_commands = false;
};

// What becomes of the calls a server did not take.
struct DeliveryConfig {
  // Hours a call is kept for a server that does not take it; 0: every call
  // is sent once.
  int retry_hours = 24;
  // Bound of each server's outbox, in MiB of requests.
  int outbox_mb = 64;
  // Bound of one call to a server, in MiB of request: a larger request goes
  // out as several calls of the same method (the common server limit is
  // 4 MiB).
  int max_call_mb = 4;
  // Where each server's outbox is kept across restarts; empty: in memory.
  std::string spool_dir;
};

struct ProcessCollectionConfig {
  int interval_seconds = 300;
  int maximum_processes = 50;
  int min_uptime_minutes = 0;
  std::vector<std::string> blacklist;
  std::vector<std::string> blacklist_regex;
};

struct ZFSConfig {
  int step_seconds = 0;
};

struct AIXConfig {
  struct San {
    bool disabled = false;
    std::string fcstat_path;
    bool include_arbitrated_loop = false;
  } san;
  struct Lan {
    bool disabled = false;
    std::string entstat_path;
  } lan;
  struct Errlog {
    bool disabled = false;
    std::vector<std::string> ignore_identifiers;
  } errlog;
};

struct PsConfig {
  std::optional<double> cpu;  // absent and 0 differ
  std::optional<double> mem;
  bool always = false;
};

struct YAMLConfig {
  AgentSettings agent;
  std::vector<ServerConfig> servers;
  SecurityConfig security;
  LoggingConfig logging;
  std::shared_ptr<NetworkConfig> network = std::make_shared<NetworkConfig>();
  std::shared_ptr<CollectionConfig> collection = std::make_shared<CollectionConfig>();
  std::shared_ptr<DeliveryConfig> delivery = std::make_shared<DeliveryConfig>();
  std::shared_ptr<ProcessCollectionConfig> process_collection =
      std::make_shared<ProcessCollectionConfig>();
  std::shared_ptr<ZFSConfig> zfs;  // absent by default
  std::shared_ptr<AIXConfig> aix = std::make_shared<AIXConfig>();
  std::shared_ptr<PsConfig> ps;  // absent by default
};

// Bounds of the document, with every alias counted as what it repeats
// (`[*a, *a]` holds the anchored node twice): at most this much text in its
// keys and values together, at most this many nodes (every key, value,
// list and mapping), lists and mappings nested at most this deep. A
// document past a bound is refused before any node of it is built, and the
// walk that finds out stops at the bound, however far the aliases would
// expand. (Each node the YAML library builds takes about 500 bytes; the
// node bound keeps the largest accepted document near 10 MiB of memory.)
inline constexpr size_t kMaxConfigExpandedBytes = size_t{4} << 20;
inline constexpr size_t kMaxConfigNodes = 20000;
inline constexpr size_t kMaxConfigDepth = 64;
// Lists and mappings written in brackets (`[a, b]`, `{a: 1}`) hold at most
// this many commas and brackets in the whole document, counted in the text
// before it is parsed.
inline constexpr size_t kMaxConfigFlowIndicators = 2 * kMaxConfigNodes;

// Decodes `text` over the defaults. Errors read
// "yaml: line L, column C: <what>" (syntax) or
// "yaml: line L, column C: <key path>: <what>" (a value of the wrong type,
// a port outside 0 to 65535, the document past its bounds: "the document is
// too large: with its aliases expanded it holds more than 4 MiB of text",
// "... more than 20000 nodes", "the document nests more than 64 levels
// deep", "the document is too large: its lists and mappings in brackets
// hold more than 40000 commas and brackets"; an alias inside the node it refers to: "an alias
// refers to a node that holds it").
[[nodiscard]] Result<YAMLConfig> ParseYAMLConfig(std::string_view text);

}  // namespace vestro
