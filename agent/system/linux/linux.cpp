/*
 * Settles the identity of a Linux host and answers queries about it. NewLinuxSystem first looks
 * for a Power partition, because that decides the uuid prefix, and then takes the uuid from the
 * first source that yields text: the self-monitoring server, the configuration, the machine id.
 * The finished LinuxSystem shares its uuid and configuration between threads under mu_, and its
 * accessors return copies. Kernel version and command queries go to the host each time instead of
 * being cached.
 */
#include "agent/system/linux/linux.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "agent/logger/logger.h"
#include "agent/utils/file.h"
#include "agent/utils/strings.h"

namespace vestro {

namespace {

// One line on the console: what it quotes from outside (a server's address,
// an error's text) cannot end the line or reach the terminal as a control
// sequence.
void PrintLine(std::string_view text) {
  // A single final newline is set aside before escaping and put back afterwards, so it still ends
  // the line; an earlier one, as in "a\n\n", goes through EscapeControl with the text.
  const bool ends_line = !text.empty() && text.back() == '\n';
  if (ends_line) text.remove_suffix(1);
  std::string line = EscapeControl(text);
  if (ends_line) line += '\n';
  std::fputs(line.c_str(), stdout);
  // Without the flush the line could sit in the buffer when stdout is a pipe or a file.
  std::fflush(stdout);
}

// What `uname -n` or `uname -r` prints, trimmed: from uname(2), or with
// `use_commands` from the command.
Result<std::string> Uname(const HostContext& host, const char* option) {
  if (host.use_commands) {
    Result<std::string> out = host.cmd().Run({"uname", option});
    if (!out) return out;
    return std::string(TrimSpace(*out));
  }
  struct utsname uts {};
  uname(&uts);
  // The string_view makes this a comparison of characters, not of pointers. Every option other
  // than "-n" yields the kernel release.
  return std::string(TrimSpace(std::string_view(option) == "-n" ? uts.nodename : uts.release));
}

}  // namespace

// ---------------------------------------------------------------------------
// Platform facts
// ---------------------------------------------------------------------------

std::optional<std::string> LparcfgPath(const HostPaths& paths) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string direct = paths.Resolve("/proc/ppc64/lparcfg");
  if (fs::exists(fs::status(direct, ec))) return direct;

  // /proc/*/lparcfg, first match in sorted order.
  std::vector<std::string> matches;
  fs::path root = paths.Proc();
  fs::directory_iterator it(root, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Errors about one entry get their own code: a process may vanish during the scan, and setting
    // ec would end the loop instead of skipping that entry.
    std::error_code entry_ec;
    if (!fs::is_directory(it->path(), entry_ec)) continue;
    fs::path candidate = it->path() / "lparcfg";
    // symlink_status does not follow a link, so a dangling one counts as a match too, as it does
    // for a shell glob.
    if (fs::exists(fs::symlink_status(candidate, entry_ec))) matches.push_back(candidate.string());
  }
  if (matches.empty()) return std::nullopt;
  // Directory order is unspecified, so the smallest path is picked to keep the result stable. The
  // order is textual: "10/lparcfg" comes before "9/lparcfg".
  return *std::min_element(matches.begin(), matches.end());
}

// Yields an identity only if lparcfg is found, read and parsed. lparstat merely supplies the
// partition name, so its failure does not lose the identity.
std::optional<LinuxPowerIdentity> DetectLinuxPowerIdentity(const HostContext& host) {
  std::optional<std::string> path = LparcfgPath(*host.paths);
  if (!path) return std::nullopt;
  Result<std::string> text = ReadFile(*path);
  if (!text) return std::nullopt;
  std::optional<LinuxPowerIdentity> id = ParseLparcfg(*text);
  if (!id) return std::nullopt;

  if (Result<std::string> out = host.cmd().Run({"lparstat", "-i"})) {
    id->PartName = ParsePartitionName(*out);
  }
  // A name that is just the serial with dashes, such as "12-AB" for serial "12AB", counts as no
  // name and gives way to the node name. If that cannot be had either, the name stays as it was.
  if (id->PartName.empty() || RemoveAll(id->PartName, "-") == id->Serial) {
    if (Result<std::string> node = Uname(host, "-n")) id->PartName = *node;
  }
  return id;
}

// An unreadable file and a blank one both give an empty string.
std::string ReadCloudInstanceId(const HostPaths& paths) {
  Result<std::string> text = ReadFile(paths.Resolve("/var/lib/cloud/data/instance-id"));
  if (!text) return {};
  return std::string(TrimSpace(*text));
}

// ---------------------------------------------------------------------------
// LinuxSystem
// ---------------------------------------------------------------------------

LinuxSystem::LinuxSystem(std::string uuid, AgentConfig config, const HostContext& host,
                         std::string cloud_instance_id,
                         std::optional<LinuxPowerIdentity> power_identity)
    : host_(host),
      cloud_instance_id_(std::move(cloud_instance_id)),
      power_identity_(std::move(power_identity)),
      system_uuid_{std::move(uuid)},
      config_(std::move(config)) {}

std::string LinuxSystem::GetUUID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return system_uuid_.UUID;
}

SystemUUID LinuxSystem::GetSystemUUID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return system_uuid_;
}

// Replaces only the UUID field; the rest of system_uuid_ stays.
void LinuxSystem::SetUUID(std::string uuid) {
  std::lock_guard<std::mutex> lock(mu_);
  system_uuid_.UUID = std::move(uuid);
}

AgentConfig LinuxSystem::GetAgentConfig() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_;
}

// The whole configuration is swapped under the lock, so a concurrent GetAgentConfig sees the old
// or the new one, never a mix.
void LinuxSystem::SetAgentConfig(AgentConfig config) {
  std::lock_guard<std::mutex> lock(mu_);
  config_ = std::move(config);
}

std::string LinuxSystem::GetVersion() const {
  Result<std::string> out = Uname(host_, "-r");
  if (!out) return "unknown";
  return *out;
}

Result<std::string> LinuxSystem::ExecuteCommand(const std::string& line) const {
  // The runner already words its failures "command execution failed: <cause>".
  Result<std::string> out = host_.cmd().ExecuteCmdCommand(line);
  if (!out) return Fail(out.error());
  return std::string(TrimSpace(*out));
}

// An unset variable and one set to nothing both give an empty string.
std::string LinuxSystem::GetEnvironmentVariable(const std::string& name) const {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string() : std::string(value);
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

namespace {

// The uuid handed out by the first server in self-monitoring mode: a value
// (possibly empty, when nothing usable came back) or an error when no client
// could be created.
Result<std::string> SelfMonitoringUuid(const AgentConfig& config,
                                       const SelfMonitoringConnector& connect, const Logger& log) {
  std::vector<std::string> servers = GetServersWithPorts(config);
  // No server is an empty value, not an error, so the caller moves on to the next uuid source.
  if (servers.empty()) return std::string();

  Result<SelfMonitoringCall> call = connect
                                        ? connect(servers.front(), config.TLS, config.TLSSkipVerify)
                                        : Fail("no server client available");
  // A connector may succeed yet hand back an empty function; that becomes the same failure as
  // having no connector, since calling it below would throw.
  if (call && !*call) call = Fail("no server client available");
  if (!call) {
    PrintLine(fmt::format("Failed to create gRPC client: {}\n", call.error().message));
    return Fail(Wrap("failed to create gRPC client", call.error()));
  }

  Result<std::string> reply = (*call)();
  // Only failing to create the client is an error. A failed call leaves the text empty, and the
  // caller falls back.
  std::string kept = reply ? *reply : std::string();
  log.Info("Received self monitoring UUID: %s", kept);
  if (!reply) PrintLine(fmt::format("Failed to initialize agent: {}\n", reply.error().message));
  // A uuid of nothing but white space is no uuid: fall back like an empty one.
  return std::string(TrimSpace(kept));
}

Result<std::string> MachineIdUuid(std::string_view prefix, const HostPaths& paths) {
  Result<std::string> text = ReadFile(paths.Resolve("/etc/machine-id"));
  Error cause;
  if (!text) {
    cause = Wrap("command execution failed", text.error());
  } else if (TrimSpace(*text).empty()) {
    // "Linux_" alone would give every such host the same id.
    cause = Error("machine id is empty");
  } else {
    // The prefix is joined before trimming, so "Linux_" and "abc\n" give "Linux_abc". The
    // emptiness test above must look at the file's text alone, as the joined text is never empty.
    return std::string(TrimSpace(std::string(prefix) + *text));
  }
  PrintLine(fmt::format("Failed to read machine id: {}\n", cause.message));
  return Fail(Wrap("failed to read machine id", cause));
}

}  // namespace

Result<std::unique_ptr<LinuxSystem>> NewLinuxSystem(const AgentConfig& config,
                                                    const HostContext& host,
                                                    const SelfMonitoringConnector& connect,
                                                    const Logger& log) {
  std::string cloud_instance_id = ReadCloudInstanceId(*host.paths);
  std::optional<LinuxPowerIdentity> power = DetectLinuxPowerIdentity(host);
  std::string_view prefix = power ? kPowerUuidPrefix : kLinuxUuidPrefix;

  std::string uuid;
  if (config.SelfMonitoring) {
    Result<std::string> self = SelfMonitoringUuid(config, connect, log);
    // A client that cannot be created ends construction here, even if config.Uuid is set.
    if (!self) return Fail(self.error());
    uuid = std::move(*self);
  }
  // A uuid from the server wins over the configured one and carries no prefix. Otherwise "Linux_"
  // and "web1 " give "Linux_web1".
  if (uuid.empty() && !config.Uuid.empty()) {
    // Trim the joined text: a blank in front of the value stays.
    uuid = std::string(TrimSpace(std::string(prefix) + config.Uuid));
  }
  if (uuid.empty()) {
    Result<std::string> machine = MachineIdUuid(prefix, *host.paths);
    if (!machine) return Fail(machine.error());
    uuid = std::move(*machine);
  }

  return std::make_unique<LinuxSystem>(std::move(uuid), config, host, std::move(cloud_instance_id),
                                       std::move(power));
}

}  // namespace vestro
