#include "agent/system/registration.h"

#include "agent/system/linux/baseconf_collector.h"
#include "agent/system/linux/cpu_collector.h"
#include "agent/system/linux/docker/container_collector.h"
#include "agent/system/linux/docker/volume_collector.h"
#include "agent/system/linux/filesystem_collector.h"
#include "agent/system/linux/iostat_collector.h"
#include "agent/system/linux/linux.h"
#include "agent/system/linux/lvm_collector.h"
#include "agent/system/linux/multipath_collector.h"
#include "agent/system/linux/nfsiostat_collector.h"
#include "agent/system/linux/zfs/arcstat_collector.h"
#include "agent/system/linux/zfs/disk_collector.h"
#include "agent/system/linux/zfs/pool_collector.h"
#include "agent/system/linux/zfs/volume_collector.h"
#include "agent/system/linux/network_collector.h"
#include "agent/system/linux/nvidia/gpu_collector.h"
#include "agent/system/linux/paging_collector.h"
#include "agent/system/linux/pressure_collector.h"
#include "agent/system/linux/syslog_collector.h"
#include "agent/system/shared/job_collector.h"
#include "agent/system/shared/ps_collector.h"

namespace vestro {

namespace {

template <typename T>
std::shared_ptr<ConfigurationCollector> AsConf(std::unique_ptr<T> c) {
  return std::shared_ptr<ConfigurationCollector>(std::move(c));
}

template <typename T>
std::shared_ptr<Collector> AsMetric(std::unique_ptr<T> c) {
  return std::shared_ptr<Collector>(std::move(c));
}

}  // namespace

// One row per collector, in the order they are created and put through
// TryInit (which is also the order of their start-up warnings).
const std::vector<CollectorRow>& CollectorTable() {
  using Ctx = RegistrationContext;
  static const std::vector<CollectorRow> table = {
      {"nvidia_gpu", [](const Ctx& c) { return AsConf(NewNvidiaGpuCollector(c.host, c.uuid)); },
       {}},
      {"docker_container",
       [](const Ctx& c) { return AsConf(NewDockerContainerCollector(c.host, c.uuid)); }, {}},
      {"docker_volume",
       [](const Ctx& c) { return AsConf(NewDockerVolumeCollector(c.host, c.uuid)); }, {}},
      {"linux_jobs",
       [](const Ctx& c) {
         return AsConf(NewLinuxProcessCollector(c.host, c.uuid, c.config.ProcessCollectionConfig));
       },
       {}},
      {"linux_network",
       [](const Ctx& c) {
         const auto& n = c.config.NetworkConfig;
         return AsConf(NewLinuxNetworkCollector(
             c.host, c.uuid, n ? n->include_interfaces : std::vector<std::string>{},
             n && n->use_ifconfig));
       },
       {}},
      {"linux_baseconf", [](const Ctx& c) { return AsConf(NewLinuxBaseconfCollector(c.host, c.uuid)); },
       {}},
      {"linux_multipath",
       [](const Ctx& c) { return AsConf(NewLinuxMultipathCollector(c.host, c.uuid, c.system)); },
       {}},
      {"linux_memory_paging",
       [](const Ctx& c) { return AsConf(NewLinuxMemoryPagingCollector(c.host, c.uuid)); }, {}},
      {"linux_pgs_device",
       [](const Ctx& c) { return AsConf(NewLinuxPgsDeviceCollector(c.host, c.uuid)); }, {}},
      {"linux_fs", [](const Ctx& c) { return AsConf(NewLinuxFilesystemCollector(c.host, c.uuid)); },
       {}},
      {"linux_lvm",
       [](const Ctx& c) { return AsConf(NewLinuxLVMCollector(c.host, c.uuid, c.system)); }, {}},
      {"linux_io", [](const Ctx& c) { return AsConf(NewLinuxIOStatCollector(c.host, c.uuid)); },
       {}},
      {"linux_pressure",
       [](const Ctx& c) { return AsConf(NewLinuxPressureCollector(c.host, c.uuid)); }, {}},
      {"zfs_pool",
       [](const Ctx& c) {
         return AsConf(NewLinuxZFSPoolCollector(c.host, c.uuid, c.zfs_step_seconds));
       },
       {}},
      {"zfs_volume",
       [](const Ctx& c) {
         return AsConf(NewLinuxZFSVolumeCollector(c.host, c.uuid, c.zfs_step_seconds));
       },
       {}},
      {"zfs_disk",
       [](const Ctx& c) {
         return AsConf(NewLinuxZFSDiskCollector(c.host, c.uuid, c.zfs_step_seconds));
       },
       {}},
      {"zfs_arcstat",
       [](const Ctx& c) { return AsConf(NewLinuxZFSArcstatCollector(c.host, c.uuid)); }, {}},
      {"linux_cpu", {}, [](const Ctx& c) { return AsMetric(NewLinuxCPUCollector(c.host, c.uuid)); }},
      {"linux_nfs", {}, [](const Ctx& c) { return AsMetric(NewLinuxNFSCollector(c.host, c.uuid)); }},
  };
  return table;
}

std::shared_ptr<SyslogCollector> NewSyslogSlot(const RegistrationContext& ctx) {
  return NewLinuxSyslogCollector(ctx.host, ctx.uuid);
}

std::shared_ptr<PsCollector> NewPsSlot(const RegistrationContext& ctx) {
  return NewLinuxPsCollector(ctx.host, ctx.uuid, ctx.config.PsConfig, ctx.config.SelfMonitoring);
}

int ZfsStepSeconds(const AgentConfig& config) {
  if (!config.ZFSConfig || config.ZFSConfig->step_seconds <= 0) return 60;
  return config.ZFSConfig->step_seconds;
}

}  // namespace vestro
