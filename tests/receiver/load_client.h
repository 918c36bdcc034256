// A small client that replays recorded calls as another agent would send
// them: each recorded message (its JSON form, as the receiver records it)
// with one agent id replaced by another, turned back into the method's
// request and sent as it is. Used by the receiver's load test and benchmark.
#pragma once

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "linux.grpc.pb.h"
#include "tools/receiver/receiver.h"

namespace vestro::testing {

struct LoadCall {
  std::string method;   // "SendMetricBatch", ...
  std::string request;  // the serialised request
};

// An agent id of the same length as the fixture host's, numbered.
inline std::string LoadAgentId(int k) {
  return fmt::format("Linux_4f3c2b1a0e9d8c7b6a5f4e3d2c1b{:04}", k);
}

inline std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The recorded calls as agent `to` would send them (`from` being the id
// they were recorded under). Calls that were answered with an error, and
// methods the service does not have, are left out.
inline std::vector<LoadCall> AsAgent(const std::vector<receiver::RecordedCall>& calls,
                                     const std::string& from, const std::string& to) {
  const auto* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("linux.LinuxService");
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  std::vector<LoadCall> out;
  for (const auto& call : calls) {
    if (!call.ok()) continue;
    const auto* method = service->FindMethodByName(call.method);
    if (method == nullptr) continue;
    std::unique_ptr<google::protobuf::Message> request(
        factory->GetPrototype(method->input_type())->New());
    const std::string json = ReplaceAll(call.message.dump(), from, to);
    if (!google::protobuf::util::JsonStringToMessage(json, request.get()).ok()) {
      ADD_FAILURE() << "cannot turn the recorded " << call.method << " back into its request";
      continue;
    }
    out.push_back(LoadCall{call.method, request->SerializeAsString()});
  }
  return out;
}

// Sends one call as it is; the reply is not looked at.
inline grpc::Status SendRaw(grpc::Channel& channel, const LoadCall& call,
                            std::chrono::seconds deadline = std::chrono::seconds(60)) {
  const std::string path = "/linux.LinuxService/" + call.method;
  grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  grpc::Slice slice(call.request);
  grpc::ByteBuffer in(&slice, 1);
  grpc::ByteBuffer out;
  return grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(&channel, method,
                                                                              &context, in, &out);
}

}  // namespace vestro::testing
