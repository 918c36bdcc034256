// The multipath collector.
//
// `LinuxMultipathCollector` ("linux_multipath", entity type "server")
// describes the host's disks and device-mapper multipath maps, at most once
// every 20 minutes on the `Clock` (the first pass always works; passes in
// between return an empty result and run nothing). Host properties:
//   "disk_table"    JSON: lsblk line number -> {"disk_space", "path_disk"};
//                   whole disks of `lsblk -b -o NAME,SIZE -dn` without ZFS
//                   volumes (zdN), optical drives (srN) and multipath paths
//   "disk_space"    total bytes of the disks in the table
//   "MULTILIN"      JSON: wwid -> {"wwid", "alias", "attributes", "paths",
//                   "status"}; only when a multipath map exists
//   "health_status" the host health document, when the health record of
//                   the pass's host state returns one for the "Multipath"
//                   component
//   "disk_wwn_topo" JSON: "/dev/" + kernel name -> {"filesystem", "wwn",
//                   "mpath"} from `/bin/lsblk -P -o
//                   NAME,KNAME,TYPE,MOUNTPOINT,WWN` and /sys holders
// and it replaces the disk WWN list of the pass's host state (`SetDiskWWNs`).
//
// Both lsblk listings are made in process from the pass's block devices
// (/sys/block, the mount table, /proc/swaps and the udev records;
// `PassContext::BlockDevices`, lsblk_reader.h); with `use_commands`, and for
// good once the host lacks /sys/block or its mount table (one WARN), the
// commands run instead.
//
// The topology comes from the daemon (`/usr/sbin/multipathd show maps
// topology`, run through one fixed shell line that keeps its standard error
// and exit status, `kMultipathdTopologyLine`) when it answers; once it says
// it needs root it is never asked again. Otherwise `multipath -ll` runs when
// `multipath` is on PATH; when it fails and `sudo` is on PATH, `sudo -n
// multipath -ll` is tried, and once that works it is used for good. A host
// without `multipath` has no multipath maps; failing commands make the
// topology unreadable (health "unknown"), which is not an error of the pass.
// All other commands run as argument vectors.
//
// Failure: only `lsblk -b -o NAME,SIZE -dn` failing fails the pass (logged
// at ERROR "Failed to execute lsblk command: <error>"); the next try is 20
// minutes later. A failing WWN topology is logged and left out.
//
// Ownership: the `HostContext` objects outlive the collector. Thread safety: overlapping `Collect` calls run one after the
// other; the health record has its own lock.
#pragma once

#include "agent/utils/look_path.h"  // IsOnPath

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/collector/collector.h"
#include "agent/collector/source_choice.h"
#include "agent/logger/logger.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"
#include "agent/system/linux/multipath_parser.h"
#include "agent/utils/clock.h"

namespace vestro {

inline constexpr std::string_view kMultipathCollectorName = "linux_multipath";

// The daemon's topology query: standard error folded into standard output,
// the exit status appended as a last line "#status <n>" (the runner keeps
// neither for a failing command, and the daemon's refusal comes on standard
// error with a failure status).
// The daemon's client; the topology line below is run only where it (or a
// `multipathd` on PATH) is installed.
inline constexpr std::string_view kMultipathdPath = "/usr/sbin/multipathd";
inline constexpr std::string_view kMultipathdTopologyLine =
    R"(/usr/sbin/multipathd show maps topology 2>&1; printf '\n#status %d\n' "$?")";

// Whether a program can be found in the directories of PATH.
using PathLookup = std::function<bool(const std::string& program)>;

class LinuxMultipathCollector final : public Collector {
 public:
  LinuxMultipathCollector(const HostContext& host, std::string host_uuid, Logger logger,
                          PathLookup look_path);

  [[nodiscard]] Result<CollectResult> Collect(PassContext& pass) override;
  using Collector::Collect;
  EntityType GetEntityType() const override { return EntityType(entity::kServer); }
  std::string Name() const override { return std::string(kMultipathCollectorName); }
  [[nodiscard]] Status TryInit() override { return {}; }

 private:
  struct Topology {
    std::string text;
    bool readable = true;
  };

  std::string RunMultipathdTopology();
  Topology RunMultipath();

  HostContext host_;
  SystemUUID uuid_;
  Logger logger_;
  PathLookup look_path_;
  SourceChoice lsblk_source_;  // /sys/block or the two lsblk listings

  std::mutex mu_;  // serialises Collect; guards the fields below
  std::optional<TimePoint> last_run_;
  bool use_sudo_ = false;
  bool topology_unusable_ = false;
};

std::unique_ptr<LinuxMultipathCollector> NewLinuxMultipathCollector(
    const HostContext& host, std::string host_uuid,
    Logger logger = GetLogger(std::string(kMultipathCollectorName)),
    PathLookup look_path = IsOnPath);

}  // namespace vestro
