/*
 * Checks how text printed by ip and ifconfig becomes maps of devices, counters and lower devices,
 * using fixture files and short inline samples. Text from ip takes two steps: ParseIPAddr picks
 * the interfaces with an address, and ParseIPLink reads counters for the devices in that map. Text
 * from ifconfig first becomes a list in ParseIfconfig, which SelectIfconfigInterfaces then reduces
 * to addresses, MACs and counters in one reading. Counter differences, reset detection and the
 * search for stacked interfaces work on such results and are checked with literal values.
 */
#include "agent/system/linux/network_parser.h"

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "support/test_support.h"

namespace vestro {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::vestro::testing::Fixture;

template <typename Map>
std::set<std::string> Keys(const Map& map) {
  std::set<std::string> keys;
  for (const auto& entry : map) keys.insert(entry.first);
  return keys;
}

// Keeps the order and any repeats of the parsed list, unlike Keys, so ElementsAre also checks the
// order that later index lookups rely on.
std::vector<std::string> Names(const std::vector<InterfaceStats>& interfaces) {
  std::vector<std::string> names;
  for (const auto& stats : interfaces) names.push_back(stats.Name);
  return names;
}

// A null pattern means no include filter, so whatever is absent from the result was dropped by the
// parser's own rules.
TEST(ParseIPAddrTest, KeepsFirstAddressOfEachReportableInterface) {
  const DeviceMap devices = ParseIPAddr(Fixture("network/ip_addr.txt"), nullptr);
  // lo, docker0, br-*, veth* are gone; the VLAN goes by its own name; eth0
  // keeps its first address, not the secondary one; only the exact name
  // "lo" counts as loopback.
  EXPECT_EQ(devices, (DeviceMap{{"bond0", "172.16.0.10"},
                                {"ens3", "192.168.1.20"},
                                {"eth0", "10.0.2.15"},
                                {"eth0.10", "10.10.0.5"},
                                {"lowpan0", "10.20.0.1"}}));
}

TEST(ParseIPAddrTest, IgnoresTextBeforeFirstHeaderAndInterfacesWithoutIPv4) {
  const std::string text =
      "Warning: stale cache\n"
      "    inet 10.9.9.9/8 scope global junk\n"
      "3: eth1: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN group default\n"
      "    inet6 fe80::1/64 scope link\n"
      "4: eth2: <BROADCAST,MULTICAST,UP> mtu 1500 state UP\n"
      "    inet 10.1.1.1/24 brd 10.1.1.255 scope global eth2\n";
  EXPECT_EQ(ParseIPAddr(text, nullptr), (DeviceMap{{"eth2", "10.1.1.1"}}));
  EXPECT_THAT(ParseIPAddr("", nullptr), IsEmpty());
}

// The include list, joined with "|", filters every source the same way;
// container interfaces stay out whatever the list says.
TEST(IncludePatternTest, FiltersEverySourceByInterfaceName) {
  struct Case {
    std::string pattern;
    std::set<std::string> ip;        // via ip -f inet addr
    std::set<std::string> ifconfig;  // via ifconfig -a, both layouts
  };
  // Patterns are searched for anywhere in the name unless anchored: "eth|bond" finds eth0.10,
  // while "eth0$" leaves it out. "eth" also occurs in veth12ab34c, which stays out because the
  // container rule does not depend on the pattern.
  const std::vector<Case> cases = {
      {"eth|bond", {"bond0", "eth0", "eth0.10"}, {"bond0", "eth0", "eth0.10"}},
      // Matched against the interface's own name, not "eth0.10@eth0".
      {"eth0$", {"eth0"}, {"eth0"}},
      {"^ens", {"ens3"}, {"ens3"}},
      {"docker|br-|veth", {}, {}},
      // "lowpan0" survives with ip; ifconfig drops every header beginning
      // with "lo".
      {"^lo", {"lowpan0"}, {}},
      {"tun|wg", {}, {"tun0", "wg0"}},
  };
  const auto old_layout = ParseIfconfig(Fixture("network/ifconfig_old.txt"));
  const auto new_layout = ParseIfconfig(Fixture("network/ifconfig_new.txt"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const RE2 re(c.pattern);
    // RE2 reports a bad pattern through ok() instead of throwing, so a typing error in the table
    // stops here and is not mistaken for a filter that matches nothing.
    ASSERT_TRUE(re.ok());
    EXPECT_EQ(Keys(ParseIPAddr(Fixture("network/ip_addr.txt"), &re)), c.ip);
    // The names of both layouts are merged before comparing, since tun0 comes from the old fixture
    // and wg0 from the new one.
    std::set<std::string> from_ifconfig = Keys(SelectIfconfigInterfaces(old_layout, &re).devices);
    for (const auto& name : Keys(SelectIfconfigInterfaces(new_layout, &re).devices)) {
      from_ifconfig.insert(name);
    }
    EXPECT_EQ(from_ifconfig, c.ifconfig);
  }
}

TEST(ParseIPLinkTest, ReadsCountersOfBothLayoutsForKnownDevices) {
  // The device map decides which link blocks are reported, so the addresses have to be parsed
  // first.
  const DeviceMap devices = ParseIPAddr(Fixture("network/ip_addr.txt"), nullptr);
  const CounterMap current = ParseIPLink(Fixture("network/ip_link.txt"), devices);
  // eth1 has no IPv4 address, lo/docker0/br-/veth are excluded.
  EXPECT_EQ(Keys(current), (std::set<std::string>{"bond0", "ens3", "eth0", "eth0.10", "lowpan0"}));
  // The order is receive bytes, transmit bytes, receive packets, transmit packets, although ip
  // prints bytes and packets of one direction side by side.
  EXPECT_EQ(current.at("eth0"), (NetworkCounters{1234567890, 987654321, 987654, 654321}));
  EXPECT_EQ(current.at("eth0.10"), (NetworkCounters{20000000, 10000000, 15000, 8000}));

  const CounterMap old = ParseIPLink(Fixture("network/ip_link_old.txt"), devices);
  EXPECT_EQ(old, (CounterMap{{"eth0", {1234567890, 987654321, 987654, 654321}},
                             {"eth0.10", {20000000, 10000000, 15000, 8000}}}));
}

TEST(ParseIPLinkTest, ContainerLinksEmptyAddressesAndBrokenBlocks) {
  // eth3 is cut off by the header of eth4, so its RX figures must neither be reported alone nor
  // carried into the next block. docker0 and eth5 have whole counters; they are absent because of
  // the name and the empty address.
  const std::string text =
      "7: docker0: <BROADCAST,MULTICAST,UP> mtu 1500 state DOWN\n"
      "    link/ether 02:42:ac:11:00:01 brd ff:ff:ff:ff:ff:ff\n"
      "    RX:  bytes packets errors dropped  missed   mcast\n"
      "          1000      10      0       0       0       0\n"
      "    TX:  bytes packets errors dropped carrier collsns\n"
      "          2000      20      0       0       0       0\n"
      "8: eth3: <BROADCAST,MULTICAST,UP> mtu 1500 state UP\n"
      "    link/ether 52:54:00:aa:bb:09 brd ff:ff:ff:ff:ff:ff\n"
      "    RX:  bytes packets errors dropped  missed   mcast\n"
      "          1000      10      0       0       0       0\n"
      "9: eth4: <BROADCAST,MULTICAST,UP> mtu 1500 state UP\n"
      "    link/ether 52:54:00:aa:bb:0a brd ff:ff:ff:ff:ff:ff\n"
      "    RX:  bytes packets errors dropped  missed   mcast\n"
      "    99999999999999999999999      10      0       0       0       0\n"
      "    TX:  bytes packets errors dropped carrier collsns\n"
      "          2000      20      0       0       0       0\n"
      "10: eth5: <BROADCAST,MULTICAST,UP> mtu 1500 state UP\n"
      "    link/ether 52:54:00:aa:bb:0b brd ff:ff:ff:ff:ff:ff\n"
      "    RX:  bytes packets errors dropped  missed   mcast\n"
      "          1000      10      0       0       0       0\n"
      "    TX:  bytes packets errors dropped carrier collsns\n"
      "          2000      20      0       0       0       0\n";
  // Listing docker0 here shows that ParseIPLink applies the container rule itself and does not
  // rely on a filtered map.
  const DeviceMap devices = {
      {"docker0", "172.17.0.1"}, {"eth3", "10.0.0.3"}, {"eth4", "10.0.0.4"}, {"eth5", ""}};
  // docker0 is a container bridge, eth3 has no TX heading, eth5 has no
  // address; eth4's receive counter overflows 64 bits and counts as 0.
  EXPECT_EQ(ParseIPLink(text, devices), (CounterMap{{"eth4", {0, 2000, 10, 20}}}));
}

TEST(ParseIfconfigTest, OldNetToolsLayout) {
  // docker0, the veth end and eth1 without an address are still in this list;
  // SelectIfconfigInterfaces removes them later. Counting from zero in this order, eth0 is 3, eth1
  // is 5 and tun0 is 6.
  const auto interfaces = ParseIfconfig(Fixture("network/ifconfig_old.txt"));
  EXPECT_THAT(Names(interfaces), ElementsAre("bond0", "docker0", "ens3", "eth0", "eth0.10", "eth1",
                                             "tun0", "veth12ab34c"));
  // InterfaceStats keeps counters as text and puts transmit before receive, the reverse of
  // NetworkCounters, so positional initializers cannot be copied from one to the other.
  const InterfaceStats eth0{"eth0",      "10.0.2.15",        "fe80::5054:ff:feaa:bb01",
                            "987654321", "1234567890",       "654321",
                            "987654",    "52:54:00:AA:BB:01"};
  EXPECT_EQ(interfaces[3], eth0);
  EXPECT_EQ(interfaces[5].Inet, "");        // eth1: bonded, no address
  EXPECT_EQ(interfaces[6].MacAddress, "");  // tun0: no Ethernet address
  EXPECT_EQ(interfaces[6].RxBytes, "120000");
}

TEST(ParseIfconfigTest, NewNetToolsLayout) {
  const auto interfaces = ParseIfconfig(Fixture("network/ifconfig_new.txt"));
  // "lo" and "lowpan0" both begin with "lo" and are dropped.
  EXPECT_THAT(Names(interfaces), ElementsAre("bond0", "br-1a2b3c4d5e6f", "docker0", "ens3", "eth0",
                                             "eth0.10", "eth1", "veth12ab34c", "wg0"));
  const InterfaceStats eth0{"eth0",      "10.0.2.15",        "fe80::5054:ff:feaa:bb01",
                            "987654321", "1234567890",       "654321",
                            "987654",    "52:54:00:aa:bb:01"};
  EXPECT_EQ(interfaces[4], eth0);
  EXPECT_EQ(interfaces[8].MacAddress, "");  // wg0
  EXPECT_EQ(interfaces[8].TxBytes, "90000");
}

TEST(ParseIfconfigTest, IncompleteInterfacesAreDropped) {
  // An interface is kept once both its RX and TX lines were read within its block. The TX line
  // after the empty line must not revive eth0. eth2 is complete at the end of the text, with no
  // empty line or header to close it.
  const std::string text =
      "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
      "        inet 10.0.2.15  netmask 255.255.255.0  broadcast 10.0.2.255\n"
      "        RX packets 10  bytes 1000 (1.0 KB)\n"
      "\n"
      "        TX packets 20  bytes 2000 (2.0 KB)\n"
      "eth1: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
      "        inet 10.0.3.15  netmask 255.255.255.0  broadcast 10.0.3.255\n"
      "        RX packets 10  bytes 1000 (1.0 KB)\n"
      "eth2: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
      "        inet 10.0.4.15  netmask 255.255.255.0  broadcast 10.0.4.255\n"
      "        RX packets 30  bytes 3000 (3.0 KB)\n"
      "        TX packets 40  bytes 4000 (4.0 KB)\n";
  // eth0 ends at the empty line before its TX counters; eth1 is cut short
  // by the next header.
  const auto interfaces = ParseIfconfig(text);
  ASSERT_THAT(Names(interfaces), ElementsAre("eth2"));
  EXPECT_EQ(interfaces[0].RxPackets, "30");
  EXPECT_EQ(interfaces[0].TxBytes, "4000");
}

TEST(SelectIfconfigInterfacesTest, AddressesMacsAndCounters) {
  struct Case {
    std::string fixture;
    std::set<std::string> devices;
    std::set<std::string> macs;
  };
  const std::vector<Case> cases = {
      {"network/ifconfig_old.txt",
       {"bond0", "ens3", "eth0", "eth0.10", "tun0"},
       {"bond0", "ens3", "eth0", "eth0.10"}},
      {"network/ifconfig_new.txt",
       {"bond0", "ens3", "eth0", "eth0.10", "wg0"},
       {"bond0", "ens3", "eth0", "eth0.10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const IfconfigReading reading =
        SelectIfconfigInterfaces(ParseIfconfig(Fixture(c.fixture)), nullptr);
    EXPECT_EQ(Keys(reading.devices), c.devices);
    EXPECT_EQ(Keys(reading.macs), c.macs);
    EXPECT_EQ(Keys(reading.counters), c.devices);
    EXPECT_EQ(reading.devices.at("eth0"), "10.0.2.15");
    EXPECT_EQ(reading.counters.at("eth0"),
              (NetworkCounters{1234567890, 987654321, 987654, 654321}));
  }
}

TEST(SelectIfconfigInterfacesTest, UnparsableCounterCountsAsZero) {
  // The fourth field is transmit bytes; its value does not fit in 64 bits and becomes 0 while the
  // others convert normally. It is the second value of the result, because NetworkCounters puts
  // receive first: {100, 0, 1, 2}. The empty MAC leaves no entry in macs.
  InterfaceStats stats{"eth0", "10.0.0.1", "", "99999999999999999999999", "100", "2", "1", ""};
  const IfconfigReading reading = SelectIfconfigInterfaces({stats}, nullptr);
  EXPECT_EQ(reading.counters.at("eth0"), (NetworkCounters{100, 0, 1, 2}));
  EXPECT_THAT(reading.macs, IsEmpty());
}

TEST(NetworkCountersTest, DiffAndReset) {
  const NetworkCounters prev{100, 200, 10, 20};
  // Diff is called on the older reading and takes the newer one: 150 - 100 = 50, 260 - 200 = 60,
  // 11 - 10 = 1, 25 - 20 = 5.
  EXPECT_EQ(prev.Diff(NetworkCounters{150, 260, 11, 25}), (NetworkCounters{50, 60, 1, 5}));
  struct Case {
    NetworkCounters current;
    bool reset;
  };
  const std::vector<Case> cases = {
      {{100, 200, 10, 20}, false}, {{101, 201, 11, 21}, false}, {{99, 200, 10, 20}, true},
      {{100, 199, 10, 20}, true},  {{100, 200, 9, 20}, true},   {{100, 200, 10, 19}, true},
  };
  for (const Case& c : cases) {
    // The receiver is the newer reading here, the opposite of Diff. Equal values are no reset; a
    // single field below its earlier value is one.
    EXPECT_EQ(c.current.DidCounterReset(prev), c.reset) << FormatCounters(c.current);
  }
}

TEST(LowerDevicesTest, ParentsFromEitherIpForm) {
  // The map runs from an interface to the one below it. For the veth the text after "@" is kept as
  // it stands, "if9", and is not resolved to a name.
  const LowerMap want = {{"eth0.10", "eth0"}, {"veth12ab34c", "if9"}};
  EXPECT_EQ(ParseIPLowerDevices(Fixture("network/ip_link.txt")), want);
  EXPECT_EQ(ParseIPLowerDevices(Fixture("network/ip_addr.txt")), want);
  // No "@", "@NONE", a name that begins with "@", text before any header.
  EXPECT_EQ(ParseIPLowerDevices("junk@x: y\n3: eth1: <UP>\n4: gre1@NONE: <UP>\n"
                                "5: @q: <UP>\n6: mv0@eth1: <UP>\n"),
            (LowerMap{{"mv0", "eth1"}}));
}

TEST(LowerDevicesTest, CountedBelowFollowsTheChain) {
  // lower may name interfaces that are not in counted; the walk passes through them. In the third
  // case eth0.10.20 leads to the uncounted eth0.10 and on to the counted eth0, so eth0.10.20 is
  // returned.
  struct Case {
    const char* name;
    std::set<std::string> counted;
    LowerMap lower;
    std::set<std::string> want;
  } cases[] = {
      {"VLAN over a counted parent", {"eth0", "eth0.10"}, {{"eth0.10", "eth0"}}, {"eth0.10"}},
      {"VLAN over an uncounted parent", {"eth0.10"}, {{"eth0.10", "eth0"}}, {}},
      {"VLAN in an uncounted VLAN",
       {"eth0", "eth0.10.20"},
       {{"eth0.10.20", "eth0.10"}, {"eth0.10", "eth0"}},
       {"eth0.10.20"}},
      {"two VLANs and a macvlan on one parent",
       {"eth0", "eth0.10", "eth0.20", "mv0"},
       {{"eth0.10", "eth0"}, {"eth0.20", "eth0"}, {"mv0", "eth0"}},
       {"eth0.10", "eth0.20", "mv0"}},
      {"bond: members are no lower devices", {"bond0"}, {}, {}},
      // veth ends in one namespace show each other: peers, both counted.
      {"veth peers", {"eth0", "eth1"}, {{"eth0", "eth1"}, {"eth1", "eth0"}}, {}},
      {"VLAN over one veth end",
       {"eth0", "v5"},
       {{"eth0", "eth1"}, {"eth1", "eth0"}, {"v5", "eth0"}},
       {"v5"}},
      {"a loop of three ends the walk", {"x"}, {{"x", "y"}, {"y", "z"}, {"z", "x"}}, {}},
  };
  // Peers point at each other, so a plain rule of "reaches a counted interface" would return both
  // veth ends. The walk also has to stop on x, y, z, x, where no other counted interface turns up.
  for (const auto& c : cases) EXPECT_EQ(CountedBelow(c.counted, c.lower), c.want) << c.name;
}

}  // namespace
}  // namespace vestro
