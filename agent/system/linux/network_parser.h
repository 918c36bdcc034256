// Pure parsers for the texts the network collector reads: `ip -f inet addr`
// (interface names and their first IPv4 address), `ip -s link` (cumulative
// byte and packet counters) and `ifconfig -a` in both of its layouts (the
// old net-tools one, "Link encap:Ethernet  HWaddr ..." / "inet addr:" /
// "RX bytes:", and the newer one, "flags=4163<UP,...>  mtu 1500" / "inet " /
// "RX packets N  bytes N"). Text in, records out: no I/O, no clock, no
// logging; every function may be called from any thread.
//
// Interfaces named "lo", or beginning with "br-", "docker" or "veth", never
// leave these parsers. An optional include pattern (a compiled RE2, searched
// unanchored in the interface name; null means "no include filter") narrows
// the rest down.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace vestro {

// Cumulative counters of one interface.
struct NetworkCounters {
  uint64_t RecvBytes = 0;
  uint64_t TransBytes = 0;
  uint64_t RecvPackets = 0;
  uint64_t TransPackets = 0;

  // `other` minus this, field by field (called on the previous reading with
  // the current one). Only meaningful when `other.DidCounterReset(*this)` is
  // false.
  NetworkCounters Diff(const NetworkCounters& other) const;
  // True when any field of this reading is smaller than the same field of
  // `prev` (an interface reset or a counter wrap).
  bool DidCounterReset(const NetworkCounters& prev) const;

  bool operator==(const NetworkCounters&) const = default;
};

// "{RecvBytes:1 TransBytes:2 RecvPackets:3 TransPackets:4}".
std::string FormatCounters(const NetworkCounters& counters);

// Interface name -> its IPv4 address (text).
using DeviceMap = std::map<std::string, std::string>;
// Interface name -> counters.
using CounterMap = std::map<std::string, NetworkCounters>;
// Interface name -> MAC address.
using MacMap = std::map<std::string, std::string>;
// Interface name -> the device it is stacked on (its lower device: a VLAN's
// or a macvlan's parent).
using LowerMap = std::map<std::string, std::string>;

// One interface as `ifconfig` shows it; every field is text as printed.
struct InterfaceStats {
  std::string Name;
  std::string Inet;
  std::string Inet6;
  std::string TxBytes;
  std::string RxBytes;
  std::string TxPackets;
  std::string RxPackets;
  std::string MacAddress;

  bool operator==(const InterfaceStats&) const = default;
};

// "{Name:eth0 Inet:10.0.0.5 ...}" with every field and its name.
std::string FormatInterfaceStats(const InterfaceStats& stats);

// Names beginning with "br-", "docker" or "veth" (bridges, container links).
bool IsContainerInterface(std::string_view name);

// The device map from `ip -f inet addr`. Each block starting with a line
// "<index>: " is one interface; its name is the header's text before the
// first ":" with anything from "@" on (a VLAN's parent, "eth0.10@eth0")
// cut off. The first line "    inet a.b.c.d..." of the block gives the
// address; later addresses of the same interface are ignored. Left out:
// container interfaces, "lo", empty names, interfaces without an IPv4
// address, and names the include pattern does not match.
DeviceMap ParseIPAddr(std::string_view output, const re2::RE2* include);

// The counters from `ip -s link` for the interfaces of `devices` with a
// non-empty address. Per block: the name up to the first ":" or "@", the
// bytes and packets from the line after the "RX:" heading and from the line
// after the "TX:" heading. Blocks without both headings are skipped; a
// number that does not parse counts as 0.
CounterMap ParseIPLink(std::string_view output, const DeviceMap& devices);

// The lower devices `ip` names (either form of its output): a block header
// "<index>: <name>@<lower>: ..." gives <name> -> <lower>, split at the
// first "@" as the parsers above cut names. A header without "@", or with
// "@NONE" (a link index 0), gives nothing; a lower device in another
// namespace stays as printed ("if9"). Container interfaces are kept: the
// map only describes links.
LowerMap ParseIPLowerDevices(std::string_view output);

// The same split of one link name as `ip` shows it ("eth0.10@eth0"); false
// when it names no lower device.
bool SplitLowerDevice(std::string_view shown, std::string& name, std::string& lower);

// The interfaces of `counted` whose frames are counted already on another
// interface of `counted`: following their lower devices down through
// `lower` (at most 8 steps) meets a member of `counted`. A VLAN over a
// counted eth0, or over an uncounted VLAN over it, is such an interface; a
// bond is not (its members are no lower devices), nor a VLAN whose parent
// is not counted, nor either end of a veth pair in this namespace (`ip`
// shows each end "@" the other: two links naming each other are peers, and
// the walk stops there).
std::set<std::string> CountedBelow(const std::set<std::string>& counted, const LowerMap& lower);

// Every interface of `ifconfig -a` output, in order. A line beginning with a
// letter or digit starts an interface (its first field, without a trailing
// ":", is the name; "HWaddr xx:..:xx" on it is the MAC); an empty line or a
// line beginning with "lo" (the loopback, but also e.g. "lowpan0") ends the
// current one. Indented lines fill in the addresses, the MAC ("ether") and
// the counters of either layout. An interface is complete, and reported,
// as soon as both its byte counters are known; an interface that never
// shows both is dropped.
std::vector<InterfaceStats> ParseIfconfig(std::string_view output);

// What the collector takes from `ifconfig`: the interfaces with an IPv4
// address that pass the filters (see above), their counters (text that does
// not parse counts as 0) and, for those that show one, their MAC.
struct IfconfigReading {
  DeviceMap devices;
  MacMap macs;
  CounterMap counters;
};
IfconfigReading SelectIfconfigInterfaces(const std::vector<InterfaceStats>& interfaces,
                                         const re2::RE2* include);

}  // namespace vestro
