// One target server, seen through its own gRPC connection to `LinuxService`.
//
// `NewAgentClient` builds the client (plain, or TLS with the system trust
// store, a configured CA file, an optional client certificate, or no
// verification at all). The connection is made lazily by the first call and
// reconnects by itself, so a server that is down only makes calls fail.
// `ReleaseConnection` drops it between the agent's sends, which come in
// bursts minutes apart: an idle gRPC channel is not free (its library keeps
// timer and polling threads that wake every second or so), and once no
// channel is left the library ends those threads. The next call connects
// anew; what is sent does not change.
//
// Calls:
// - `InitializeAgent` introduces the agent (deadline 60 s) and stores the
//   server's settings as the client's `AgentClientConfig`;
// - `ResolveMappingIfNeeded` asks, at most once per retry interval, whether
//   the server knows this host as an item; once found, the mapping is final;
// - the five Send* calls deliver data under the client's call deadline.
// Every call takes an optional std::stop_token: a stop request aborts the
// call in flight (its result is then a "Canceled" error).
//
// Errors carry the transport's status in a readable form:
// "rpc error: code = Unavailable desc = <message>".
//
// Thread safety: every method may be called from any thread at once. The
// mapping fields and the client config are guarded by the client's own
// mutex; a reader sees either no mapping or a complete one, and two
// overlapping `ResolveMappingIfNeeded` calls with a non-zero retry interval
// send at most one request. The connection is guarded by the same mutex;
// each call holds its own reference to it, so `ReleaseConnection` from
// another thread never cuts a call in flight. The client is shared
// (std::shared_ptr) between the manager and its tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "agent/config/config.h"
#include "agent/delivery/outbound_call.h"
#include "agent/logger/logger.h"
#include "agent/utils/clock.h"
#include "agent/utils/error.h"
#include "linux.grpc.pb.h"  // also brings grpc::Channel

namespace vestro {

// Certificate files for TLS connections; all optional and only read when TLS
// is on. `ca_file` replaces the system trust store; `cert_file` and
// `key_file` (both or neither) are presented as the client certificate.
struct ClientSecurity {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;

  // The files named in the configuration's security section (empty when the
  // section is missing).
  static ClientSecurity FromConfig(const AgentConfig& config);
};

// Knobs that production leaves at their defaults; tests move them.
struct ClientOptions {
  Clock* clock = nullptr;         // null: the system clock
  std::optional<Logger> logger;   // unset: the "application" logger
  std::chrono::milliseconds initialize_deadline{std::chrono::seconds(60)};
  // Deadline of every other call; unset: `client_timeout_seconds` of the
  // client config, or 60 s when that is 0 or less.
  std::optional<std::chrono::milliseconds> call_deadline;
};

// What `Initialize` hands back to the caller.
struct InitializeResult {
  std::string self_mon_uuid;
  std::string resolved_agent_id;
};

// How one call ended: `code` is the gRPC status code (0: taken by the
// server), or -1 when no call could be made at all (no connection).
struct CallOutcome {
  int code = 0;
  std::string error;  // "rpc error: code = ... desc = ..." or the connection failure

  bool ok() const { return code == 0; }
};

// Makes a new channel to the client's server.
using ChannelMaker = std::function<Result<std::shared_ptr<grpc::Channel>>()>;

class AgentClient {
 public:
  AgentClient(std::string address, ChannelMaker make_channel, ClientOptions options);
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  const std::string& Address() const { return address_; }

  // The settings from the last successful `InitializeAgent`; all zero before.
  AgentClientConfig GetConfig() const;

  // The deadline applied to every call but `Initialize`.
  std::chrono::milliseconds CallDeadline() const;
  // Caps the deadline of the calls started from now on at `cap` (the
  // agent's stop). Thread-safe.
  void CapCallDeadline(std::chrono::milliseconds cap);

  // Calls `Initialize` with `agent_id`; on success replaces the client config
  // (interval rounded up to whole minutes, at least 60 s) and logs it.
  // On failure the client config stays as it was.
  [[nodiscard]] Result<InitializeResult> InitializeAgent(const std::string& agent_id,
                                                         std::stop_token stop = {});

  [[nodiscard]] Result<linux::MappingResponse> GetAgentMappingInfo(
      const linux::MappingRequest& request, std::stop_token stop = {});

  // True only when this call found the mapping. No request is sent when the
  // mapping is already known, or when the last attempt is less than
  // `retry_interval` ago.
  bool ResolveMappingIfNeeded(const linux::MappingRequest& request,
                              std::chrono::nanoseconds retry_interval, std::stop_token stop = {});

  // Drops the connection; calls in flight keep it until they end. The next
  // call makes a new one.
  void ReleaseConnection();
  // Whether a connection is held now; connections made so far.
  bool HoldsConnection() const;
  size_t ConnectionsMade() const;

  bool HasMapping() const;
  // The server's item id for this host; empty until found.
  std::string MappingID() const;

  [[nodiscard]] Status SendMetricBatch(const linux::MetricBatch& batch, std::stop_token stop = {});
  [[nodiscard]] Status SendArchitecture(const linux::ArchitectureBatch& batch,
                                        std::stop_token stop = {});
  [[nodiscard]] Status SendItemProperties(const linux::ItemPropertyObject& properties,
                                          std::stop_token stop = {});
  [[nodiscard]] Status SendSysLogEntries(const linux::SysLogEntryBatch& batch,
                                         std::stop_token stop = {});
  [[nodiscard]] Status SendProcessSnapshots(const linux::ProcessSnapshotBatch& batch,
                                            std::stop_token stop = {});
  // Sends a request already serialised (the bytes go on the wire as they
  // are, without a copy: `request` must outlive the call) with the method of
  // `kind`, under the call deadline.
  [[nodiscard]] CallOutcome SendSerialized(CallKind kind, const std::string& request,
                                           std::stop_token stop = {});

 private:
  struct Connected {
    std::shared_ptr<grpc::Channel> channel;
    std::shared_ptr<linux::LinuxService::Stub> stub;
  };
  // The current connection, made when there is none.
  Result<Connected> Connection();
  template <typename Request, typename Reply, typename Method>
  Result<Reply> Call(Method method, const Request& request, std::chrono::milliseconds deadline,
                     std::stop_token stop);

  const std::string address_;
  const ChannelMaker make_channel_;
  Clock* clock_;
  Logger logger_;
  std::chrono::milliseconds initialize_deadline_;
  std::optional<std::chrono::milliseconds> call_deadline_;

  mutable std::mutex mu_;
  Connected connected_;  // guarded by mu_; null members: no connection
  size_t connections_made_ = 0;                      // guarded by mu_
  std::optional<std::chrono::milliseconds> deadline_cap_;  // guarded by mu_
  AgentClientConfig client_config_;         // guarded by mu_
  std::string mapping_id_;                  // guarded by mu_
  bool mapping_found_ = false;              // guarded by mu_
  std::optional<TimePoint> last_mapping_attempt_;  // guarded by mu_; unset: never
};

// Creates the client for `address` ("host:port"). With `use_tls` the
// connection is TLS: `skip_verify` accepts any server certificate; otherwise
// the server is checked against `security.ca_file` (or the system store) and
// the host part of the address. Fails for an empty address, for unreadable
// or non-PEM certificate files (read once, here), and for a client
// certificate without its key (or the reverse). Nothing is connected yet.
[[nodiscard]] Result<std::shared_ptr<AgentClient>> NewAgentClient(
    const std::string& address, bool use_tls, bool skip_verify,
    const ClientSecurity& security = {}, ClientOptions options = {});

// The interval a server asked for, rounded up to a whole number of minutes
// and never below 60 s (nor above the largest such value an int32 holds).
int32_t RoundSendInterval(int32_t seconds);

// "rpc error: code = <Name> desc = <message>".
std::string FormatRpcError(int code, const std::string& message);

}  // namespace vestro
