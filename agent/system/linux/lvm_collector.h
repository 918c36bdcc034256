// The volume-group collector.
//
// `LinuxLVMCollector` ("linux_lvm", entity type "server") lists the LVM
// devices as `/bin/lsblk -P -o NAME,KNAME,TYPE,MOUNTPOINT` lists them: made
// in process from /sys/block, the mount table and /proc/swaps (the pass's
// block devices, `PassContext::BlockDevices`), or with `use_commands` (and
// for good once the host lacks /sys/block or its mount table, after one
// WARN) by running that command (argument vector). For every LVM device it reads its device-mapper name and the disks (or multipath
// maps) under it from /sys and /dev/disk/by-id (`BlockDevices`). It writes
// one host property, "linux_volgroup_list": a JSON object from volume group
// name to {"disks": {path: WWN}, "logical_volumes": {name: {"filesystem",
// "disks"}}}, and replaces the LVM WWN list of the pass's host state
// (`SetLVMWWNs`) with the WWNs found. No metrics, no topology.
//
// The first pass always works; afterwards a pass works only when at least an
// hour has passed on the `Clock` since the last pass that worked (also a
// failed one); in between `Collect` returns an empty result. A clock that was
// set back counts as the hour having passed.
//
// Failure: `lsblk` failing ("failed to execute lsblk: <cause>") or listing
// nothing ("no output from lsblk command", also from the reader) fails the pass, logged at ERROR
// as "LVM collection failed: <error>"; the WWN list keeps its old value.
// Unreadable /sys or /dev entries only leave WWNs as "-" or drop a volume.
//
// Ownership: the `HostContext` objects outlive the collector. Thread safety: overlapping `Collect` calls run one after the
// other.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/collector/collector.h"
#include "agent/collector/source_choice.h"
#include "agent/logger/logger.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"
#include "agent/system/linux/lsblk_parser.h"
#include "agent/system/linux/lvm_parser.h"
#include "agent/utils/clock.h"

namespace vestro {

inline constexpr std::string_view kLVMCollectorName = "linux_lvm";

class LinuxLVMCollector final : public Collector {
 public:
  // `system` may be null: the WWNs are then not published.
  LinuxLVMCollector(const HostContext& host, std::string host_uuid,
                    Logger logger);

  [[nodiscard]] Result<CollectResult> Collect(PassContext& pass) override;
  using Collector::Collect;
  EntityType GetEntityType() const override { return EntityType(entity::kServer); }
  std::string Name() const override { return std::string(kLVMCollectorName); }
  [[nodiscard]] Status TryInit() override { return {}; }

  // The volume groups of the host, read now (no gate), in a pass of their
  // own or in `pass`.
  [[nodiscard]] Result<VolumeGroups> CollectVolGroups();
  [[nodiscard]] Result<VolumeGroups> CollectVolGroups(PassContext& pass);

 private:
  // The LVM devices of the lsblk listing, from the reader or the command.
  Result<std::vector<LsblkLvmDevice>> LvmDevices(PassContext& pass);

  HostContext host_;
  SystemUUID uuid_;
  Logger logger_;
  SourceChoice lsblk_source_;

  std::mutex mu_;  // serialises Collect; guards the fields below
  bool first_run_ = true;
  TimePoint last_run_time_{};
};

std::unique_ptr<LinuxLVMCollector> NewLinuxLVMCollector(
    const HostContext& host, std::string host_uuid,
    Logger logger = GetLogger(std::string(kLVMCollectorName)));

}  // namespace vestro
