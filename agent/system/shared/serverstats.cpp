/*
 * Replaces and copies out the two readings under one lock, so a reader gets a value together with
 * its present flag, never half of an update.
 */
#include "agent/system/shared/serverstats.h"

#include <mutex>

namespace vestro {

void ServerStats::SetServerCpuUtil(double value) {
  std::unique_lock lock(mu_);
  cpu_util_ = ServerStat{value, true};
}

void ServerStats::SetServerMemUtil(double value) {
  std::unique_lock lock(mu_);
  mem_util_ = ServerStat{value, true};
}

ServerStat ServerStats::GetServerCpuUtil() const {
  std::shared_lock lock(mu_);
  return cpu_util_;
}

ServerStat ServerStats::GetServerMemUtil() const {
  std::shared_lock lock(mu_);
  return mem_util_;
}

}  // namespace vestro
