// The host identity: the one object that stands for the monitored host.
//
// `NewLinuxSystem` builds it once at start-up. It holds the host uuid (the
// item id of the host's "server" entity and the prefix of every other
// entity's id), a copy of the configuration in force, the cloud-init
// instance id, the IBM POWER partition identity when the host is an LPAR, and
// the `HostState` the collectors publish into through each pass (WWN lists,
// utilisation, the health record).
// It also answers a few platform questions (OS name, kernel release,
// environment variables) and runs shell lines for the system adapter.
//
// Host uuid, in order of preference:
//   1. self-monitoring on and a server configured: the uuid the first server
//      hands out from `Initialize` with an empty agent id, trimmed, without
//      prefix;
//   2. the configured `agent.uuid`: prefix + value, the joined text trimmed;
//   3. /etc/machine-id: prefix + file text, the joined text trimmed.
// The prefix is "power_" on a POWER partition and "Linux_" otherwise.
//
// Every fixed path goes through `HostPaths`; `lparstat -i` runs as an
// argument vector through the host's `CommandRunner`. The node name and the
// kernel release come from uname(2), or with `use_commands` from `uname -n`
// and `uname -r`. `ExecuteCommand` is the only shell entry point.
//
// Ownership: the system adapter owns the object for the life of the process.
// The `HostContext` objects must outlive it.
//
// Thread safety: every member function may be called from any thread. The
// uuid and the configuration are guarded by one small lock; `HostState` has
// its own; the POWER identity and the cloud instance id never change after
// construction.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/collector/host_state.h"
#include "agent/config/config.h"
#include "agent/logger/logger.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"
#include "agent/system/linux/lparcfg_parser.h"
#include "agent/utils/error.h"

namespace vestro {

inline constexpr std::string_view kLinuxUuidPrefix = "Linux_";
inline constexpr std::string_view kPowerUuidPrefix = "power_";

// Self-monitoring: a call of `Initialize` with an empty agent id on an
// already created server client; yields the reply's self_mon_uuid.
using SelfMonitoringCall = std::function<Result<std::string>()>;
// Creates a server client for `address` with the given transport settings
// and returns the call to make on it. Failing here means the client could
// not be created; failing in the returned call means `Initialize` failed.
using SelfMonitoringConnector = std::function<Result<SelfMonitoringCall>(
    const std::string& address, bool use_tls, bool skip_verify)>;

class LinuxSystem {
 public:
  LinuxSystem(std::string uuid, AgentConfig config, const HostContext& host,
              std::string cloud_instance_id, std::optional<LinuxPowerIdentity> power_identity);
  LinuxSystem(const LinuxSystem&) = delete;
  LinuxSystem& operator=(const LinuxSystem&) = delete;

  // The host uuid.
  std::string GetUUID() const;
  SystemUUID GetSystemUUID() const;
  // Replaces the host uuid (a server resolved another agent id); collectors
  // built before keep the uuid they were given.
  void SetUUID(std::string uuid);

  // Always true: this platform takes part in agent mapping.
  bool GetMappingInformation() const { return true; }
  // Empty when the host was not provisioned by cloud-init.
  const std::string& GetCloudInstanceId() const { return cloud_instance_id_; }
  // The identity, or nothing when the host is not a POWER partition.
  std::optional<LinuxPowerIdentity> GetPowerIdentity() const { return power_identity_; }

  AgentConfig GetAgentConfig() const;
  void SetAgentConfig(AgentConfig config);

  // What the collectors publish about the host (WWN lists, utilisation,
  // health), handed to every pass.
  HostState& State() { return state_; }
  // Disk WWNs then LVM WWNs, without empties and duplicates.
  std::vector<std::string> GetWWNs() const { return state_.GetWWNs(); }

  // Always "linux".
  std::string GetOSName() const { return "linux"; }
  // The kernel release (what `uname -r` prints), or "unknown" when the
  // command fails.
  std::string GetVersion() const;
  // Runs `bash -c <line>`; trimmed standard output, or
  // "command execution failed: <cause>".
  [[nodiscard]] Result<std::string> ExecuteCommand(const std::string& line) const;
  // Empty when unset.
  std::string GetEnvironmentVariable(const std::string& name) const;

 private:
  const HostContext host_;
  const std::string cloud_instance_id_;
  const std::optional<LinuxPowerIdentity> power_identity_;
  HostState state_;  // locks of its own

  mutable std::mutex mu_;  // guards the fields below
  SystemUUID system_uuid_;
  AgentConfig config_;
};

// Builds the host identity (see the header comment). Fails, after printing
// the reason on standard output, when a self-monitoring client cannot be
// created ("Failed to create gRPC client: <error>") or when the machine id is
// needed and cannot be read, or is blank. A failing `Initialize` prints
// "Failed to initialize agent: <error>" and falls back to the configured uuid
// or the machine id. `log` receives "Received self monitoring UUID: <uuid>".
[[nodiscard]] Result<std::unique_ptr<LinuxSystem>> NewLinuxSystem(
    const AgentConfig& config, const HostContext& host, const SelfMonitoringConnector& connect,
    const Logger& log = GetLogger("application"));

// The partition file: /proc/ppc64/lparcfg when it exists, else the first
// match of /proc/*/lparcfg in sorted order; nothing when neither exists.
std::optional<std::string> LparcfgPath(const HostPaths& paths);

// The POWER identity of the host, or nothing when it is not a partition.
std::optional<LinuxPowerIdentity> DetectLinuxPowerIdentity(const HostContext& host);

// The trimmed content of /var/lib/cloud/data/instance-id; empty when unreadable.
std::string ReadCloudInstanceId(const HostPaths& paths);

}  // namespace vestro
