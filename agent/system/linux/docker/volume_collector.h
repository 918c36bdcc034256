// The container volume collector ("docker_volume", entity type
// "docker-volume", logger "docker_volume").
//
// Every pass lists the engine's named volumes ("/volumes") and reports, per
// volume id (`VolumeID`): a topology record under [host uuid, container host
// id] (agent type "docker"), the properties "driver" and "mountpoint", and
// the metric "size" in bytes from "/system/df" ("0" when the engine has no
// size for it, or when "/system/df" fails, which is logged). The container
// host's record itself is sent by the container collector.
//
// The two requests of a pass go side by side within one deadline
// (`request_timeout`, 30 s). What the answers lost to the bounds of
// docker_json.h is one WARN per pass.
//
// Failures: `TryInit` fails only with "docker socket not found at <path>:
// ..." (the collector is then left out). An engine that does not list its
// volumes at start-up is one WARN ("Failed to list volumes at start-up
// (...); trying again at every pass"): every pass then asks once, yielding
// nothing and saying nothing until the list comes, and the first that gets
// it logs the INFO line of a successful start. Once started, `Collect` fails
// only when the volume list cannot be had ("failed to list volumes: ...").
//
// Ownership: the objects referenced by the `HostContext` outlive the
// collector. Thread safety: keeps no state between passes but whether the
// engine has answered; `Collect` may run on several threads at once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/collector/collector.h"
#include "agent/logger/logger.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"
#include "agent/system/linux/docker/docker.h"

namespace vestro {

inline constexpr std::string_view kDockerVolumeCollectorName = "docker_volume";

// MD5 hex of host uuid + ".dockervol." + volume name.
std::string VolumeID(std::string_view host_uuid, std::string_view volume_name);

class DockerVolumeCollector final : public Collector {
 public:
  DockerVolumeCollector(const HostContext& host, std::string host_uuid, Logger logger,
                        DockerClientOptions options = {});

  [[nodiscard]] Result<CollectResult> Collect(PassContext& pass) override;
  using Collector::Collect;
  EntityType GetEntityType() const override { return EntityType(entity::kDockerVolume); }
  std::string Name() const override { return std::string(kDockerVolumeCollectorName); }
  [[nodiscard]] Status TryInit() override;

 private:
  std::shared_ptr<DockerClient> Client();

  HostContext host_;
  SystemUUID uuid_;
  DockerClientOptions options_;
  std::string socket_path_;
  Logger log_;

  std::mutex mu_;  // guards client_ (set by TryInit)
  std::shared_ptr<DockerClient> client_;
  // The list failed at start-up and has not come since: a pass asks for
  // it and, without it, yields nothing.
  std::atomic<bool> waiting_{false};
};

std::unique_ptr<DockerVolumeCollector> NewDockerVolumeCollector(
    const HostContext& host, std::string host_uuid,
    Logger logger = GetLogger(std::string(kDockerVolumeCollectorName)),
    DockerClientOptions options = {});

}  // namespace vestro
