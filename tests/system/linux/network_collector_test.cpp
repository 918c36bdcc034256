/*
 * Tests the Linux network collector against canned command output, fake netlink dumps and, in the
 * last test, the machine the tests run on. The collector turns two successive counter readings
 * into per-second rates, so most rate tests collect once for a baseline, advance the fake clock,
 * swap the counters and collect again. Three sources are covered: route netlink, the two ip
 * commands and ifconfig. A netlink socket that does not open leads to the ip commands, while a
 * failing dump or ip command leads to ifconfig, and neither switch is undone later. The fixtures
 * share one runner, clock and log capture per test, which is why call counts and log text add up
 * over the passes of a test.
 */
#include "agent/system/linux/network_collector.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/system/linux/network_reader.h"
#include "agent/utils/command.h"
#include "fakes/fake_command_runner.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::vestro::testing::FakeCommandRunner;
using ::vestro::testing::Fixture;
using ::vestro::testing::FixturePath;
using ::vestro::testing::LogCapture;
using namespace std::chrono_literals;

// Doubles as the host's own id and as the prefix of interface ids: eth0 is filed under
// "Linux_abc.eth0".
constexpr char kHost[] = "Linux_abc";
// These strings are the keys under which the fake runner holds output, failures and call counts,
// so they have to match the command lines the collector runs.
constexpr char kIpAddr[] = "ip -f inet addr";
constexpr char kIpLink[] = "ip -s link";
constexpr char kIfconfig[] = "ifconfig -a";

// Base fixture with a working answer for both ip commands and for ifconfig. A test replaces only
// the output it is about, and can then prove from the call counts which source was used.
class NetworkCollectorTest : public ::testing::Test {
 protected:
  // The host context holds pointers to the fixture's members. Advancing clock_ or assigning paths_
  // later therefore reaches collectors that already exist, and copies of host_ keep using the same
  // clock and paths.
  NetworkCollectorTest() {
    host_.runner = &runner_;
    host_.clock = &clock_;
    host_.paths = &paths_;
    runner_.Set(kIpAddr, Fixture("network/ip_addr.txt"));
    runner_.Set(kIpLink, Fixture("network/ip_link.txt"));
    runner_.Set(kIfconfig, Fixture("network/ifconfig_new.txt"));
  }

  // With no arguments the collector has no include patterns and starts on the ip commands.
  std::unique_ptr<LinuxNetworkCollector> Make(std::vector<std::string> include = {},
                                              bool use_ifconfig = false) {
    return NewLinuxNetworkCollector(host_, kHost, std::move(include), use_ifconfig,
                                    logs_.Get("linux_network"));
  }

  // For passes that have to succeed. A fatal assertion cannot be used in a function that returns a
  // value, so a failed pass is recorded and an empty result returned, which lets the caller go on
  // without touching an absent value.
  static CollectResult MustCollect(LinuxNetworkCollector& collector) {
    auto result = collector.Collect();
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    return result ? std::move(*result) : CollectResult{};
  }

  // The host's totals are host metrics (filed under "server"); the
  // interfaces' rates are the collector's own.
  static std::string Value(const CollectResult& r, const std::string& uuid,
                           const std::string& key) {
    // An absent metric reads as "<missing>", which keeps "no rate was computed" apart from a
    // computed rate of "0".
    auto metric = (uuid == kHost ? r.host_metrics : r.metrics).GetEntityMetric(uuid, key);
    return metric ? (*metric)->Value : "<missing>";
  }

  // A set, so that comparisons do not depend on the order in which interfaces are delivered.
  static std::set<std::string> ItemIds(const CollectResult& r) {
    std::set<std::string> ids;
    for (const auto& arch : r.architectures) ids.insert(arch.item_id);
    return ids;
  }

  FakeCommandRunner runner_;
  FakeClock clock_{LocalTime(2024, 5, 1, 10, 0, 0)};
  HostPaths paths_ = HostPaths().With(HostPaths::kSys, FixturePath("network/sys"));
  HostContext host_;
  // Debug level is needed because the first test looks for the snapshot's [DEBUG] line.
  LogCapture logs_{{"linux_network"}, Level::kDebug};
};

// A rate needs two readings, so the first pass may deliver addresses, MACs and topology but no
// interface metrics.
TEST_F(NetworkCollectorTest, FirstPassStoresBaselineOnlyAndDescribesInterfaces) {
  auto collector = Make();
  EXPECT_EQ(collector->Name(), "linux_network");
  EXPECT_EQ(collector->GetEntityType(), "lan");

  const auto r = MustCollect(*collector);
  EXPECT_TRUE(r.metrics.empty());
  EXPECT_THAT(logs_.Out(), HasSubstr("[INFO] [linux_network] No previous snapshot, skipping "
                                     "diff calculation"));
  EXPECT_THAT(logs_.Out(),
              HasSubstr("[DEBUG] [linux_network] Current snapshot: {Timestamp:2024-05-01 10:00:00 "
                        "PerIf:map[bond0:{RecvBytes:800000000 TransBytes:400000000 "
                        "RecvPackets:600000 TransPackets:300000} ens3:"));
  EXPECT_THAT(logs_.Out(), HasSubstr("Devices: map[bond0:172.16.0.10 ens3:192.168.1.20 "
                                     "eth0:10.0.2.15 eth0.10:10.10.0.5 lowpan0:10.20.0.1]"));

  // Never lo, docker0, br-*, veth*; the VLAN under its own name.
  EXPECT_EQ(ItemIds(r),
            (std::set<std::string>{"Linux_abc.bond0", "Linux_abc.ens3", "Linux_abc.eth0",
                                   "Linux_abc.eth0.10", "Linux_abc.lowpan0"}));
  // The search result is asserted to be non-null before the field checks, since those dereference
  // it.
  const Architecture* vlan = nullptr;
  for (const auto& arch : r.architectures) {
    if (arch.item_id == "Linux_abc.eth0.10") vlan = &arch;
  }
  ASSERT_NE(vlan, nullptr);
  EXPECT_EQ(vlan->label, "eth0.10");
  EXPECT_EQ(vlan->object_id, "linux");
  EXPECT_EQ(vlan->hw_type, "linux");
  EXPECT_EQ(vlan->subsystem, "lan");
  EXPECT_EQ(vlan->agent_type, "linux");
  EXPECT_THAT(vlan->parents, ElementsAre("Linux_abc"));
  EXPECT_TRUE(vlan->children.empty());
  ASSERT_EQ(vlan->interfaces.size(), 1u);
  EXPECT_EQ(vlan->interfaces[0].ItemId, "Linux_abc");
  EXPECT_EQ(vlan->interfaces[0].InterfaceName, "eth0.10");
  EXPECT_EQ(vlan->interfaces[0].InterfaceItemId, "Linux_abc.eth0.10");
  EXPECT_EQ(vlan->interfaces[0].Mac, "52:54:00:aa:bb:01");
  EXPECT_THAT(vlan->interfaces[0].IPs, ElementsAre("10.10.0.5"));

  // Only the first of eth0's two addresses; no address file: "unknown".
  EXPECT_EQ(r.configurations.GetValue("Linux_abc.eth0", "ip_address"), "10.0.2.15");
  EXPECT_EQ(r.configurations.GetValue("Linux_abc.eth0", "mac_address"), "52:54:00:aa:bb:01");
  EXPECT_EQ(r.configurations.GetValue("Linux_abc.lowpan0", "mac_address"), "unknown");
  // An interface that is filtered out leaves no properties either, not just no topology entry.
  EXPECT_EQ(r.configurations.GetValue("Linux_abc.docker0", "ip_address"), std::nullopt);
  EXPECT_EQ(runner_.CountCalls(kIfconfig), 0);
}

// Covers whole-second intervals, integer division and a counter that runs backwards, all from one
// pair of readings.
TEST_F(NetworkCollectorTest, RatesOverWholeSecondsSkipInterfacesWhoseCountersWentBack) {
  auto collector = Make();
  MustCollect(*collector);

  clock_.Advance(60900ms);
  runner_.Set(kIpLink, Fixture("network/ip_link_later.txt"));
  const auto r = MustCollect(*collector);

  struct Case {
    std::string item;
    std::string recv_bytes, trans_bytes, recv_packets, trans_packets;
  };
  // 60.9 s count as 60: eth0 received 6090 bytes -> 101 per second.
  const std::vector<Case> cases = {
      {"Linux_abc.eth0", "101", "203", "10", "2"},
      {"Linux_abc.ens3", "20", "10", "1", "0"},
      {"Linux_abc.eth0.10", "5", "2", "0", "0"},
      {"Linux_abc.lowpan0", "0", "0", "0", "0"},
  };
  // The interval is chosen to expose rounding: 6090 / 60.9 would give exactly 100 and 12180 / 60.9
  // exactly 200, so 101 and 203 appear only if the seconds are cut to 60 first. Unchanged
  // counters, as on lowpan0, still give a metric with the value "0".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(Value(r, c.item, "recv_bytes"), c.recv_bytes);
    EXPECT_EQ(Value(r, c.item, "trans_bytes"), c.trans_bytes);
    EXPECT_EQ(Value(r, c.item, "recv_packets"), c.recv_packets);
    EXPECT_EQ(Value(r, c.item, "trans_packets"), c.trans_packets);
  }
  // bond0's receive counter went backwards: no rates, not in the totals;
  // eth0.10's frames are eth0's too ((6090 + 1200) / 60 and (12180 + 600) /
  // 60).
  EXPECT_EQ(r.metrics.GetEntity("Linux_abc.bond0"), nullptr);
  EXPECT_EQ(Value(r, kHost, "received_bytes"), "121");
  EXPECT_EQ(Value(r, kHost, "send_bytes"), "213");
  // Pairs of entities and metrics: four interfaces with four rates each, bond0 having none, and
  // one host with its two totals.
  EXPECT_EQ(r.metrics.Size(), (std::pair<size_t, size_t>{4, 16}));
  EXPECT_EQ(r.host_metrics.Size(), (std::pair<size_t, size_t>{1, 2}));
  EXPECT_EQ(r.metrics.GetEntity(kHost), nullptr);

  // The next pass compares against the new reading, bond0 included.
  clock_.Advance(60s);
  // The link output is still the later fixture, so every difference is zero. That bond0 shows "0"
  // instead of "<missing>" proves its lower reading became the baseline even though no rate came
  // of it.
  const auto next = MustCollect(*collector);
  EXPECT_EQ(Value(next, "Linux_abc.bond0", "recv_bytes"), "0");
  EXPECT_EQ(Value(next, "Linux_abc.eth0", "recv_bytes"), "0");
  EXPECT_EQ(Value(next, kHost, "received_bytes"), "0");
  EXPECT_EQ(Value(next, kHost, "send_bytes"), "0");
}

// `ip -f inet addr` and `ip -s link` for interfaces that received `rx` and
// sent `tx` bytes since the counters' base of 1000000.
struct Iface {
  std::string shown;  // "eth0.10@eth0"
  bool ipv4;
  uint64_t rx, tx;
  // Goes into the header line of the link output only; the address output ignores it.
  std::string extra = "";  // more header flags, e.g. " master bond0"
};
// Prints the address listing for the interfaces that have IPv4, each with an address made from its
// index: the first entry gets index 3 and 10.0.3.1.
std::string IpAddrText(const std::vector<Iface>& ifaces) {
  std::string out;
  int index = 2;
  for (const Iface& i : ifaces) {
    // Counted before the skip, so an interface without an address still uses up its index and the
    // numbers agree with those in IpLinkText.
    ++index;
    if (!i.ipv4) continue;
    out += std::to_string(index) + ": " + i.shown +
           ": <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP group default\n" +
           "    inet 10.0." + std::to_string(index) + ".1/24 scope global " +
           i.shown.substr(0, i.shown.find('@')) + "\n" +
           "       valid_lft forever preferred_lft forever\n";
  }
  return out;
}
// Prints the counters of all interfaces, with or without an address. The earlier reading shows the
// bare base of 1000000 and the later one adds rx and tx; packet counts stay at 100 in both.
std::string IpLinkText(const std::vector<Iface>& ifaces, bool later) {
  std::string out;
  int index = 2;
  for (const Iface& i : ifaces) {
    ++index;
    out += std::to_string(index) + ": " + i.shown + ": <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500" +
           i.extra + " state UP mode DEFAULT group default\n" +
           "    link/ether 52:54:00:aa:bb:01 brd ff:ff:ff:ff:ff:ff\n" +
           "    RX:  bytes packets errors dropped  missed   mcast\n" + "    " +
           std::to_string(1000000 + (later ? i.rx : 0)) + "  100      0       0       0       0\n" +
           "    TX:  bytes packets errors dropped carrier collsns\n" + "    " +
           std::to_string(1000000 + (later ? i.tx : 0)) + "  100      0       0       0       0\n";
  }
  return out;
}

// A frame that passes through a VLAN, macvlan or bond is also seen by the interface beneath it, so
// plain addition would count it twice. The cases fix when an interface is left out of the host
// totals: when it sits, directly or through other interfaces, on one that is already counted.
TEST_F(NetworkCollectorTest, HostTotalsCountEachFrameOnce) {
  // Over 60 seconds 6000 bytes make 100 per second and 600 make 10. A received total of "100" thus
  // means the upper interface was left out, "110" that both were added, and "10" that only the
  // upper one counted because its parent has no address.
  struct Case {
    const char* name;
    std::vector<Iface> ifaces;
    std::string received, sent;  // per second over 60 s
  } cases[] = {
      {"VLAN over a counted parent: left out",
       {{"eth0", true, 6000, 1200}, {"eth0.10@eth0", true, 600, 120}},
       "100",
       "20"},
      {"VLAN over a parent without an address: counted",
       {{"eth0", false, 6000, 1200}, {"eth0.10@eth0", true, 600, 120}},
       "10",
       "2"},
      {"macvlan over a counted parent: left out",
       {{"eth0", true, 6000, 1200}, {"mv0@eth0", true, 600, 120}},
       "100",
       "20"},
      {"VLAN over an uncounted VLAN over a counted parent: left out",
       {{"eth0", true, 6000, 1200},
        {"eth0.10@eth0", false, 600, 120},
        {"eth0.10.20@eth0.10", true, 300, 60}},
       "100",
       "20"},
      {"bond with members: the bond once",
       {{"eth1", false, 3000, 600, " qdisc fq_codel master bond0"},
        {"eth2", false, 3000, 600, " qdisc fq_codel master bond0"},
        {"bond0", true, 6000, 1200}},
       "100",
       "20"},
      {"VLAN over a bond: left out",
       {{"eth1", false, 6000, 1200, " qdisc fq_codel master bond0"},
        {"bond0", true, 6000, 1200},
        {"bond0.5@bond0", true, 600, 120}},
       "100",
       "20"},
      {"veth pair in this namespace: both counted",
       {{"eth0@eth1", true, 6000, 1200}, {"eth1@eth0", true, 600, 120}},
       "110",
       "22"},
      {"parent in another namespace: counted",
       {{"eth0", true, 6000, 1200}, {"eth0.10@if4", true, 600, 120}},
       "110",
       "22"},
  };
  // Each case builds its own collector, so no baseline is carried over from the previous case's
  // interfaces.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.Set(kIpAddr, IpAddrText(c.ifaces));
    runner_.Set(kIpLink, IpLinkText(c.ifaces, false));
    auto collector = Make();
    MustCollect(*collector);
    clock_.Advance(60s);
    // Only the counters change between the passes; the addresses stay as they were set for the
    // case.
    runner_.Set(kIpLink, IpLinkText(c.ifaces, true));
    const auto r = MustCollect(*collector);
    EXPECT_EQ(Value(r, kHost, "received_bytes"), c.received);
    EXPECT_EQ(Value(r, kHost, "send_bytes"), c.sent);
    // Every interface with an address keeps its own figures.
    for (const Iface& i : c.ifaces) {
      // Ids use the name before the '@'. Without an '@' find returns npos, and substr then keeps
      // the whole name.
      const std::string item = std::string(kHost) + "." + i.shown.substr(0, i.shown.find('@'));
      EXPECT_EQ(Value(r, item, "recv_bytes"), i.ipv4 ? std::to_string(i.rx / 60) : "<missing>")
          << item;
    }
  }
}

// Fewer than 1000 ms make zero whole seconds, which cannot serve as a divisor. The pass still
// succeeds and its reading still replaces the baseline.
TEST_F(NetworkCollectorTest, UnderOneSecondComputesNothingButReplacesBaseline) {
  auto collector = Make();
  MustCollect(*collector);

  clock_.Advance(999ms);
  runner_.Set(kIpLink, Fixture("network/ip_link_later.txt"));
  EXPECT_TRUE(MustCollect(*collector).metrics.empty());
  EXPECT_THAT(logs_.Out(), HasSubstr("Interval since previous snapshot is under a second, "
                                     "skipping diff calculation"));

  // Against the under-a-second reading nothing changed; against the first
  // one eth0 would show 101.
  clock_.Advance(60s);
  const auto r = MustCollect(*collector);
  EXPECT_EQ(Value(r, "Linux_abc.eth0", "recv_bytes"), "0");
}

TEST_F(NetworkCollectorTest, HostMacAddressIsTheInterfaceMacsWrittenTogether) {
  // The patterns are searched for within the name: "bond" finds bond0, while the end anchor in
  // "eth0$" keeps eth0.10 out.
  auto collector = Make({"eth0$", "bond"});
  const auto r = MustCollect(*collector);
  EXPECT_EQ(ItemIds(r), (std::set<std::string>{"Linux_abc.bond0", "Linux_abc.eth0"}));
  const auto host_mac = r.configurations.GetValue(kHost, "mac_address");
  ASSERT_TRUE(host_mac.has_value());
  // The MACs are joined without a separator, and either order is accepted.
  EXPECT_THAT(*host_mac, ::testing::AnyOf("52:54:00:aa:bb:0152:54:00:aa:bb:02",
                                          "52:54:00:aa:bb:0252:54:00:aa:bb:01"));
  EXPECT_EQ(r.configurations.GetValue("Linux_abc.bond0", "mac_address"), "52:54:00:aa:bb:02");
}

// Either ip command failing is enough to switch, and the switch happens within the same pass, so
// no pass is lost.
TEST_F(NetworkCollectorTest, FailingIpCommandSwitchesToIfconfigForGood) {
  struct Case {
    std::string failing;
    std::string message;
  };
  const std::vector<Case> cases = {
      {kIpAddr,
       "[ERROR] [linux_network] ip addr failed, falling back to ifconfig: command "
       "execution failed: exit status 1"},
      {kIpLink,
       "[ERROR] [linux_network] ip -s link failed, falling back to ifconfig: command "
       "execution failed: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    // Runner and log capture are new for each case, because call counts and error text from the
    // first case would otherwise spoil the checks of the second.
    FakeCommandRunner runner;
    runner.Set(kIpAddr, Fixture("network/ip_addr.txt"));
    runner.Set(kIpLink, Fixture("network/ip_link.txt"));
    runner.Set(kIfconfig, Fixture("network/ifconfig_new.txt"));
    runner.SetFailure(c.failing);
    // The copy changes only the runner; clock and paths remain the fixture's, so advancing clock_
    // below still moves this collector's time.
    HostContext host = host_;
    host.runner = &runner;
    LogCapture logs;
    auto collector = NewLinuxNetworkCollector(host, kHost, {}, false, logs.Get("linux_network"));

    // This pass already reads ifconfig: wg0 is only there.
    const auto first = MustCollect(*collector);
    EXPECT_EQ(first.configurations.GetValue("Linux_abc.eth0", "mac_address"), "52:54:00:aa:bb:01");
    // lowpan0 has an address in the ip output, so its absence here shows that the result was not
    // mixed from both sources.
    EXPECT_EQ(first.configurations.GetValue("Linux_abc.lowpan0", "ip_address"), std::nullopt);
    EXPECT_THAT(logs.Err(), HasSubstr(c.message));

    // ip works again, but is not asked any more.
    runner.Set(c.failing,
               Fixture(c.failing == kIpAddr ? "network/ip_addr.txt" : "network/ip_link.txt"));
    clock_.Advance(60s);
    runner.Set(kIfconfig, Fixture("network/ifconfig_new_later.txt"));
    const auto second = MustCollect(*collector);
    // A rate in the second pass means the first pass stored its ifconfig reading as a baseline:
    // 6000 bytes over 60 seconds.
    EXPECT_EQ(Value(second, "Linux_abc.wg0", "recv_bytes"), "100");
    EXPECT_EQ(runner.CountCalls(kIpAddr), 1);
    // The address command runs first. If it fails, the link command is never reached; if the link
    // command fails, both have run once.
    EXPECT_EQ(runner.CountCalls(kIpLink), c.failing == kIpAddr ? 0 : 1);
    EXPECT_EQ(runner.CountCalls(kIfconfig), 2);
  }
}

// An interface for which ifconfig shows no usable MAC, here wg0, keeps its rates and its share of
// the host totals, but gets no topology entry and no properties.
TEST_F(NetworkCollectorTest, IfconfigInterfaceWithoutMacHasRatesButNoTopology) {
  auto collector = Make({}, /*use_ifconfig=*/true);
  MustCollect(*collector);
  clock_.Advance(60s);
  runner_.Set(kIfconfig, Fixture("network/ifconfig_new_later.txt"));
  const auto r = MustCollect(*collector);

  EXPECT_EQ(Value(r, "Linux_abc.wg0", "recv_bytes"), "100");
  EXPECT_EQ(Value(r, "Linux_abc.wg0", "trans_bytes"), "50");
  // Packet rates are cut to whole numbers as well, so a trickle of fewer than 60 packets a minute
  // shows as "0".
  EXPECT_EQ(Value(r, "Linux_abc.wg0", "recv_packets"), "1");
  EXPECT_EQ(Value(r, "Linux_abc.wg0", "trans_packets"), "0");
  EXPECT_EQ(Value(r, "Linux_abc.eth0", "recv_bytes"), "101");
  // (6090 + 6000) / 60 and (12180 + 3000) / 60.
  EXPECT_EQ(Value(r, kHost, "received_bytes"), "201");
  EXPECT_EQ(Value(r, kHost, "send_bytes"), "253");

  EXPECT_EQ(ItemIds(r), (std::set<std::string>{"Linux_abc.bond0", "Linux_abc.ens3",
                                               "Linux_abc.eth0", "Linux_abc.eth0.10"}));
  EXPECT_EQ(r.configurations.GetConfsByUUID("Linux_abc.wg0"), nullptr);
  EXPECT_THAT(*r.configurations.GetValue(kHost, "mac_address"), Not(HasSubstr("00-00")));
  // With use_ifconfig set the ip commands are not tried at all, so this is a starting choice and
  // not a fallback.
  EXPECT_EQ(runner_.CountCalls(kIpAddr), 0);
  EXPECT_EQ(runner_.CountCalls(kIpLink), 0);
}

TEST_F(NetworkCollectorTest, OldIfconfigLayoutGivesTheSameInterfaces) {
  runner_.Set(kIfconfig, Fixture("network/ifconfig_old.txt"));
  auto collector = Make({}, /*use_ifconfig=*/true);
  const auto r = MustCollect(*collector);
  EXPECT_EQ(ItemIds(r), (std::set<std::string>{"Linux_abc.bond0", "Linux_abc.ens3",
                                               "Linux_abc.eth0", "Linux_abc.eth0.10"}));
  // The upper case comes from the old ifconfig layout. The sysfs fixture spells the same address
  // in lower case, so the MAC was taken from the command's output and passed on unchanged.
  EXPECT_EQ(r.configurations.GetValue("Linux_abc.eth0", "mac_address"), "52:54:00:AA:BB:01");
  EXPECT_EQ(r.configurations.GetValue("Linux_abc.tun0", "ip_address"), std::nullopt);
}

// ifconfig has no further fallback, so its failure becomes the error of the pass. The stored
// baseline must survive that, or the next good pass would have nothing to compare with.
TEST_F(NetworkCollectorTest, FailingIfconfigFailsThePassAndKeepsTheBaseline) {
  auto collector = Make({}, /*use_ifconfig=*/true);
  MustCollect(*collector);

  clock_.Advance(60s);
  runner_.SetFailure(kIfconfig);
  // Called directly because MustCollect would record the expected error as a test failure.
  auto failed = collector->Collect();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "failed to execute ifconfig command: command execution failed: exit status 1");

  // Rates over the 120 s since the reading that is still the baseline.
  clock_.Advance(60s);
  runner_.Set(kIfconfig, Fixture("network/ifconfig_new_later.txt"));
  const auto r = MustCollect(*collector);
  // 6000 bytes over 120 seconds. A baseline dropped by the failed pass would give "<missing>", and
  // one whose time alone had moved on would give "100".
  EXPECT_EQ(Value(r, "Linux_abc.wg0", "recv_bytes"), "50");
}

// The patterns are joined with '|' into one expression, so the unclosed group in "eth(" makes the
// whole filter invalid, "bond" included. The collector then works as if no filter were set.
TEST_F(NetworkCollectorTest, InvalidIncludePatternIsReportedOnceAndFiltersNothing) {
  auto collector = Make({"eth(", "bond"});
  const auto first = MustCollect(*collector);
  MustCollect(*collector);
  const std::string err = logs_.Err();
  EXPECT_THAT(err, HasSubstr("[ERROR] [linux_network] network.include_interfaces \"eth(|bond\" "
                             "is not a valid regular expression"));
  // First and last position agree only if the text occurs once, although two passes have run.
  EXPECT_EQ(err.find("include_interfaces"), err.rfind("include_interfaces"));
  EXPECT_EQ(ItemIds(first).size(), 5u);
}

// Every requested name gets an entry, with "unknown" where no address can be read. Names such as
// ".." and "../eth0", which would lead out of the interface's own directory, count as unknown too.
TEST_F(NetworkCollectorTest, MacAddressesFromSysfs) {
  auto collector = Make();
  const MacMap macs = collector->GetMacAdresses({"eth0", "bond0", "missing0", "..", "../eth0"});
  EXPECT_EQ(macs, (MacMap{{"..", "unknown"},
                          {"../eth0", "unknown"},
                          {"bond0", "52:54:00:aa:bb:02"},
                          {"eth0", "52:54:00:aa:bb:01"},
                          {"missing0", "unknown"}}));
}

// --- The netlink reader -----------------------------------------------------

// Route netlink dumps from fixtures; `open` fails to stand for a host
// without the socket.
class FakeRouteDumper final : public RouteDumper {
 public:
  // Kept outside the dumper because the collector takes ownership of the dumper itself. Through
  // this state a test can still change the next answer and count the opens after the collector has
  // been built.
  struct State {
    Status open;
    Result<RouteDumps> dumps;
    int opens = 0;
  };
  explicit FakeRouteDumper(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Status Open() override {
    // Counted before the result is returned, so failed attempts are included.
    ++state_->opens;
    return state_->open;
  }
  Result<RouteDumps> Dump() override { return state_->dumps; }

 private:
  std::shared_ptr<State> state_;
};

constexpr char kNamespace[] = "network/native/namespace";

// The raw bytes of a link dump and an address dump, recorded from the same state as the command
// output beside them.
RouteDumps CapturedDumps(const std::string& dir) {
  return RouteDumps{Fixture(dir + "/links.bin"), Fixture(dir + "/addresses.bin")};
}

// Everything a pass delivers, as comparable text.
std::map<std::string, std::string> Delivered(const CollectResult& r) {
  std::map<std::string, std::string> out;
  for (const auto* metrics : {&r.metrics, &r.host_metrics}) {
    // The prefix keeps host metrics and collector metrics apart, so a value filed in the wrong
    // group shows up as a difference.
    const std::string kind = metrics == &r.metrics ? "metric " : "host metric ";
    for (const auto& [uuid, set] : metrics->entities()) {
      for (const auto& [name, metric] : set.metrics())
        out[kind + uuid + " " + name] = metric->Value;
    }
  }
  for (const auto& [item, properties] : r.configurations.items()) {
    for (const auto& [key, value] : properties) out["property " + item + " " + key] = value;
  }
  // By default the JSON library throws on text that is not valid UTF-8. Replacing such bytes lets
  // results with unusual interface names be compared as well.
  for (const Architecture& arch : r.architectures)
    out["arch " + arch.item_id] =
        arch.ToJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out;
}

// Fixture for collectors that read netlink. Commands and dumps describe the same captured state,
// so results from either source can be compared directly.
class NetworkReaderCollectorTest : public NetworkCollectorTest {
 protected:
  // Netlink messages are in the byte order of the host that produced them, hence the skip on
  // big-endian machines; a skip in SetUp also keeps the test body from running.
  void SetUp() override {
    if constexpr (std::endian::native != std::endian::little) {
      GTEST_SKIP() << "the captured dumps are little-endian";
    }
    // The command path over the same captured state.
    runner_.Set(kIpAddr, Fixture(std::string(kNamespace) + "/ip_addr.txt"));
    runner_.Set(kIpLink, Fixture(std::string(kNamespace) + "/ip_link.txt"));
    // host_ points at paths_, so this assignment is enough to send MAC lookups to the captured
    // sysfs tree.
    paths_ = HostPaths().With(HostPaths::kSys, FixturePath(std::string(kNamespace) + "/sys"));
    route_->dumps = CapturedDumps(kNamespace);
  }

  // Hands in the fake dumper in every case; whether it is opened depends on use_commands in the
  // given host.
  std::unique_ptr<LinuxNetworkCollector> MakeReader(const HostContext& host,
                                                    std::vector<std::string> include = {}) {
    return NewLinuxNetworkCollector(host, kHost, std::move(include), false,
                                    logs_.Get("linux_network"),
                                    std::make_unique<FakeRouteDumper>(route_));
  }

  // Lets the collector use netlink. The runner stays the shared one, so commands run after a
  // fallback show up in runner_'s counts.
  HostContext ReaderHost() {
    HostContext host = host_;
    host.use_commands = false;
    return host;
  }

  std::shared_ptr<FakeRouteDumper::State> route_ = std::make_shared<FakeRouteDumper::State>();
};

// Runs both sources side by side with and without include patterns. The second pass adds the rate
// metrics to the comparison; the counters do not move, so those rates are zero.
TEST_F(NetworkReaderCollectorTest, DeliversWhatTheCommandsDeliverForTheSameState) {
  for (const std::vector<std::string>& include :
       {std::vector<std::string>{}, std::vector<std::string>{"eth", "caf"}}) {
    SCOPED_TRACE(include.size());
    auto commands =
        NewLinuxNetworkCollector(host_, kHost, include, false, logs_.Get("linux_network"));
    auto reader = MakeReader(ReaderHost(), include);
    for (int pass = 0; pass < 2; ++pass) {
      const auto by_commands = Delivered(MustCollect(*commands));
      const int ip_calls = runner_.CountCalls(kIpAddr);
      const auto by_reader = Delivered(MustCollect(*reader));
      EXPECT_EQ(runner_.CountCalls(kIpAddr), ip_calls);  // the reader ran no command
      EXPECT_EQ(by_reader, by_commands);
      // Guards against two nearly empty results passing as equal.
      EXPECT_GT(by_reader.size(), 4u);
      // Advanced after both collectors have run, so they see the same time and the same interval.
      clock_.Advance(60s);
    }
  }
  // Two include lists with two passes each, all from the command-based collector.
  EXPECT_EQ(runner_.CountCalls(kIpLink), 4);
  EXPECT_EQ(runner_.CountCalls(kIfconfig), 0);
  EXPECT_THAT(logs_.Err(), Not(HasSubstr("Cannot read")));
}

// Edits one counter inside the raw dump, so the whole way from netlink bytes to delivered rate is
// exercised.
TEST_F(NetworkReaderCollectorTest, ReaderRatesFollowTheDumps) {
  auto reader = MakeReader(ReaderHost());
  MustCollect(*reader);
  // A later state: eth0's first link message carries 6090 more received
  // bytes (rx_bytes of IFLA_STATS64 follows rx_packets and tx_packets).
  const std::vector<NetlinkLink> links = DecodeLinks(route_->dumps->links);
  auto eth0 = std::find_if(links.begin(), links.end(),
                           [](const NetlinkLink& l) { return l.name == "eth0"; });
  ASSERT_NE(eth0, links.end());
  // A reference into the shared state, so the edit is what the reader gets from its next dump.
  std::string& dump = route_->dumps->links;
  const uint64_t before = eth0->counters->RecvBytes;
  const uint64_t after = before + 6090;
  // The name is searched with its terminating zero, hence the explicit length of 5; that way
  // "eth0.10" cannot match. From there the first eight bytes equal to the old counter are taken.
  const size_t at = dump.find(std::string(reinterpret_cast<const char*>(&before), 8),
                              dump.find(std::string("eth0\0", 5)));
  ASSERT_NE(at, std::string::npos);
  // Eight bytes replace eight, so the length fields in the message and its attributes stay
  // correct.
  dump.replace(at, 8, std::string(reinterpret_cast<const char*>(&after), 8));

  clock_.Advance(60900ms);
  const auto r = MustCollect(*reader);
  EXPECT_EQ(Value(r, "Linux_abc.eth0", "recv_bytes"), "101");
  // An untouched neighbour staying at zero shows that the edit hit eth0's counter alone.
  EXPECT_EQ(Value(r, "Linux_abc.eth1", "recv_bytes"), "0");
  EXPECT_EQ(Value(r, kHost, "received_bytes"), "101");
}

// A socket that does not open is a milder case than a failing dump: the ip commands take over and
// ifconfig is not needed.
TEST_F(NetworkReaderCollectorTest, HostWithoutNetlinkFallsBackToTheCommandsForGood) {
  route_->open = Fail("socket(AF_NETLINK): Operation not permitted");
  auto reader = MakeReader(ReaderHost());
  auto first = MustCollect(*reader);
  // The commands served this pass already.
  EXPECT_EQ(first.configurations.GetValue("Linux_abc.eth0", "ip_address"), "10.0.2.15");
  EXPECT_EQ(runner_.CountCalls(kIpAddr), 1);
  clock_.Advance(60s);
  // Opening would succeed from now on, yet the count of opens below stays at 1 because the
  // decision is not revisited.
  route_->open = {};
  MustCollect(*reader);
  EXPECT_EQ(runner_.CountCalls(kIpAddr), 2);
  EXPECT_EQ(runner_.CountCalls(kIpLink), 2);
  EXPECT_EQ(route_->opens, 1);
  const std::string warn =
      "[WARN] [linux_network] Cannot read the route netlink socket (socket(AF_NETLINK): Operation "
      "not permitted); using `ip -f inet addr` and `ip -s link` instead";
  const std::string err = logs_.Err();
  EXPECT_THAT(err, HasSubstr(warn));
  EXPECT_EQ(err.find("Cannot read"), err.rfind("Cannot read"));
}

// The dumper is handed in but must stay untouched when the host asks for commands.
TEST_F(NetworkReaderCollectorTest, UseCommandsNeverOpensTheSocket) {
  auto collector = MakeReader(host_);  // use_commands: true
  MustCollect(*collector);
  EXPECT_EQ(route_->opens, 0);
  EXPECT_EQ(runner_.CountCalls(kIpAddr), 1);
  EXPECT_EQ(runner_.CountCalls(kIpLink), 1);
}

// Here the socket opens and the dump fails. That is treated like a failing ip command, with the
// same log message, so ifconfig follows directly and the ip commands are not tried in between.
TEST_F(NetworkReaderCollectorTest, FailingDumpSwitchesToIfconfigAsAFailingIpDoes) {
  route_->dumps = Fail("netlink link dump: receive: No buffer space available");
  auto reader = MakeReader(ReaderHost());
  const auto first = MustCollect(*reader);
  EXPECT_EQ(first.configurations.GetValue("Linux_abc.wg0", "ip_address"), std::nullopt);
  EXPECT_EQ(first.configurations.GetValue("Linux_abc.eth0", "mac_address"), "52:54:00:aa:bb:01");
  EXPECT_THAT(logs_.Err(), HasSubstr("[ERROR] [linux_network] ip addr failed, falling back to "
                                     "ifconfig: netlink link dump: receive: No buffer space "
                                     "available"));
  // The dumps are good again for the second pass, which still has to come from ifconfig.
  route_->dumps = CapturedDumps(kNamespace);
  clock_.Advance(60s);
  MustCollect(*reader);
  EXPECT_EQ(route_->opens, 1);
  EXPECT_EQ(runner_.CountCalls(kIfconfig), 2);
  EXPECT_EQ(runner_.CountCalls(kIpAddr), 0);
  EXPECT_THAT(logs_.Err(), Not(HasSubstr("Cannot read")));
}

// Broken dumps from a present socket: no fallback, no crash; what decodes
// is delivered, the rest is left out as `ip` leaves it out.
TEST_F(NetworkReaderCollectorTest, BrokenDumpsDeliverWhatDecodes) {
  const RouteDumps whole = CapturedDumps(kNamespace);
  // In order: nothing at all, links without addresses, a link dump cut in the middle, and bytes
  // that form no valid message.
  const std::vector<RouteDumps> broken = {
      {"", ""},
      {whole.links, ""},
      {whole.links.substr(0, whole.links.size() / 2), whole.addresses},
      {std::string(64, '\xff'), whole.addresses},
  };
  for (const RouteDumps& dumps : broken) {
    route_->dumps = dumps;
    auto reader = MakeReader(ReaderHost());
    const auto r = MustCollect(*reader);
    EXPECT_LT(r.architectures.size(), 8u);
    // The host's MAC property exists even when no interface was decoded.
    EXPECT_TRUE(r.configurations.GetValue(kHost, "mac_address").has_value());
  }
  EXPECT_EQ(runner_.CountCalls(kIpAddr), 0);
  EXPECT_EQ(runner_.CountCalls(kIfconfig), 0);
  EXPECT_THAT(logs_.Err(), IsEmpty());
}

// This machine: `ip` and the kernel's netlink back to back. Only counters
// may move, and only forwards: the command's reading lies between two
// netlink readings.
TEST(NetworkLiveTest, NetlinkMatchesIpOnThisMachine) {
  CommandRunner& runner = DefaultCommandRunner();
  auto dumper = NewKernelRouteDumper();
  // A machine without the socket or a working ip command is skipped, not failed, since the
  // comparison needs both.
  if (!dumper->Open()) GTEST_SKIP() << "no route netlink socket here";
  auto before = dumper->Dump();
  ASSERT_TRUE(before.has_value()) << before.error().message;
  auto addr = runner.Run({"ip", "-f", "inet", "addr"});
  auto link = runner.Run({"ip", "-s", "link"});
  if (!addr || !link) GTEST_SKIP() << "no working ip command here";
  ASSERT_TRUE(dumper->Open().has_value());
  auto after = dumper->Dump();
  ASSERT_TRUE(after.has_value()) << after.error().message;

  // The interfaces found by ip select what is taken from the other listings, so all the maps below
  // cover the same names.
  const DeviceMap devices = ParseIPAddr(*addr, nullptr);
  const std::vector<NetlinkLink> links_before = DecodeLinks(before->links);
  const std::vector<NetlinkLink> links_after = DecodeLinks(after->links);
  EXPECT_EQ(IPv4Devices(links_before, DecodeIPv4Addresses(before->addresses), nullptr), devices);
  EXPECT_EQ(IPv4Devices(links_after, DecodeIPv4Addresses(after->addresses), nullptr), devices);

  const CounterMap by_ip = ParseIPLink(*link, devices);
  const CounterMap low = LinkCounters(links_before, devices);
  const CounterMap high = LinkCounters(links_after, devices);
  // Equal sizes are asserted first because at() in the loop throws for a name that is absent.
  ASSERT_EQ(low.size(), by_ip.size());
  ASSERT_EQ(high.size(), by_ip.size());
  for (const auto& [name, c] : by_ip) {
    SCOPED_TRACE(name);
    // The later reading is asked about the earlier one: ip's counters against the first dump, then
    // the second dump's counters against ip's.
    EXPECT_FALSE(c.DidCounterReset(low.at(name)));
    EXPECT_FALSE(high.at(name).DidCounterReset(c));
  }

  // A context left at its defaults, used only to look up MACs on this machine and compare them
  // with those from netlink; no pass is collected.
  HostContext host;
  LogCapture logs;
  LinuxNetworkCollector collector(host, kHost, {}, false, logs.Get("linux_network"));
  std::set<std::string> names;
  for (const auto& entry : devices) names.insert(entry.first);
  EXPECT_EQ(LinkMacs(links_after, devices), collector.GetMacAdresses(names));
}

}  // namespace
}  // namespace vestro
