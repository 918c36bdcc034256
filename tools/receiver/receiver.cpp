#include "tools/receiver/receiver.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/server_interceptor.h>
#include <malloc.h>

#include <ctime>
#include <deque>

#include <fmt/format.h>

#include "agent/utils/file.h"
#include "linux.grpc.pb.h"
#include "tools/receiver/json_line.h"

namespace vestro::receiver {

namespace {

// A call in the window: its JSON line and what Calls() gives besides the
// message (decoded from the line when asked for).
struct KeptCall {
  std::string method;
  int64_t received_unix_ms = 0;
  int status = 0;
  std::string error;
  std::string line;
};

// A request at least this large gives the heap it freed back once handled.
constexpr size_t kTrimBytes = size_t{4} << 20;

}  // namespace

struct Receiver::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Options options;
  std::deque<KeptCall> kept;  // the window, oldest first
  size_t kept_bytes = 0;      // the lines' bytes in `kept`
  uint64_t recorded = 0;      // calls recorded since the start or ClearCalls
  bool shutting_down = false;
  uint64_t releases = 0;  // ReleaseDelayed calls so far
  // Calls are refused while the steady clock is before this point. A change of the wall clock
  // neither stretches nor shortens the period.
  std::chrono::steady_clock::time_point refuse_until{};
  std::unique_ptr<Store> store;  // set at the start, then only read
};

struct ServerHolder {
  std::unique_ptr<grpc::Service> service;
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

// What is known of one call when it is recorded.
struct CallRecord {
  std::string method;
  int64_t received_unix_ms = 0;
  int status = 0;
  std::string error;
  int64_t size = 0;  // the request's size on the wire
  // The decoded request (null when it did not decode): its JSON form goes
  // into the line, then it goes to the store.
  std::unique_ptr<google::protobuf::Message> request;
};

// The call's JSON line, its keys in byte order as ever (error, message,
// method, received, status).
std::string LineOf(const CallRecord& call) {
  std::string line;
  if (call.request) line.reserve(call.request->ByteSizeLong() * 2 + 128);
  line += '{';
  if (!call.error.empty()) {
    line += "\"error\":";
    AppendJsonString(call.error, line);
    line += ',';
  }
  line += "\"message\":";
  if (call.request)
    AppendMessageJson(*call.request, line);
  else
    line += "{}";
  line += ",\"method\":";
  AppendJsonString(call.method, line);
  line += ",\"received\":";
  AppendJsonString(Iso8601(call.received_unix_ms), line);
  if (call.status != 0) {
    line += ",\"status\":";
    AppendJsonString(StatusName(call.status), line);
  }
  line += '}';
  return line;
}

// Records `call`: its line goes to the sink, the call to the store, the line
// into the window; then the call counts as recorded.
void AddCall(Receiver::State& state, CallRecord call) {
  std::string line = LineOf(call);
  std::function<void(const std::string&)> sink;
  bool keep = false;
  {
    std::lock_guard lock(state.mu);
    sink = state.options.sink;
    keep = state.options.keep_calls > 0 && line.size() <= state.options.keep_bytes;
  }
  if (sink) sink(line);
  // What the window holds is what it counts.
  if (keep && line.capacity() > line.size() + line.size() / 4) line.shrink_to_fit();
  KeptCall kept{call.method, call.received_unix_ms, call.status, call.error, {}};
  if (state.store) {
    Store::Call stored;
    stored.method = call.method;
    stored.received_ms = call.received_unix_ms;
    stored.status = StatusName(call.status);
    stored.error = call.error;
    stored.size = call.size;
    stored.message = std::move(call.request);
    state.store->Record(std::move(stored));
  }
  const bool large = static_cast<size_t>(call.size) >= kTrimBytes;
  call.request.reset();
  {
    std::lock_guard lock(state.mu);
    ++state.recorded;
    const auto& o = state.options;
    if (keep && o.keep_calls > 0 && line.size() <= o.keep_bytes) {
      kept.line = std::move(line);
      state.kept_bytes += kept.line.size();
      state.kept.push_back(std::move(kept));
      while (state.kept.size() > o.keep_calls || state.kept_bytes > o.keep_bytes) {
        state.kept_bytes -= state.kept.front().line.size();
        state.kept.pop_front();
      }
    }
  }
  state.cv.notify_all();
  // glibc keeps what a large request freed in the arena of the thread that
  // handled it: give it back (with a store, its writer does so for the
  // request it holds).
  if (large) {
    std::string().swap(line);
    malloc_trim(0);
  }
}

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

grpc::ByteBuffer Serialized(const google::protobuf::Message& m) {
  grpc::Slice slice(m.SerializeAsString());
  return grpc::ByteBuffer(&slice, 1);
}

// Every method of LinuxService, taking the request's bytes as they came: the
// service decodes them itself (so that a request that does not decode is
// recorded with its size, and no copy of it is made) and answers with the
// bytes of the reply. A method added to linux.proto is served too, with an
// empty reply.
class Service final : public grpc::Service {
 public:
  explicit Service(std::shared_ptr<Receiver::State> state) : state_(std::move(state)) {
    const auto* service =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("linux.LinuxService");
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* method = service->method(i);
      paths_.push_back("/" + service->full_name() + "/" + method->name());
      AddMethod(new grpc::internal::RpcServiceMethod(
          paths_.back().c_str(), grpc::internal::RpcMethod::NORMAL_RPC,
          new grpc::internal::RpcMethodHandler<Service, grpc::ByteBuffer, grpc::ByteBuffer>(
              [method](Service* self, grpc::ServerContext*, const grpc::ByteBuffer* req,
                       grpc::ByteBuffer* resp) { return self->Handle(*method, *req, resp); },
              this)));
    }
  }

 private:
  grpc::Status Handle(const google::protobuf::MethodDescriptor& method,
                      const grpc::ByteBuffer& request, grpc::ByteBuffer* response) {
    CallRecord call;
    call.method = method.name();
    call.received_unix_ms = NowUnixMs();
    call.size = static_cast<int64_t>(request.Length());
    const auto* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(method.input_type());
    call.request.reset(prototype->New());
    {
      // The bytes are the handler's own: read in place, then let go.
      auto& bytes = const_cast<grpc::ByteBuffer&>(request);
      grpc::ProtoBufferReader reader(&bytes);
      if (!reader.status().ok() || !call.request->ParseFromZeroCopyStream(&reader)) {
        call.request.reset();
      }
    }
    const_cast<grpc::ByteBuffer&>(request).Clear();
    if (!call.request) {
      // As gRPC answers a request that does not decode: INTERNAL, no text.
      call.status = static_cast<int>(grpc::StatusCode::INTERNAL);
      call.error = "request does not decode";
      AddCall(*state_, std::move(call));
      return grpc::Status(grpc::StatusCode::INTERNAL, "");
    }

    std::chrono::milliseconds delay{0};
    // Taken before the call is recorded: a release that comes once the
    // call can be seen releases it.
    uint64_t releases = 0;
    grpc::StatusCode code = grpc::StatusCode::OK;
    std::string why;
    {
      std::lock_guard lock(state_->mu);
      releases = state_->releases;
      if (auto it = state_->options.delays.find(call.method); it != state_->options.delays.end()) {
        delay = it->second;
      }
      if (std::chrono::steady_clock::now() < state_->refuse_until) {
        code = grpc::StatusCode::UNAVAILABLE;
        why = "receiver refuses calls for now";
      } else if (auto it = state_->options.fail_codes.find(call.method);
                 it != state_->options.fail_codes.end() && it->second != 0) {
        code = static_cast<grpc::StatusCode>(it->second);
        why = "receiver told to fail " + call.method;
      } else if (state_->options.fail_methods.count(call.method) > 0) {
        code = grpc::StatusCode::UNAVAILABLE;
        why = "receiver told to fail " + call.method;
      }
    }
    call.status = static_cast<int>(code);
    *response = Reply(method);
    AddCall(*state_, std::move(call));
    if (delay.count() > 0) {
      std::unique_lock lock(state_->mu);
      state_->cv.wait_for(lock, delay,
                          [&] { return state_->shutting_down || state_->releases != releases; });
    }
    if (code != grpc::StatusCode::OK) return grpc::Status(code, why);
    return grpc::Status::OK;
  }

  // The reply's bytes: the configured replies for Initialize and
  // GetAgentMappingInfo, an empty message for the others.
  grpc::ByteBuffer Reply(const google::protobuf::MethodDescriptor& method) {
    std::lock_guard lock(state_->mu);
    const auto& r = state_->options.replies;
    if (method.name() == "Initialize") {
      linux::InitializeResponse resp;
      resp.set_success(true);
      resp.set_send_interval_seconds(r.send_interval_seconds);
      resp.set_send_offset_seconds(r.send_offset_seconds);
      resp.set_self_mon_uuid(r.self_mon_uuid);
      resp.set_resolved_agent_id(r.resolved_agent_id);
      return Serialized(resp);
    }
    if (method.name() == "GetAgentMappingInfo") {
      linux::MappingResponse resp;
      resp.set_found(r.mapping_found);
      resp.set_item_id(r.mapping_item_id);
      return Serialized(resp);
    }
    grpc::Slice empty;
    return grpc::ByteBuffer(&empty, 1);
  }

  std::shared_ptr<Receiver::State> state_;
  std::deque<std::string> paths_;  // the methods' names, kept for gRPC
};

// Records the calls answered with an error before the service saw them (a
// call without a request message): no message for the line, nothing for the
// store but the `calls` row. A request above the receive limit never gets
// this far: gRPC's core refuses it before a call object exists.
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
        CallRecord call;
        call.method = method_;
        call.received_unix_ms = NowUnixMs();
        call.status = static_cast<int>(status.error_code());
        call.error =
            status.error_message().empty() ? "request does not decode" : status.error_message();
        AddCall(*state_, std::move(call));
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

// A call of the window as Calls() gives it.
RecordedCall Materialize(KeptCall kept) {
  RecordedCall c;
  c.method = std::move(kept.method);
  c.received_unix_ms = kept.received_unix_ms;
  c.status = kept.status;
  c.error = std::move(kept.error);
  auto parsed = nlohmann::json::parse(kept.line, nullptr, false);
  if (parsed.is_object() && parsed.contains("message")) c.message = std::move(parsed["message"]);
  c.line = std::move(kept.line);
  return c;
}

}  // namespace

// Also runs for a Receiver that Start gives up on; Shutdown copes with a null server_.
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
  std::deque<KeptCall> kept;
  {
    std::lock_guard lock(state_->mu);
    kept = state_->kept;
  }
  std::vector<RecordedCall> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(Materialize(std::move(k)));
  return out;
}

std::vector<RecordedCall> Receiver::CallsOf(const std::string& method) const {
  std::vector<KeptCall> kept;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& k : state_->kept) {
      if (k.method == method) kept.push_back(k);
    }
  }
  std::vector<RecordedCall> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(Materialize(std::move(k)));
  return out;
}

std::vector<RecordedCall> Receiver::TakenCallsOf(const std::string& method) const {
  std::vector<KeptCall> kept;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& k : state_->kept) {
      if (k.method == method && k.status == 0) kept.push_back(k);
    }
  }
  std::vector<RecordedCall> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(Materialize(std::move(k)));
  return out;
}

bool Receiver::WaitForCalls(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->recorded >= count; });
}

void Receiver::ClearCalls() {
  std::lock_guard lock(state_->mu);
  state_->kept.clear();
  state_->kept_bytes = 0;
  state_->recorded = 0;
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

// A 0 is stored, not erased; Record treats it like a missing entry.
void Receiver::SetFailCode(const std::string& method, int code) {
  std::lock_guard lock(state_->mu);
  state_->options.fail_codes[method] = code;
}

// Replaces a running period instead of adding to it.
void Receiver::RefuseFor(std::chrono::milliseconds duration) {
  std::lock_guard lock(state_->mu);
  state_->refuse_until = std::chrono::steady_clock::now() + duration;
}

// A reply already being held back keeps its old delay.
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

// A later call finds the flag set and no server, and returns at once.
void Receiver::Shutdown() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->shutting_down && !server_) return;
    state_->shutting_down = true;
  }
  state_->cv.notify_all();
  if (server_) {
    // Delayed handlers were released above; otherwise the server would wait for them up to this
    // two-second deadline, after which gRPC cancels the calls still pending.
    server_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->server->Wait();
    server_.reset();
  }
  // Comes after the server has stopped, so no handler can queue another call behind the flush. The
  // store itself stays open until State is released.
  if (state_->store) state_->store->Flush();
}

Store* Receiver::store() const { return state_ ? state_->store.get() : nullptr; }

}  // namespace vestro::receiver
