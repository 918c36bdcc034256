#include "tools/receiver/receiver.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include <ctime>

#include <fmt/format.h>

#include "agent/utils/file.h"
#include "linux.grpc.pb.h"

namespace vestro::receiver {

struct Receiver::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Options options;
  std::vector<RecordedCall> calls;
  bool shutting_down = false;
  uint64_t releases = 0;  // ReleaseDelayed calls so far
  std::chrono::steady_clock::time_point refuse_until{};
  std::unique_ptr<Store> store;  // set at the start, then only read
};

struct ServerHolder {
  std::unique_ptr<linux::LinuxService::Service> service;
  std::unique_ptr<grpc::Server> server;
};

namespace {

std::string Iso8601(int64_t unix_ms) {
  std::time_t secs = unix_ms / 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, unix_ms % 1000);
}

std::string StatusName(int code) {
  static constexpr const char* kNames[] = {"OK",
                                           "CANCELLED",
                                           "UNKNOWN",
                                           "INVALID_ARGUMENT",
                                           "DEADLINE_EXCEEDED",
                                           "NOT_FOUND",
                                           "ALREADY_EXISTS",
                                           "PERMISSION_DENIED",
                                           "RESOURCE_EXHAUSTED",
                                           "FAILED_PRECONDITION",
                                           "ABORTED",
                                           "OUT_OF_RANGE",
                                           "UNIMPLEMENTED",
                                           "INTERNAL",
                                           "UNAVAILABLE",
                                           "DATA_LOSS",
                                           "UNAUTHENTICATED"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return std::to_string(code);
}

// Records `call` (its JSON line made here) and passes it to the sink;
// `request` goes to the store when given.
void AddCall(Receiver::State& state, RecordedCall call, const std::string* request,
             const std::function<void(const std::string&)>& sink) {
  nlohmann::json line = nlohmann::json::object();
  line["method"] = call.method;
  line["received"] = Iso8601(call.received_unix_ms);
  if (call.status != 0) line["status"] = StatusName(call.status);
  if (!call.error.empty()) line["error"] = call.error;
  line["message"] = call.message;
  call.line = line.dump();
  const std::string method = call.method;
  const int64_t received = call.received_unix_ms;
  const int status = call.status;
  std::string out = call.line;
  {
    std::lock_guard lock(state.mu);
    state.calls.push_back(std::move(call));
  }
  if (state.store && request) state.store->Record(method, received, StatusName(status), *request);
  state.cv.notify_all();
  if (sink) sink(out);
}

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Service final : public linux::LinuxService::Service {
 public:
  explicit Service(std::shared_ptr<Receiver::State> state) : state_(std::move(state)) {}

  grpc::Status Initialize(grpc::ServerContext*, const linux::InitializeRequest* req,
                          linux::InitializeResponse* resp) override {
    auto status = Record("Initialize", *req);
    if (!status.ok()) return status;
    std::lock_guard lock(state_->mu);
    const auto& r = state_->options.replies;
    resp->set_success(true);
    resp->set_send_interval_seconds(r.send_interval_seconds);
    resp->set_send_offset_seconds(r.send_offset_seconds);
    resp->set_self_mon_uuid(r.self_mon_uuid);
    resp->set_resolved_agent_id(r.resolved_agent_id);
    return grpc::Status::OK;
  }

  grpc::Status GetAgentMappingInfo(grpc::ServerContext*, const linux::MappingRequest* req,
                                   linux::MappingResponse* resp) override {
    auto status = Record("GetAgentMappingInfo", *req);
    if (!status.ok()) return status;
    std::lock_guard lock(state_->mu);
    resp->set_found(state_->options.replies.mapping_found);
    resp->set_item_id(state_->options.replies.mapping_item_id);
    return grpc::Status::OK;
  }

  grpc::Status SendMetricBatch(grpc::ServerContext*, const linux::MetricBatch* req,
                               google::protobuf::Empty*) override {
    return Record("SendMetricBatch", *req);
  }
  grpc::Status SendArchitecture(grpc::ServerContext*, const linux::ArchitectureBatch* req,
                                google::protobuf::Empty*) override {
    return Record("SendArchitecture", *req);
  }
  grpc::Status SendInitialArchitecture(grpc::ServerContext*, const linux::Architecture* req,
                                       google::protobuf::Empty*) override {
    return Record("SendInitialArchitecture", *req);
  }
  grpc::Status SendProperties(grpc::ServerContext*, const linux::PropertyMap* req,
                              google::protobuf::Empty*) override {
    return Record("SendProperties", *req);
  }
  grpc::Status SendItemProperties(grpc::ServerContext*, const linux::ItemPropertyObject* req,
                                  google::protobuf::Empty*) override {
    return Record("SendItemProperties", *req);
  }
  grpc::Status SendSysLogEntries(grpc::ServerContext*, const linux::SysLogEntryBatch* req,
                                 google::protobuf::Empty*) override {
    return Record("SendSysLogEntries", *req);
  }
  grpc::Status SendProcessSnapshots(grpc::ServerContext*, const linux::ProcessSnapshotBatch* req,
                                    google::protobuf::Empty*) override {
    return Record("SendProcessSnapshots", *req);
  }

 private:
  grpc::Status Record(const std::string& method, const google::protobuf::Message& msg) {
    RecordedCall call;
    call.method = method;
    call.received_unix_ms = NowUnixMs();
    std::string json;
    google::protobuf::util::JsonPrintOptions opts;
    opts.preserve_proto_field_names = true;
    (void)google::protobuf::util::MessageToJsonString(msg, &json, opts);
    call.message = nlohmann::json::parse(json, nullptr, false);

    std::function<void(const std::string&)> sink;
    std::chrono::milliseconds delay{0};
    // Taken before the call is recorded: a release that comes once the
    // call can be seen releases it.
    uint64_t releases = 0;
    grpc::StatusCode code = grpc::StatusCode::OK;
    std::string why;
    {
      std::lock_guard lock(state_->mu);
      releases = state_->releases;
      sink = state_->options.sink;
      if (auto it = state_->options.delays.find(method); it != state_->options.delays.end()) {
        delay = it->second;
      }
      if (std::chrono::steady_clock::now() < state_->refuse_until) {
        code = grpc::StatusCode::UNAVAILABLE;
        why = "receiver refuses calls for now";
      } else if (auto it = state_->options.fail_codes.find(method);
                 it != state_->options.fail_codes.end() && it->second != 0) {
        code = static_cast<grpc::StatusCode>(it->second);
        why = "receiver told to fail " + method;
      } else if (state_->options.fail_methods.count(method) > 0) {
        code = grpc::StatusCode::UNAVAILABLE;
        why = "receiver told to fail " + method;
      }
    }
    call.status = static_cast<int>(code);
    const std::string request = state_->store ? msg.SerializeAsString() : std::string();
    AddCall(*state_, std::move(call), &request, sink);
    if (delay.count() > 0) {
      std::unique_lock lock(state_->mu);
      state_->cv.wait_for(lock, delay,
                          [&] { return state_->shutting_down || state_->releases != releases; });
    }
    if (code != grpc::StatusCode::OK) return grpc::Status(code, why);
    return grpc::Status::OK;
  }

  std::shared_ptr<Receiver::State> state_;
};

// Records the calls whose bytes did not decode into the method's message (a
// string field that is not valid UTF-8 among them): gRPC answers them itself
// with INTERNAL, and no handler of `Service` runs. The request is not there
// (no message for the JSON line, nothing for the store). A request above the
// receive limit never gets this far: gRPC's core refuses it before a call
// object exists.
class RefusalRecorder final : public grpc::experimental::Interceptor {
 public:
  RefusalRecorder(std::shared_ptr<Receiver::State> state, std::string method)
      : state_(std::move(state)), method_(std::move(method)) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      decoded_ = methods->GetRecvMessage() != nullptr;
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS) && !decoded_) {
      const grpc::Status status = methods->GetSendStatus();
      if (!status.ok()) {
        RecordedCall call;
        call.method = method_;
        call.received_unix_ms = NowUnixMs();
        call.message = nlohmann::json::object();
        call.status = static_cast<int>(status.error_code());
        call.error =
            status.error_message().empty() ? "request does not decode" : status.error_message();
        std::function<void(const std::string&)> sink;
        {
          std::lock_guard lock(state_->mu);
          sink = state_->options.sink;
        }
        AddCall(*state_, std::move(call), nullptr, sink);
      }
    }
    methods->Proceed();
  }

 private:
  std::shared_ptr<Receiver::State> state_;
  std::string method_;
  bool decoded_ = false;
};

class RefusalRecorderFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit RefusalRecorderFactory(std::shared_ptr<Receiver::State> state)
      : state_(std::move(state)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    std::string method = info->method() ? info->method() : "";
    if (auto slash = method.rfind('/'); slash != std::string::npos) method.erase(0, slash + 1);
    return new RefusalRecorder(state_, std::move(method));
  }

 private:
  std::shared_ptr<Receiver::State> state_;
};

}  // namespace

Receiver::~Receiver() { Shutdown(); }

Result<std::unique_ptr<Receiver>> Receiver::Start(Options options) {
  std::unique_ptr<Receiver> r(new Receiver());
  r->state_ = std::make_shared<State>();
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (!options.tls_cert_file.empty() || !options.tls_key_file.empty()) {
    auto cert = ReadFile(options.tls_cert_file);
    if (!cert) return Fail(Wrap("reading TLS certificate", cert.error()));
    auto key = ReadFile(options.tls_key_file);
    if (!key) return Fail(Wrap("reading TLS key", key.error()));
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({*key, *cert});
    creds = grpc::SslServerCredentials(ssl);
  }
  if (!options.db_file.empty()) {
    auto store = Store::Open(options.db_file);
    if (!store) return Fail(store.error());
    r->state_->store = std::move(*store);
  }
  std::string address = options.address;
  r->state_->refuse_until = std::chrono::steady_clock::now() + options.refuse_for;
  r->state_->options = std::move(options);

  auto holder = std::make_unique<ServerHolder>();
  holder->service = std::make_unique<Service>(r->state_);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, creds, &r->port_);
  builder.RegisterService(holder->service.get());
  builder.SetMaxReceiveMessageSize(r->state_->options.max_receive_bytes);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<RefusalRecorderFactory>(r->state_));
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  // A second receiver on a port in use must fail, not share it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  holder->server = builder.BuildAndStart();
  if (!holder->server || r->port_ == 0) return Fail("cannot listen on " + address);
  r->server_ = std::move(holder);
  return r;
}

std::vector<RecordedCall> Receiver::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<RecordedCall> Receiver::CallsOf(const std::string& method) const {
  std::vector<RecordedCall> out;
  std::lock_guard lock(state_->mu);
  for (const auto& c : state_->calls) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

bool Receiver::WaitForCalls(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->calls.size() >= count; });
}

void Receiver::ClearCalls() {
  std::lock_guard lock(state_->mu);
  state_->calls.clear();
}

void Receiver::SetReplies(const Replies& replies) {
  std::lock_guard lock(state_->mu);
  state_->options.replies = replies;
}

void Receiver::SetFail(const std::string& method, bool fail) {
  std::lock_guard lock(state_->mu);
  if (fail)
    state_->options.fail_methods.insert(method);
  else
    state_->options.fail_methods.erase(method);
}

std::vector<RecordedCall> Receiver::TakenCallsOf(const std::string& method) const {
  std::vector<RecordedCall> out;
  std::lock_guard lock(state_->mu);
  for (const auto& c : state_->calls) {
    if (c.method == method && c.ok()) out.push_back(c);
  }
  return out;
}

void Receiver::SetFailCode(const std::string& method, int code) {
  std::lock_guard lock(state_->mu);
  state_->options.fail_codes[method] = code;
}

void Receiver::RefuseFor(std::chrono::milliseconds duration) {
  std::lock_guard lock(state_->mu);
  state_->refuse_until = std::chrono::steady_clock::now() + duration;
}

void Receiver::SetDelay(const std::string& method, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->options.delays[method] = delay;
}

void Receiver::ReleaseDelayed() {
  {
    std::lock_guard lock(state_->mu);
    ++state_->releases;
  }
  state_->cv.notify_all();
}

void Receiver::Shutdown() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->shutting_down && !server_) return;
    state_->shutting_down = true;
  }
  state_->cv.notify_all();
  if (server_) {
    server_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->server->Wait();
    server_.reset();
  }
  if (state_->store) state_->store->Flush();
}

Store* Receiver::store() const { return state_ ? state_->store.get() : nullptr; }

}  // namespace vestro::receiver
