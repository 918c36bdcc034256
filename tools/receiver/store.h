// The receiver's SQLite store: every call it receives, kept in one database
// file (WAL journal, synchronous=NORMAL) in the tables a web view reads.
//
// Tables: calls, agents, topology, properties, kernel_log, snapshots,
// snapshot_processes, sample_tables, and one sample table per sample message
// of MetricBatch (two for a message split by its `second_table_name`
// option). The sample tables and the process columns come from the generated
// descriptors and their metadata.proto options: a field or message added to
// linux.proto is stored without a change here (a missing column is added to
// an existing table at open).
//
// `Record` only queues the call; one writer thread decodes the request bytes
// (unless the call comes decoded) with the input type of the method and
// writes what is queued in one transaction. A call whose method is unknown,
// whose bytes do not decode, or that was answered with an error leaves only
// its `calls` row; a call refused because its request did not decode has the
// reason in the row's `error` column.
//
// Memory: the queue holds at most kQueueBytes of requests (their wire size)
// and kQueueCalls calls, those being written included; `Record` waits for
// room when the writer is behind (a call larger than the bound is taken
// alone). Once the writer has written a batch of more than kTrimBytes, the
// heap freed is given back to the system (malloc_trim).
//
// Failures: `Open` fails when the file is held by another store (an
// exclusive flock on "<FILE>.lock", held for the life of the Store), when it
// is not a database or is malformed (`PRAGMA quick_check`), or when it cannot
// be opened or written. A write failing later is counted (`errors()`) and
// the last message kept; storage goes on with the next call.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <google/protobuf/message.h>

#include "agent/utils/error.h"

namespace vestro::receiver {

class Store {
 public:
  // Opens (creating when missing) the database `path` and starts the writer.
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(const std::string& path);
  // Writes what is queued, then closes the database and releases the lock.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  static constexpr size_t kQueueBytes = size_t{32} << 20;
  static constexpr size_t kQueueCalls = 10'000;
  static constexpr size_t kTrimBytes = size_t{4} << 20;

  // One call as it is queued.
  struct Call {
    std::string method;
    int64_t received_ms = 0;
    std::string status;  // "OK" or the gRPC status name answered
    std::string error;   // why the request was refused undecoded; empty otherwise
    int64_t size = 0;    // the request's size on the wire
    // The request decoded with the method's input type; or null, and then
    // `request` holds its bytes (decoded by the writer; a call that did not
    // decode has neither).
    std::unique_ptr<google::protobuf::Message> message;
    std::string request;
  };
  // Queues one call (waits while the queue is full).
  void Record(Call call);
  // Queues one call: `status` is "OK" or the gRPC status name answered,
  // `request` the serialised request message.
  void Record(std::string method, int64_t received_ms, std::string status, std::string request);
  // Returns once everything queued before the call is written.
  void Flush();

  const std::string& path() const { return path_; }
  // Writes that failed since the start, and the last failure's message.
  uint64_t errors() const;
  std::string last_error() const;

 private:
  struct Impl;

  Store() = default;
  void Run();

  std::string path_;
  std::unique_ptr<Impl> impl_;  // the connection; used by the writer thread only
  int lock_fd_ = -1;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Call> queue_;
  uint64_t queued_ = 0;       // calls queued since the start
  uint64_t written_ = 0;      // calls written (or given up on) since the start
  size_t pending_bytes_ = 0;  // wire size of the calls queued or being written
  size_t pending_calls_ = 0;
  bool stopping_ = false;
  uint64_t errors_ = 0;
  std::string last_error_;
  std::thread writer_;
};

}  // namespace vestro::receiver
