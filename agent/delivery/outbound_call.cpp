/*
 * Maps call kinds to their method names and checks raw bytes against the range of kinds.
 */
#include "agent/delivery/outbound_call.h"

namespace vestro {

std::string_view MethodName(CallKind kind) {
  switch (kind) {
    case CallKind::kMetricBatch: return "SendMetricBatch";
    case CallKind::kArchitecture: return "SendArchitecture";
    case CallKind::kItemProperties: return "SendItemProperties";
    case CallKind::kSysLogEntries: return "SendSysLogEntries";
    case CallKind::kProcessSnapshots: return "SendProcessSnapshots";
  }
  return "";
}

// The bounds are CallKind's lowest and highest values; a kind added as 6 needs the upper one
// raised.
bool IsCallKind(uint8_t value) { return value >= 1 && value <= 5; }

}  // namespace vestro
