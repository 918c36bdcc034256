// The latest host CPU and memory utilisation, shared between collectors.
//
// The CPU and memory collectors publish their last reading (percent); the
// process snapshot collector reads them from another task. Values start at
// (0, not present), keep the last published reading for the life of the
// process and are never reset.
//
// Thread safety: one process-wide reader-writer lock (std::shared_mutex)
// guards all four values; setters take it exclusively, getters shared.
#pragma once

namespace vestro {

struct ServerStat {
  double value = 0;
  bool present = false;

  bool operator==(const ServerStat&) const = default;
};

void SetServerCpuUtil(double value);
void SetServerMemUtil(double value);

// (0, false) until the first Set.
ServerStat GetServerCpuUtil();
ServerStat GetServerMemUtil();

}  // namespace vestro
