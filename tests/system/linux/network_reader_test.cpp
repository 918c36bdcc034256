/*
 * Checks that decoding raw route netlink dumps gives the same devices, counters, MACs and lower
 * devices as parsing the text ip prints for the same state. Dumps are either captured fixtures or
 * assembled by small helpers from attributes and messages. Both kinds go through DecodeLinks and
 * DecodeIPv4Addresses; IPv4Devices then joins links and addresses, and LinkCounters and LinkMacs
 * look up the devices of such a map. Two results that are both empty or equally wrong would still
 * compare equal, so further tests pin literal values. The last test feeds damaged dumps and checks
 * what survives.
 */
#include "agent/system/linux/network_reader.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "agent/utils/strings.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using ::testing::IsEmpty;
using ::vestro::testing::Fixture;
using ::vestro::testing::FixturePath;

// --- A small builder of route netlink dumps -------------------------------

template <typename T>
std::string Bytes(const T& value) {
  // Copies the object as it lies in memory, in the host's byte order, which netlink uses for its
  // headers and counters. T has to be a plain struct or integer; a type holding pointers would
  // yield addresses, not contents.
  return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Netlink aligns messages and attributes to 4 bytes: 9 bytes grow to 12, while 12 stay 12. The
// next record is looked for at the aligned offset, so a missing pad would shift everything after
// it.
std::string Pad(std::string bytes) {
  bytes.resize(NLMSG_ALIGN(bytes.size()), '\0');
  return bytes;
}

// The length field counts the 4-byte header and the payload but not the padding. For the name
// "eth0" the payload is 5 bytes with its terminator, the length says 9, and 12 bytes are written.
std::string Attr(uint16_t type, const std::string& payload) {
  rtattr header{static_cast<unsigned short>(RTA_LENGTH(payload.size())), type};
  return Pad(Bytes(header) + payload);
}

std::string Name(uint16_t type, const std::string& name) {
  return Attr(type, name + std::string(1, '\0'));
}

std::string U32(uint16_t type, uint32_t value) { return Attr(type, Bytes(value)); }

// The arguments run packets before bytes, as in the kernel struct, whereas NetworkCounters starts
// with bytes: Stats64(1, 2, 3, 4) decodes to {3, 4, 1, 2}.
std::string Stats64(uint64_t rx_packets, uint64_t tx_packets, uint64_t rx_bytes,
                    uint64_t tx_bytes) {
  rtnl_link_stats64 s{};
  s.rx_packets = rx_packets;
  s.tx_packets = tx_packets;
  s.rx_bytes = rx_bytes;
  s.tx_bytes = tx_bytes;
  return Attr(IFLA_STATS64, Bytes(s));
}

// A link built with this attribute alone, such as eth2 in the first hand-made case, shows that the
// decoder uses the 32-bit counters when no 64-bit ones are present.
std::string Stats32(uint32_t rx_packets, uint32_t tx_packets, uint32_t rx_bytes,
                    uint32_t tx_bytes) {
  rtnl_link_stats s{};
  s.rx_packets = rx_packets;
  s.tx_packets = tx_packets;
  s.rx_bytes = rx_bytes;
  s.tx_bytes = tx_bytes;
  return Attr(IFLA_STATS, Bytes(s));
}

std::string Mac(const std::string& bytes) { return Attr(IFLA_ADDRESS, bytes); }

// The header length covers the 16-byte header and the body but not the pad after it:
// Message(RTM_NEWLINK, "abc") says 19 and takes 20 bytes. NLM_F_MULTI marks one part of a dump
// that runs until NLMSG_DONE.
std::string Message(uint16_t type, const std::string& body) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = NLM_F_MULTI;
  header.nlmsg_seq = 1;
  return Pad(Bytes(header) + body);
}

// The index ties a link to the rest of the dumps: Address uses the same number, and IFLA_LINK or
// IFLA_MASTER of another link refer to it. The struct is padded first because attributes start at
// an aligned offset.
std::string Link(int32_t index, unsigned flags, const std::string& attrs) {
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  info.ifi_type = 1;  // ARPHRD_ETHER
  info.ifi_index = index;
  info.ifi_flags = flags;
  return Message(RTM_NEWLINK, Pad(Bytes(info)) + attrs);
}

// The interface is given by index, so its name has to come from the link dump. The fixed prefix
// length of 24 matches the "/24" in the hand-written ip text.
std::string Address(uint32_t index, const std::string& attrs, uint8_t family = AF_INET) {
  ifaddrmsg info{};
  info.ifa_family = family;
  info.ifa_prefixlen = 24;
  info.ifa_index = index;
  return Message(RTM_NEWADDR, Pad(Bytes(info)) + attrs);
}

// Writes the octets first to last, which is network byte order on any host. The braces build the
// string from four characters, so zero octets are kept.
std::string Ip4(uint16_t type, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return Attr(type, std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                                static_cast<char>(d)});
}

// Ends a dump with a 4-byte status of 0. Messages placed after it are ignored, as the "after done"
// case shows.
std::string Done() { return Message(NLMSG_DONE, Bytes(int32_t{0})); }

constexpr unsigned kUp = 0x1 | 0x2 | 0x1000 | 0x10000;  // UP, BROADCAST, MULTICAST, LOWER_UP
// The explicit length is needed because the third byte is zero: without it the string would end
// after two bytes.
const std::string kEthMac("\x52\x54\x00\xaa\xbb\x01", 6);

std::unique_ptr<re2::RE2> Pattern(const std::string& text) {
  return text.empty() ? nullptr : std::make_unique<re2::RE2>(text);
}

// The MAC the command path reads from <root>/sys/class/net/<name>/address.
MacMap MacFiles(const std::string& root, const DeviceMap& devices) {
  MacMap macs;
  for (const auto& [name, _] : devices) {
    std::ifstream in(root + "/sys/class/net/" + name + "/address");
    // A file that cannot be opened leaves "unknown", while an empty file gives an empty MAC,
    // because getline clears the string first. Either way the device gets an entry, so the result
    // has the same keys as devices.
    std::string mac = "unknown";
    if (in) std::getline(in, mac);
    macs[name] = mac;
  }
  return macs;
}

// A command's output as the runner hands it on (valid UTF-8).
std::string Printed(const std::string& text) { return ToValidUtf8(text); }

// --- Captured on this machine ---------------------------------------------

// Each directory holds the two dumps and what `ip -f inet addr` and
// `ip -s link` printed for the same state, and the MAC files
// (tests/fixtures/network/native/capture.sh).
TEST(NetworkReaderTest, CapturedDumpsGiveWhatTheIpParsersGive) {
  // The captured bytes hold integers in the order of the machine they came from. The hand-made
  // dumps are built in host order and need no such check.
  if constexpr (std::endian::native != std::endian::little) {
    GTEST_SKIP() << "the captured dumps are little-endian";
  }
  for (const std::string dir : {"network/native/host", "network/native/namespace"}) {
    const std::vector<NetlinkLink> links = DecodeLinks(Fixture(dir + "/links.bin"));
    const std::vector<NetlinkAddress> addresses =
        DecodeIPv4Addresses(Fixture(dir + "/addresses.bin"));
    // The first entry turns the filter off, the second matches parts of names, and the third takes
    // one exact name and one that is not plain ASCII.
    for (const std::string include : {"", "eth|bond", "^x$|caf"}) {
      SCOPED_TRACE(dir + " include=" + include);
      const auto pattern = Pattern(include);
      // The devices found in the text are also the input of the counter and MAC checks below, so a
      // wrong address choice in the decoder fails once and does not spread to them.
      const DeviceMap devices = ParseIPAddr(Printed(Fixture(dir + "/ip_addr.txt")), pattern.get());
      EXPECT_EQ(IPv4Devices(links, addresses, pattern.get()), devices);
      EXPECT_EQ(LinkCounters(links, devices),
                ParseIPLink(Printed(Fixture(dir + "/ip_link.txt")), devices));
      EXPECT_EQ(LinkMacs(links, devices), MacFiles(FixturePath(dir), devices));
    }
    EXPECT_EQ(LinkLowerDevices(links), ParseIPLowerDevices(Printed(Fixture(dir + "/ip_link.txt"))))
        << dir;
  }
}

// What the namespace capture holds, so the comparison above cannot pass
// on two empty results.
TEST(NetworkReaderTest, NamespaceCaptureCoversStackedDownAndOddlyNamedLinks) {
  if constexpr (std::endian::native != std::endian::little) {
    GTEST_SKIP() << "the captured dumps are little-endian";
  }
  const std::vector<NetlinkLink> links = DecodeLinks(Fixture("network/native/namespace/links.bin"));
  const DeviceMap devices = IPv4Devices(
      links, DecodeIPv4Addresses(Fixture("network/native/namespace/addresses.bin")), nullptr);
  // eth0's first of two addresses; "eth0.10@if4" (peer in another
  // namespace) and "a@b" cut at "@"; down0 is down but has an address;
  // noip0 has none; docker0 never.
  EXPECT_EQ(devices, (DeviceMap{{"a", "10.31.0.1"},
                                {"bad\xEF\xBF\xBD", "10.40.0.1"},
                                {"caf\xc3\xa9", "10.30.0.1"},
                                {"down0", "192.168.7.1"},
                                {"eth0", "10.0.2.15"},
                                {"eth0.10", "10.10.0.5"},
                                {"eth1", "10.0.3.1"},
                                {"x", "10.41.0.1"}}));
  const CounterMap counters = LinkCounters(links, devices);
  EXPECT_EQ(counters.at("eth0"), (NetworkCounters{516, 516, 6, 6}));
  // "bad\377" reads as "bad\uFFFD", as the runner hands it on; no file
  // and no link has that name, so its MAC is "unknown", as is a@b's ("a").
  EXPECT_EQ(counters.count("bad\xEF\xBF\xBD"), 1u);
  EXPECT_EQ(LinkMacs(links, devices).at("bad\xEF\xBF\xBD"), "unknown");
  EXPECT_EQ(LinkMacs(links, devices).at("a"), "unknown");
  // Rules out a LinkMacs that answers "unknown" for every name, which the two lines above would
  // accept.
  EXPECT_NE(LinkMacs(links, devices).at("eth0"), "unknown");
}

// --- Hand-made: what this machine cannot build ----------------------------

struct HandMade {
  // One network state written down twice, as dumps and as the text ip prints. A change to a link
  // or an address has to be made in both halves, or the comparison fails.
  std::string name;
  std::string links, addresses;  // dumps
  std::string ip_addr, ip_link;  // what `ip` prints for them
};

// HandMadeCasesHoldWhatTheyClaim picks the cases by position, 0 to 2, so a new case belongs at the
// end.
std::vector<HandMade> HandMadeCases() {
  const std::string header_tail = " mtu 1500 qdisc fq_codel state UP group default qlen 1000\n";
  const std::string rx = "    RX:  bytes packets errors dropped  missed   mcast           \n";
  const std::string tx = "    TX:  bytes packets errors dropped carrier collsns           \n";
  // Takes the values in the order ip prints them: receive bytes, receive packets, transmit bytes,
  // transmit packets. That is not the order of Stats64, so for eth0 Stats64(987654, 654321,
  // 1234567890, 987654321) pairs with counters(1234567890, 987654, 987654321, 654321).
  auto counters = [&](uint64_t rxb, uint64_t rxp, uint64_t txb, uint64_t txp) {
    return rx + "    " + std::to_string(rxb) + " " + std::to_string(rxp) + "      0       0\n" +
           tx + "    " + std::to_string(txb) + " " + std::to_string(txp) + "      0       0\n";
  };
  const std::string ether = "    link/ether 52:54:00:aa:bb:01 brd ff:ff:ff:ff:ff:ff\n";
  const std::string lft = "       valid_lft forever preferred_lft forever\n";

  std::vector<HandMade> cases;
  // A VLAN on eth0 with its own address, eth0 with two, eth1 without IPv4,
  // a link that is down, and a 32-bit-only counter set.
  cases.push_back(HandMade{
      "vlan_two_addresses_no_ipv4_down",
      Link(2, kUp,
           Name(IFLA_IFNAME, "eth0") + Mac(kEthMac) +
               Stats64(987654, 654321, 1234567890, 987654321)) +
          Link(3, 0x2 | 0x1000, Name(IFLA_IFNAME, "eth1") + Mac(kEthMac) + Stats64(1, 2, 3, 4)) +
          Link(4, 0x2 | 0x1000,
               Name(IFLA_IFNAME, "eth2") + Mac(kEthMac) + Stats32(10, 20, 3000, 4000)) +
          Link(6, kUp,
               Name(IFLA_IFNAME, "eth0.10") + U32(IFLA_LINK, 2) + Mac(kEthMac) +
                   Stats64(15000, 8000, 20000000, 10000000)) +
          Done(),
      Address(2, Ip4(IFA_ADDRESS, 10, 0, 2, 15) + Ip4(IFA_LOCAL, 10, 0, 2, 15)) +
          Address(2, Ip4(IFA_ADDRESS, 10, 0, 2, 99) + Ip4(IFA_LOCAL, 10, 0, 2, 99)) +
          Address(4, Ip4(IFA_ADDRESS, 10, 4, 0, 1)) +
          Address(6, Ip4(IFA_LOCAL, 10, 10, 0, 5) + Ip4(IFA_ADDRESS, 10, 10, 0, 1)) + Done(),
      "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP>" + header_tail +
          "    inet 10.0.2.15/24 scope global eth0\n" + lft +
          "    inet 10.0.2.99/24 scope global secondary eth0\n" + lft +
          "4: eth2: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN group default\n" +
          "    inet 10.4.0.1/24 scope global eth2\n" + lft +
          "6: eth0.10@eth0: <BROADCAST,MULTICAST,UP,LOWER_UP>" + header_tail +
          "    inet 10.10.0.5 peer 10.10.0.1/24 scope global eth0.10\n" + lft,
      "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP>" + header_tail + ether +
          counters(1234567890, 987654, 987654321, 654321) +
          "3: eth1: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN mode DEFAULT\n" + ether +
          counters(3, 1, 4, 2) +
          "4: eth2: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN mode DEFAULT\n" + ether +
          counters(3000, 10, 4000, 20) + "6: eth0.10@eth0: <BROADCAST,MULTICAST,UP,LOWER_UP>" +
          header_tail + ether + counters(20000000, 15000, 10000000, 8000)});
  // Odd names: one `ip` refuses (16 bytes), one without IFLA_IFNAME
  // ("if7"), a veth whose peer is in another namespace, names that begin
  // with "@", a master that is not UTF-8, a link without counters.
  cases.push_back(HandMade{
      "odd_names",
      Link(5, kUp, Name(IFLA_IFNAME, "abcdefghijklmnop") + Stats64(1, 1, 1, 1)) +
          Link(7, kUp, Stats64(7, 7, 700, 700)) +
          Link(8, kUp,
               Name(IFLA_IFNAME, "p\xc3\xa9") + U32(IFLA_LINK, 9) + U32(IFLA_LINK_NETNSID, 0) +
                   Stats64(8, 8, 800, 800)) +
          Link(9, kUp, Name(IFLA_IFNAME, "@q") + Stats64(9, 9, 900, 900)) +
          Link(10, kUp, Name(IFLA_IFNAME, "q") + Stats64(10, 10, 1000, 1000)) +
          Link(11, kUp, Name(IFLA_IFNAME, "m\xff") + Stats64(0, 0, 0, 0)) +
          Link(12, kUp,
               Name(IFLA_IFNAME, "slave0") + U32(IFLA_MASTER, 11) + Stats64(12, 12, 1200, 1200)) +
          Link(13, kUp, Name(IFLA_IFNAME, "nostats")) +
          Link(14, kUp, Name(IFLA_IFNAME, "@") + U32(IFLA_LINK, 10) + Stats64(14, 14, 1400, 1400)) +
          Done(),
      Address(5, Ip4(IFA_LOCAL, 10, 5, 0, 1)) + Address(7, Ip4(IFA_LOCAL, 10, 7, 0, 1)) +
          Address(8, Ip4(IFA_LOCAL, 10, 8, 0, 1)) + Address(10, Ip4(IFA_LOCAL, 10, 10, 0, 1)) +
          Address(12, Ip4(IFA_LOCAL, 10, 12, 0, 1)) + Address(13, Ip4(IFA_LOCAL, 10, 13, 0, 1)) +
          Address(13, Ip4(IFA_LOCAL, 10, 99, 0, 1), AF_INET6) + Done(),
      "7: if7: <BROADCAST,MULTICAST,UP,LOWER_UP>" + header_tail +
          "    inet 10.7.0.1/24 scope global if7\n" + lft +
          "8: p\xc3\xa9@if9: <BROADCAST,MULTICAST,UP,LOWER_UP>" + header_tail +
          "    inet 10.8.0.1/24 scope global p\xc3\xa9\n" + lft +
          "10: q: <BROADCAST,MULTICAST,UP,LOWER_UP>" + header_tail +
          "    inet 10.10.0.1/24 scope global q\n" + lft +
          "12: slave0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel master m\xff "
          "state UP\n" +
          "    inet 10.12.0.1/24 scope global slave0\n" + lft +
          "13: nostats: <BROADCAST,MULTICAST,UP,LOWER_UP>" + header_tail +
          "    inet 10.13.0.1/24 scope global nostats\n" + lft,
      "7: if7: <BROADCAST,MULTICAST,UP,LOWER_UP>" + header_tail + ether + counters(700, 7, 700, 7) +
          "8: p\xc3\xa9@if9: <BROADCAST,MULTICAST,UP,LOWER_UP>" + header_tail +
          "    link/ether 52:54:00:aa:bb:01 brd ff:ff:ff:ff:ff:ff link-netnsid 0\n" +
          counters(800, 8, 800, 8) + "9: @q: <BROADCAST,MULTICAST,UP,LOWER_UP>" + header_tail +
          ether + counters(900, 9, 900, 9) + "10: q: <BROADCAST,MULTICAST,UP,LOWER_UP>" +
          header_tail + ether + counters(1000, 10, 1000, 10) +
          "11: m\xff: <BROADCAST,MULTICAST,UP,LOWER_UP>" + header_tail + ether +
          counters(0, 0, 0, 0) +
          "12: slave0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel master m\xff "
          "state UP\n" +
          ether + counters(1200, 12, 1200, 12) + "13: nostats: <BROADCAST,MULTICAST,UP,LOWER_UP>" +
          header_tail + ether + "14: @@q: <BROADCAST,MULTICAST,UP,LOWER_UP>" + header_tail + ether +
          counters(1400, 14, 1400, 14)});
  // Stacked links: eth0 without IPv4 under a VLAN and a macvlan, a bond
  // whose member has no address under a VLAN, a tunnel on no link.
  cases.push_back(HandMade{
      "stacked",
      Link(2, kUp, Name(IFLA_IFNAME, "eth0") + Mac(kEthMac) + Stats64(1, 1, 100, 100)) +
          Link(3, kUp,
               Name(IFLA_IFNAME, "eth1") + U32(IFLA_MASTER, 5) + Mac(kEthMac) +
                   Stats64(3, 3, 300, 300)) +
          Link(5, kUp, Name(IFLA_IFNAME, "bond0") + Mac(kEthMac) + Stats64(5, 5, 500, 500)) +
          Link(6, kUp,
               Name(IFLA_IFNAME, "bond0.5") + U32(IFLA_LINK, 5) + Mac(kEthMac) +
                   Stats64(6, 6, 600, 600)) +
          Link(7, kUp,
               Name(IFLA_IFNAME, "eth0.10") + U32(IFLA_LINK, 2) + Mac(kEthMac) +
                   Stats64(7, 7, 700, 700)) +
          Link(8, kUp,
               Name(IFLA_IFNAME, "mv0") + U32(IFLA_LINK, 2) + Mac(kEthMac) +
                   Stats64(8, 8, 800, 800)) +
          Link(9, kUp, Name(IFLA_IFNAME, "gre1") + U32(IFLA_LINK, 0) + Stats64(9, 9, 900, 900)) +
          Done(),
      Address(5, Ip4(IFA_LOCAL, 10, 5, 0, 1)) + Address(6, Ip4(IFA_LOCAL, 10, 6, 0, 1)) +
          Address(7, Ip4(IFA_LOCAL, 10, 7, 0, 1)) + Address(8, Ip4(IFA_LOCAL, 10, 8, 0, 1)) +
          Address(9, Ip4(IFA_LOCAL, 10, 9, 0, 1)) + Done(),
      "5: bond0: <BROADCAST,MULTICAST,MASTER,UP,LOWER_UP>" + header_tail +
          "    inet 10.5.0.1/24 scope global bond0\n" + lft +
          "6: bond0.5@bond0: <BROADCAST,MULTICAST,UP,LOWER_UP>" + header_tail +
          "    inet 10.6.0.1/24 scope global bond0.5\n" + lft +
          "7: eth0.10@eth0: <BROADCAST,MULTICAST,UP,LOWER_UP>" + header_tail +
          "    inet 10.7.0.1/24 scope global eth0.10\n" + lft +
          "8: mv0@eth0: <BROADCAST,MULTICAST,UP,LOWER_UP>" + header_tail +
          "    inet 10.8.0.1/24 scope global mv0\n" + lft +
          "9: gre1@NONE: <POINTOPOINT,NOARP,UP,LOWER_UP>" + header_tail +
          "    inet 10.9.0.1/24 scope global gre1\n" + lft,
      "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP>" + header_tail + ether +
          counters(100, 1, 100, 1) +
          "3: eth1: <BROADCAST,MULTICAST,SLAVE,UP,LOWER_UP> mtu 1500 qdisc fq_codel master bond0 "
          "state UP\n" +
          ether + counters(300, 3, 300, 3) + "5: bond0: <BROADCAST,MULTICAST,MASTER,UP,LOWER_UP>" +
          header_tail + ether + counters(500, 5, 500, 5) +
          "6: bond0.5@bond0: <BROADCAST,MULTICAST,UP,LOWER_UP>" + header_tail + ether +
          counters(600, 6, 600, 6) + "7: eth0.10@eth0: <BROADCAST,MULTICAST,UP,LOWER_UP>" +
          header_tail + ether + counters(700, 7, 700, 7) +
          "8: mv0@eth0: <BROADCAST,MULTICAST,UP,LOWER_UP>" + header_tail + ether +
          counters(800, 8, 800, 8) + "9: gre1@NONE: <POINTOPOINT,NOARP,UP,LOWER_UP>" + header_tail +
          "    link/gre 0.0.0.0 brd 0.0.0.0\n" + counters(900, 9, 900, 9)});
  return cases;
}

TEST(NetworkReaderTest, HandMadeDumpsGiveWhatTheIpParsersGive) {
  for (const HandMade& c : HandMadeCases()) {
    SCOPED_TRACE(c.name);
    const std::vector<NetlinkLink> links = DecodeLinks(c.links);
    const DeviceMap devices = ParseIPAddr(Printed(c.ip_addr), nullptr);
    // Without the two checks for content, a parser and a decoder that both find nothing would
    // agree.
    ASSERT_FALSE(devices.empty());
    EXPECT_EQ(IPv4Devices(links, DecodeIPv4Addresses(c.addresses), nullptr), devices);
    const CounterMap counters = ParseIPLink(Printed(c.ip_link), devices);
    ASSERT_FALSE(counters.empty());
    EXPECT_EQ(LinkCounters(links, devices), counters);
    EXPECT_EQ(LinkLowerDevices(links), ParseIPLowerDevices(Printed(c.ip_link)));
  }
}

TEST(NetworkReaderTest, HandMadeCasesHoldWhatTheyClaim) {
  const std::vector<HandMade> cases = HandMadeCases();
  // The expected values are written out in this test, so a mistake shared by the text parsers and
  // the decoder does not pass as agreement.
  const auto links = DecodeLinks(cases[0].links);
  const DeviceMap devices = IPv4Devices(links, DecodeIPv4Addresses(cases[0].addresses), nullptr);
  EXPECT_EQ(devices,
            (DeviceMap{{"eth0", "10.0.2.15"}, {"eth0.10", "10.10.0.5"}, {"eth2", "10.4.0.1"}}));
  const CounterMap counters = LinkCounters(links, devices);
  // eth2 is down yet still reported: Stats32(10, 20, 3000, 4000) becomes {3000, 4000, 10, 20}.
  EXPECT_EQ(counters.at("eth2"), (NetworkCounters{3000, 4000, 10, 20}));
  EXPECT_EQ(LinkMacs(links, devices).at("eth0.10"), "52:54:00:aa:bb:01");

  // Link 8 names lower device 9 together with a namespace id, so 9 is an index in another
  // namespace. This dump has its own link 9, "@q", which must not be taken for the peer; the ip
  // text says "if9".
  const auto odd = DecodeLinks(cases[1].links);
  const DeviceMap odd_devices = IPv4Devices(odd, DecodeIPv4Addresses(cases[1].addresses), nullptr);
  // The 16-byte name is not shown; "@q" and "@" on parent q ("@@q") both
  // read as "q" in `ip -s link`, and the last of the three wins.
  EXPECT_EQ(odd_devices.count("abcdefghijklmnop"), 0u);
  const CounterMap odd_counters = LinkCounters(odd, odd_devices);
  // Links 9, 10 and 14 carry 900, 1000 and 1400 receive bytes; a later value replaces the earlier
  // one and is not added to it.
  EXPECT_EQ(odd_counters.at("q").RecvBytes, 1400u);
  EXPECT_EQ(odd_counters.at("slave0").RecvBytes, 1200u);
  // A link without a counter attribute gets no entry, not a row of zeros.
  EXPECT_EQ(odd_counters.count("nostats"), 0u);
  EXPECT_EQ(odd_counters.at("p\xc3\xa9").RecvBytes, 800u);
  // The link q exists but has no IFLA_ADDRESS, which gives an empty MAC; "unknown" stands for a
  // name that matches no link.
  EXPECT_EQ(LinkMacs(odd, odd_devices).at("q"), "");

  // Lower devices: the VLANs' and the macvlan's parents; not the bond's
  // member, not a link on no device. Of the counted interfaces only the
  // VLAN over the bond is stacked on another counted one.
  const auto stacked = DecodeLinks(cases[2].links);
  const LowerMap lowers = LinkLowerDevices(stacked);
  EXPECT_EQ(lowers, (LowerMap{{"bond0.5", "bond0"}, {"eth0.10", "eth0"}, {"mv0", "eth0"}}));
  std::set<std::string> counted;
  for (const auto& [name, _] :
       IPv4Devices(stacked, DecodeIPv4Addresses(cases[2].addresses), nullptr)) {
    counted.insert(name);
  }
  EXPECT_EQ(counted, (std::set<std::string>{"bond0", "bond0.5", "eth0.10", "gre1", "mv0"}));
  // bond0.5 leads to bond0, which is counted. eth0.10 and mv0 lead to eth0, which has no address
  // and is not counted, and the walk ends there; gre1 and bond0 have nothing below them.
  EXPECT_EQ(CountedBelow(counted, lowers), std::set<std::string>{"bond0.5"});
}

// Broken input ends the walk or drops one record; what came before stays.
TEST(NetworkReaderTest, MalformedDumpsKeepWhatWasWhole) {
  const std::string eth0 =
      Link(2, kUp, Name(IFLA_IFNAME, "eth0") + Mac(kEthMac) + Stats64(1, 2, 3, 4));
  const std::string eth1 = Link(3, kUp, Name(IFLA_IFNAME, "eth1") + Stats64(5, 6, 7, 8));
  std::string overlong_attr = Link(4, kUp, Name(IFLA_IFNAME, "eth2") + Stats64(1, 1, 1, 1));
  // The stats attribute claims more bytes than the message holds.
  const uint16_t overlong = 0xffff;
  // The offset skips the message header, the link struct and the padded name, 16 + 16 + 12 = 44
  // bytes, and lands on the length field that opens the stats attribute. This holds as long as the
  // name comes first, which is also why the link keeps its name.
  std::memcpy(overlong_attr.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg)) +
                  Name(IFLA_IFNAME, "eth2").size(),
              &overlong, sizeof(overlong));
  std::string short_stats =
      Link(5, kUp, Name(IFLA_IFNAME, "eth3") + Attr(IFLA_STATS64, std::string(20, '\x01')));

  struct Case {
    std::string name;
    std::string dump;
    std::vector<std::string> names;
  };
  // The outcome depends on whether the next message can still be found. A length beyond the
  // remaining bytes or smaller than a header ends the walk, so eth1 after the 16 zero bytes is
  // lost. A message that is whole but of another type, or too short for ifinfomsg, is stepped over
  // and the link after it is read. A bad attribute affects its own message alone, so eth1 still
  // follows eth2.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"garbage", "\x01\x02\x03 not netlink at all, just text", {}},
      {"cut inside the second message", eth0 + eth1.substr(0, eth1.size() - 5), {"eth0"}},
      {"zero length header", eth0 + std::string(16, '\0') + eth1, {"eth0"}},
      {"after done", eth0 + Done() + eth1, {"eth0"}},
      {"other message types", Message(NLMSG_ERROR, std::string(20, '\0')) + eth1, {"eth1"}},
      {"attribute longer than its message", overlong_attr + eth1, {"eth2", "eth1"}},
      {"short ifinfomsg", Message(RTM_NEWLINK, "abc") + eth0, {"eth0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names;
    for (const NetlinkLink& link : DecodeLinks(c.dump)) names.push_back(link.name);
    EXPECT_EQ(names, c.names);
    // The same bytes go through the address decoder: link messages are not address records, and
    // the damage must not turn them into any.
    EXPECT_THAT(DecodeIPv4Addresses(c.dump), IsEmpty());
  }
  // The overlong attribute is dropped with what follows it in that message.
  EXPECT_FALSE(DecodeLinks(overlong_attr)[0].counters.has_value());
  // A short counter attribute reads as zero-filled, as `ip` reads it.
  if constexpr (std::endian::native == std::endian::little) {
    // The 20 bytes fill receive packets and transmit packets, 8 bytes each, and the low 4 bytes of
    // receive bytes; transmit bytes stay 0. On a big-endian host the last 4 would land in the high
    // half, hence the condition.
    EXPECT_EQ(DecodeLinks(short_stats)[0].counters,
              (NetworkCounters{0x01010101, 0, 0x0101010101010101, 0x0101010101010101}));
  }
  // Short addresses are not filled up with zeros as short counters are: a payload of fewer than
  // the four bytes of an IPv4 address gives no record.
  EXPECT_THAT(DecodeIPv4Addresses(Address(2, Attr(IFA_LOCAL, "\x0a\x00")) + Done()), IsEmpty());
}

}  // namespace
}  // namespace vestro
