/*
 * Turns the container engine's volumes into one entity each, with its driver, mount point and
 * size, placed under both the machine and its container host. TryInit checks for the socket and
 * probes the engine once; Collect then runs per pass, asking for the volume list and the disk
 * usage together and joining the two by volume name. The list is essential, while the sizes are
 * optional. The waiting_ flag carries the start-up outcome from TryInit into Collect, where it
 * decides whether a failed list is an error or an empty pass.
 */
#include "agent/system/linux/docker/volume_collector.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include <fmt/printf.h>

#include "agent/utils/units.h"

namespace vestro {

// The id depends on nothing but the host and the volume name, so it stays the same from pass to
// pass: host "h1" and volume "data" hash "h1.dockervol.data". Changing the separator would give
// every volume a new identity.
std::string VolumeID(std::string_view host_uuid, std::string_view volume_name) {
  std::string text(host_uuid);
  text += ".dockervol.";
  text += volume_name;
  return Md5Hex(text);
}

DockerVolumeCollector::DockerVolumeCollector(const HostContext& host, std::string host_uuid,
                                             Logger logger, DockerClientOptions options)
    : host_(host),
      uuid_{std::move(host_uuid)},
      options_(options),
      socket_path_(host.paths->Resolve(kDockerSocketPath)),
      log_(std::move(logger)) {}

// Creates the client on first use, so Collect works even without an earlier TryInit. The caller
// gets its own shared reference, which keeps a client alive through a pass if TryInit replaces
// client_ meanwhile.
std::shared_ptr<DockerClient> DockerVolumeCollector::Client() {
  std::lock_guard lock(mu_);
  if (!client_) client_ = NewDockerClient(socket_path_, options_);
  return client_;
}

Status DockerVolumeCollector::TryInit() {
  struct stat st {};
  if (::stat(socket_path_.c_str(), &st) != 0) {
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    return Fail(fmt::sprintf("docker socket not found at %s: stat %s: %s", socket_path_,
                             socket_path_, std::strerror(err)));
  }
  std::shared_ptr<DockerClient> client = NewDockerClient(socket_path_, options_);
  {
    std::lock_guard lock(mu_);
    client_ = client;
  }
  VolumeListResponse probe;
  if (auto status = client->Get(kVolumeListPath, probe); !status) {
    // The engine may be starting, or busy: every pass asks again.
    waiting_ = true;
    log_.Warn("Failed to list volumes at start-up (%s); trying again at every pass",
              status.error().message);
    // Success despite the failed probe: only a missing socket fails initialisation.
    return {};
  }
  waiting_ = false;
  log_.Info("Docker volume collector initialised, socket: %s", socket_path_);
  return {};
}

Result<CollectResult> DockerVolumeCollector::Collect(PassContext& pass) {
  std::shared_ptr<DockerClient> client = Client();
  CollectResult result;

  // The list and the sizes side by side, within one deadline.
  const std::vector<EngineRequest> requests = {{std::string(kVolumeListPath), kMaxAnswerBytes},
                                               {std::string(kSystemDFPath), kMaxAnswerBytes}};
  // Sized up front because the callback stores by request index: 0 is the list, 1 the disk usage.
  std::vector<EngineAnswer> answers(requests.size());
  client->GetEach(requests, Deadline::After(options_.request_timeout),
                  [&](size_t i, EngineAnswer answer) { answers[i] = std::move(answer); });

  DecodeTrims trims;
  VolumeListResponse list;
  Status listed =
      answers[0].body ? DecodeJson(*answers[0].body, list, &trims) : Fail(answers[0].body.error());
  // The records are decoded by now, so the raw text is dropped before the second answer is
  // decoded.
  answers[0].body = std::string();
  if (waiting_) {
    if (!listed) {
      // Said once at start-up; until the engine answers, passes say nothing.
      log_.Debug("The engine does not list volumes yet: %s", listed.error().message);
      return result;
    }
    bool was = true;
    // If passes overlap, the exchange lets just one of them log the recovery.
    if (waiting_.compare_exchange_strong(was, false)) {
      log_.Info("Docker volume collector initialised, socket: %s", socket_path_);
    }
  } else if (!listed) {
    return Fail(Wrap("failed to list volumes", listed.error()));
  }
  log_.Info("Found %d volumes", static_cast<int>(list.Volumes.size()));

  std::map<std::string, int64_t> sizes;
  if (auto got = VolumeSizesFrom(answers[1].body, &trims); got) {
    sizes = std::move(*got);
  } else {
    // Not fatal: the map stays empty and the volumes are still reported, with size 0.
    log_.Error("Failed to get volume sizes from /system/df: %s", got.error().message);
  }

  const std::string& host_uuid = uuid_.UUID;
  const std::string host_item = client->GetHostArch().item_id;
  for (const Volume& v : list.Volumes) {
    const std::string id = VolumeID(host_uuid, v.Name);
    Architecture arch = NewBasicArchitecture(id, v.Name, "docker", "volume", "docker");
    arch.AddParent(host_uuid);
    arch.AddParent(host_item);
    result.architectures.push_back(std::move(arch));

    result.configurations.SetValue(id, "driver", v.Driver);
    result.configurations.SetValue(id, "mountpoint", v.Mountpoint);

    auto size = sizes.find(v.Name);
    MetricSet set;
    // A volume the usage answer did not mention is reported as 0, the same as an empty one.
    set.AddMetricValue("size", std::to_string(size == sizes.end() ? 0 : size->second));
    result.metrics.AddEntity(id, set);
  }
  // Covers both answers, as the list and the sizes add to the same counters.
  if (trims.any()) log_.Warn("%s", DescribeTrims(trims, "volumes", "a name"));
  return result;
}

std::unique_ptr<DockerVolumeCollector> NewDockerVolumeCollector(const HostContext& host,
                                                                std::string host_uuid,
                                                                Logger logger,
                                                                DockerClientOptions options) {
  return std::make_unique<DockerVolumeCollector>(host, std::move(host_uuid), std::move(logger),
                                                 options);
}

}  // namespace vestro
