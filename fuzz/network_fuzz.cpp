// ip -o addr, ip -s link and ifconfig, with and without an interface filter;
// the same bytes as route netlink dumps for the in-process reader.
#include <cstddef>
#include <cstdint>
#include <set>

#include <re2/re2.h>

#include "agent/system/linux/network_parser.h"
#include "agent/system/linux/network_reader.h"
#include "fuzz/fuzz_input.h"

using namespace vestro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  static const re2::RE2 include("eth.*|ens3|bond0");
  const re2::RE2* filter = fuzz::SmallNumber(text, 2) == 0 ? nullptr : &include;

  const DeviceMap devices = ParseIPAddr(text, filter);
  const CounterMap counters = ParseIPLink(text, devices);
  // Every interface name the link output may carry, so the counters are
  // read whatever the address part found.
  DeviceMap all = devices;
  for (const auto& [name, _] : ParseIPAddr(text, nullptr)) all.emplace(name, name);
  const CounterMap all_counters = ParseIPLink(text, all);
  for (const auto& [name, c] : all_counters) {
    const auto before = counters.find(name);
    if (before != counters.end() && !c.DidCounterReset(before->second)) {
      fuzz::Keep(FormatCounters(before->second.Diff(c)));
    }
    fuzz::Keep(IsContainerInterface(name));
  }

  // Lower devices of every interface, whatever chains or loops they form.
  std::set<std::string> counted;
  for (const auto& [name, _] : all) counted.insert(name);
  fuzz::Keep(CountedBelow(counted, ParseIPLowerDevices(text)));

  const std::vector<InterfaceStats> interfaces = ParseIfconfig(text);
  for (const InterfaceStats& stats : interfaces) fuzz::Keep(FormatInterfaceStats(stats));
  fuzz::Keep(SelectIfconfigInterfaces(interfaces, filter));

  // The input as a link dump and, from a point it chooses, an address dump
  // (the same bytes too, so messages of either kind meet both decoders).
  const size_t split = fuzz::SmallNumber(text, text.size() + 1);
  const std::vector<NetlinkLink> links = DecodeLinks(text);
  std::vector<NetlinkAddress> addresses = DecodeIPv4Addresses(text.substr(split));
  for (const NetlinkAddress& a : DecodeIPv4Addresses(text)) addresses.push_back(a);
  const DeviceMap link_devices = IPv4Devices(links, addresses, filter);
  fuzz::Keep(LinkCounters(links, link_devices));
  fuzz::Keep(LinkMacs(links, link_devices));
  // Every name as a device, so the counter path sees every link.
  DeviceMap every;
  for (const NetlinkLink& link : links) every.emplace(link.name, "10.0.0.1");
  fuzz::Keep(LinkCounters(links, every));
  fuzz::Keep(LinkMacs(links, every));
  std::set<std::string> link_names;
  for (const NetlinkLink& link : links) link_names.insert(link.name);
  fuzz::Keep(CountedBelow(link_names, LinkLowerDevices(links)));
  return 0;
}
