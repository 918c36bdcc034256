// The latest host CPU and memory utilisation, shared between collectors.
//
// The CPU and memory collectors publish their last reading (percent); the
// process snapshot collector reads them from another task. Values start at
// (0, not present), keep the last published reading for the life of the
// object and are never reset. One instance lives in the host's `HostState`
// (agent/collector/host_state.h) and reaches the collectors through the
// pass (`PassContext`).
//
// Thread safety: one reader-writer lock (std::shared_mutex) guards both
// readings; setters take it exclusively, getters shared.
#pragma once

#include <shared_mutex>

namespace vestro {

struct ServerStat {
  double value = 0;
  bool present = false;

  bool operator==(const ServerStat&) const = default;
};

class ServerStats {
 public:
  void SetServerCpuUtil(double value);
  void SetServerMemUtil(double value);

  // (0, false) until the first Set.
  ServerStat GetServerCpuUtil() const;
  ServerStat GetServerMemUtil() const;

 private:
  mutable std::shared_mutex mu_;
  ServerStat cpu_util_;
  ServerStat mem_util_;
};

}  // namespace vestro
