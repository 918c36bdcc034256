/*
 * Gathers the host's disks, multipath maps and WWNs into one set of host properties, at most once
 * per interval. `Collect` first settles where the disk listing comes from, then has `RunMultipath`
 * fetch the topology text, and from the parsed maps derives the disk table, the health component
 * and the WWN topology. The maps must be parsed before the disk table is built, because their
 * member disks are left out of it. What was learned about root and sudo is kept in members between
 * passes, under the lock `Collect` takes.
 */
#include "agent/system/linux/multipath_collector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "agent/system/linux/block_device_source.h"
#include "agent/system/linux/lsblk_parser.h"
#include "agent/system/linux/lsblk_reader.h"
#include "agent/system/linux/lvm_devices.h"
#include "agent/utils/strings.h"

namespace vestro {
namespace {

constexpr auto kMultipathInterval = std::chrono::minutes(20);

// Sizes in bytes (-b), without dependent devices (-d) and without a heading (-n).
const std::vector<std::string> kLsblkDisks = {"lsblk", "-b", "-o", "NAME,SIZE", "-dn"};
const std::vector<std::string> kLsblkPairs = {"/bin/lsblk", "-P", "-o",
                                              "NAME,KNAME,TYPE,MOUNTPOINT,WWN"};
const std::vector<std::string> kMultipathLL = {"multipath", "-ll"};
// With -n, sudo fails where it would otherwise prompt for a password, so a pass cannot hang on
// input.
const std::vector<std::string> kSudoMultipathLL = {"sudo", "-n", "multipath", "-ll"};
constexpr std::string_view kMultipathLLText = "multipath -ll";
constexpr std::string_view kSudoMultipathLLText = "sudo -n multipath -ll";

bool IsLostWwn(std::string_view wwn) { return wwn.empty() || wwn == "-" || wwn == "unknown"; }

// The disks of `/bin/lsblk -P -o NAME,KNAME,TYPE,MOUNTPOINT,WWN`: made
// from `facts` when given, else by running it.
Result<std::vector<LsblkWwnDisk>> WwnDisks(CommandRunner& runner, const BlockDeviceFacts* facts) {
  if (facts) return ReadLsblkWwnDisks(*facts);
  auto out = runner.Run(kLsblkPairs);
  if (!out) return Fail(Wrap("failed to execute lsblk", out.error()));
  return ParseLsblkWwnDisks(*out);
}

// The disk WWN topology of the host.
Result<std::map<std::string, DiskWWNEntry>> BuildDiskWWNTopo(
    CommandRunner& runner, const BlockDeviceFacts* facts, BlockDevices& block,
    const std::map<std::string, MpathInfo, std::less<>>& mpath_info) {
  auto disks = WwnDisks(runner, facts);
  if (!disks) return Fail(disks.error());
  std::map<std::string, DiskWWNEntry> topo;
  for (LsblkWwnDisk& disk : *disks) {
    DiskWWNEntry entry;
    entry.Filesystem = std::move(disk.filesystem);
    entry.WWN = std::move(disk.wwn);
    // The map's WWN and name come from /sys, and the topology adds just the state of the path. A
    // disk held by a map that the topology does not list keeps an empty `PathInfo`.
    if (auto map = block.ResolveDiskMpath(disk.kname)) {
      MpathInfo info{map->wwn, map->name, ""};
      if (auto it = mpath_info.find(disk.kname); it != mpath_info.end()) {
        info.PathInfo = it->second.PathInfo;
      }
      entry.Mpath = std::move(info);
    }
    // `disk.kname` is still intact here: only the filesystem and WWN were moved out above.
    topo["/dev/" + disk.kname] = std::move(entry);
  }
  return topo;
}

}  // namespace


// An empty `look_path` is replaced by `IsOnPath`, so the member can be called without a check.
LinuxMultipathCollector::LinuxMultipathCollector(const HostContext& host, std::string host_uuid,
                                                 Logger logger, PathLookup look_path)
    : host_(host),
      uuid_{std::move(host_uuid)},
      logger_(std::move(logger)),
      look_path_(look_path ? std::move(look_path) : PathLookup(IsOnPath)),
      lsblk_source_(host, std::string(kBlockDeviceSource), "lsblk") {}

// Returns the daemon's topology, or an empty string for any reason it could not be had, which
// sends `RunMultipath` on to the command.
std::string LinuxMultipathCollector::RunMultipathdTopology() {
  if (topology_unusable_) return {};
  // Without the daemon's client on the host the line would only start a
  // shell to learn that, every pass.
  if (!look_path_(std::string(kMultipathdPath)) && !look_path_("multipathd")) return {};
  auto run = host_.runner->ExecuteCmdCommand(kMultipathdTopologyLine);
  CombinedOutput combined = SplitCombinedOutput(run ? *run : std::string());
  // Tested before the run and status checks, because the refusal arrives together with a failure
  // status and would otherwise be logged as an ordinary failure and asked for again next pass.
  if (ToLower(combined.output).find("need to be root") != std::string::npos) {
    topology_unusable_ = true;
    logger_.Info("multipathd show maps topology requires root; will not retry");
    return {};
  }
  if (!run) {
    logger_.Debug("multipathd show maps topology failed: %s", run.error().message);
    return {};
  }
  // A negative status counts as failure too, so text without a usable status line is not taken for
  // a topology.
  if (combined.status != 0) {
    if (logger_.debug_enabled()) {
      logger_.Debug("multipathd show maps topology failed: %s",
                    combined.status < 0 ? std::string("no exit status")
                                        : "exit status " + std::to_string(combined.status));
    }
    return {};
  }
  return StripStrayTopologyLine(combined.output);
}

// Tries the sources in order: daemon, plain command, command under sudo. `readable` tells an empty
// topology from one that could not be read, which decides the health reported later.
LinuxMultipathCollector::Topology LinuxMultipathCollector::RunMultipath() {
  std::string daemon = RunMultipathdTopology();
  // Blank text from a working daemon also moves on to the command.
  if (!TrimSpace(daemon).empty()) return {std::move(daemon), true};

  if (!look_path_("multipath")) {
    logger_.Debug("multipath command not found: %s",
                  std::string("exec: \"multipath\": executable file not found in $PATH"));
    // Readable although empty: a host without the tool is reported as having no maps, not as
    // unknown.
    return {"", true};
  }
  const bool sudo = use_sudo_;
  auto out = host_.runner->Run(sudo ? kSudoMultipathLL : kMultipathLL);
  if (out) return {std::move(*out), true};
  // Once sudo has been chosen, its failure ends the attempt; the plain command is not tried again.
  if (sudo) {
    logger_.Warn("Failed to execute '%s': %s", std::string(kSudoMultipathLLText),
                 out.error().message);
    return {"", false};
  }
  if (!look_path_("sudo")) {
    logger_.Debug("multipath -ll failed and sudo is not available: %s", out.error().message);
    return {"", false};
  }
  auto with_sudo = host_.runner->Run(kSudoMultipathLL);
  if (!with_sudo) {
    logger_.Debug("multipath -ll failed with and without sudo: %s", with_sudo.error().message);
    return {"", false};
  }
  // Set after sudo has worked, so a failed attempt leaves the next pass starting with the plain
  // command.
  use_sudo_ = true;
  logger_.Info("multipath -ll requires sudo, using 'sudo -n multipath -ll' from now on");
  return {std::move(*with_sudo), true};
}

Result<CollectResult> LinuxMultipathCollector::Collect(PassContext& pass) {
  std::lock_guard lock(mu_);
  CollectResult result;
  const TimePoint now = host_.clock->Now();
  // After a run at 10:00, a pass at 10:19 returns empty and one at 10:20 works. The `now >=
  // *last_run_` test lets a pass work when the clock was set back, where the interval would
  // otherwise stretch by the size of the step.
  if (last_run_ && now >= *last_run_ && now - *last_run_ < kMultipathInterval) return result;
  // Stored before any work, so a pass that fails further down also waits out the interval.
  last_run_ = now;

  // The block devices from the reader, else the disk listing of the command.
  std::shared_ptr<const BlockDeviceFacts> facts;
  if (lsblk_source_.UseReader()) {
    auto read = pass.BlockDevices([this] { return ReadBlockDeviceFacts(*host_.paths); });
    if (read) {
      facts = std::move(*read);
    } else {
      lsblk_source_.FallBack(logger_, read.error());
    }
  }
  std::string lsblk;
  // A null `facts` means the commands are in use, both here and for the pairs listing in
  // `BuildDiskWWNTopo`, so one pass does not mix the two sources.
  if (!facts) {
    auto out = host_.runner->Run(kLsblkDisks);
    if (!out) {
      logger_.Error("Failed to execute lsblk command: %s", out.error().message);
      return Fail(out.error());
    }
    lsblk = std::move(*out);
  }

  Topology topology = RunMultipath();
  std::vector<MultipathDevice> devices = ParseMultipathOutput(topology.text);
  MultipathData data = BuildMultipathData(devices);
  auto disk_mpath_info = BuildDiskMpathInfo(devices);

  BlockDevices block(*host_.paths);
  std::map<std::string, DiskInfo> table;
  uint64_t total = 0;
  std::vector<std::string> wwns;
  for (const LsblkDisk& disk : facts ? ReadLsblkDisks(*facts, data.members)
                                     : ParseLsblkDisks(lsblk, data.members)) {
    // The key is the line number as text, so the map orders "10" before "2".
    table[std::to_string(disk.line)] = DiskInfo{disk.size, disk.name};
    total += disk.size;
    std::string wwn = block.GetWWN("/dev/" + disk.name);
    // A disk without a WWN still counts in the table and the total; it is just left out of the WWN
    // list.
    if (IsLostWwn(wwn)) continue;
    // Keeps the first of equal WWNs, in listing order.
    if (std::find(wwns.begin(), wwns.end(), wwn) == wwns.end()) wwns.push_back(std::move(wwn));
  }

  const std::string& uuid = uuid_.UUID;
  result.configurations.SetJsonValue(uuid, "disk_table", table);
  result.configurations.SetValue(uuid, "disk_space", std::to_string(total));
  // The check spares building the text when debug logging is off.
  if (logger_.debug_enabled()) {
    logger_.Debug("Collected Multipath configuration metrics: %s", FormatDiskTable(table));
  }
  if (logger_.debug_enabled()) logger_.Debug("Total disk space: %s", std::to_string(total));
  if (!data.entries.empty()) {
    result.configurations.SetJsonValue(uuid, "MULTILIN", data.entries);
    if (logger_.debug_enabled()) {
      logger_.Debug("Collected multipath device metrics: %s", FormatMultipathEntries(data.entries));
    }
  }

  if (auto doc = pass.State().Health().Set("Multipath",
                                            BuildMultipathHealth(devices, topology.readable))) {
    result.configurations.SetJsonValue(uuid, "health_status", *doc);
    if (logger_.debug_enabled()) {
      logger_.Debug("Server health status: %s", FormatHealthStatus(*doc));
    }
  }

  // Runs last among the properties, and its failure is logged without dropping what `result`
  // already holds.
  auto topo = BuildDiskWWNTopo(*host_.runner, facts.get(), block, disk_mpath_info);
  if (!topo) {
    logger_.Error("disk_wwn_topo collection failed: %s", topo.error().message);
  } else {
    result.configurations.SetJsonValue(uuid, "disk_wwn_topo", *topo);
  }

  // Reached only by a pass that got its disk listing; a skipped or failed pass returns earlier and
  // sets no list.
  pass.State().SetDiskWWNs(std::move(wwns));
  return result;
}

std::unique_ptr<LinuxMultipathCollector> NewLinuxMultipathCollector(const HostContext& host,
                                                                    std::string host_uuid,
                                                                    Logger logger,
                                                                    PathLookup look_path) {
  return std::make_unique<LinuxMultipathCollector>(host, std::move(host_uuid), std::move(logger),
                                                   std::move(look_path));
}

}  // namespace vestro
