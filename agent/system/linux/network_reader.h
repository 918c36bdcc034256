// The network collector's in-process reader, pure part: the kernel's route
// netlink dumps (the bytes of an RTM_GETLINK dump and of an RTM_GETADDR
// dump for AF_INET, as received) in, the same records out as the parsers of
// `ip -f inet addr` (ParseIPAddr), `ip -s link` (ParseIPLink) and the MAC
// files under /sys/class/net (GetMacAdresses) yield for the same host
// state. No I/O, no clock, no logging; every function may be called from
// any thread.
//
// How the records match what `ip` prints and the parsers keep:
// - `ip` lists the links in dump order and skips a link whose name it
//   rejects (empty, 16 bytes or longer, holding "/" or white space); a link
//   without a name is shown as "if<index>".
// - A stacked link is printed "name@parent" (IFLA_LINK; "name@if<n>" when
//   the parent lives in another namespace, IFLA_LINK_NETNSID; "name@NONE"
//   for a link index 0). Both parsers cut the name at the first "@", so for
//   the device records the parent name only matters for a name that begins
//   with "@" or ":", which the `ip -s link` expression reads from the first
//   character after them. The lower-device map (LinkLowerDevices) is the
//   rest after that "@", as ParseIPLowerDevices reads it from `ip -s link`.
// - The runner hands command output on as valid UTF-8 (each stray byte
//   becomes U+FFFD), so names are compared and reported that way; the MAC
//   is looked up under that name, as the file would be.
// - The address of a link is its first AF_INET address in dump order,
//   IFA_LOCAL, else IFA_ADDRESS, as a dotted quad.
// - The counters are IFLA_STATS64, else the 32-bit IFLA_STATS; a short
//   attribute counts as zero-filled; a link with neither has no counters
//   (`ip` prints no statistics block for it).
// - The MAC is IFLA_ADDRESS written as sysfs writes it (lowercase hex bytes
//   joined by ":"), empty for a link without one, "unknown" for a name no
//   link carries (the file would be missing).
//
// Malformed input (short or overlong lengths, missing attributes, garbage)
// ends the walk over a dump or drops the one record, never more: whatever
// was decoded before is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/system/linux/network_parser.h"

namespace re2 {
class RE2;
}

namespace vestro {

// One RTM_NEWLINK message of a link dump.
struct NetlinkLink {
  int32_t index = 0;
  // IFLA_IFNAME up to its NUL, as the kernel has it; "if<index>" when the
  // attribute is missing.
  std::string name;
  std::optional<NetworkCounters> counters;
  std::string mac;               // empty: no IFLA_ADDRESS
  std::optional<uint32_t> link;  // IFLA_LINK: the parent's index
  bool link_netnsid = false;     // IFLA_LINK_NETNSID present

  bool operator==(const NetlinkLink&) const = default;
};

// One AF_INET RTM_NEWADDR message of an address dump that carries an
// address.
struct NetlinkAddress {
  int32_t index = 0;
  std::string address;  // "10.0.2.15"

  bool operator==(const NetlinkAddress&) const = default;
};

// The links of a dump, in dump order (up to NLMSG_DONE or the first
// malformed header).
std::vector<NetlinkLink> DecodeLinks(std::string_view dump);

// The AF_INET addresses of a dump, in dump order.
std::vector<NetlinkAddress> DecodeIPv4Addresses(std::string_view dump);

// What ParseIPAddr makes of `ip -f inet addr` for these links and
// addresses.
DeviceMap IPv4Devices(const std::vector<NetlinkLink>& links,
                      const std::vector<NetlinkAddress>& addresses, const re2::RE2* include);

// What ParseIPLink makes of `ip -s link` for these links.
CounterMap LinkCounters(const std::vector<NetlinkLink>& links, const DeviceMap& devices);

// The MAC of each device, as the collector reads it from
// /sys/class/net/<name>/address.
MacMap LinkMacs(const std::vector<NetlinkLink>& links, const DeviceMap& devices);

// What ParseIPLowerDevices makes of `ip -s link` for these links: each
// link's name as `ip` shows it ("eth0.10@eth0", IFLA_LINK), split the same
// way.
LowerMap LinkLowerDevices(const std::vector<NetlinkLink>& links);

}  // namespace vestro
