// Requests every server can take: valid UTF-8 in every string field, and no
// call above the server's message limit.
//
// A strict server (the C++ and Python protobuf runtimes, our receiver)
// refuses a whole request when one string field holds a byte that is not
// part of valid UTF-8, and a gRPC server refuses one above its receive limit
// (4 MiB unless raised). Both would refuse the same call at every try. So
// every request goes out through SerializeWithin: strings are repaired (each
// byte that is not part of a valid UTF-8 sequence becomes '?', as `ps`
// prints it), and a request above the bound is split into several requests
// of the same method that together carry exactly the same records.
//
// Valid UTF-8 is that of RFC 3629: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF; what the protobuf runtimes
// accept. Repairing keeps the length of every string (one '?' per byte).
//
// Splitting is greedy in the request's own order, with sizes computed
// exactly, so every part is as full as the bound allows. Each part stays
// `kCallFramingMargin` bytes below the bound (a quarter of it for bounds
// below 2 KiB): room for gRPC's framing and metadata.
//
// No state but a cache of which message types can hold strings (built once
// per type, under a lock): any thread may call any function here at any
// time, on messages no other thread touches meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "agent/delivery/outbound_call.h"
#include "agent/logger/logger.h"
#include "agent/utils/error.h"

namespace vestro {

inline constexpr size_t kCallFramingMargin = 512;

// The most bytes one part may hold under a bound of `max_bytes`: the bound
// less the framing margin. A bound below 1 KiB counts as 1 KiB.
size_t CallBudget(size_t max_bytes);

// Whether `text` is valid UTF-8. Runs eight bytes at a time over ASCII.
bool IsValidUtf8(std::string_view text);

// Replaces, in place, each byte of `text` that is not part of a valid UTF-8
// sequence by '?'. Returns whether anything changed; valid text is left
// untouched, byte for byte.
bool RepairUtf8Text(std::string& text);

// Makes every string field of `message` (recursively: repeated strings,
// nested messages, map keys and values) valid UTF-8: each byte that is not
// part of a valid UTF-8 sequence becomes '?' (what `ps` prints for such a
// byte). Returns how many fields were changed (each repeated value, map key
// and map value counts as one). Valid text is left untouched, byte for byte.
// Two map keys that become the same leave one entry: in the maps of the
// linux schema, that of the key that sorted first before the repair.
// Unknown fields are not looked at.
size_t RepairUtf8(google::protobuf::Message& message);

// The same on serialised bytes of a message of `type`, in place (the length
// of every field stays the same, so nothing else of the bytes changes).
// Returns how many fields were changed. Parts of the bytes that are not
// well-formed wire data are left as they are; parsing them then fails as it
// would have.
size_t RepairSerializedUtf8(const google::protobuf::Descriptor& type, std::string& bytes);

// `CallPart` (agent/delivery/outbound_call.h): one serialised request of the
// call's method and what it holds, counted as OutboundCall::count counts
// (see below).

// Serialises `message`, the request of a `kind` call, after RepairUtf8, into
// parts of at most CallBudget(max_bytes) bytes each. A message that fits
// gives exactly one part whose bytes are exactly message.SerializeAsString().
// Above the bound it is split into several requests of the same method that
// together carry exactly the same samples, topology records, properties,
// kernel log entries and processes, in the same order, none lost, none
// twice; each part repeats the message's own fields (MetricBatch.host_id; a
// snapshot's item_id, timestamp and reason when its processes are spread
// over parts; an item's id when its properties are spread over parts).
// Properties go out sorted by item id, then by property key.
//
// A single value that alone cannot fit (a 5 MB label, a huge command line,
// a huge property value) is cut at a UTF-8 boundary so that its record fits,
// with one WARN through `logger` per cut naming the item id, the key (field
// name or property key) and the sizes:
//   Value of "label" of item Linux_h_c1 cut from 5242880 to 4193770 bytes
//   to fit the 4194304-byte bound of a SendArchitecture call
// (the first 5 of a call; the rest in one more WARN with their number). A
// record whose many small values cannot fit (a list of millions of ids)
// loses the last values of its longest list, with one WARN naming the list
// and how many values were dropped.
//
// Counts, as the manager counts a call: MetricBatch, the samples of every
// list; ArchitectureBatch, the records; ItemPropertyObject, the items (an
// item spread over parts counts in its first part only); SysLogEntryBatch,
// the entries; ProcessSnapshotBatch, the snapshots (a snapshot spread over
// parts counts in the part holding its first process only).
//
// `message` must be of the type of `kind` (another type gives one part of
// its serialisation, count 0, and an ERROR line); it is left repaired and,
// where values were cut, cut.
std::vector<CallPart> SerializeWithin(CallKind kind, google::protobuf::Message& message,
                                      size_t max_bytes, const Logger& logger);

// The same for a request already serialised (a server's own limit, learnt
// from its RESOURCE_EXHAUSTED reply): repairs its strings
// (RepairSerializedUtf8), parses it as the message of `kind`, then
// SerializeWithin. Fails when the bytes do not parse:
//   "cannot parse a SendMetricBatch request of 5244486 bytes"
[[nodiscard]] Result<std::vector<CallPart>> SplitSerialized(CallKind kind,
                                                            const std::string& request,
                                                            size_t max_bytes, const Logger& logger);

// The request message type of `kind`; null for a value out of range.
const google::protobuf::Descriptor* RequestType(CallKind kind);

}  // namespace vestro
