#include "agent/system/linux/network_reader.h"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/utils/strings.h"

namespace vestro {
namespace {

// Reads a host-order value at `at` of `bytes` (the caller checked the size).
template <typename T>
T Load(std::string_view bytes, size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Calls `on_message(type, payload)` for each message of a dump, up to
// NLMSG_DONE or the first header whose length does not fit.
template <typename F>
void ForEachMessage(std::string_view dump, F&& on_message) {
  while (dump.size() >= sizeof(nlmsghdr)) {
    const auto header = Load<nlmsghdr>(dump, 0);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > dump.size()) return;
    if (header.nlmsg_type == NLMSG_DONE) return;
    on_message(header.nlmsg_type,
               dump.substr(sizeof(nlmsghdr), header.nlmsg_len - sizeof(nlmsghdr)));
    dump.remove_prefix(std::min(dump.size(), Align4(header.nlmsg_len)));
  }
}

// The first attribute of each type up to `max` (as `ip` keeps them), with
// `type_mask` applied to the type first.
template <size_t N>
void ParseAttributes(std::string_view attrs, uint16_t type_mask,
                     std::array<std::optional<std::string_view>, N>& table) {
  while (attrs.size() >= sizeof(rtattr)) {
    const auto attr = Load<rtattr>(attrs, 0);
    if (attr.rta_len < sizeof(rtattr) || attr.rta_len > attrs.size()) return;
    const uint16_t type = attr.rta_type & type_mask;
    if (type < N && !table[type]) {
      table[type] = attrs.substr(sizeof(rtattr), attr.rta_len - sizeof(rtattr));
    }
    attrs.remove_prefix(std::min(attrs.size(), Align4(attr.rta_len)));
  }
}

std::string_view UpToNul(std::string_view text) {
  const size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// A counter set from IFLA_STATS64 (`wide`) or IFLA_STATS: both begin with
// rx_packets, tx_packets, rx_bytes, tx_bytes; a short attribute reads as
// zero-filled.
NetworkCounters CountersFrom(std::string_view payload, bool wide) {
  std::array<char, 4 * sizeof(uint64_t)> head{};
  std::memcpy(head.data(), payload.data(), std::min(payload.size(), head.size()));
  const std::string_view bytes(head.data(), head.size());
  auto field = [&](size_t i) -> uint64_t {
    return wide ? Load<uint64_t>(bytes, i * sizeof(uint64_t))
                : Load<uint32_t>(bytes, i * sizeof(uint32_t));
  };
  NetworkCounters c;
  c.RecvPackets = field(0);
  c.TransPackets = field(1);
  c.RecvBytes = field(2);
  c.TransBytes = field(3);
  return c;
}

std::string FormatMac(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

// Whether `ip` shows a link of this name (its check_ifname: not empty,
// shorter than IFNAMSIZ, no "/" and no white space).
bool IpShowsName(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  for (char c : name) {
    if (c == '/' || c == ' ' || (c >= '\t' && c <= '\r')) return false;
  }
  return true;
}

std::string_view CutAt(std::string_view text, char sep) {
  const size_t at = text.find(sep);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

// The name ParseIPLink reads from a header "<shown>: <...": the first run of
// characters other than ":" and "@". When that run does not start within
// `shown` it takes in the rest of the header, which holds a space and names
// no device: empty here.
std::string_view LinkParserName(std::string_view shown) {
  const size_t start = shown.find_first_not_of(":@");
  if (start == std::string_view::npos) return {};
  shown.remove_prefix(start);
  return shown.substr(0, shown.find_first_of(":@"));
}

// A name as the command path sees it: the runner hands on command output
// as valid UTF-8.
std::string AsPrinted(const std::string& name) { return ToValidUtf8(name); }

// The link's name as `ip` prints it in a header, with its parent.
std::string ShownName(const NetlinkLink& link,
                      const std::unordered_map<int32_t, const NetlinkLink*>& by_index) {
  const std::string name = AsPrinted(link.name);
  if (!link.link) return name;
  if (*link.link == 0) return name + "@NONE";
  const auto parent = by_index.find(static_cast<int32_t>(*link.link));
  if (link.link_netnsid || parent == by_index.end()) {
    return fmt::format("{}@if{}", name, *link.link);
  }
  return name + "@" + AsPrinted(parent->second->name);
}

bool Included(std::string_view name, const re2::RE2* include) {
  return include == nullptr || RE2::PartialMatch(name, *include);
}

}  // namespace

std::vector<NetlinkLink> DecodeLinks(std::string_view dump) {
  std::vector<NetlinkLink> links;
  ForEachMessage(dump, [&](uint16_t type, std::string_view payload) {
    if (type != RTM_NEWLINK || payload.size() < sizeof(ifinfomsg)) return;
    const auto info = Load<ifinfomsg>(payload, 0);
    std::array<std::optional<std::string_view>, IFLA_LINK_NETNSID + 1> attrs;
    ParseAttributes(payload.substr(NLMSG_ALIGN(sizeof(ifinfomsg))),
                    static_cast<uint16_t>(~NLA_F_NESTED), attrs);

    NetlinkLink link;
    link.index = info.ifi_index;
    link.name = attrs[IFLA_IFNAME] ? std::string(UpToNul(*attrs[IFLA_IFNAME]))
                                   : fmt::format("if{}", info.ifi_index);
    if (attrs[IFLA_STATS64]) {
      link.counters = CountersFrom(*attrs[IFLA_STATS64], true);
    } else if (attrs[IFLA_STATS]) {
      link.counters = CountersFrom(*attrs[IFLA_STATS], false);
    }
    if (attrs[IFLA_ADDRESS]) link.mac = FormatMac(*attrs[IFLA_ADDRESS]);
    auto u32 = [](std::string_view payload) -> std::optional<uint32_t> {
      if (payload.size() < sizeof(uint32_t)) return std::nullopt;
      return Load<uint32_t>(payload, 0);
    };
    if (attrs[IFLA_LINK]) link.link = u32(*attrs[IFLA_LINK]);
    link.link_netnsid = attrs[IFLA_LINK_NETNSID].has_value();
    links.push_back(std::move(link));
  });
  return links;
}

std::vector<NetlinkAddress> DecodeIPv4Addresses(std::string_view dump) {
  std::vector<NetlinkAddress> addresses;
  ForEachMessage(dump, [&](uint16_t type, std::string_view payload) {
    if (type != RTM_NEWADDR || payload.size() < sizeof(ifaddrmsg)) return;
    const auto info = Load<ifaddrmsg>(payload, 0);
    if (info.ifa_family != AF_INET) return;
    std::array<std::optional<std::string_view>, IFA_LOCAL + 1> attrs;
    ParseAttributes(payload.substr(NLMSG_ALIGN(sizeof(ifaddrmsg))), 0xffff, attrs);
    const auto& shown = attrs[IFA_LOCAL] ? attrs[IFA_LOCAL] : attrs[IFA_ADDRESS];
    if (!shown || shown->size() < 4) return;  // `ip` prints no address
    const auto* b = reinterpret_cast<const unsigned char*>(shown->data());
    addresses.push_back(NetlinkAddress{static_cast<int32_t>(info.ifa_index),
                                       fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3])});
  });
  return addresses;
}

DeviceMap IPv4Devices(const std::vector<NetlinkLink>& links,
                      const std::vector<NetlinkAddress>& addresses, const re2::RE2* include) {
  // First address per link index, in dump order.
  std::unordered_map<int32_t, const std::string*> first;
  for (const NetlinkAddress& a : addresses) first.emplace(a.index, &a.address);

  DeviceMap devices;
  for (const NetlinkLink& link : links) {
    if (!IpShowsName(link.name)) continue;
    const std::string printed = AsPrinted(link.name);
    const std::string_view full_name = CutAt(printed, ':');
    if (IsContainerInterface(full_name)) continue;
    auto address = first.find(link.index);
    if (address == first.end()) continue;
    const std::string_view name = CutAt(full_name, '@');
    if (name.empty() || name == "lo") continue;
    if (!Included(name, include)) continue;
    devices.emplace(std::string(name), *address->second);
  }
  return devices;
}

CounterMap LinkCounters(const std::vector<NetlinkLink>& links, const DeviceMap& devices) {
  std::unordered_map<int32_t, const NetlinkLink*> by_index;
  for (const NetlinkLink& link : links) by_index.emplace(link.index, &link);

  CounterMap counters;
  for (const NetlinkLink& link : links) {
    if (!link.counters || !IpShowsName(link.name)) continue;
    const std::string shown = ShownName(link, by_index);
    const std::string_view name = LinkParserName(shown);
    if (name.empty() || IsContainerInterface(name)) continue;
    auto device = devices.find(std::string(name));
    if (device == devices.end() || device->second.empty()) continue;
    counters[device->first] = *link.counters;
  }
  return counters;
}

LowerMap LinkLowerDevices(const std::vector<NetlinkLink>& links) {
  std::unordered_map<int32_t, const NetlinkLink*> by_index;
  for (const NetlinkLink& link : links) by_index.emplace(link.index, &link);

  LowerMap lowers;
  for (const NetlinkLink& link : links) {
    if (!IpShowsName(link.name)) continue;
    std::string name, lower;
    if (SplitLowerDevice(ShownName(link, by_index), name, lower)) {
      lowers.emplace(std::move(name), std::move(lower));
    }
  }
  return lowers;
}

MacMap LinkMacs(const std::vector<NetlinkLink>& links, const DeviceMap& devices) {
  MacMap macs;
  for (const auto& [name, _] : devices) {
    std::string mac = "unknown";
    for (const NetlinkLink& link : links) {
      if (link.name == name) {
        mac = link.mac;
        break;
      }
    }
    macs.emplace(name, std::move(mac));
  }
  return macs;
}

}  // namespace vestro
