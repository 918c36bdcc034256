#include "agent/system/shared/serverstats.h"

#include <mutex>
#include <shared_mutex>

namespace vestro {

namespace {
struct ServerStats {
  std::shared_mutex mu;
  double cpu_util = 0;
  bool cpu_util_set = false;
  double mem_util = 0;
  bool mem_util_set = false;
};

ServerStats& Stats() {
  static ServerStats stats;
  return stats;
}
}  // namespace

void SetServerCpuUtil(double value) {
  ServerStats& s = Stats();
  std::unique_lock lock(s.mu);
  s.cpu_util = value;
  s.cpu_util_set = true;
}

void SetServerMemUtil(double value) {
  ServerStats& s = Stats();
  std::unique_lock lock(s.mu);
  s.mem_util = value;
  s.mem_util_set = true;
}

ServerStat GetServerCpuUtil() {
  ServerStats& s = Stats();
  std::shared_lock lock(s.mu);
  return ServerStat{s.cpu_util, s.cpu_util_set};
}

ServerStat GetServerMemUtil() {
  ServerStats& s = Stats();
  std::shared_lock lock(s.mu);
  return ServerStat{s.mem_util, s.mem_util_set};
}

}  // namespace vestro
