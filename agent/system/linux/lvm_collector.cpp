/*
 * Turns the host's list of LVM block devices into a volume-group property and a list of WWNs. A
 * gated pass stamps its run time, gets the device rows from the in-process reader or the lsblk
 * command, resolves each row to its volume group, logical volume and parent disks, and publishes
 * the result. An error at the listing step ends the pass before anything is published.
 */
#include "agent/system/linux/lvm_collector.h"

#include <chrono>
#include <utility>

#include "agent/system/linux/block_device_source.h"
#include "agent/system/linux/lsblk_parser.h"
#include "agent/system/linux/lsblk_reader.h"
#include "agent/system/linux/lvm_devices.h"

namespace vestro {
namespace {

constexpr auto kLVMInterval = std::chrono::hours(1);
constexpr std::string_view kLsblkLine = "/bin/lsblk -P -o NAME,KNAME,TYPE,MOUNTPOINT";

}  // namespace

LinuxLVMCollector::LinuxLVMCollector(const HostContext& host, std::string host_uuid,
                                     Logger logger)
    : host_(host),
      uuid_{std::move(host_uuid)},
      logger_(std::move(logger)),
      lsblk_source_(host, std::string(kBlockDeviceSource), std::string(kLsblkLine)) {}

Result<std::vector<LsblkLvmDevice>> LinuxLVMCollector::LvmDevices(PassContext& pass) {
  if (lsblk_source_.UseReader()) {
    auto facts = pass.BlockDevices([this] { return ReadBlockDeviceFacts(*host_.paths); });
    // Only unreadable facts lead to the command; an error from ReadLsblkLvmDevices, such as an
    // empty listing, is returned as it is.
    if (facts) return ReadLsblkLvmDevices(**facts);
    lsblk_source_.FallBack(logger_, facts.error());
  }
  auto out = host_.runner->Run({"/bin/lsblk", "-P", "-o", "NAME,KNAME,TYPE,MOUNTPOINT"});
  if (!out) return Fail(Wrap("failed to execute lsblk", out.error()));
  return ParseLsblkLvmDevices(*out);
}

Result<VolumeGroups> LinuxLVMCollector::CollectVolGroups() {
  StandalonePass pass;
  return CollectVolGroups(pass.pass());
}

// Takes no lock, so Collect can call it while holding the non-recursive mu_.
Result<VolumeGroups> LinuxLVMCollector::CollectVolGroups(PassContext& pass) {
  auto devices = LvmDevices(pass);
  if (!devices) return Fail(devices.error());

  BlockDevices block(*host_.paths);
  VolumeGroupBuilder builder;
  for (const LsblkLvmDevice& device : *devices) {
    std::optional<std::string> dm_name = block.DmName(device.kname);
    if (!dm_name) continue;
    auto [vg, lv] = ParseVGLV(*dm_name);
    DeviceParents parents = block.ResolveParents(device.kname);
    if (vg.empty() || lv.empty() || vg == "?" || lv == "?") continue;
    builder.Add(vg, lv, device.mountpoint, parents.paths, parents.wwns);
  }
  return std::move(builder).Finish();
}

Result<CollectResult> LinuxLVMCollector::Collect(PassContext& pass) {
  std::lock_guard lock(mu_);
  CollectResult result;
  const TimePoint now = host_.clock->Now();
  // After a run at 10:00, a call at 10:59 returns empty and one at 11:00 works. Without the now >=
  // last_run_time_ test, a clock set back would give a negative difference and block runs until it
  // caught up.
  if (!first_run_ && now >= last_run_time_ && now - last_run_time_ < kLVMInterval) return result;

  logger_.Debug("Collecting LVM configuration metrics");
  // Stamped before the work, so a failing lsblk is retried hourly, not on every pass.
  first_run_ = false;
  last_run_time_ = now;

  auto groups = CollectVolGroups(pass);
  if (!groups) {
    logger_.Error("LVM collection failed: %s", groups.error().message);
    return Fail(groups.error());
  }
  result.configurations.SetJsonValue(uuid_.UUID, "linux_volgroup_list", *groups);
  pass.State().SetLVMWWNs(VolumeGroupWWNs(*groups));
  return result;
}

std::unique_ptr<LinuxLVMCollector> NewLinuxLVMCollector(const HostContext& host,
                                                        std::string host_uuid, Logger logger) {
  return std::make_unique<LinuxLVMCollector>(host, std::move(host_uuid), std::move(logger));
}

}  // namespace vestro
