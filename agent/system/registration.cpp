/*
 * Holds the list of collectors as data and turns each row into a registered collector. A row
 * carries a factory that runs only when RegisterRow calls it with the registration context, so
 * reading the table creates no collector. The syslog and process snapshot collectors are not in
 * the table: they are made by their own slot functions, and the caller sets them on the registry
 * itself.
 */
#include "agent/system/registration.h"

#include "agent/system/linux/baseconf_collector.h"
#include "agent/system/linux/cpu_collector.h"
#include "agent/system/linux/docker/container_collector.h"
#include "agent/system/linux/docker/volume_collector.h"
#include "agent/system/linux/filesystem_collector.h"
#include "agent/system/linux/iostat_collector.h"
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

// One row per collector, in the order they are created and put through
// TryInit (which is also the order of their start-up warnings).
const std::vector<CollectorRow>& CollectorTable() {
  using Ctx = RegistrationContext;
  using Made = std::shared_ptr<Collector>;
  // The kind is chosen row by row and passed to the registry unchanged. It does not follow from
  // the subject: the iostat and pressure collectors are registered as configuration, while CPU and
  // NFS are metric collectors.
  constexpr auto kConf = CollectorKind::kConfiguration;
  constexpr auto kMetric = CollectorKind::kMetric;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The lambdas capture nothing; whatever depends on the host or its configuration has to
  // come in through the context.
  static const std::vector<CollectorRow> table = {
      {kNvidiaGpuCollectorName, kConf,
       [](const Ctx& c) -> Made { return NewNvidiaGpuCollector(c.host, c.uuid); }},
      {kDockerContainerCollectorName, kConf,
       [](const Ctx& c) -> Made { return NewDockerContainerCollector(c.host, c.uuid); }},
      {kDockerVolumeCollectorName, kConf,
       [](const Ctx& c) -> Made { return NewDockerVolumeCollector(c.host, c.uuid); }},
      {kJobCollectorName, kConf,
       [](const Ctx& c) -> Made {
         // The process settings may be absent; the job collector then works with its built-in
         // defaults.
         return NewLinuxProcessCollector(c.host, c.uuid, c.config.ProcessCollectionConfig);
       }},
      {kNetworkCollectorName, kConf,
       [](const Ctx& c) -> Made {
         // Without a network section the collector gets an empty interface list and false for
         // use_ifconfig; the test of n before each access keeps a missing section from being
         // dereferenced.
         const auto& n = c.config.NetworkConfig;
         return NewLinuxNetworkCollector(c.host, c.uuid,
                                         n ? n->include_interfaces : std::vector<std::string>{},
                                         n && n->use_ifconfig);
       }},
      {kBaseconfCollectorName, kConf,
       [](const Ctx& c) -> Made { return NewLinuxBaseconfCollector(c.host, c.uuid); }},
      {kMultipathCollectorName, kConf,
       [](const Ctx& c) -> Made { return NewLinuxMultipathCollector(c.host, c.uuid); }},
      {kMemoryPagingCollectorName, kConf,
       [](const Ctx& c) -> Made { return NewLinuxMemoryPagingCollector(c.host, c.uuid); }},
      {kPgsDeviceCollectorName, kConf,
       [](const Ctx& c) -> Made { return NewLinuxPgsDeviceCollector(c.host, c.uuid); }},
      {kFilesystemCollectorName, kConf,
       [](const Ctx& c) -> Made { return NewLinuxFilesystemCollector(c.host, c.uuid); }},
      {kLVMCollectorName, kConf,
       [](const Ctx& c) -> Made { return NewLinuxLVMCollector(c.host, c.uuid); }},
      {kIOStatCollectorName, kConf,
       [](const Ctx& c) -> Made { return NewLinuxIOStatCollector(c.host, c.uuid); }},
      {kPressureCollectorName, kConf,
       [](const Ctx& c) -> Made { return NewLinuxPressureCollector(c.host, c.uuid); }},
      {kZFSPoolCollectorName, kConf,
       [](const Ctx& c) -> Made {
         // The three collectors that sample ZFS get the same step and the same memo of start-up
         // queries, so a query they have in common is not run again for each of them. The arcstat
         // collector needs neither.
         return NewLinuxZFSPoolCollector(c.host, c.uuid, c.zfs_step_seconds,
                                         GetLogger(std::string(kZFSPoolCollectorName)),
                                         &c.start_queries);
       }},
      {kZFSVolumeCollectorName, kConf,
       [](const Ctx& c) -> Made {
         return NewLinuxZFSVolumeCollector(c.host, c.uuid, c.zfs_step_seconds,
                                           GetLogger(std::string(kZFSVolumeCollectorName)),
                                           &c.start_queries);
       }},
      {kZFSDiskCollectorName, kConf,
       [](const Ctx& c) -> Made {
         return NewLinuxZFSDiskCollector(c.host, c.uuid, c.zfs_step_seconds,
                                         GetLogger(std::string(kZFSDiskCollectorName)),
                                         &c.start_queries);
       }},
      {kZFSArcstatCollectorName, kConf,
       [](const Ctx& c) -> Made { return NewLinuxZFSArcstatCollector(c.host, c.uuid); }},
      {kCPUCollectorName, kMetric,
       [](const Ctx& c) -> Made { return NewLinuxCPUCollector(c.host, c.uuid); }},
      {kNFSCollectorName, kMetric,
       [](const Ctx& c) -> Made { return NewLinuxNFSCollector(c.host, c.uuid); }},
  };
  return table;
}

void RegisterRow(const CollectorRow& row, const RegistrationContext& ctx,
                 CollectorManager& registry, const Logger& logger) {
  std::shared_ptr<Collector> collector = row.make(ctx);
  // A factory may return null, and its row is then left out without a log line.
  if (!collector) return;
  // Compared before the pointer is moved into the registry, because collector is empty after that.
  // A mismatch is only logged; registration goes on.
  if (collector->Name() != row.name) {
    logger.Error("collector of row '%s' is named '%s'", std::string(row.name), collector->Name());
  }
  registry.Register(std::move(collector), row.kind);
}

std::shared_ptr<SyslogCollector> NewSyslogSlot(const RegistrationContext& ctx) {
  return NewLinuxSyslogCollector(ctx.host, ctx.uuid);
}

std::shared_ptr<PsCollector> NewPsSlot(const RegistrationContext& ctx) {
  return NewLinuxPsCollector(ctx.host, ctx.uuid, ctx.config.PsConfig, ctx.config.SelfMonitoring);
}

int ZfsStepSeconds(const AgentConfig& config) {
  // A missing section is passed on as 0, which EffectiveZfsStep turns into the default of 60
  // seconds; a configured 15 stays 15.
  return EffectiveZfsStep(config.ZFSConfig ? config.ZFSConfig->step_seconds : 0);
}

}  // namespace vestro
