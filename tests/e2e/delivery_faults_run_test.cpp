// Delivery that nothing on a host or a server can stall, end to end: the
// agent binary on the fixture host (or on a copy of it made for the test)
// against recording receivers that cannot take a call, a host whose text is
// not UTF-8 and whose topology is larger than a server's message limit,
// kill -9 during an outage, a spool disk that is full, and servers slow to
// answer at the start.
//
// The service runs take real minutes (a pass starts on every minute
// boundary; a metric batch is made at every fifth pass); they wait on the
// receivers' records and the agent's log lines, never on a guessed time.
// Expected durations, each stated at its test: about 6, 3.5, a few seconds,
// 5 to 7, 3 to 4 and 2.5 minutes (21 to 23 minutes in all, mostly waiting).
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <array>
#include <chrono>
#include <ctime>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/agent_run.h"
#include "linux.grpc.pb.h"

namespace vestro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using receiver::RecordedCall;
using testing::CountOf;
using testing::DebugRun;
using testing::FixtureOverlay;
using testing::MountNamespace;
using testing::RunOptions;
using testing::ServiceAgent;
using testing::ServiceOptions;
using testing::TempDir;
using testing::WaitUntil;

const std::string kHost = testing::kFixtureHostUuid;
// The manager's DEBUG lines: "Adding metrics sample {<unix time> ..." when a
// pass buffers its sample, "Collected ... at <unix time>" when it has ended.
const std::string kManagerDebugYaml = "logging:\n  debug_components: [application]\n";

std::unique_ptr<receiver::Receiver> StartReceiver(receiver::Options options = {}) {
  options.address = "127.0.0.1:0";
  auto r = receiver::Receiver::Start(std::move(options));
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? std::move(*r) : nullptr;
}

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The first minute boundary at or after `t`, in Unix seconds.
int64_t CeilMinute(std::chrono::system_clock::time_point t) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return (ms + 59999) / 60000 * 60;
}

// "2026-12-16T03:41:00Z" in Unix seconds.
int64_t UnixOf(const std::string& iso) {
  std::tm tm{};
  if (!strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return -1;
  return timegm(&tm);
}

// The Unix times a log gives after `prefix` ("Adding metrics sample {").
std::vector<int64_t> LoggedTimes(const std::string& log, const std::string& prefix) {
  std::vector<int64_t> out;
  for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    out.push_back(std::strtoll(log.c_str() + at + prefix.size(), nullptr, 10));
  }
  return out;
}
std::vector<int64_t> BufferedPasses(const std::string& log) {
  return LoggedTimes(log, "Adding metrics sample {");
}
// The passes that ended: their sample was buffered and their data posted.
std::vector<int64_t> EndedPasses(const std::string& log) {
  std::vector<int64_t> out;
  static const std::regex line(R"(Collected \d+ metrics and \d+ architectures at (\d+))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::stoll((*it)[1].str()));
  }
  return out;
}

// The pass times of the host's samples in `calls` (metric batches), each as
// often as it came.
std::multiset<int64_t> SystemSampleTimes(const std::vector<RecordedCall>& calls) {
  std::multiset<int64_t> out;
  for (const auto& c : calls) {
    for (const auto& s : c.message.value("system_samples", json::array())) {
      out.insert(UnixOf(s.value("time", "")));
    }
  }
  return out;
}

// Every sample of `calls` (metric batches) as "kind item time", each as
// often as it came.
std::multiset<std::string> SampleKeys(const std::vector<RecordedCall>& calls) {
  std::multiset<std::string> out;
  for (const auto& c : calls) {
    for (const auto& [kind, samples] : c.message.items()) {
      if (!samples.is_array()) continue;
      for (const auto& s : samples) {
        out.insert(kind + " " + s.value("item_id", "") + " " + s.value("time", ""));
      }
    }
  }
  return out;
}

// What occurs more than once in `keys`.
template <typename T>
std::vector<T> Repeated(const std::multiset<T>& keys) {
  std::vector<T> out;
  for (auto it = keys.begin(); it != keys.end(); it = keys.upper_bound(*it)) {
    if (keys.count(*it) > 1) out.push_back(*it);
  }
  return out;
}

// The serialised size of a recorded call's message.
size_t WireSize(const RecordedCall& call) {
  const auto* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("linux.LinuxService");
  const auto* method = service ? service->FindMethodByName(call.method) : nullptr;
  if (!method) return 0;
  std::unique_ptr<google::protobuf::Message> m(google::protobuf::MessageFactory::generated_factory()
                                                   ->GetPrototype(method->input_type())
                                                   ->New());
  if (!google::protobuf::util::JsonStringToMessage(call.message.dump(), m.get()).ok()) return 0;
  return m->ByteSizeLong();
}

// The last `lines` lines of `text` (a debug run prints all it collected).
std::string Tail(const std::string& text, size_t lines = 40) {
  size_t at = text.size();
  for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) {
    at = text.rfind('\n', at - 1);
  }
  return at == std::string::npos ? text : text.substr(at + 1);
}

// Every call that `r` recorded with another status than OK, one a line.
std::string NotTaken(const receiver::Receiver& r) {
  std::string out;
  for (const auto& c : r.Calls()) {
    if (!c.ok()) out += c.method + " " + std::to_string(c.status) + " " + c.error + "\n";
  }
  return out;
}

// ---------------------------------------------------------------------------
// A topology the server never takes. About 6 minutes: five passes make the
// first batch; the topology is dropped a few rounds after its first try (the
// run goes on until then, 15 minutes at most).
// ---------------------------------------------------------------------------

TEST(DeliveryFaultsRunTest, ATopologyTheServerNeverTakesHoldsNoMetricBatchBack) {
  auto server = StartReceiver();
  ASSERT_TRUE(server);
  server->SetFailCode("SendArchitecture", 13);  // INTERNAL, as a server that cannot decode it
  TempDir dir;
  ServiceAgent agent(dir, {server->address()}, ServiceAgent::WithYaml(kManagerDebugYaml));
  // The topology steps aside, is tried in a few later rounds, then dropped
  // with one WARN naming the method and how often it was tried.
  auto dropped = [&] {
    const std::string err = agent.Err();
    for (size_t at = err.find("SendArchitecture"); at != std::string::npos;
         at = err.find("SendArchitecture", at + 1)) {
      const size_t start = err.rfind('\n', at) + 1;
      const std::string line = err.substr(start, err.find('\n', at) - start);
      if (line.find("WARN") != std::string::npos &&
          (line.find("tries") != std::string::npos || line.find("tried") != std::string::npos)) {
        return true;
      }
    }
    return false;
  };
  // Meanwhile every fifth pass makes a batch and sends it at once, not
  // behind the topology that waits: when a pass starts, the batches of the
  // passes before it have arrived. (A newer topology, made at a quarter
  // hour, replaces the waiting one: that alone may let one batch through.)
  size_t passes = 0;
  bool held = false;
  auto done_or_held = [&] {
    passes = CountOf(agent.Out(), "Collecting metrics at");
    const size_t due = passes == 0 ? 0 : (passes - 1) / 5;
    held = server->TakenCallsOf("SendMetricBatch").size() < due;
    return held || (passes >= 6 && dropped());
  };
  const bool ended = WaitUntil(done_or_held, 900s);
  ASSERT_FALSE(held) << "the batch of pass " << (passes - 1) / 5 * 5
                     << " had not arrived when pass " << passes
                     << " started; the server answered:\n"
                     << NotTaken(*server) << agent.Err();
  EXPECT_TRUE(ended) << "no WARN on dropping the topology after " << passes << " passes\n"
                     << agent.Err();
  const int64_t stop_ms = NowUnixMs();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(60s), 0) << agent.Out() << agent.Err();

  const auto batches = server->TakenCallsOf("SendMetricBatch");
  // Each batch of the run arrived within the pass that made it.
  for (const auto& b : batches) {
    if (b.received_unix_ms >= stop_ms) continue;  // the stop's own flush
    const auto times = SystemSampleTimes({b});
    ASSERT_FALSE(times.empty()) << b.line;
    EXPECT_LE(b.received_unix_ms, (*times.rbegin() + 55) * 1000) << b.line.substr(0, 300);
  }
  EXPECT_EQ(SystemSampleTimes({batches.front()}).size(), 5u);
  // Every pass's sample, once: the stop delivered the rest.
  const auto buffered = BufferedPasses(agent.Out());
  const auto received = SystemSampleTimes(batches);
  EXPECT_EQ(std::set<int64_t>(buffered.begin(), buffered.end()),
            std::set<int64_t>(received.begin(), received.end()));
  EXPECT_TRUE(Repeated(received).empty());
  EXPECT_TRUE(server->TakenCallsOf("SendArchitecture").empty());
  // The other calls went their way.
  EXPECT_FALSE(server->TakenCallsOf("SendItemProperties").empty());
}

// ---------------------------------------------------------------------------
// Text that is not UTF-8. About 3.5 minutes: two passes of both paths at
// once (the readers' CPU collector samples for a real minute), then a stop.
// ---------------------------------------------------------------------------

// A process of the user "b\xff" "d" (uid 4242), its command line holding a
// character beyond ASCII and bytes that are no UTF-8; `cpu_ticks` of user
// time. The command path's `ps` prints what ps prints for it in a UTF-8
// locale: "?" for each byte that belongs to no character, the user name
// included.
constexpr int kOddPid = 4242;
const std::string kOddUser = {'b', '\xff', 'd'};
const std::string kOddCmdline = std::string("/opt/caf\xc3\xa9/bin/worker") + '\0' +
                                "--tag=" + kOddUser + '\0' + "--x=\xfe\xfe" + '\0';
const std::string kOddCommandAsPsShowsIt = "/opt/caf\xc3\xa9/bin/worker --tag=b?d --x=??";

std::string OddStat(int cpu_ticks) {
  return fmt::format(
      "{} (worker) S 1 {} {} 0 -1 4194560 0 0 0 0 {} 100 0 0 20 0 1 0 3000 0 0 0 0 0 0 0 0 0 0 0 "
      "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
      kOddPid, kOddPid, kOddPid, cpu_ticks);
}

// The job listing and snapshot listing of the fake ps, with the process
// having used `cpu_seconds`.
std::string OddJobListing(int cpu_seconds) {
  return testing::Fixture("jobs/host_listing.txt") +
         fmt::format(" {} b?d      00:00:{:02}    1204  20000  8000 {}\n", kOddPid, cpu_seconds,
                     kOddCommandAsPsShowsIt);
}
std::string OddSnapshotListing() {
  return testing::Fixture("ps/host_snapshot.txt") +
         fmt::format(
             " {}     1 b?d       0.5  0.0  20000  8000 ?        Ss      1204 00:00:06 {}\n",
             kOddPid, kOddCommandAsPsShowsIt);
}

// A zone whose local hour starts at the Unix second `t`: the hourly process
// snapshot comes at the first pass in [t, t + 60).
std::string ZoneWithHourAt(int64_t t) {
  const int64_t east = (3600 - t % 3600) % 3600;
  return fmt::format("XYZ-00:{:02}:{:02}", east / 60, east % 60);
}

TEST(DeliveryFaultsRunTest, TextThatIsNotUtf8ReachesTheServerRepaired) {
  TempDir host_dir;
  FixtureOverlay overlay(host_dir);
  // The user's name comes from the name service, as ps gets it: a passwd of
  // the test's own, bound over this machine's for the agent alone.
  host_dir.Write("passwd", testing::ReadWholeFile("/etc/passwd") + kOddUser +
                               ":x:4242:4242::/nonexistent:/usr/sbin/nologin\n");
  std::string why;
  auto ns =
      MountNamespace::Create({MountNamespace::Bind(host_dir.Join("passwd"), "/etc/passwd")}, why);
  if (!ns) GTEST_SKIP() << "cannot bind a passwd over /etc/passwd in a mount namespace: " << why;

  overlay.WriteHost("proc/4242/stat", OddStat(500));
  overlay.WriteHost("proc/4242/status",
                    "Name:\tworker\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4242\n"
                    "Uid:\t4242\t4242\t4242\t4242\nGid:\t4242\t4242\t4242\t4242\n"
                    "VmPeak:\t20000 kB\nVmSize:\t20000 kB\nVmLck:\t0 kB\nVmRSS:\t8000 kB\n"
                    "Threads:\t1\n");
  overlay.WriteHost("proc/4242/cmdline", kOddCmdline);
  host_dir.Write("ps_jobs.txt", OddJobListing(6));
  host_dir.Write("ps_snapshot.txt", OddSnapshotListing());
  overlay.Command("ps", "case \"$*\" in\n  *ppid*) cat '" + host_dir.Join("ps_snapshot.txt") +
                            "' ;;\n  *) cat '" + host_dir.Join("ps_jobs.txt") + "' ;;\nesac\n");

  // The hourly snapshot at the pass on the second boundary from now (the
  // first or the second pass): a zone whose hour starts 30 s before it.
  const int64_t next_boundary = CeilMinute(std::chrono::system_clock::now());
  std::map<std::string, std::string> env = overlay.Env();
  env["LC_ALL"] = "C.UTF-8";
  env["TZ"] = ZoneWithHourAt(next_boundary + 30);
  // Jobs every pass (the first one takes the baseline), of processes older
  // than a minute.
  const std::string yaml = "process_collection:\n  interval_seconds: 60\n  min_uptime_minutes: 1\n";

  struct Path {
    const char* name;
    bool use_commands;
    std::unique_ptr<receiver::Receiver> server;
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<ServiceAgent> agent;
  };
  Path paths[] = {{"readers", false, StartReceiver(), std::make_unique<TempDir>(), nullptr},
                  {"commands", true, StartReceiver(), std::make_unique<TempDir>(), nullptr}};
  for (auto& p : paths) {
    ASSERT_TRUE(p.server);
    ServiceOptions options;
    options.use_commands = p.use_commands;
    options.extra_yaml = yaml;
    options.env = env;
    options.mount_namespace = ns->fd();
    p.agent = std::make_unique<ServiceAgent>(*p.dir, std::vector<std::string>{p.server->address()},
                                             options);
  }
  // Once both have taken their baseline, the process uses 10 s of CPU.
  for (auto& p : paths) {
    ASSERT_TRUE(
        WaitUntil([&] { return CountOf(p.agent->Out(), "First run - initializing") > 0; }, 150s))
        << p.name << "\n"
        << p.agent->Out() << p.agent->Err();
  }
  overlay.WriteHost("proc/4242/stat", OddStat(1500));
  std::filesystem::rename(host_dir.Write("ps_jobs.txt.new", OddJobListing(16)),
                          host_dir.Join("ps_jobs.txt"));
  // The pass that reported the job (the second, or the third should the
  // second come a second too early for the job interval) has buffered its
  // data, and the snapshot was sent (or refused): the stop sends that pass's
  // topology and properties, the job's among them.
  auto job_buffered = [](const std::string& out) {
    const size_t job = out.find("Building metrics for 1 top processes");
    return job != std::string::npos && out.find("syslogs to buffer", job) != std::string::npos;
  };
  for (auto& p : paths) {
    ASSERT_TRUE(WaitUntil(
        [&] {
          return job_buffered(p.agent->Out()) && !p.server->CallsOf("SendProcessSnapshots").empty();
        },
        300s))
        << p.name << ": the job and a process snapshot\n"
        << p.agent->Out() << p.agent->Err();
  }
  for (auto& p : paths) p.agent->Signal(SIGTERM);
  for (auto& p : paths) ASSERT_EQ(p.agent->Wait(60s), 0) << p.agent->Out() << p.agent->Err();

  const std::string job = kHost + "_job.4242";
  for (auto& p : paths) {
    SCOPED_TRACE(p.name);
    // Every call decoded under the receiver's strict check.
    EXPECT_EQ(NotTaken(*p.server), "") << p.agent->Err();
    json process = json::object();
    for (const auto& c : p.server->TakenCallsOf("SendProcessSnapshots")) {
      for (const auto& s : c.message.value("snapshots", json::array())) {
        for (const auto& q : s.value("processes", json::array())) {
          if (q.value("pid", 0) == kOddPid) process = q;
        }
      }
    }
    EXPECT_FALSE(process.empty()) << "no snapshot holding the process";
    EXPECT_EQ(process.value("user", ""), "b?d");
    EXPECT_EQ(process.value("command", ""), kOddCommandAsPsShowsIt);
    json properties = json::object();
    for (const auto& c : p.server->TakenCallsOf("SendItemProperties")) {
      const auto items = c.message.value("items", json::object());
      if (items.contains(job)) properties = items[job].value("properties", json::object());
    }
    EXPECT_FALSE(properties.empty()) << "no properties of the job " << job;
    EXPECT_EQ(properties.value("user", ""), "b?d");
    EXPECT_EQ(properties.value("command", ""), kOddCommandAsPsShowsIt);
    EXPECT_EQ(properties.value("pid", ""), "4242");
  }
}

// ---------------------------------------------------------------------------
// A topology larger than a server's message limit. A few seconds: one debug
// run through the fake commands, to both servers at once.
// ---------------------------------------------------------------------------

// `ip` output for `n` interfaces ("ens0", "ens1", ...) with `addresses`
// IPv4 addresses each: what `ip -f inet addr` and `ip -s link` print.
std::pair<std::string, std::string> ManyInterfaces(int n, int addresses) {
  std::string addr, link;
  for (int i = 0; i < n; ++i) {
    const std::string name = fmt::format("ens{}", i);
    addr += fmt::format(
        "{}: {}: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP group default "
        "qlen 1000\n",
        i + 2, name);
    for (int a = 0; a < addresses; ++a) {
      addr += fmt::format("    inet 10.{}.{}.{}/16 brd 10.{}.255.255 scope global {}\n", a, i / 250,
                          i % 250 + 1, a, name);
      addr += "       valid_lft forever preferred_lft forever\n";
    }
    link += fmt::format(
        "{}: {}: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP mode DEFAULT "
        "group default qlen 1000\n"
        "    link/ether 52:54:00:{:02x}:{:02x}:01 brd ff:ff:ff:ff:ff:ff\n"
        "    RX:  bytes packets errors dropped  missed   mcast\n"
        "    1234567890  987654      0       0       0     112\n"
        "    TX:  bytes packets errors dropped carrier collsns\n"
        "     987654321  654321      0       0       0       0\n",
        i + 2, name, (i >> 8) & 0xff, i & 0xff);
  }
  return {addr, link};
}

// What the calls of one method carried, item by item: topology records by
// item id, properties as "item key" pairs, samples as "kind item time" keys,
// each as often as it came.
std::multiset<std::string> TopologyIds(const std::vector<RecordedCall>& calls) {
  std::multiset<std::string> out;
  for (const auto& c : calls) {
    for (const auto& item : c.message.value("items", json::array())) {
      out.insert(item.value("item_id", ""));
    }
  }
  return out;
}
std::map<std::string, json> TopologyRecords(const std::vector<RecordedCall>& calls) {
  std::map<std::string, json> out;
  for (const auto& c : calls) {
    for (const auto& item : c.message.value("items", json::array())) {
      out[item.value("item_id", "")] = item;
    }
  }
  return out;
}
std::multiset<std::string> Properties(const std::vector<RecordedCall>& calls) {
  std::multiset<std::string> out;
  for (const auto& c : calls) {
    // Held by name: items() of a temporary would outlive it.
    const json items = c.message.value("items", json::object());
    for (const auto& [item, map] : items.items()) {
      const json properties = map.value("properties", json::object());
      for (const auto& [key, value] : properties.items()) {
        out.insert(item + " " + key + "=" + value.get<std::string>());
      }
    }
  }
  return out;
}

TEST(DeliveryFaultsRunTest, AServerWithA1MiBLimitGetsA3MiBTopologySplit) {
  TempDir dir;
  FixtureOverlay overlay(dir);
  const auto [addr, link] = ManyInterfaces(13000, 5);
  dir.Write("ip_addr.txt", addr);
  dir.Write("ip_link.txt", link);
  overlay.Command("ip", "case \"$*\" in\n  \"-f inet addr\") cat '" + dir.Join("ip_addr.txt") +
                            "' ;;\n  \"-s link\") cat '" + dir.Join("ip_link.txt") +
                            "' ;;\n  *) exit 1 ;;\nesac\n");
  auto whole = StartReceiver();
  receiver::Options limited_options;
  limited_options.max_receive_bytes = 1 << 20;
  auto limited = StartReceiver(limited_options);
  ASSERT_TRUE(whole && limited);
  TempDir run_dir;
  RunOptions options;
  options.env = overlay.Env();
  auto run = DebugRun(run_dir, {whole->address(), limited->address()}, options);
  ASSERT_EQ(run.status, 0) << Tail(run.out) << run.err;

  // One call to the server that takes it whole (below the agent's bound of
  // 4 MiB a call).
  const auto one = whole->TakenCallsOf("SendArchitecture");
  ASSERT_EQ(one.size(), 1u) << NotTaken(*whole);
  const size_t size = WireSize(one[0]);
  EXPECT_GT(size, size_t{5} << 19) << "the topology is meant to be about 3 MiB";
  EXPECT_LT(size, size_t{4} << 20) << "the topology is meant to be about 3 MiB";
  // Several to the one with a limit of 1 MiB, each within it, carrying the
  // same records: none lost, none twice.
  const auto parts = limited->TakenCallsOf("SendArchitecture");
  EXPECT_GE(parts.size(), 3u) << NotTaken(*limited) << Tail(run.out) << run.err;
  for (const auto& p : parts) EXPECT_LE(WireSize(p), size_t{1} << 20);
  EXPECT_EQ(TopologyIds(parts), TopologyIds(one));
  EXPECT_TRUE(TopologyRecords(parts) == TopologyRecords(one));
  // And everything else of the run, as whole.
  for (const char* method : {"SendItemProperties", "SendMetricBatch"}) {
    SCOPED_TRACE(method);
    const auto got = limited->TakenCallsOf(method);
    ASSERT_FALSE(got.empty()) << NotTaken(*limited);
    for (const auto& p : got) EXPECT_LE(WireSize(p), size_t{1} << 20);
  }
  EXPECT_EQ(Properties(limited->TakenCallsOf("SendItemProperties")),
            Properties(whole->TakenCallsOf("SendItemProperties")));
  EXPECT_EQ(SampleKeys(limited->TakenCallsOf("SendMetricBatch")),
            SampleKeys(whole->TakenCallsOf("SendMetricBatch")));
}

// ---------------------------------------------------------------------------
// kill -9 during an outage. About 5 to 7 minutes: three runs killed after two,
// one and two passes, then one that delivers.
// ---------------------------------------------------------------------------

TEST(DeliveryFaultsRunTest, KillNineDuringAnOutageLosesNoPassThatEnded) {
  auto server = StartReceiver();
  ASSERT_TRUE(server);
  server->RefuseFor(std::chrono::hours(1));
  TempDir dir;
  const ServiceOptions options = ServiceAgent::WithYaml(
      "delivery:\n  spool_dir: " + dir.Join("spool") + "\n" + kManagerDebugYaml);
  // The moments of the kills: after two passes of the run, one, two, plus
  // a pseudo-random offset: up to 50 s, or, in the second run, up to 0.4 s
  // (the first pass of a run through the fake commands takes about that:
  // the kill falls inside it). Five passes or so end before their kill, so
  // that a batch is made of samples from several runs.
  std::mt19937 random(25);
  std::vector<int64_t> ended, buffered;
  std::string logs;
  for (int kill_no = 0; kill_no < 3; ++kill_no) {
    const size_t passes = kill_no == 1 ? 1 : 2;
    const auto offset = std::chrono::milliseconds(kill_no == 1 ? random() % 400 : random() % 50000);
    ServiceAgent agent(dir, {server->address()}, options);
    ASSERT_TRUE(
        WaitUntil([&] { return CountOf(agent.Out(), "Collecting metrics at") >= passes; }, 200s))
        << agent.Out() << agent.Err();
    std::this_thread::sleep_for(offset);
    agent.Signal(SIGKILL);
    ASSERT_EQ(agent.Wait(30s), 128 + SIGKILL);
    const std::string out = agent.Out();
    for (int64_t t : EndedPasses(out)) ended.push_back(t);
    for (int64_t t : BufferedPasses(out)) buffered.push_back(t);
    logs += "--- run " + std::to_string(kill_no + 1) + ", killed after " + std::to_string(passes) +
            " passes + " + std::to_string(offset.count()) + " ms\n" + out + agent.Err();
  }
  ASSERT_GE(ended.size(), 2u) << logs;
  // The server is back: the last run delivers what waits, and its stop
  // flushes its own pass.
  server->RefuseFor(0ms);
  ServiceAgent last(dir, {server->address()}, options);
  ASSERT_TRUE(WaitUntil([&] { return !EndedPasses(last.Out()).empty(); }, 150s))
      << last.Out() << last.Err();
  last.Signal(SIGTERM);
  ASSERT_EQ(last.Wait(60s), 0) << last.Out() << last.Err();
  for (int64_t t : EndedPasses(last.Out())) ended.push_back(t);
  for (int64_t t : BufferedPasses(last.Out())) buffered.push_back(t);
  logs += "--- last run\n" + last.Out() + last.Err();

  const auto batches = server->TakenCallsOf("SendMetricBatch");
  const auto received = SystemSampleTimes(batches);
  // Every pass that ended before its kill.
  for (int64_t t : ended) EXPECT_EQ(received.count(t), 1u) << "the pass at " << t;
  // Nothing else, and nothing twice: the calls the server took were never
  // in flight at a kill (it refused every call then), so no reply was lost.
  for (int64_t t : received) {
    EXPECT_NE(std::find(buffered.begin(), buffered.end(), t), buffered.end()) << t;
  }
  EXPECT_TRUE(Repeated(SampleKeys(batches)).empty());
  // A batch holds the samples of five passes in a row, as without a crash
  // (the last batch, of the stop, fewer).
  for (size_t i = 0; i + 1 < batches.size(); ++i) {
    EXPECT_EQ(SystemSampleTimes({batches[i]}).size(), 5u) << batches[i].line.substr(0, 300);
  }
  // The newest topology replaced the older ones across the restarts: the
  // one that waited, and the last run's own.
  EXPECT_LE(server->TakenCallsOf("SendArchitecture").size(), 2u);
  if (HasFailure()) ADD_FAILURE() << "The runs:\n" << logs;
}

// ---------------------------------------------------------------------------
// A full spool disk. About 3 to 4 minutes: a run of three passes (the hourly
// process snapshot in one of the first two), a stop, a run of one pass.
// ---------------------------------------------------------------------------

// Fills the file system of `dir` with one file there; its size.
size_t FillUp(const std::string& dir) {
  const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  size_t written = 0;
  const std::string block(4096, 'x');
  for (size_t chunk : {block.size(), size_t{1}}) {
    while (true) {
      const ssize_t n = write(fd, block.data(), chunk);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
  }
  close(fd);
  return written;
}

// The tallies of a stop's lines "Stopping: N calls for server A (S metric
// samples, E kernel log entries and P process snapshots) ..." that end with
// `tail`: {N, S, E, P}, summed.
std::array<long, 4> StopTally(const std::string& log, const std::string& tail) {
  std::array<long, 4> sum{};
  static const std::regex line(
      R"(Stopping: (\d+) calls? for server \S+ \((\d+) metric samples, (\d+) kernel log entries and (\d+) process snapshots\) ([^\n]*))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    if ((*it)[5].str().find(tail) == std::string::npos) continue;
    for (int i = 0; i < 4; ++i) sum[i] += std::stol((*it)[i + 1].str());
  }
  return sum;
}

TEST(DeliveryFaultsRunTest, AFullSpoolDiskKeepsWhatIsOnItAcrossAStop) {
  TempDir dir;
  const std::string disk = dir.Join("disk");
  std::filesystem::create_directories(disk);
  std::string why;
  auto ns = MountNamespace::Create({MountNamespace::Tmpfs(disk, "size=1m,mode=0755")}, why);
  if (!ns) GTEST_SKIP() << "cannot mount a small tmpfs in a mount namespace: " << why;
  auto server = StartReceiver();
  ASSERT_TRUE(server);
  server->RefuseFor(std::chrono::hours(1));
  // The hourly snapshot at the pass on the second boundary from now.
  const int64_t next_boundary = CeilMinute(std::chrono::system_clock::now());
  ServiceOptions options =
      ServiceAgent::WithYaml("delivery:\n  spool_dir: " + disk + "/spool\n" + kManagerDebugYaml);
  options.env["TZ"] = ZoneWithHourAt(next_boundary + 30);
  options.mount_namespace = ns->fd();

  std::string first_out, first_err;
  std::vector<int64_t> before_full;
  size_t filled = 0;
  {
    ServiceAgent agent(dir, {server->address()}, options);
    // Two passes have ended: their topology, samples and the snapshot are
    // on the disk. Then the disk is full.
    ASSERT_TRUE(WaitUntil([&] { return EndedPasses(agent.Out()).size() >= 2; }, 200s))
        << agent.Out() << agent.Err();
    ASSERT_NE(agent.Out().find("Sending hourly process snapshot"), std::string::npos)
        << agent.Out();
    before_full = EndedPasses(agent.Out());
    filled = FillUp(ns->View(disk));
    struct statvfs fs {};
    ASSERT_EQ(statvfs(ns->View(disk).c_str(), &fs), 0);
    ASSERT_EQ(fs.f_bavail, 0u) << "filled " << filled;
    // A pass with the disk full, then the stop.
    ASSERT_TRUE(WaitUntil([&] { return EndedPasses(agent.Out()).size() >= 3; }, 100s))
        << agent.Out() << agent.Err();
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(60s), 0) << agent.Out() << agent.Err();
    first_out = agent.Out();
    first_err = agent.Err();
  }
  const int64_t first_end = EndedPasses(first_out).back();
  ASSERT_TRUE(server->TakenCallsOf("SendProcessSnapshots").empty());
  // The disk stays full; the server is back.
  server->RefuseFor(0ms);
  std::string second_out, second_err;
  {
    ServiceAgent agent(dir, {server->address()}, options);
    ASSERT_TRUE(WaitUntil([&] { return !EndedPasses(agent.Out()).empty(); }, 150s))
        << agent.Out() << agent.Err();
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(60s), 0) << agent.Out() << agent.Err();
    second_out = agent.Out();
    second_err = agent.Err();
  }
  const std::string logs =
      "--- first run\n" + first_out + first_err + "--- second run\n" + second_out + second_err;

  // The snapshot that was on the disk, once.
  const auto snapshots = server->TakenCallsOf("SendProcessSnapshots");
  EXPECT_EQ(snapshots.size(), 1u);
  // The samples of the passes that ended before the disk was full, once.
  const auto batches = server->TakenCallsOf("SendMetricBatch");
  const auto received = SystemSampleTimes(batches);
  for (int64_t t : before_full) EXPECT_EQ(received.count(t), 1u) << "the pass at " << t;
  EXPECT_TRUE(Repeated(SampleKeys(batches)).empty());
  // What the stop said waits in the spool arrived: as many of the first
  // run's samples and snapshots at least.
  const auto waiting = StopTally(first_out + first_err, "wait in its spool");
  const auto lost = StopTally(first_out + first_err, "lost");
  size_t first_run_samples = 0;
  for (const auto& key : SampleKeys(batches)) {
    if (UnixOf(key.substr(key.rfind(' ') + 1)) <= first_end) ++first_run_samples;
  }
  EXPECT_GE(static_cast<long>(first_run_samples), waiting[1]);
  EXPECT_GE(static_cast<long>(snapshots.size()), waiting[3]);
  // And it did not call lost what was on the disk: the snapshot.
  EXPECT_EQ(lost[3], 0);
  if (HasFailure()) ADD_FAILURE() << "The runs:\n" << logs;
}

// ---------------------------------------------------------------------------
// Servers slow to answer at the start. About 2.5 minutes: up to a minute to
// the first boundary, its pass, the stop.
// ---------------------------------------------------------------------------

TEST(DeliveryFaultsRunTest, FourSlowServersDoNotDelayTheFirstPassAtAGoodOne) {
  std::vector<std::unique_ptr<receiver::Receiver>> slow;
  std::vector<std::string> addresses;
  for (int i = 0; i < 4; ++i) {
    receiver::Options o;
    o.delays["Initialize"] = 55s;
    slow.push_back(StartReceiver(o));
    ASSERT_TRUE(slow.back());
    addresses.push_back(slow.back()->address());
  }
  auto good = StartReceiver();
  ASSERT_TRUE(good);
  addresses.push_back(good->address());  // configured last
  TempDir dir;
  ServiceAgent agent(dir, addresses, ServiceOptions());
  // The first pass starts on the first minute boundary after the start (the
  // next one, should the agent's own start-up cross that one); its topology
  // reaches the good server when the pass's collection is done.
  const int64_t first_boundary = CeilMinute(agent.started());
  const int64_t deadline_ms = (first_boundary + 60 + 60 + 10) * 1000;
  ASSERT_TRUE(WaitUntil([&] { return !good->CallsOf("SendArchitecture").empty(); }, 400s))
      << agent.Out() << agent.Err();
  const auto first = good->CallsOf("SendArchitecture").front();
  EXPECT_LE(first.received_unix_ms, deadline_ms)
      << "the first topology came " << (first.received_unix_ms / 1000 - first_boundary)
      << " s after the first minute boundary\n"
      << agent.Out() << agent.Err();
  EXPECT_TRUE(first.ok());
  EXPECT_TRUE(WaitUntil([&] { return !good->TakenCallsOf("SendItemProperties").empty(); }, 60s))
      << agent.Out() << agent.Err();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(60s), 0) << agent.Out() << agent.Err();
  for (auto& s : slow) s->Shutdown();
}

}  // namespace
}  // namespace vestro
