// One call to a server as the agent keeps it until that server has taken it:
// which send method, the request already serialised for that server (ids
// rewritten for it), and what the request holds, for log lines and bounds.
//
// The same record lives in a server's outbox in memory and, when a spool
// directory is configured, in that server's spool files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vestro {

// The send methods whose calls may wait for a server. The values are stored
// in spool files: never renumber them.
enum class CallKind : uint8_t {
  kMetricBatch = 1,
  kArchitecture = 2,
  kItemProperties = 3,
  kSysLogEntries = 4,
  kProcessSnapshots = 5,
};

// "SendMetricBatch", "SendArchitecture", ...; "" for a value out of range.
std::string_view MethodName(CallKind kind);
// Whether `value` is one of the kinds above.
bool IsCallKind(uint8_t value);

struct OutboundCall {
  CallKind kind = CallKind::kMetricBatch;
  uint64_t seq = 0;             // per server, increasing in the order of the flushes
  int64_t created_unix_ms = 0;  // when the flush built the call
  uint32_t count = 0;           // samples, topology records, items, entries or snapshots
  std::string target;           // the id the data was sent under, for log lines
  std::string request;          // the serialised request message
};

// One of the calls a request too large for a server is split into: the
// request and what it holds (see `OutboundCall::count`).
struct CallPart {
  std::string request;
  uint32_t count = 0;
};

}  // namespace vestro
