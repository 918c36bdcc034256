/*
 * Turns the text of `ip` and `ifconfig` into maps keyed by interface name, and compares counter
 * readings. For `ip`, the output is cut into one block per interface; ParseIPAddr has to run
 * before ParseIPLink, because its device map decides which blocks yield counters.
 * ParseIPLowerDevices reads the same headers for stacked links, and CountedBelow walks that map to
 * find traffic that is already counted further down. For `ifconfig`, ParseIfconfig gathers plain
 * text per interface, and SelectIfconfigInterfaces filters it and converts the numbers. The only
 * state shared between calls is the compiled expressions.
 */
#include "agent/system/linux/network_parser.h"

#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/utils/numbers.h"
#include "agent/utils/strings.h"

namespace vestro {
namespace {

RE2::Options QuietOptions() {
  RE2::Options options;
  // RE2 would otherwise write its own errors to the log, and these parsers are meant to log
  // nothing.
  options.set_log_errors(false);
  return options;
}

// The expressions of all parsers, compiled on first use and shared
// read-only afterwards (RE2 objects are safe for concurrent matching).
struct Patterns {
  // The white space demanded right after "inet" keeps "inet6" lines from matching.
  RE2 ip_inet{R"(\s+inet\s(\d{1,3}(?:\.\d{1,3}){3}))", QuietOptions()};
  // With (?s) a dot also crosses line ends, so the lazy gaps can skip whole lines. The name stops
  // at ":" or "@", and the first two numbers under each heading are bytes, then packets.
  RE2 ip_link{
      R"((?s)([^:@]+).*?\n.*?\n\s+RX:.*?\n\s+(\d+)\s+(\d+).*?\n\s+TX:.*?\n\s+(\d+)\s+(\d+))",
      QuietOptions()};
  RE2 hwaddr{R"(HWaddr ([0-9a-fA-F:]{17}))", QuietOptions()};
  RE2 inet_old{R"(inet addr:([0-9.]+))", QuietOptions()};
  RE2 inet_new{R"(inet ([0-9.]+))", QuietOptions()};
  RE2 inet6_old{R"(inet6 addr: ([0-9a-fA-F:]+))", QuietOptions()};
  // On an old-layout line "inet6 addr: fe80::1" this would capture "add", since those letters are
  // hex digits. inet6_old therefore has to be tried first, with the search ending there.
  RE2 inet6_new{R"(inet6 ([0-9a-fA-F:]+))", QuietOptions()};
  RE2 rx_packets{R"(RX packets:?\s?([0-9]+))", QuietOptions()};
  RE2 tx_packets{R"(TX packets:?\s?([0-9]+))", QuietOptions()};
  RE2 rx_bytes_old{R"(RX bytes:\s?([0-9]+))", QuietOptions()};
  // The newer layout prints packets and bytes on one line, so the direction has to be taken from
  // the "RX packets" in front of "bytes".
  RE2 rx_bytes_new{R"(RX packets.* bytes ([0-9]+))", QuietOptions()};
  RE2 tx_bytes_old{R"(TX bytes:\s?([0-9]+))", QuietOptions()};
  RE2 tx_bytes_new{R"(TX packets.* bytes ([0-9]+))", QuietOptions()};
  RE2 ether{R"(ether ([0-9a-fA-F:]{17}))", QuietOptions()};
};

const Patterns& P() {
  // The language initialises a function-local static once even when several threads arrive
  // together, so no lock is needed here.
  static const Patterns patterns;
  return patterns;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
  // of reading past its end.
  return text.substr(0, prefix.size()) == prefix;
}

bool Included(std::string_view name, const re2::RE2* include) {
  return include == nullptr || RE2::PartialMatch(name, *include);
}

uint64_t CounterOrZero(std::string_view text) {
  auto value = ParseUint64(text);
  return value ? *value : 0;
}

// Length of a block header "<digits>: " at the start of `line`, or 0.
size_t HeaderLength(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  // Both ":" and the space must follow the digits. "2: eth0" gives 3, the offset of "eth0", while
  // an indented line has no leading digit and gives 0.
  if (i == 0 || i + 1 >= line.size() || line[i] != ':' || line[i + 1] != ' ') return 0;
  return i + 2;
}

// Splits `ip` output into one block per interface: each block starts right
// after a line's leading "<index>: " and runs up to the start of the next
// such line (so it keeps its final newline). Text before the first header
// is dropped.
std::vector<std::string_view> SplitIPBlocks(std::string_view output) {
  // The blocks are views into `output`, so they are valid only as long as the caller's text is.
  std::vector<std::string_view> blocks;
  std::optional<size_t> start;
  size_t pos = 0;
  while (pos <= output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    const size_t header = HeaderLength(output.substr(pos, end - pos));
    if (header > 0) {
      // `pos` is still the start of the new header line, so the finished block excludes the next
      // interface's index.
      if (start) blocks.push_back(output.substr(*start, pos - *start));
      start = pos + header;
    }
    // Leaving here covers both a last line without a newline and the empty rest after a final one;
    // `pos` never passes the end of the text.
    if (end == output.size()) break;
    pos = end + 1;
  }
  if (start) blocks.push_back(output.substr(*start));
  return blocks;
}

std::string_view CutAt(std::string_view text, char sep) {
  const size_t at = text.find(sep);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

// Sets `field` from the first of `patterns` that matches.
void MatchFirst(std::string_view line, std::initializer_list<const RE2*> patterns,
                std::string& field) {
  // When nothing matches, `field` keeps what an earlier line gave it; when a later line matches,
  // its value replaces the earlier one.
  for (const RE2* re : patterns) {
    std::string value;
    if (RE2::PartialMatch(line, *re, &value)) {
      field = std::move(value);
      return;
    }
  }
}

// Tries every expression in turn; a later match overwrites an earlier one.
void MatchEach(std::string_view line, std::initializer_list<const RE2*> patterns,
               std::string& field) {
  for (const RE2* re : patterns) {
    std::string value;
    if (RE2::PartialMatch(line, *re, &value)) field = std::move(value);
  }
}

}  // namespace

NetworkCounters NetworkCounters::Diff(const NetworkCounters& other) const {
  // The subtraction is unsigned: 1000 then 1500 gives 500, but 1000 then 400 wraps to 2^64 - 600.
  // Check DidCounterReset first.
  return NetworkCounters{other.RecvBytes - RecvBytes, other.TransBytes - TransBytes,
                         other.RecvPackets - RecvPackets, other.TransPackets - TransPackets};
}

bool NetworkCounters::DidCounterReset(const NetworkCounters& prev) const {
  // One smaller field is enough to report a reset; equal values, as on an idle interface, are not
  // a reset.
  return RecvBytes < prev.RecvBytes || TransBytes < prev.TransBytes ||
         RecvPackets < prev.RecvPackets || TransPackets < prev.TransPackets;
}

std::string FormatCounters(const NetworkCounters& c) {
  // Doubled braces are how fmt writes a literal brace.
  return fmt::format("{{RecvBytes:{} TransBytes:{} RecvPackets:{} TransPackets:{}}}", c.RecvBytes,
                     c.TransBytes, c.RecvPackets, c.TransPackets);
}

std::string FormatInterfaceStats(const InterfaceStats& s) {
  return fmt::format(
      "{{Name:{} Inet:{} Inet6:{} TxBytes:{} RxBytes:{} TxPackets:{} RxPackets:{} MacAddress:{}}}",
      s.Name, s.Inet, s.Inet6, s.TxBytes, s.RxBytes, s.TxPackets, s.RxPackets, s.MacAddress);
}

bool IsContainerInterface(std::string_view name) {
  return StartsWith(name, "br-") || StartsWith(name, "docker") || StartsWith(name, "veth");
}

DeviceMap ParseIPAddr(std::string_view output, const re2::RE2* include) {
  DeviceMap devices;
  for (std::string_view block : SplitIPBlocks(output)) {
    const std::string_view full_name = CutAt(CutAt(block, '\n'), ':');
    if (IsContainerInterface(full_name)) continue;

    std::string address;
    for (std::string_view line : Lines(block)) {
      if (RE2::PartialMatch(line, P().ip_inet, &address)) break;
    }
    if (address.empty()) continue;

    // A VLAN or similar link is listed as "<name>@<parent>"; it is known,
    // reported and filtered by its own name.
    const std::string_view name = CutAt(full_name, '@');
    if (name.empty() || name == "lo") continue;
    if (!Included(name, include)) continue;
    // emplace keeps the entry already there, so if a name appears twice the first block's address
    // stays.
    devices.emplace(std::string(name), std::move(address));
  }
  return devices;
}

CounterMap ParseIPLink(std::string_view output, const DeviceMap& devices) {
  CounterMap counters;
  for (std::string_view block : SplitIPBlocks(output)) {
    std::string name, rx_bytes, rx_packets, tx_bytes, tx_packets;
    if (!RE2::PartialMatch(block, P().ip_link, &name, &rx_bytes, &rx_packets, &tx_bytes,
                           &tx_packets)) {
      continue;
    }
    if (IsContainerInterface(name)) continue;
    // The lookup uses the name without its "@" part, the same form ParseIPAddr uses for its keys.
    auto device = devices.find(name);
    if (device == devices.end() || device->second.empty()) continue;
    counters[name] = NetworkCounters{CounterOrZero(rx_bytes), CounterOrZero(tx_bytes),
                                     CounterOrZero(rx_packets), CounterOrZero(tx_packets)};
  }
  return counters;
}

bool SplitLowerDevice(std::string_view shown, std::string& name, std::string& lower) {
  const size_t at = shown.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view below = shown.substr(at + 1);
  // "eth0.10@eth0" passes and gives "eth0.10" and "eth0". The outputs are written only after this
  // check, so they stay untouched when the result is false.
  if (at == 0 || below.empty() || below == "NONE") return false;
  name = std::string(shown.substr(0, at));
  lower = std::string(below);
  return true;
}

LowerMap ParseIPLowerDevices(std::string_view output) {
  LowerMap lowers;
  for (std::string_view block : SplitIPBlocks(output)) {
    std::string name, lower;
    if (SplitLowerDevice(CutAt(CutAt(block, '\n'), ':'), name, lower)) {
      lowers.emplace(std::move(name), std::move(lower));
    }
  }
  return lowers;
}

std::set<std::string> CountedBelow(const std::set<std::string>& counted, const LowerMap& lower) {
  // Bounds the walk when the links form a longer loop that does not lead back to `name`, which the
  // checks below would not notice.
  constexpr int kMaxDepth = 8;
  std::set<std::string> below;
  for (const std::string& name : counted) {
    // `at` points into `counted` or `lower` instead of copying names; neither container changes
    // during the walk.
    const std::string* at = &name;
    for (int step = 0; step < kMaxDepth; ++step) {
      auto next = lower.find(*at);
      if (next == lower.end() || next->second == name) break;
      // Links that name each other are peers (the two ends of a veth
      // pair in this namespace), not one stacked on the other.
      auto back = lower.find(next->second);
      if (back != lower.end() && back->second == *at) break;
      at = &next->second;
      // With eth0 and eth0.10.20 counted, the walk from eth0.10.20 passes the uncounted eth0.10
      // and then meets eth0, so eth0.10.20 is inserted. The walk from eth0 finds no lower device
      // and inserts nothing.
      if (counted.contains(*at)) {
        below.insert(name);
        break;
      }
    }
  }
  return below;
}

std::vector<InterfaceStats> ParseIfconfig(std::string_view output) {
  const Patterns& p = P();
  std::vector<InterfaceStats> result;
  std::optional<InterfaceStats> current;

  for (std::string_view line : Lines(output)) {
    // This test comes before the one for a new interface. With `current` empty, the indented lines
    // of the loopback are then skipped instead of being added to the interface before it.
    if (line.empty() || StartsWith(line, "lo")) {
      current.reset();
      continue;
    }
    // The cast matters because isalnum is undefined for negative char values, which bytes above
    // 127 can be.
    if (std::isalnum(static_cast<unsigned char>(line.front()))) {
      InterfaceStats stats;
      const std::vector<std::string_view> fields = Fields(line);
      std::string_view name = fields.empty() ? std::string_view() : fields.front();
      if (!name.empty() && name.back() == ':') name.remove_suffix(1);
      stats.Name = std::string(name);
      std::string mac;
      if (RE2::PartialMatch(line, p.hwaddr, &mac)) stats.MacAddress = std::move(mac);
      // Replaces an interface that never showed both byte counters, which drops it.
      current = std::move(stats);
      continue;
    }
    if (!current) continue;

    const std::string_view text = TrimSpace(line);
    MatchFirst(text, {&p.inet_old, &p.inet_new}, current->Inet);
    MatchFirst(text, {&p.inet6_old, &p.inet6_new}, current->Inet6);
    MatchFirst(text, {&p.rx_packets}, current->RxPackets);
    MatchFirst(text, {&p.tx_packets}, current->TxPackets);
    // In the old layout one line carries both "RX bytes:" and "TX bytes:", so both directions are
    // tried on each line.
    MatchEach(text, {&p.rx_bytes_old, &p.rx_bytes_new}, current->RxBytes);
    MatchEach(text, {&p.tx_bytes_old, &p.tx_bytes_new}, current->TxBytes);
    MatchFirst(text, {&p.ether}, current->MacAddress);

    // In both layouts the byte counters come after the addresses, the MAC and the packet counts,
    // so those are already filled in. Resetting `current` keeps the remaining indented lines from
    // reporting the interface a second time.
    if (!current->RxBytes.empty() && !current->TxBytes.empty()) {
      result.push_back(std::move(*current));
      current.reset();
    }
  }
  return result;
}

IfconfigReading SelectIfconfigInterfaces(const std::vector<InterfaceStats>& interfaces,
                                         const re2::RE2* include) {
  IfconfigReading reading;
  for (const InterfaceStats& stats : interfaces) {
    if (stats.Name.empty() || stats.Name == "lo" || IsContainerInterface(stats.Name)) continue;
    if (!Included(stats.Name, include)) continue;
    if (stats.Inet.empty()) continue;
    reading.devices[stats.Name] = stats.Inet;
    // An interface without a MAC gets no entry at all, so a lookup in `macs` can miss a name that
    // `devices` holds.
    if (!stats.MacAddress.empty()) reading.macs[stats.Name] = stats.MacAddress;
    reading.counters[stats.Name] =
        NetworkCounters{CounterOrZero(stats.RxBytes), CounterOrZero(stats.TxBytes),
                        CounterOrZero(stats.RxPackets), CounterOrZero(stats.TxPackets)};
  }
  return reading;
}

}  // namespace vestro
