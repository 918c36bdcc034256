// The recording receiver: a LinuxService server that answers like a target
// server and records every call it receives.
//
// It replies to Initialize and GetAgentMappingInfo with configurable values,
// can be told to fail or delay chosen methods (with UNAVAILABLE or a status
// of the test's choice), or to refuse every call for a while after it starts
// (a server that is away), serves TLS when given a certificate and key, and
// records each call as one JSON line (its keys in byte order):
//   {"message":{...},"method":"SendMetricBatch",
//    "received":"2026-12-15T07:01:00.123Z"}
// A call answered with an error is recorded too, with the status's name:
//   {"message":{...},"method":...,"received":...,"status":"UNAVAILABLE"}
// So is a call whose bytes do not decode into the method's message (a
// string field that is not valid UTF-8 among them): the receiver decodes
// each request itself, as strictly as gRPC's own code does, and answers such
// a call with INTERNAL and no message text, as gRPC does; it is recorded
// with that status, an "error" text and an empty message:
//   {"error":"request does not decode","message":{},"method":...,
//    "received":...,"status":"INTERNAL"}
// A request above the receive limit (Options::max_receive_bytes) is refused
// by gRPC's core with RESOURCE_EXHAUSTED "Received message larger than max
// (N vs. M)" before any code of the receiver runs: it leaves no record.
// The message is in its protobuf JSON form with the wire field names; an
// optional field appears exactly when it is set (a set 0 is written, an
// unset field is not).
//
// Memory: the receiver keeps a window of the newest calls for Calls() and
// the other readers, at most Options::keep_calls calls and
// Options::keep_bytes bytes of their JSON lines (the older ones are let go;
// WaitForCalls counts every call). A request lives in memory only while it
// is handled and, with a database, until the store's writer has written it
// (the store's queue is bounded, see store.h). Once a large request is done
// with, the freed heap is given back to the system.
//
// With a database file (Options::db_file) every call is also kept in SQLite
// (see store.h), an undecodable one as its `calls` row with the reason; the
// handler only queues it for the store's writer.
//
// Used in-process by the tests and as the `vestro-receiver` program.
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/utils/error.h"
#include "tools/receiver/store.h"

namespace vestro::receiver {

struct Replies {
  int32_t send_interval_seconds = 300;
  int32_t send_offset_seconds = 0;
  std::string self_mon_uuid;
  std::string resolved_agent_id;
  bool mapping_found = false;
  std::string mapping_item_id;
};

struct Options {
  std::string address = "127.0.0.1:8164";  // port 0 picks a free one
  Replies replies;
  std::set<std::string> fail_methods;     // answered with UNAVAILABLE
  std::map<std::string, int> fail_codes;  // answered with this gRPC status code
  // Every call is answered with UNAVAILABLE until this long after the start.
  std::chrono::milliseconds refuse_for{0};
  std::map<std::string, std::chrono::milliseconds> delays;  // reply held back
  std::string tls_cert_file;                                // TLS when both are given
  std::string tls_key_file;
  // Each recorded call is also written as a JSON line here (may be empty).
  std::function<void(const std::string& line)> sink;
  // Every call is also kept in this SQLite database (may be empty).
  std::string db_file;
  // Requests larger than this are refused by gRPC with RESOURCE_EXHAUSTED
  // (a server's message limit), unrecorded.
  int max_receive_bytes = 64 << 20;
  // The window of recorded calls kept for Calls(): the newest calls, at most
  // this many and this many bytes of JSON lines, whichever is reached first
  // (0: none kept). The program keeps none: nothing reads them there.
  size_t keep_calls = 10'000;
  size_t keep_bytes = size_t{256} << 20;
};

struct RecordedCall {
  std::string method;
  int64_t received_unix_ms = 0;
  nlohmann::json message;
  std::string line;  // the JSON line as written to the sink
  int status = 0;    // the gRPC status code answered (0: OK)
  // Why gRPC refused a call before the service saw it (its message is then
  // empty); empty otherwise.
  std::string error;

  bool ok() const { return status == 0; }
};

class Receiver {
 public:
  ~Receiver();
  // Starts serving; fails when the address cannot be bound, the TLS files
  // cannot be read, or the database cannot be opened (see Store::Open).
  [[nodiscard]] static Result<std::unique_ptr<Receiver>> Start(Options options);

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The calls in the window (oldest first), each message decoded from its
  // line.
  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCall> CallsOf(const std::string& method) const;
  // The calls of `method` answered with OK.
  std::vector<RecordedCall> TakenCallsOf(const std::string& method) const;
  // Waits (really, up to `timeout`) until `count` calls in total were
  // recorded since the start or ClearCalls, those let go from the window
  // included.
  bool WaitForCalls(size_t count, std::chrono::milliseconds timeout) const;
  // Empties the window and sets the count of calls recorded back to 0.
  void ClearCalls();

  void SetReplies(const Replies& replies);
  void SetFail(const std::string& method, bool fail);
  // Answers `method` with `code` from now on (0: normally again).
  void SetFailCode(const std::string& method, int code);
  // Answers every call with UNAVAILABLE for `duration` from now (0: stops).
  void RefuseFor(std::chrono::milliseconds duration);
  void SetDelay(const std::string& method, std::chrono::milliseconds delay);
  // Sends the replies held back by a delay now (later calls are delayed
  // again).
  void ReleaseDelayed();

  // Stops accepting calls; delayed replies are released at once.
  void Shutdown();

  // The database the calls are kept in; null without Options::db_file.
  Store* store() const;

  struct State;  // shared with the service implementation

 private:
  Receiver() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<struct ServerHolder> server_;
  int port_ = 0;
};

}  // namespace vestro::receiver
