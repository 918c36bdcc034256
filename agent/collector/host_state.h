// What collectors publish about the host for other collectors and for the
// host's own topology record: the one explicit channel between collectors.
//
// Writers and readers, each list with exactly one writer:
// - disk WWNs: the multipath collector replaces them as a whole each pass it
//   gets that far; volume-group WWNs: the LVM collector, likewise. Read by
//   the system adapter after every task of the pass has ended, for the host
//   record (`GetWWNs`).
// - CPU and memory utilisation (`Stats()`): the CPU and memory collectors
//   publish each reading as soon as they have it; the process snapshot
//   collector reads the latest one published when it runs (so, within one
//   pass, that of an earlier pass unless the CPU collector has finished).
// - the health record (`Health()`): the checks of the host (multipath) set
//   their component; the record folds them into the "health_status" property.
// Values are kept until replaced, across passes, for the life of the object.
// The host identity (`LinuxSystem`) owns the one instance of the agent;
// collectors reach it only through the pass (`PassContext`).
//
// Thread safety: every member function may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agent/system/shared/health.h"
#include "agent/system/shared/serverstats.h"

namespace vestro {

// WWNs of `first` then `second`, in order, without empties and duplicates.
std::vector<std::string> MergeWWNs(const std::vector<std::string>& first,
                                   const std::vector<std::string>& second);

class HostState {
 public:
  HostState() = default;
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  void SetDiskWWNs(std::vector<std::string> wwns);
  std::vector<std::string> GetDiskWWNs() const;
  void SetLVMWWNs(std::vector<std::string> wwns);
  std::vector<std::string> GetLVMWWNs() const;
  // Disk WWNs then LVM WWNs, without empties and duplicates.
  std::vector<std::string> GetWWNs() const;

  ServerStats& Stats() { return stats_; }
  ServerHealth& Health() { return health_; }

 private:
  mutable std::mutex mu_;  // guards the two lists
  std::vector<std::string> disk_wwns_;
  std::vector<std::string> lvm_wwns_;
  ServerStats stats_;
  ServerHealth health_;
};

}  // namespace vestro
