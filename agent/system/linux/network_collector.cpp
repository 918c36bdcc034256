/*
 * Each pass gathers interface addresses, counters and MACs from one source, turns the counters
 * into rates and then files topology records and properties. Three sources (netlink, the `ip`
 * commands, `ifconfig`) fill the same local maps, and one that fails hands over to the next within
 * the same pass. The rates compare the new snapshot with prev_, which is replaced only afterwards.
 * prev_ and use_ifconfig_ outlive the pass; the private helpers that use them take no lock and
 * rely on the one Collect holds.
 */
#include "agent/system/linux/network_collector.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <re2/re2.h>

#include "agent/system/linux/network_reader.h"
#include "agent/utils/file.h"
#include "agent/utils/strings.h"

namespace vestro {
namespace {

std::string JoinWith(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// "map[eth0:10.0.0.5 eth1:10.0.1.5]".
std::string FormatDevices(const DeviceMap& devices) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, address] : devices) {
    if (!first) out += ' ';
    first = false;
    out += name + ":" + address;
  }
  return out + "]";
}

// "{Timestamp:2024-05-01 10:00:00 PerIf:map[eth0:{RecvBytes:... }]}".
std::string FormatSnapshot(const NetworkIfSnapshot& snapshot) {
  std::string out = "{Timestamp:" + FormatLocalTime(snapshot.Timestamp) + " PerIf:map[";
  bool first = true;
  for (const auto& [name, counters] : snapshot.PerIf) {
    if (!first) out += ' ';
    first = false;
    out += name + ":" + FormatCounters(counters);
  }
  return out + "]}";
}

// An interface name that names exactly one directory under
// /sys/class/net (the kernel never allows "/" in it).
bool IsPlainName(std::string_view name) {
  // "." and ".." would lead to another directory, and an embedded NUL would cut the path short
  // once it reaches a system call.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Integer division drops the fraction: 1999 over 10 seconds gives "199". `seconds` must be at
// least 1, which ComputeRates ensures by returning early for shorter intervals.
std::string Rate(uint64_t delta, int64_t seconds) {
  return fmt::format("{}", delta / static_cast<uint64_t>(seconds));
}

}  // namespace

LinuxNetworkCollector::LinuxNetworkCollector(const HostContext& host, std::string host_uuid,
                                             std::vector<std::string> include_interfaces,
                                             bool use_ifconfig, Logger logger,
                                             std::unique_ptr<RouteDumper> route)
    : host_(host),
      uuid_{std::move(host_uuid)},
      config_{std::move(include_interfaces), use_ifconfig},
      logger_(std::move(logger)),
      route_choice_(host, "the route netlink socket", "ip -f inet addr` and `ip -s link"),
      route_(route ? std::move(route) : NewKernelRouteDumper()),
      use_ifconfig_(use_ifconfig) {
  // include_ stays null here, which the parsers receive as "no filter".
  if (config_.IncludeInterfaces.empty()) return;
  // The items {"eth", "ens1"} become "eth|ens1". Since they form one expression, a single
  // malformed item disables the whole list.
  const std::string pattern = JoinWith(config_.IncludeInterfaces, "|");
  RE2::Options options;
  // RE2 would otherwise write its own message about a bad pattern; the error below reports it
  // through the collector's logger.
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) {
    logger_.Error(
        "network.include_interfaces %s is not a valid regular expression (%s); all interfaces "
        "are included",
        Quote(pattern), re->error());
    return;
  }
  include_ = std::move(re);
}

// Defined here because the header only forward-declares RE2, and destroying the unique_ptr needs
// the complete type.
LinuxNetworkCollector::~LinuxNetworkCollector() = default;

Result<CollectResult> LinuxNetworkCollector::Collect(PassContext& pass) {
  std::lock_guard<std::mutex> lock(mu_);
  CollectResult result;

  DeviceMap devices;
  MacMap macs;
  NetworkIfSnapshot current;
  bool read_netlink = false;

  // Once use_ifconfig_ is set, the short circuit leaves both the source choice and the socket
  // alone.
  if (!use_ifconfig_ && route_choice_.UseReader()) {
    read_netlink = ReadNetlink(devices, current, macs);
  }
  // Also reached when ReadNetlink found no socket, so that pass still gets its reading from the
  // commands.
  if (!use_ifconfig_ && !read_netlink) {
    logger_.Debug("Using ip command for network metrics collection");
    auto addr = host_.cmd().Run({"ip", "-f", "inet", "addr"});
    if (!addr) {
      logger_.Error("ip addr failed, falling back to ifconfig: %s", addr.error().message);
      use_ifconfig_ = true;
    } else {
      // The devices must be known before the link output is parsed, because ParseIPLink takes them
      // as input.
      devices = ParseIPAddr(*addr, include_.get());
      auto link = host_.cmd().Run({"ip", "-s", "link"});
      if (!link) {
        logger_.Error("ip -s link failed, falling back to ifconfig: %s", link.error().message);
        use_ifconfig_ = true;
      } else {
        // Taken once both commands have returned, close to the moment the counters were read,
        // since the rates divide by the gap between two such stamps.
        current.Timestamp = host_.clock->Now();
        current.PerIf = ParseIPLink(*link, devices);
        current.Lower = ParseIPLowerDevices(*link);
      }
    }
  }

  // Deliberately not an `else`: either block above may have just set the flag, and then this block
  // overwrites whatever they had already put into devices.
  if (use_ifconfig_) {
    logger_.Debug("Using ifconfig for network metrics collection");
    auto reading = CollectIfconfigSnapshot();
    // Returning before prev_ is touched means the next successful pass spreads its differences
    // over the longer gap.
    if (!reading) return Fail(reading.error());
    current.Timestamp = host_.clock->Now();
    current.PerIf = std::move(reading->counters);
    devices = std::move(reading->devices);
    macs = std::move(reading->macs);
  }

  // The arguments are formatted before Debug is called, so the check saves that work when debug
  // output is off.
  if (logger_.debug_enabled()) {
    logger_.Debug("Current snapshot: %s", FormatSnapshot(current));
    logger_.Debug("Devices: %s", FormatDevices(devices));
  }

  // The order matters: ComputeRates reads the old prev_, and the move afterwards empties
  // `current`. The snapshot is stored even when no rates came out, so the next pass measures from
  // this reading.
  ComputeRates(current, result);
  prev_ = std::move(current);

  // Only the `ip` path arrives here without MACs; the other two sources have filled them in
  // already.
  if (!use_ifconfig_ && !read_netlink) {
    std::set<std::string> names;
    for (const auto& entry : devices) names.insert(entry.first);
    macs = GetMacAdresses(names);
  }

  std::string host_macs;
  // Walking the MACs rather than the devices leaves out an interface without a MAC, and the lookup
  // below skips a MAC whose interface has no address entry.
  for (const auto& [name, mac] : macs) {
    auto device = devices.find(name);
    if (device == devices.end()) continue;
    const std::string& address = device->second;
    const std::string item_id = ItemId(name);

    Architecture arch = NewBasicArchitecture(item_id, name, "linux", "lan", "linux");
    arch.AddParent(uuid_.UUID);
    ArchItemInterface iface;
    iface.ItemId = uuid_.UUID;
    iface.InterfaceName = name;
    iface.InterfaceItemId = item_id;
    iface.Mac = mac;
    for (std::string_view ip : Split(address, ',')) iface.IPs.emplace_back(ip);
    arch.AddInterface(std::move(iface));
    result.architectures.push_back(std::move(arch));

    result.configurations.SetValue(item_id, "mac_address", mac);
    result.configurations.SetValue(item_id, "ip_address", address);
    host_macs += mac;
  }
  result.configurations.SetValue(uuid_.UUID, "mac_address", std::move(host_macs));
  return result;
}

void LinuxNetworkCollector::ComputeRates(const NetworkIfSnapshot& current,
                                         CollectResult& result) const {
  if (!prev_) {
    logger_.Info("No previous snapshot, skipping diff calculation");
    return;
  }
  const auto elapsed = current.Timestamp - prev_->Timestamp;
  // A clock that was set back gives a negative interval, which ends here as well. Past this point
  // `seconds` is at least 1.
  if (elapsed < std::chrono::seconds(1)) {
    logger_.Debug("Interval since previous snapshot is under a second, skipping diff calculation");
    return;
  }
  if (logger_.debug_enabled()) logger_.Debug("Previous snapshot: %s", FormatSnapshot(*prev_));

  // Whole seconds only: an interval of 10.9 s counts as 10, so 5450 bytes are filed as 545 per
  // second.
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  CounterMap diffs;  // of the interfaces with rates
  for (const auto& [name, counters] : current.PerIf) {
    logger_.Debug("Processing interface: %s", name);
    auto previous = prev_->PerIf.find(name);
    if (previous == prev_->PerIf.end()) continue;  // new interface: baseline only
    if (logger_.debug_enabled()) {
      logger_.Debug("Previous counters: %s", FormatCounters(previous->second));
    }
    // Must come before the difference is taken, as the counters are unsigned. Skipping also keeps
    // the interface out of `diffs` and so out of the host totals.
    if (counters.DidCounterReset(previous->second)) continue;

    const NetworkCounters diff = previous->second.Diff(counters);
    if (logger_.debug_enabled()) {
      logger_.Debug("Interface: %s, Diff: %s", name, FormatCounters(diff));
    }
    MetricSet set;
    set.AddMetricValue("trans_bytes", Rate(diff.TransBytes, seconds));
    set.AddMetricValue("recv_bytes", Rate(diff.RecvBytes, seconds));
    set.AddMetricValue("trans_packets", Rate(diff.TransPackets, seconds));
    set.AddMetricValue("recv_packets", Rate(diff.RecvPackets, seconds));
    result.metrics.AddEntity(ItemId(name), set);
    diffs.emplace(name, diff);
  }

  // Frames of a VLAN over a counted parent are in the parent's counters.
  std::set<std::string> with_rates;
  for (const auto& entry : diffs) with_rates.insert(entry.first);
  // Only interfaces with rates this pass count as parents. With eth0 and eth0.10 both rated, eth0
  // alone adds to the totals; if eth0 is new this pass, eth0.10 has no counted parent there and
  // adds its own bytes.
  const std::set<std::string> stacked = CountedBelow(with_rates, current.Lower);
  uint64_t total_recv = 0;
  uint64_t total_trans = 0;
  for (const auto& [name, diff] : diffs) {
    if (stacked.contains(name)) {
      logger_.Debug("Interface %s is stacked on a counted interface, left out of the totals", name);
      continue;
    }
    total_recv += diff.RecvBytes;
    total_trans += diff.TransBytes;
  }

  MetricSet host;
  // Dividing the sum loses less than summing the rates: two interfaces with 15 bytes each over 10
  // s give 3, not 1 + 1. With no rated interface the totals are filed as "0".
  host.AddMetricValue("received_bytes", Rate(total_recv, seconds));
  host.AddMetricValue("send_bytes", Rate(total_trans, seconds));
  // The totals are the host's own figures (entity type "server").
  result.host_metrics.AddEntity(uuid_.UUID, host);
}

// The result tells Collect whether to skip the `ip` commands, not whether data was read.
bool LinuxNetworkCollector::ReadNetlink(DeviceMap& devices, NetworkIfSnapshot& current,
                                        MacMap& macs) {
  // The socket is opened anew for each pass, since a dump leaves it closed.
  if (auto opened = route_->Open(); !opened) {
    route_choice_.FallBack(logger_, opened.error());
    return false;
  }
  logger_.Debug("Using netlink for network metrics collection");
  auto dumps = route_->Dump();
  if (!dumps) {
    // What `ip -f inet addr` would meet on the same socket.
    logger_.Error("ip addr failed, falling back to ifconfig: %s", dumps.error().message);
    use_ifconfig_ = true;
    // True with the flag set makes Collect pass over the `ip` block and go straight to `ifconfig`.
    return true;
  }
  const std::vector<NetlinkLink> links = DecodeLinks(dumps->links);
  // Comes before the counters and MACs, which are both picked by this device map.
  devices = IPv4Devices(links, DecodeIPv4Addresses(dumps->addresses), include_.get());
  current.Timestamp = host_.clock->Now();
  current.PerIf = LinkCounters(links, devices);
  current.Lower = LinkLowerDevices(links);
  macs = LinkMacs(links, devices);
  for (const auto& [name, mac] : macs) logger_.Debug("Interface: %s, MAC Address: %s", name, mac);
  return true;
}

Result<IfconfigReading> LinuxNetworkCollector::CollectIfconfigSnapshot() const {
  auto output = host_.cmd().Run({"ifconfig", "-a"});
  if (!output) return Fail(Wrap("failed to execute ifconfig command", output.error()));
  const std::vector<InterfaceStats> parsed = ParseIfconfig(*output);
  if (logger_.debug_enabled()) {
    // Logs the parsed interfaces before the include filter is applied, so excluded ones can show
    // up here too.
    for (const InterfaceStats& stats : parsed) {
      logger_.Debug("Captured interface: %s", FormatInterfaceStats(stats));
    }
  }
  return SelectIfconfigInterfaces(parsed, include_.get());
}

// Uses no state guarded by mu_, so it can be called outside a pass.
MacMap LinuxNetworkCollector::GetMacAdresses(const std::set<std::string>& names) const {
  MacMap macs;
  for (const std::string& name : names) {
    std::string mac = "unknown";
    if (IsPlainName(name)) {
      auto text = ReadFile(host_.paths->Resolve("/sys/class/net/" + name + "/address"));
      // Trimming removes the newline at the end of the file; an empty file gives an empty MAC, not
      // "unknown".
      if (text) mac = std::string(TrimSpace(*text));
    }
    logger_.Debug("Interface: %s, MAC Address: %s", name, mac);
    // Moved only after the log line above has used it.
    macs[name] = std::move(mac);
  }
  return macs;
}

std::unique_ptr<LinuxNetworkCollector> NewLinuxNetworkCollector(
    const HostContext& host, std::string host_uuid, std::vector<std::string> include_interfaces,
    bool use_ifconfig, Logger logger, std::unique_ptr<RouteDumper> route) {
  return std::make_unique<LinuxNetworkCollector>(host, std::move(host_uuid),
                                                 std::move(include_interfaces), use_ifconfig,
                                                 std::move(logger), std::move(route));
}

}  // namespace vestro
