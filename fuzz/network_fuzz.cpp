// ip -o addr, ip -s link and ifconfig, with and without an interface filter.
#include <cstddef>
#include <cstdint>

#include <re2/re2.h>

#include "agent/system/linux/network_parser.h"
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

  const std::vector<InterfaceStats> interfaces = ParseIfconfig(text);
  for (const InterfaceStats& stats : interfaces) fuzz::Keep(FormatInterfaceStats(stats));
  fuzz::Keep(SelectIfconfigInterfaces(interfaces, filter));
  return 0;
}
