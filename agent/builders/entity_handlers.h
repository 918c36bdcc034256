// Per-entity-type converters from a text-valued metric set to one sample
// message of a MetricBatch.
//
// `EntityHandlers()` is the process-wide table from entity type to handler,
// with exactly these 14 entries:
//   "server" -> LinuxServerHandler            -> system_samples
//   "job" -> LinuxProcessHandler              -> process_samples
//   "lan" -> LinuxLanHandler                  -> lan_samples
//   "filesystem" -> LinuxFileSystemHandler    -> filesystem_samples
//   "gpu" -> NvidiaGpuHandler                 -> gpu_samples
//   "nfs" -> LinuxNfsIostatHandler            -> nfs_samples
//   "pgs_device" -> LinuxPagingDeviceHandler  -> pgs_device_samples
//   "sea" -> LinuxSeaHandler                  -> sea_samples
//   "san" -> LinuxSanHandler                  -> san_samples
//   "docker-container" -> LinuxDockerContainerHandler -> docker_container_samples
//   "docker-volume" -> LinuxDockerVolumeHandler       -> docker_volume_samples
//   "zfs-pool" -> LinuxZFSPoolHandler         -> zfs_pool_samples
//   "zfs-volume" -> LinuxZFSVolumeHandler     -> zfs_volume_samples
//   "zfs-disk" -> LinuxZFSDiskHandler         -> zfs_disk_samples
// Workload-manager samples have no handler. Each handler is a stateless
// key table (metric key -> field setter); keys no table names are ignored
// (`HandledKeys()` lists a table's keys, so that a test can tell which keys
// collectors emit that never reach the wire).
//
// The table is built on first use (thread-safe) and never changes; handlers
// are immutable and may be used from any thread. Handlers log nothing.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/model.h"
#include "linux.pb.h"

namespace vestro {

class EntityBatchHandler {
 public:
  virtual ~EntityBatchHandler() = default;

  // Appends one sample message for `uuid` at `time` (whole seconds,
  // nanoseconds 0) to the batch's list for this handler's entity type:
  // `item_id` = uuid, `time` = time, and one optional field per key of
  // `set` that the handler's key table names (see value_setters.h).
  virtual void Handle(linux::MetricBatch& batch, const std::string& uuid,
                      std::chrono::sys_seconds time, const MetricSet& set) const = 0;

  // Makes room in the batch's list for `count` more samples (a hint).
  virtual void Reserve(linux::MetricBatch& /*batch*/, int /*count*/) const {}

  // The metric keys of the key table, in its order: the keys of a set that
  // `Handle` puts into a field. Every other key of a set is passed over.
  virtual std::vector<std::string_view> HandledKeys() const = 0;
};

using EntityHandlerMap = std::map<EntityType, const EntityBatchHandler*, std::less<>>;

// The process-wide entity type -> handler table described above.
const EntityHandlerMap& EntityHandlers();

}  // namespace vestro
