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
// with the input type of the method and writes what is queued in one
// transaction. A call whose method is unknown, whose bytes do not decode, or
// that was answered with an error leaves only its `calls` row.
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
  struct Call {
    std::string method;
    int64_t received_ms = 0;
    std::string status;
    std::string request;
  };
  struct Impl;

  Store() = default;
  void Run();

  std::string path_;
  std::unique_ptr<Impl> impl_;  // the connection; used by the writer thread only
  int lock_fd_ = -1;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Call> queue_;
  uint64_t queued_ = 0;   // calls queued since the start
  uint64_t written_ = 0;  // calls written (or given up on) since the start
  bool stopping_ = false;
  uint64_t errors_ = 0;
  std::string last_error_;
  std::thread writer_;
};

}  // namespace vestro::receiver
