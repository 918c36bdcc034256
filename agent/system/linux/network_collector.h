// The network collector ("linux_network", entity type "lan").
//
// Each pass lists the interfaces that carry an IPv4 address and reads their
// cumulative counters and MACs. By default it reads them in process, from
// two route netlink dumps (network_netlink.h, decoded by network_reader.h
// into exactly what the `ip` path yields); with `collection.use_commands`,
// or once the host gives no netlink socket (one WARN, then for good), with
// `ip -f inet addr` and `ip -s link`. It uses `ifconfig -a` instead when
// configured so or once an `ip` command or a netlink dump has failed (the
// switch is for good: every later pass uses `ifconfig`). All commands run
// as argument vectors. Interfaces "lo", "br-*", "docker*" and "veth*" are
// never reported; a non-empty include list, joined with "|" into one
// regular expression, keeps only the interfaces whose name it matches (a
// list that does not form a valid expression is reported once at ERROR at
// construction and then applies no filter).
//
// Per interface (item id: host uuid + "." + name) it files the rates
// "recv_bytes", "trans_bytes", "recv_packets", "trans_packets" (per second,
// text "%d"), the properties "mac_address" and "ip_address" and a topology
// record under the host; for the host uuid it files "received_bytes" and
// "send_bytes" (the sums over the interfaces that had rates, as host metrics:
// the pass files them under "server") and the property "mac_address" (the interfaces' MACs
// written one after another). The sums count each frame once: an interface
// stacked on another one in the sums (a VLAN or macvlan whose lower device,
// "eth0.10@eth0" in `ip` output, IFLA_LINK over netlink, is counted, or
// whose chain of lower devices reaches one) keeps its own rates but adds
// nothing to them. A bond counts once: its members are no lower devices,
// and a member without an IPv4 address is not reported at all. `ifconfig`
// output names no lower device, so there every interface adds to the sums. Rates are the counter
// differences to the previous pass over the whole seconds that passed on the `Clock`: the first
// pass only stores the baseline, a pass less than a second after the
// previous one computes none, and an interface whose counters went backwards
// (or that is new) has no rates that pass and adds nothing to the sums.
// With `ip`, the MAC comes from /sys/class/net/<name>/address (read
// directly; "unknown" when unreadable); with netlink, from the link dump
// (the same text, "unknown" for a name no link has); with `ifconfig`, from its output,
// and an interface showing no MAC gets rates but no topology or properties.
//
// Failure: only a failing `ifconfig -a` fails the pass ("failed to execute
// ifconfig command: <cause>"); the previous reading is then kept.
//
// Ownership: the objects referenced by the `HostContext` outlive the
// collector. Thread safety: `Collect` may be called from several threads;
// calls are serialised by the collector's own lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/collector/collector.h"
#include "agent/collector/source_choice.h"
#include "agent/logger/logger.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"
#include "agent/system/linux/network_netlink.h"
#include "agent/system/linux/network_parser.h"
#include "agent/utils/clock.h"

namespace re2 {
class RE2;
}

namespace vestro {

inline constexpr std::string_view kNetworkCollectorName = "linux_network";

// One reading of the counters of all reported interfaces.
struct NetworkIfSnapshot {
  TimePoint Timestamp;
  CounterMap PerIf;
  LowerMap Lower;  // the links' lower devices (none with `ifconfig`)
};

// The `network` section as the collector uses it.
struct NetworkSettings {
  std::vector<std::string> IncludeInterfaces;
  bool UseIfconfig = false;
};

class LinuxNetworkCollector final : public Collector {
 public:
  // `route` (null: the kernel's) serves the netlink dumps.
  LinuxNetworkCollector(const HostContext& host, std::string host_uuid,
                        std::vector<std::string> include_interfaces, bool use_ifconfig,
                        Logger logger, std::unique_ptr<RouteDumper> route = nullptr);
  ~LinuxNetworkCollector() override;

  [[nodiscard]] Result<CollectResult> Collect(PassContext& pass) override;
  using Collector::Collect;
  EntityType GetEntityType() const override { return EntityType(entity::kLan); }
  std::string Name() const override { return std::string(kNetworkCollectorName); }
  [[nodiscard]] Status TryInit() override { return {}; }

  // The MAC address of each named interface, read from
  // /sys/class/net/<name>/address and trimmed; "unknown" when the file
  // cannot be read or the name cannot be a file name.
  MacMap GetMacAdresses(const std::set<std::string>& names) const;

 private:
  // The reading of the `ip` commands from the netlink dumps. False when the
  // host gives no netlink socket: the commands serve this pass and the
  // later ones. A failing dump counts as a failing `ip -f inet addr`.
  bool ReadNetlink(DeviceMap& devices, NetworkIfSnapshot& current, MacMap& macs);
  // `ifconfig -a`, filtered; fails with "failed to execute ifconfig
  // command: <cause>".
  [[nodiscard]] Result<IfconfigReading> CollectIfconfigSnapshot() const;
  // Files the rates since `prev_` into `result`: per interface in
  // `metrics`, the host totals in `host_metrics` (nothing on the first pass
  // or under a second after the previous reading).
  void ComputeRates(const NetworkIfSnapshot& current, CollectResult& result) const;
  std::string ItemId(const std::string& name) const { return uuid_.UUID + "." + name; }

  HostContext host_;
  SystemUUID uuid_;
  NetworkSettings config_;
  std::unique_ptr<re2::RE2> include_;  // null: no include filter
  Logger logger_;
  SourceChoice route_choice_;
  std::unique_ptr<RouteDumper> route_;

  std::mutex mu_;  // serialises Collect; guards prev_ and use_ifconfig_
  std::optional<NetworkIfSnapshot> prev_;
  bool use_ifconfig_;
};

std::unique_ptr<LinuxNetworkCollector> NewLinuxNetworkCollector(
    const HostContext& host, std::string host_uuid, std::vector<std::string> include_interfaces,
    bool use_ifconfig, Logger logger = GetLogger(std::string(kNetworkCollectorName)),
    std::unique_ptr<RouteDumper> route = nullptr);

}  // namespace vestro
