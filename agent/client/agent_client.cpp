/*
 * Makes the blocking gRPC calls of linux.LinuxService over one connection that is opened at first
 * use, shared by the calls, and rebuilt on demand after a release. NewAgentClient loads the PEM
 * files, tries the credentials once and hands AgentClient a function that builds channels;
 * Connection runs it when no stub is held. The typed methods go through Call, while SendSerialized
 * sends ready-made bytes over the same connection with the same deadline and stop handling.
 * InitializeAgent stores the settings that CallDeadline and GetConfig read later. One mutex, mu_,
 * guards the connection, these settings, the deadline cap and the mapping state; no request runs
 * while it is held.
 */
#include "agent/client/agent_client.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "agent/utils/file.h"
#include "agent/utils/strings.h"

namespace vestro {

namespace {

// Serves twice: as the fallback in CallDeadline, and as the client_timeout_seconds that
// InitializeAgent stores.
constexpr std::chrono::seconds kDefaultCallDeadline{60};
constexpr int32_t kMinute = 60;

// Reads a PEM file named in the security settings; `what` names it in errors.
// A regular file of a bounded size only, read as the start-up check reads it.
Result<std::string> ReadPem(const std::string& path, const char* what) {
  return ReadPemFile(path, what);
}

// What a connection needs besides the address: the PEM texts are read once,
// when the client is built, and kept, so that every new connection uses the
// same material and a file changed later has no effect until a restart.
struct Credentials {
  // When false, LoadCredentials leaves the other fields at their defaults and MakeCredentials
  // looks at none of them.
  bool use_tls = false;
  bool skip_verify = false;
  std::string root_certs;   // empty: the system trust store
  std::string cert_chain;   // empty: no client certificate
  std::string private_key;
};

// Reads only the files the chosen mode uses. Without TLS it returns before looking at the security
// settings, so a wrong path there does no harm; with skip_verify the CA file is not opened. The
// first file that cannot be read fails the whole load.
Result<Credentials> LoadCredentials(bool use_tls, bool skip_verify,
                                    const ClientSecurity& security) {
  Credentials out;
  out.use_tls = use_tls;
  out.skip_verify = skip_verify;
  if (!use_tls) return out;

  // True when exactly one of the two is empty: a certificate without its key, or a key without its
  // certificate. Both empty means no client certificate and passes.
  if (security.cert_file.empty() != security.key_file.empty()) {
    return Fail("a client certificate needs both cert_file and key_file");
  }
  if (!security.cert_file.empty()) {
    auto cert = ReadPem(security.cert_file, "certificate file");
    if (!cert) return Fail(cert.error());
    auto key = ReadPem(security.key_file, "key file");
    if (!key) return Fail(key.error());
    out.cert_chain = std::move(*cert);
    out.private_key = std::move(*key);
  }
  if (!skip_verify && !security.ca_file.empty()) {
    auto ca = ReadPem(security.ca_file, "CA file");
    if (!ca) return Fail(ca.error());
    out.root_certs = std::move(*ca);
  }
  return out;
}

// Three outcomes: plaintext, TLS that encrypts but accepts any server certificate, and TLS that
// verifies the server. A client certificate, when there is one, is presented in both TLS modes.
Result<std::shared_ptr<grpc::ChannelCredentials>> MakeCredentials(const Credentials& c) {
  if (!c.use_tls) return grpc::InsecureChannelCredentials();

  if (c.skip_verify) {
    // gRPC accepts an unverified server only with all three settings.
    grpc::experimental::TlsChannelCredentialsOptions options;
    options.set_verify_server_certs(false);
    options.set_certificate_verifier(
        std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    options.set_check_call_host(false);
    if (!c.cert_chain.empty()) {
      // The pair takes the private key first and the certificate chain second. Both are plain
      // strings, so swapping them would still compile.
      std::vector<grpc::experimental::IdentityKeyCertPair> pairs{{c.private_key, c.cert_chain}};
      options.set_certificate_provider(
          std::make_shared<grpc::experimental::StaticDataCertificateProvider>(pairs));
      // Setting the provider is not enough: without this call gRPC does not ask it for the
      // client's own certificate, and none would be presented.
      options.watch_identity_key_cert_pairs();
    }
    auto creds = grpc::experimental::TlsCredentials(options);
    if (!creds) return Fail("failed to set up TLS without certificate verification");
    return creds;
  }

  grpc::SslCredentialsOptions options;
  options.pem_root_certs = c.root_certs;
  options.pem_cert_chain = c.cert_chain;
  options.pem_private_key = c.private_key;
  auto creds = grpc::SslCredentials(options);
  if (!creds) return Fail("failed to set up TLS");
  return creds;
}

Error RpcError(const grpc::Status& status) {
  return Error(FormatRpcError(static_cast<int>(status.error_code()), status.error_message()));
}

}  // namespace

// Gives for instance "rpc error: code = Unavailable desc = ..." for code 14. The names stand in
// the numeric order of the gRPC status codes, 0 to 16, because the code is the index; a code
// outside that range, such as 99, prints as "Code(99)".
std::string FormatRpcError(int code, const std::string& message) {
  static constexpr std::array<const char*, 17> kNames = {
      "OK",       "Canceled",          "Unknown",           "InvalidArgument",
      "DeadlineExceeded", "NotFound",  "AlreadyExists",     "PermissionDenied",
      "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
      "Unimplemented", "Internal",     "Unavailable",       "DataLoss",
      "Unauthenticated"};
  std::string name = code >= 0 && code < static_cast<int>(kNames.size())
                         ? std::string(kNames[static_cast<size_t>(code)])
                         : fmt::format("Code({})", code);
  return fmt::format("rpc error: code = {} desc = {}", name, message);
}

// Rounds up to whole minutes and keeps the result within 60 to 2147483640. 60 stays 60, 61 and 90
// become 120, 0 and -30 become 60; -90 first gives 0 and is then raised to 60. 2147483647 rounds
// to 2147483700, which no int32 holds, and comes down to 2147483640.
int32_t RoundSendInterval(int32_t seconds) {
  // Widened so that the rounding cannot overflow; negative and tiny values
  // end at one minute, huge ones at the last whole minute an int32 holds.
  int64_t s = seconds;
  if (s <= 0 || s % kMinute != 0) s = s - s % kMinute + kMinute;
  constexpr int64_t kMax =
      std::numeric_limits<int32_t>::max() - std::numeric_limits<int32_t>::max() % kMinute;
  if (s < kMinute) s = kMinute;
  if (s > kMax) s = kMax;
  return static_cast<int32_t>(s);
}

// Without a SecurityConfig section all three paths stay empty, which LoadCredentials takes as no
// client certificate and no CA file of its own.
ClientSecurity ClientSecurity::FromConfig(const AgentConfig& config) {
  ClientSecurity out;
  if (config.SecurityConfig) {
    out.ca_file = config.SecurityConfig->ca_file;
    out.cert_file = config.SecurityConfig->cert_file;
    out.key_file = config.SecurityConfig->key_file;
  }
  return out;
}

// Fails on what can be known without the network: a blank address, unreadable PEM files, settings
// gRPC refuses. It contacts no server, so success says nothing about whether one can be reached.
Result<std::shared_ptr<AgentClient>> NewAgentClient(const std::string& address, bool use_tls,
                                                    bool skip_verify,
                                                    const ClientSecurity& security,
                                                    ClientOptions options) {
  // Trimming serves the test only; the channel gets the address exactly as given.
  if (TrimSpace(address).empty()) return Fail("invalid server address " + Quote(address));
  auto loaded = LoadCredentials(use_tls, skip_verify, security);
  if (!loaded) return Fail(loaded.error());
  // Built once here so that settings gRPC refuses fail the creation; each
  // connection builds its own again.
  if (auto creds = MakeCredentials(*loaded); !creds) return Fail(creds.error());
  // The closure owns copies of the address and the PEM texts, so it can build channels long after
  // this function and its arguments are gone.
  ChannelMaker make = [address, credentials = std::move(*loaded)]()
      -> Result<std::shared_ptr<grpc::Channel>> {
    auto creds = MakeCredentials(credentials);
    if (!creds) return Fail(creds.error());
    auto channel = grpc::CreateChannel(address, *creds);
    if (!channel) return Fail("failed to create a channel to " + address);
    return channel;
  };
  return std::make_shared<AgentClient>(address, std::move(make), std::move(options));
}

// Opens nothing: make_channel is only stored here, and Connection runs it at the first call.
AgentClient::AgentClient(std::string address, ChannelMaker make_channel, ClientOptions options)
    : address_(std::move(address)),
      make_channel_(std::move(make_channel)),
      clock_(options.clock ? options.clock : &DefaultClock()),
      logger_(options.logger ? std::move(*options.logger) : GetLogger("application")),
      initialize_deadline_(options.initialize_deadline),
      call_deadline_(options.call_deadline) {}

AgentClientConfig AgentClient::GetConfig() const {
  std::lock_guard lock(mu_);
  return client_config_;
}

// An explicit call_deadline option wins over the timeout stored by InitializeAgent, which wins
// over the default. The cap can only shorten the result: with 60 s and a cap of 10 s it is 10 s,
// with 5 s and the same cap it stays 5 s.
std::chrono::milliseconds AgentClient::CallDeadline() const {
  std::lock_guard lock(mu_);
  std::chrono::milliseconds deadline = kDefaultCallDeadline;
  if (call_deadline_) {
    deadline = *call_deadline_;
  } else if (client_config_.client_timeout_seconds > 0) {
    deadline = std::chrono::seconds(client_config_.client_timeout_seconds);
  }
  return deadline_cap_ ? std::min(deadline, *deadline_cap_) : deadline;
}

// Replaces an earlier cap, even by a longer one. Calls already started keep the deadline they
// computed.
void AgentClient::CapCallDeadline(std::chrono::milliseconds cap) {
  std::lock_guard lock(mu_);
  deadline_cap_ = cap;
}

// Returns a copy of the channel and stub references, so the caller can use them after the lock is
// gone. Building happens under the lock, so that threads arriving together share one channel
// instead of making one each.
Result<AgentClient::Connected> AgentClient::Connection() {
  std::lock_guard lock(mu_);
  if (!connected_.stub) {
    auto channel = make_channel_();
    // A failed build leaves connected_ without a stub, so the next call tries again.
    if (!channel) return Fail(channel.error());
    connected_.channel = std::move(*channel);
    connected_.stub = linux::LinuxService::NewStub(connected_.channel);
    ++connections_made_;
  }
  return connected_;
}

void AgentClient::ReleaseConnection() {
  Connected released;
  {
    std::lock_guard lock(mu_);
    released = std::move(connected_);
    connected_ = {};
  }
  // Dropped outside the lock: the last reference to gRPC shuts it down,
  // which joins its threads.
}

bool AgentClient::HoldsConnection() const {
  std::lock_guard lock(mu_);
  return connected_.stub != nullptr;
}

// Counts channels built, not network connections: gRPC connects a channel lazily and reconnects it
// by itself.
size_t AgentClient::ConnectionsMade() const {
  std::lock_guard lock(mu_);
  return connections_made_;
}

// The common path of the typed methods: takes the shared connection, blocks until reply, deadline
// or cancellation, and turns a status other than OK into an error text through FormatRpcError. A
// partly filled reply is dropped on failure.
template <typename Request, typename Reply, typename Method>
Result<Reply> AgentClient::Call(Method method, const Request& request,
                                std::chrono::milliseconds deadline, std::stop_token stop) {
  // The call holds its own reference, so a release meanwhile does not cut it.
  auto connection = Connection();
  if (!connection) return Fail(connection.error());
  // Declared before the stop callback, so it is destroyed after it; the callback can then never
  // cancel a context that is already gone.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  // A stop request cancels the call in flight; one made before the call
  // starts cancels it as soon as it starts.
  std::stop_callback on_stop(stop, [&context] { context.TryCancel(); });
  Reply reply;
  grpc::Status status = ((*connection->stub).*method)(&context, request, &reply);
  if (!status.ok()) return Fail(RpcError(status));
  return reply;
}

Result<InitializeResult> AgentClient::InitializeAgent(const std::string& agent_id,
                                                      std::stop_token stop) {
  linux::InitializeRequest request;
  request.set_agent_id(agent_id);
  // Uses initialize_deadline_ directly, so neither the cap nor the stored timeout applies to this
  // call.
  auto reply = Call<linux::InitializeRequest, linux::InitializeResponse>(
      &linux::LinuxService::Stub::Initialize, request, initialize_deadline_, stop);
  if (!reply) return Fail(reply.error());

  AgentClientConfig config;
  config.send_interval_seconds = RoundSendInterval(reply->send_interval_seconds());
  config.send_offset_seconds = reply->send_offset_seconds();
  // One sample per minute of the rounded interval: a reply of 90 s gives an interval of 120 s and
  // 2 samples. Rounding first keeps the division exact and the result at least 1.
  config.data_samples = config.send_interval_seconds / kMinute;
  config.client_timeout_seconds = static_cast<int32_t>(kDefaultCallDeadline.count());
  {
    std::lock_guard lock(mu_);
    client_config_ = config;
  }
  logger_.Info("Initialized agent client config: %s", config.ValuesWithNames());
  return InitializeResult{reply->self_mon_uuid(), reply->resolved_agent_id()};
}

Result<linux::MappingResponse> AgentClient::GetAgentMappingInfo(
    const linux::MappingRequest& request, std::stop_token stop) {
  return Call<linux::MappingRequest, linux::MappingResponse>(
      &linux::LinuxService::Stub::GetAgentMappingInfo, request, CallDeadline(), stop);
}

// Returns true only to the call that stores the mapping; once it is stored, no more requests are
// sent. Not being due, a failed request and a reply without a mapping all give false.
bool AgentClient::ResolveMappingIfNeeded(const linux::MappingRequest& request,
                                         std::chrono::nanoseconds retry_interval,
                                         std::stop_token stop) {
  {
    // The gate and the new attempt time together, so that overlapping
    // refreshes send one request; the request itself runs unlocked.
    std::lock_guard lock(mu_);
    if (mapping_found_) return false;
    TimePoint now = clock_->Now();
    if (last_mapping_attempt_ && now - *last_mapping_attempt_ < retry_interval) return false;
    // Stamped before the request, so failures wait out the interval too. With an interval of 5
    // minutes, an attempt at 10:00 blocks one at 10:03, and one at 10:05 goes out.
    last_mapping_attempt_ = now;
  }

  auto reply = GetAgentMappingInfo(request, stop);
  if (!reply) {
    logger_.Warn("Mapping request failed for agent %s: %s", request.agent_id(),
                 reply.error().message);
    return false;
  }
  // A reply that says found but carries no item id counts as not mapped, so an empty id is never
  // stored.
  if (reply->found() && !reply->item_id().empty()) {
    {
      std::lock_guard lock(mu_);
      // Two requests can still overlap when one takes longer than retry_interval. The first to get
      // here sets the id, and the later one must neither replace it nor report true again.
      if (mapping_found_) return false;  // an overlapping call got there first
      mapping_id_ = reply->item_id();
      mapping_found_ = true;
    }
    logger_.Info("Agent %s mapped to item %s on this server", request.agent_id(),
                 reply->item_id());
    return true;
  }
  logger_.Info("Agent %s not yet mapped on this server, will retry in %s", request.agent_id(),
               FormatDuration(retry_interval));
  return false;
}

bool AgentClient::HasMapping() const {
  std::lock_guard lock(mu_);
  return mapping_found_;
}

std::string AgentClient::MappingID() const {
  std::lock_guard lock(mu_);
  return mapping_id_;
}

namespace {
// Keeps the error and discards the empty reply, for the calls where only success or failure
// matters.
template <typename T>
Status DropReply(Result<T> reply) {
  if (!reply) return Fail(reply.error());
  return {};
}
}  // namespace

Status AgentClient::SendMetricBatch(const linux::MetricBatch& batch, std::stop_token stop) {
  return DropReply(Call<linux::MetricBatch, google::protobuf::Empty>(
      &linux::LinuxService::Stub::SendMetricBatch, batch, CallDeadline(), stop));
}

Status AgentClient::SendArchitecture(const linux::ArchitectureBatch& batch, std::stop_token stop) {
  return DropReply(Call<linux::ArchitectureBatch, google::protobuf::Empty>(
      &linux::LinuxService::Stub::SendArchitecture, batch, CallDeadline(), stop));
}

Status AgentClient::SendItemProperties(const linux::ItemPropertyObject& properties,
                                       std::stop_token stop) {
  return DropReply(Call<linux::ItemPropertyObject, google::protobuf::Empty>(
      &linux::LinuxService::Stub::SendItemProperties, properties, CallDeadline(), stop));
}

Status AgentClient::SendSysLogEntries(const linux::SysLogEntryBatch& batch, std::stop_token stop) {
  return DropReply(Call<linux::SysLogEntryBatch, google::protobuf::Empty>(
      &linux::LinuxService::Stub::SendSysLogEntries, batch, CallDeadline(), stop));
}

Status AgentClient::SendProcessSnapshots(const linux::ProcessSnapshotBatch& batch,
                                         std::stop_token stop) {
  return DropReply(Call<linux::ProcessSnapshotBatch, google::protobuf::Empty>(
      &linux::LinuxService::Stub::SendProcessSnapshots, batch, CallDeadline(), stop));
}

// Sends bytes that are already a serialised request, without parsing them. Unlike the typed
// methods it returns the numeric status code beside the text, so the caller can tell one kind of
// failure from another.
CallOutcome AgentClient::SendSerialized(CallKind kind, const std::string& request,
                                        std::stop_token stop) {
  auto connection = Connection();
  // -1 marks a failure before any request was sent; it cannot be mistaken for a server's answer,
  // whose codes run from 0 to 16.
  if (!connection) return CallOutcome{-1, connection.error().message};
  // Kept in a named variable because RpcMethod stores the pointer, not a copy; a temporary string
  // would be gone before the call.
  const std::string path = "/linux.LinuxService/" + std::string(MethodName(kind));
  // An unregistered method: the channel keeps nothing per call.
  grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + CallDeadline());
  // Its destructor waits for a callback running on another thread, and it runs before that of
  // context, so TryCancel always finds a live context.
  std::stop_callback on_stop(stop, [&context] { context.TryCancel(); });
  // The request is not copied: the bytes stay where the caller keeps them
  // until the call has ended (a blocking call holds no reference after).
  grpc::Slice slice(request.data(), request.size(), grpc::Slice::STATIC_SLICE);
  // Wraps the slice without copying the bytes, so request must stay unchanged until the blocking
  // call below returns.
  grpc::ByteBuffer in(&slice, 1);
  grpc::ByteBuffer out;
  grpc::Status status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      connection->channel.get(), method, &context, in, &out);
  if (status.ok()) return {};
  return CallOutcome{static_cast<int>(status.error_code()),
                     RpcError(status).message};
}

}  // namespace vestro
