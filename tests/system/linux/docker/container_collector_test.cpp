/*
 * Drives the Docker container collector against a fake engine, a fake host tree, a fake command
 * runner and a fake clock, and checks metrics, topology, properties and exact log text. Most tests
 * take one path: build a Rig, set the container list and stats answers, call TryInit, then run one
 * or more passes through Rig::Pass. Rates and CPU figures need two readings of a running
 * container, so the first pass sets a baseline and the second is the one measured. Later tests
 * cover what happens to that baseline when containers stop, vanish, restart or fail to answer, and
 * how slow or oversized answers are bounded.
 */
#include "agent/system/linux/docker/container_collector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/utils/strings.h"
#include "fakes/fake_command_runner.h"
#include "fakes/fake_docker_engine.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::vestro::testing::FakeCommandRunner;
using ::vestro::testing::FakeDockerEngine;
using ::vestro::testing::Fixture;
using ::vestro::testing::FixturePath;
using ::vestro::testing::LogCapture;
using ::vestro::testing::TempDir;

// Expected as a parent of both the host node and the container nodes in the topology checks.
constexpr char kHost[] = "Linux_5f3c9a";
constexpr char kWebId[] = "4f66ad9a0b2e6f6c1a8f0d1e2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e";
constexpr char kApiId[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// A std::string copy of the path constant, so that the expected messages below can be built with +
// between it and string literals.
const std::string kList(kContainerListPath);

// An engine, a host tree for /sys and /proc, `lsblk -d` and a log capture.
struct Rig {
  // Declared first in the Rig, so the engine is destroyed last, after the log capture, the context
  // and the paths that the constructor fills from it.
  FakeDockerEngine engine;
  TempDir root;
  FakeCommandRunner runner;
  HostPaths paths;
  // Time stands still except when Pass advances it, so an interval taken from this clock is
  // exactly what the test asked for.
  FakeClock clock{LocalTime(2024, 5, 1, 10, 0, 0)};
  // Holds raw pointers to runner, paths and clock of this same Rig. A Rig therefore has to stay
  // where it was built, and a collector made from it should go first, which declaring it after the
  // Rig ensures.
  HostContext ctx;
  LogCapture logs{{"docker_container"}};

  Rig() {
    // The engine's socket lies under its own var root, while /sys and /proc point into the temp
    // dir. That tree has no cgroup files and no sys/block until a test writes them.
    paths.With(HostPaths::kVar, engine.var_root())
        .With(HostPaths::kSys, root.Join("sys"))
        .With(HostPaths::kProc, root.Join("proc"));
    ctx.runner = &runner;
    ctx.paths = &paths;
    ctx.clock = &clock;
    // The default disk listing, which loads as 4 physical disk entries. Tests of disk I/O depend
    // on 8:0 being one of them.
    runner.Set("lsblk -d", Fixture("docker/lsblk_d"));
  }

  // The last duration is how long a pass waits for the engine's answers. Tests that let requests
  // run into it build their own collector with 2s instead of 5s.
  std::unique_ptr<DockerContainerCollector> Make() {
    return NewDockerContainerCollector(ctx, kHost, logs.Get("docker_container"), {500ms, 5s});
  }
  // A collector past a successful TryInit.
  std::unique_ptr<DockerContainerCollector> Ready() {
    auto c = Make();
    // EXPECT and not ASSERT, because ASSERT macros return without a value and so do not compile in
    // a function that returns a pointer.
    EXPECT_TRUE(c->TryInit().has_value());
    return c;
  }
  // One pass of `c`, `after` on the clock since the previous one.
  Result<CollectResult> Pass(DockerContainerCollector& c, std::chrono::nanoseconds after = 60s) {
    clock.Advance(after);
    return c.Collect();
  }
  // Replaces the engine's answer for the list, so the change shows at the next pass that asks for
  // it.
  void List(const json& containers) { engine.Set(kList, containers.dump()); }
  void Stats(const std::string& id, const json& stats) {
    engine.Set(ContainerStatsPath(id), stats.dump());
  }
};

// Takes the first container of the fixture and overrides only id, names and state. Image and sizes
// stay as recorded there, which is where nginx:1.25-alpine, 1093 and 43283562 in the checks come
// from. An empty name gives an empty Names array, not an array holding an empty string.
json Container(const std::string& id, const std::string& name, const std::string& state) {
  json c = json::parse(Fixture("docker/containers_mixed.json"))[0];
  c["Id"] = id;
  c["Names"] = name.empty() ? json::array() : json::array({name});
  c["State"] = state;
  return c;
}

// The cgroup v1 fixture with the figures a test cares about.
struct StatsFigures {
  // The defaults give round memory figures: 1000 used less 200 inactive is 800, which is 20% of
  // the limit of 4000.
  int64_t usage = 1000, limit = 4000, cache = 0, inactive = 200;
  int64_t total = 1'000'000'000, system = 1'000'000'000'000, cpus = 4;
  int64_t rx = 5000, tx = 1000;
};
// Fields not named here keep the fixture's values. The block I/O counters are thus the same in two
// readings made by this function, and their rates come out as 0.
json StatsJson(const StatsFigures& f) {
  json s = json::parse(Fixture("docker/stats_cgroup_v1.json"));
  s["memory_stats"]["usage"] = f.usage;
  s["memory_stats"]["limit"] = f.limit;
  s["memory_stats"]["stats"]["cache"] = f.cache;
  s["memory_stats"]["stats"]["inactive_file"] = f.inactive;
  s["cpu_stats"]["cpu_usage"]["total_usage"] = f.total;
  s["cpu_stats"]["system_cpu_usage"] = f.system;
  s["cpu_stats"]["online_cpus"] = f.cpus;
  // Replaces the whole networks object, so no interface of the fixture adds to the rx and tx sums.
  s["networks"] = {{"eth0", {{"rx_bytes", f.rx}, {"tx_bytes", f.tx}}}};
  return s;
}

// Flattens one entity's metrics into a map. An entity without metrics gives an empty map, which
// tests read as "nothing reported". Reading a missing key with [] inserts an empty string, so
// absence has to be tested with contains() or empty().
std::map<std::string, std::string> Metrics(const CollectResult& r, const std::string& id) {
  std::map<std::string, std::string> out;
  if (const MetricSet* set = r.metrics.GetEntity(id)) {
    for (const auto& [name, metric] : set->metrics()) out[name] = metric->Value;
  }
  return out;
}

std::set<std::string> Keys(const std::map<std::string, std::string>& m) {
  std::set<std::string> keys;
  for (const auto& [k, v] : m) keys.insert(k);
  return keys;
}

// Counts occurrences, moving on one character after each hit, so overlapping matches count
// separately.
size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// What a running container reports from a single reading: sizes and memory, but no CPU, network or
// disk figures, since those need an earlier reading. Tests compare against this set to prove that
// a container has no remembered reading.
const std::set<std::string> kSizeAndMemory = {"size_rw",          "size_root_fs", "memory_used",
                                              "memory_available", "memory_free",  "memory_usage"};

// Name and entity type are available without TryInit.
TEST(DockerContainerCollectorTest, Identity) {
  Rig rig;
  auto c = rig.Make();
  EXPECT_EQ(c->Name(), "docker_container");
  EXPECT_EQ(c->GetEntityType(), "docker-container");
}

// A missing socket fails TryInit, whereas an engine that answers with an error, or an lsblk that
// fails, does not.
TEST(DockerContainerCollectorTest, TryInitNeedsTheSocketAndAnAnsweringEngine) {
  {
    Rig rig;
    rig.engine.Stop();  // the socket file is gone
    auto st = rig.Make()->TryInit();
    ASSERT_FALSE(st.has_value());
    const std::string sock = rig.engine.socket_path();
    EXPECT_EQ(st.error().message, "docker socket not found at " + sock + ": stat " + sock +
                                      ": No such file or directory");
  }
  {
    // An engine that does not list its containers yet keeps the collector:
    // one WARN, and the passes ask again (ProbeFailedAtStartIsTriedAgain).
    Rig rig;
    rig.engine.Set(kList, "{}", 500);
    ASSERT_TRUE(rig.Make()->TryInit().has_value());
    // Compares the whole error log, so a second warning at start-up would fail the test too.
    EXPECT_EQ(rig.logs.Err(),
              "[WARN] [docker_container] Failed to list containers at start-up "
              "(GET " +
                  kList +
                  " returned status 500); trying again at every "
                  "pass\n");
    EXPECT_EQ(rig.logs.Out().find("initialised"), std::string::npos);
    // Disks are loaded only once the list has been answered, so a failed probe runs no lsblk.
    EXPECT_EQ(rig.runner.CountCalls("lsblk -d"), 0);
  }
  {
    Rig rig;
    rig.List(json::array());
    ASSERT_TRUE(rig.Make()->TryInit().has_value());
    EXPECT_NE(rig.logs.Out().find("[INFO] [docker_container] Docker container collector "
                                  "initialised, socket: " +
                                  rig.engine.socket_path() + "\n"),
              std::string::npos);
    EXPECT_NE(rig.logs.Out().find("Loaded 4 physical disk entries\n"), std::string::npos);
    EXPECT_EQ(rig.runner.CountCalls("lsblk -d"), 1);
  }
  {
    Rig rig;
    rig.List(json::array());
    rig.runner.SetFailure("lsblk -d");
    ASSERT_TRUE(rig.Make()->TryInit().has_value());
    // Without disks the collector still starts: the failure is logged as an error and the disk
    // table stays empty.
    EXPECT_NE(rig.logs.Err().find("[ERROR] [docker_container] Failed to enumerate physical disks "
                                  "via lsblk: command execution failed: exit status 1\n"),
              std::string::npos);
    EXPECT_NE(rig.logs.Out().find("Loaded 0 physical disk entries\n"), std::string::npos);
  }
}

TEST(DockerContainerCollectorTest, PhysicalDisksFromSysBlockOrLsblk) {
  // The reader over a host tree loads the disks `lsblk -d` listed on it
  // (odd: a name with blanks and a mount point with one make the listing's
  // second fields "\"name\"" and "b" too), running no lsblk.
  const std::string host = FixturePath("lvm/native/odd");
  const std::string captured = Fixture("lvm/native/odd/lsblk_d");
  {
    Rig rig;
    rig.List(json::array());
    // Has to be set before Make, which hands the context to the collector. It selects the reader
    // of the host tree over lsblk.
    rig.ctx.use_commands = false;
    rig.paths.With(HostPaths::kSys, host + "/sys")
        .With(HostPaths::kProc, host + "/proc")
        .With(HostPaths::kDev, host + "/dev");
    ASSERT_TRUE(rig.Make()->TryInit().has_value());
    // The expected count comes from parsing the captured listing instead of a literal, so both
    // sources must agree on the number of entries.
    EXPECT_NE(rig.logs.Out().find("Loaded " + std::to_string(ParsePhysicalDisks(captured).size()) +
                                  " physical disk entries\n"),
              std::string::npos);
    EXPECT_EQ(rig.runner.CountCalls("lsblk -d"), 0);
    EXPECT_EQ(rig.logs.Err(), "");
  }
  {
    // No /sys/block in the rig's tree: one WARN, then `lsblk -d`, also on
    // the next initialisation.
    Rig rig;
    rig.List(json::array());
    rig.ctx.use_commands = false;
    auto c = rig.Make();
    ASSERT_TRUE(c->TryInit().has_value());
    ASSERT_TRUE(c->TryInit().has_value());
    // Each initialisation falls back to lsblk again, while the exact log comparison below shows
    // that the warning is given only for the first.
    EXPECT_EQ(rig.runner.CountCalls("lsblk -d"), 2);
    EXPECT_EQ(rig.logs.Err(), "[WARN] [docker_container] Cannot read /sys/block (open " +
                                  rig.root.Join("sys") +
                                  "/block: no such file or directory); using `lsblk -d` instead\n");
    EXPECT_NE(rig.logs.Out().find("Loaded 4 physical disk entries\n"), std::string::npos);
  }
}

TEST(DockerContainerCollectorTest, FirstPassTopologyPropertiesAndMemoryOnly) {
  Rig rig;
  // One running container with a name and one merely created without any. The second has no stats
  // set and is checked for topology and properties only.
  rig.List(json::array({Container(kWebId, "/web", "running"), Container(kApiId, "", "created")}));
  rig.Stats(kWebId, StatsJson({}));
  auto c = rig.Ready();
  auto r = rig.Pass(*c);
  ASSERT_TRUE(r.has_value()) << r.error().message;

  auto web = Metrics(*r, kWebId);
  // No rate keys may appear yet, not even with the value 0.
  EXPECT_EQ(Keys(web), kSizeAndMemory);
  EXPECT_EQ(web["size_rw"], "1093");
  EXPECT_EQ(web["size_root_fs"], "43283562");
  EXPECT_EQ(web["memory_used"], "800");  // usage 1000, cache 0, inactive_file 200
  EXPECT_EQ(web["memory_available"], "4000");
  EXPECT_EQ(web["memory_free"], "3200");
  EXPECT_EQ(web["memory_usage"], "20");

  // One host node plus one node per container, the host node first.
  ASSERT_EQ(r->architectures.size(), 3u);
  const Architecture& host = r->architectures[0];
  EXPECT_EQ(host.subsystem, "host");
  EXPECT_EQ(host.parents, std::vector<std::string>{kHost});
  const Architecture& arch = r->architectures[1];
  EXPECT_EQ(arch.item_id, kWebId);
  // The engine's "/web" loses its leading slash in the label, and likewise in the name property
  // and in the log lines.
  EXPECT_EQ(arch.label, "web");
  EXPECT_EQ(arch.object_id, "docker");
  EXPECT_EQ(arch.hw_type, "docker");
  EXPECT_EQ(arch.subsystem, "container");
  EXPECT_EQ(arch.agent_type, "linux");
  // A container hangs under both the agent's host and the host node that the collector adds
  // itself.
  EXPECT_EQ(arch.parents, (std::vector<std::string>{kHost, host.item_id}));
  EXPECT_EQ(r->architectures[2].label, kApiId);  // no names: the id

  EXPECT_EQ(r->configurations.GetValue(kWebId, "name"), "web");
  EXPECT_EQ(r->configurations.GetValue(kWebId, "image"), "nginx:1.25-alpine");
  EXPECT_EQ(r->configurations.GetValue(kWebId, "state"), "running");
  EXPECT_EQ(r->configurations.GetValue(kApiId, "name"), kApiId);
  EXPECT_EQ(r->configurations.GetValue(kApiId, "state"), "created");

  const std::string out = rig.logs.Out();
  EXPECT_NE(out.find("[INFO] [docker_container] Found 2 containers\n"), std::string::npos);
  EXPECT_NE(out.find("[DEBUG] [docker_container] Processing container web (ID: " +
                     std::string(kWebId) + ", Image: nginx:1.25-alpine, State: running)\n"),
            std::string::npos);
  EXPECT_NE(out.find("Container web: mem_used=800, mem_available=4000, mem_free=3200, "
                     "mem_usage=20%\n"),
            std::string::npos);
}

// With usage 100, both the cache of 300 and the inactive 200 are larger than the usage, so
// subtracting either would go below zero. Usage is then reported as it stands.
TEST(DockerContainerCollectorTest, PageCacheLargerThanUsageKeepsUsage) {
  Rig rig;
  rig.List(json::array({Container(kWebId, "/web", "running")}));
  StatsFigures f;
  f.usage = 100;
  f.cache = 300;
  rig.Stats(kWebId, StatsJson(f));
  // The collector is a temporary that lives to the end of this statement, which is enough as the
  // result is returned by value.
  auto r = rig.Pass(*rig.Ready());
  ASSERT_TRUE(r.has_value());
  auto m = Metrics(*r, kWebId);
  EXPECT_EQ(m["memory_used"], "100");
  EXPECT_EQ(m["memory_free"], "3900");
  // 100 of 4000 is 2.5%, reported as 3.
  EXPECT_EQ(m["memory_usage"], "3");
}

// Usage is the container's share of the system's CPU time, times the CPUs, times 100. For the
// first case 90 / 240 is 0.375, times 4 CPUs is 1.5, so 150% and 1.50 cores. With no system change
// there is nothing to divide by and the result is 0. With 0 online CPUs the count is taken as 1,
// so 6 / 60 gives 10%.
TEST(DockerContainerCollectorTest, CpuOverTheInterval) {
  struct Case {
    const char* name;
    int64_t cpu_delta, system_delta, cpus;
    std::string usage, cores, number;
  } cases[] = {
      // cpu_usage already spans the CPUs: cores are cpu_usage / 100.
      {"1.5 CPUs of 4", 90'000'000'000, 240'000'000'000, 4, "150", "1.50", "4"},
      {"idle", 0, 240'000'000'000, 4, "0", "0.00", "4"},
      {"one full CPU of 8", 60'000'000'000, 480'000'000'000, 8, "100", "1.00", "8"},
      {"no system change", 5'000, 0, 4, "0", "0.00", "4"},
      {"no online CPUs", 6'000'000'000, 60'000'000'000, 0, "10", "0.10", "1"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.List(json::array({Container(kWebId, "/web", "running")}));
    StatsFigures f;
    f.cpus = c.cpus;
    rig.Stats(kWebId, StatsJson(f));
    auto collector = rig.Ready();
    ASSERT_TRUE(rig.Pass(*collector).has_value());
    // Only the two CPU counters move between the readings, so the other rates must come out as a
    // plain 0, not as missing keys.
    f.total += c.cpu_delta;
    f.system += c.system_delta;
    rig.Stats(kWebId, StatsJson(f));
    auto r = rig.Pass(*collector);
    ASSERT_TRUE(r.has_value());
    auto m = Metrics(*r, kWebId);
    EXPECT_EQ(m["cpu_usage"], c.usage) << c.name;
    EXPECT_EQ(m["cpu_cores_usage"], c.cores) << c.name;
    EXPECT_EQ(m["cpu_number"], c.number) << c.name;
    EXPECT_EQ(m["rx_bytes"], "0") << c.name;
    EXPECT_EQ(m["read_bytes"], "0") << c.name;
  }
}

TEST(DockerContainerCollectorTest, RatesOverTheTimeBetweenTheTwoReadings) {
  // 9000 bytes read from disk and received between the readings: 150 per
  // second over a minute, 100 over the 90 s that passed.
  const std::string kZero = "0001-01-01T00:00:00Z";
  struct Case {
    const char* name;
    // How far the fake clock moves, chosen to differ from the distance of the engine's own times
    // where a case must show which of the two is used.
    std::chrono::seconds clock_step;
    std::optional<std::string> read0, read1, preread1;  // empty: key left out
    std::optional<std::string> want;                    // empty: no rate
  } cases[] = {
      {"engine times 90 s apart", 60s, "2024-05-01T10:00:00.5Z", "2024-05-01T10:01:30.5Z",
       std::nullopt, "100"},
      {"engine times 60 s apart", 90s, "2024-05-01T10:00:00Z", "2024-05-01T10:01:00Z", std::nullopt,
       "150"},
      // The engine's earlier sample of the same answer is no reading of ours.
      {"preread a second before read", 60s, "2024-05-01T10:00:00Z", "2024-05-01T10:01:30Z",
       "2024-05-01T10:01:29Z", "100"},
      {"zero read time: the clock", 90s, "2024-05-01T10:00:00Z", kZero, kZero, "100"},
      {"no read time: the clock", 90s, std::nullopt, std::nullopt, std::nullopt, "100"},
      {"engine time unchanged: the clock", 90s, "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z",
       std::nullopt, "100"},
      {"engine time went back: the clock", 90s, "2024-05-01T10:05:00Z", "2024-05-01T10:00:00Z",
       std::nullopt, "100"},
      {"no time passed", 0s, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"clock went back", -30s, "2024-05-01T10:00:00Z", kZero, std::nullopt, std::nullopt},
  };
  // Puts one counter into both the received bytes and the bytes read from disk 8:0, so a single
  // expected rate serves for both. The fixture's own read and preread are erased, leaving only the
  // times the case gives.
  auto stats = [](int64_t counter, const std::optional<std::string>& read,
                  const std::optional<std::string>& preread) {
    StatsFigures f;
    f.rx = counter;
    json s = StatsJson(f);
    s.erase("read");
    s.erase("preread");
    if (read) s["read"] = *read;
    if (preread) s["preread"] = *preread;
    s["blkio_stats"]["io_service_bytes_recursive"] =
        json::array({{{"major", 8}, {"minor", 0}, {"op", "Read"}, {"value", counter}}});
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.List(json::array({Container(kWebId, "/web", "running")}));
    rig.Stats(kWebId, stats(1'000'000, c.read0, std::nullopt));
    auto collector = rig.Ready();
    ASSERT_TRUE(rig.Pass(*collector).has_value());
    // The counters grew by 9000. Over 90 s that is 100 per second and over 60 s it is 150, so the
    // figure tells which interval was taken.
    rig.Stats(kWebId, stats(1'009'000, c.read1, c.preread1));
    auto r = rig.Pass(*collector, c.clock_step);
    ASSERT_TRUE(r.has_value());
    auto m = Metrics(*r, kWebId);
    for (const char* key : {"rx_bytes", "read_bytes"}) {
      if (c.want) {
        EXPECT_EQ(m[key], *c.want) << key;
      } else {
        // With an interval of zero or less the key is left out, since a 0 would claim that nothing
        // was transferred.
        EXPECT_FALSE(m.contains(key)) << key;
      }
    }
    // Operation rates follow the same rule as byte rates: present exactly when there is an
    // interval.
    EXPECT_EQ(m.contains("write_io"), c.want.has_value());
    EXPECT_EQ(m["cpu_usage"], "0");  // CPU needs no interval of its own
    EXPECT_EQ(m["memory_used"], "800");
  }
}

TEST(DockerContainerCollectorTest, BlockIoCountsPhysicalDisksOnly) {
  Rig rig;
  rig.List(json::array({Container(kWebId, "/web", "running")}));
  // Replaces both block I/O lists of the fixture, so the totals come from the given entries alone.
  auto with_blkio = [](json bytes, json ops) {
    json s = StatsJson({});
    s["blkio_stats"]["io_service_bytes_recursive"] = std::move(bytes);
    s["blkio_stats"]["io_serviced_recursive"] = std::move(ops);
    return s;
  };
  auto entry = [](int major, int minor, const char* op, int64_t value) {
    return json{{"major", major}, {"minor", minor}, {"op", op}, {"value", value}};
  };
  // The baseline includes the partition and the mapper device. Without them in the first reading,
  // their later growth could be ignored for lack of an earlier value and not because of what they
  // are.
  rig.Stats(kWebId, with_blkio(json::array({entry(8, 0, "Read", 1000), entry(8, 0, "Write", 50),
                                            entry(8, 1, "Read", 0), entry(253, 0, "Read", 0),
                                            entry(259, 0, "Read", 90000)}),
                               json::array({entry(8, 0, "Read", 10), entry(8, 0, "Write", 5)})));
  auto c = rig.Ready();
  ASSERT_TRUE(rig.Pass(*c).has_value());

  // 8:0 read +6000, write +61; the partition 8:1 and the mapper device
  // 253:0 are no physical disks; 259:0 fell (device replaced).
  rig.Stats(kWebId,
            with_blkio(json::array({entry(8, 0, "Read", 7000), entry(8, 0, "Write", 111),
                                    entry(8, 1, "Read", 6000000), entry(253, 0, "Read", 6000000),
                                    entry(259, 0, "Read", 10)}),
                       json::array({entry(8, 0, "Read", 130), entry(8, 0, "Write", 5)})));
  auto r = rig.Pass(*c);
  ASSERT_TRUE(r.has_value());
  auto m = Metrics(*r, kWebId);
  // 6000 bytes over 60 s. Counting 8:1 or 253:0 as well would add 100000 per second each, and the
  // fall of 259:0 from 90000 to 10 must not be taken off the growth of 8:0.
  EXPECT_EQ(m["read_bytes"], "100");
  EXPECT_EQ(m["write_bytes"], "2");  // 61 / 60 rounded up
  // Reads went from 10 to 130, so 120 / 60 is 2 per second, while the writes stayed at 5.
  EXPECT_EQ(m["read_io"], "2");
  EXPECT_EQ(m["write_io"], "0");
}

TEST(DockerContainerCollectorTest, OperationCountsFromIoStatOnCgroupV2) {
  Rig rig;
  // This file at the root of the cgroup mount is what marks the tree as cgroup v2, where operation
  // counts are read from io.stat.
  rig.root.Write("sys/fs/cgroup/cgroup.controllers", "cpuset cpu io memory hugetlb pids rdma\n");
  // The place where the systemd driver puts a container's cgroup, which the collector can find
  // from the id alone.
  const std::string scope =
      "sys/fs/cgroup/system.slice/docker-" + std::string(kApiId) + ".scope/io.stat";
  rig.root.Write(scope, Fixture("docker/io.stat"));
  rig.List(json::array({Container(kApiId, "/api", "running")}));
  rig.Stats(kApiId, json::parse(Fixture("docker/stats_cgroup_v2.json")));
  auto c = rig.Ready();
  ASSERT_TRUE(rig.Pass(*c).has_value());
  EXPECT_NE(rig.logs.Out().find("Resolved cgroup path for container " + std::string(kApiId) + ": " +
                                rig.root.Join("sys/fs/cgroup/system.slice/docker-" +
                                              std::string(kApiId) + ".scope") +
                                "\n"),
            std::string::npos);

  // 8:0: rios 1 -> 121, wios 0 -> 60; dbytes/dios and the mapper device
  // 253:0 play no part.
  rig.root.Write(scope,
                 "8:0 rbytes=4096 wbytes=0 rios=121 wios=60 dbytes=999999 dios=999999\n"
                 "259:0 rbytes=2433024 wbytes=1052672 rios=91 wios=38 dbytes=0 dios=0\n"
                 "253:0 rbytes=0 wbytes=0 rios=99999 wios=99999 dbytes=0 dios=0\n");
  auto r = rig.Pass(*c);
  ASSERT_TRUE(r.has_value());
  auto m = Metrics(*r, kApiId);
  // 120 more reads over 60 s is 2 per second, and 60 more writes is 1. Adding the mapper device's
  // 99999 would swamp both.
  EXPECT_EQ(m["read_io"], "2");
  EXPECT_EQ(m["write_io"], "1");
  EXPECT_EQ(m["read_bytes"], "0");  // bytes still come from the engine
  // The directory was found from the id, so the engine was not asked for the container's process.
  EXPECT_EQ(rig.engine.CountRequests(ContainerInspectPath(kApiId)), 0);
}

// Follows one container over five passes: found through its process, cached, lost, looked up
// again, and at last without a process.
TEST(DockerContainerCollectorTest, CgroupFoundThroughTheProcessAndForgottenAfterAReadError) {
  Rig rig;
  rig.root.Write("sys/fs/cgroup/cgroup.controllers", "io memory\n");
  // The directory name fits none of the usual places, so it can be found only through the process.
  // The PID in this path has to match the one in inspect_running.json, and "0::" starts the cgroup
  // v2 line of the file.
  rig.root.Write("proc/23871/cgroup", "0::/kubepods.slice/pod-1/cri-" + std::string(kApiId) + "\n");
  const std::string dir =
      rig.root.Join("sys/fs/cgroup/kubepods.slice/pod-1/cri-" + std::string(kApiId));
  rig.root.Write("sys/fs/cgroup/kubepods.slice/pod-1/cri-" + std::string(kApiId) + "/io.stat",
                 Fixture("docker/io.stat"));
  rig.engine.Set(ContainerInspectPath(kApiId), Fixture("docker/inspect_running.json"));
  rig.List(json::array({Container(kApiId, "/api", "running")}));
  rig.Stats(kApiId, json::parse(Fixture("docker/stats_cgroup_v2.json")));
  auto c = rig.Ready();

  ASSERT_TRUE(rig.Pass(*c).has_value());
  ASSERT_TRUE(rig.Pass(*c).has_value());
  EXPECT_EQ(rig.engine.CountRequests(ContainerInspectPath(kApiId)), 1);  // cached

  // Only the file goes, the directory stays. The next pass still uses the cached path, fails to
  // read, logs the error and drops the path.
  std::filesystem::remove(dir + "/io.stat");
  ASSERT_TRUE(rig.Pass(*c).has_value());
  EXPECT_NE(rig.logs.Err().find("[ERROR] [docker_container] Failed to read io.stat under " + dir +
                                ": open " + dir + "/io.stat"),
            std::string::npos)
      << rig.logs.Err();
  // This pass looks the process up again but still finds no io.stat, so the path is dropped once
  // more. That is why the last pass below has to do a lookup of its own.
  ASSERT_TRUE(rig.Pass(*c).has_value());
  EXPECT_EQ(rig.engine.CountRequests(ContainerInspectPath(kApiId)), 2);  // resolved again

  // No process: the lookup error is logged and the pass goes on.
  rig.engine.Set(ContainerInspectPath(kApiId), Fixture("docker/inspect_exited.json"));
  auto r = rig.Pass(*c);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(rig.logs.Err().find("Failed to resolve cgroup path for container " +
                                std::string(kApiId) + ": failed to look up PID: container " +
                                std::string(kApiId) + " reports no PID\n"),
            std::string::npos);
  // Memory comes from the engine's stats, so a failed cgroup lookup costs only the operation
  // counts.
  EXPECT_TRUE(Metrics(*r, kApiId).contains("memory_used"));
}

TEST(DockerContainerCollectorTest, StoppedContainersGetZerosAndLoseTheirState) {
  Rig rig;
  rig.List(json::array({Container(kWebId, "/web", "running")}));
  rig.Stats(kWebId, StatsJson({}));
  auto c = rig.Ready();
  ASSERT_TRUE(rig.Pass(*c).has_value());

  // Paused counts as stopped, just like exited.
  for (const char* state : {"paused", "exited"}) {
    rig.List(json::array({Container(kWebId, "/web", state)}));
    auto r = rig.Pass(*c);
    ASSERT_TRUE(r.has_value());
    auto m = Metrics(*r, kWebId);
    // Checked before any access with [], which could add a key and change the size. The 15 are the
    // full set of metrics, rates included, although there is nothing to measure.
    EXPECT_EQ(m.size(), 15u) << state;
    EXPECT_EQ(m["size_root_fs"], "43283562");
    for (const auto& [key, value] : m) {
      // The size of the root filesystem is the one figure that does not depend on running. Even
      // size_rw is reported as 0.
      if (key != "size_root_fs") EXPECT_EQ(value, "0") << state << " " << key;
    }
    EXPECT_EQ(r->configurations.GetValue(kWebId, "state"), state);
  }

  // Running again: a first pass once more.
  rig.List(json::array({Container(kWebId, "/web", "running")}));
  auto r = rig.Pass(*c);
  ASSERT_TRUE(r.has_value());
  // The stats answer is still the one from the start. Had the old reading been kept, cpu_usage
  // would be here as well.
  EXPECT_EQ(Keys(Metrics(*r, kWebId)), kSizeAndMemory);
}

// One pass without the container in the list is enough to drop its reading, so on its return it
// starts afresh even with the same id.
TEST(DockerContainerCollectorTest, VanishedContainersAreForgotten) {
  Rig rig;
  rig.List(json::array({Container(kWebId, "/web", "running")}));
  rig.Stats(kWebId, StatsJson({}));
  auto c = rig.Ready();
  ASSERT_TRUE(rig.Pass(*c).has_value());
  rig.List(json::array());
  ASSERT_TRUE(rig.Pass(*c).has_value());
  rig.List(json::array({Container(kWebId, "/web", "running")}));
  auto r = rig.Pass(*c);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Keys(Metrics(*r, kWebId)), kSizeAndMemory);
}

TEST(DockerContainerCollectorTest, RestartedContainerReportsNoRateForOnePass) {
  Rig rig;
  rig.List(json::array({Container(kWebId, "/web", "running")}));
  StatsFigures f;
  f.rx = 500000;
  f.tx = 90000;
  f.total = 50'000'000'000;
  rig.Stats(kWebId, StatsJson(f));
  auto c = rig.Ready();
  ASSERT_TRUE(rig.Pass(*c).has_value());

  // Restarted: counters start again from small values.
  f.rx = 100;
  f.tx = 50;
  f.total = 1'000'000;
  // The system counter belongs to the host and goes on growing over the restart. Only the
  // container's own counters fall.
  f.system += 240'000'000'000;
  rig.Stats(kWebId, StatsJson(f));
  auto restarted = rig.Pass(*c);
  ASSERT_TRUE(restarted.has_value());
  auto m = Metrics(*restarted, kWebId);
  // A counter below its earlier value gives no key at all, neither a negative rate nor a 0.
  EXPECT_FALSE(m.contains("rx_bytes"));
  EXPECT_FALSE(m.contains("tx_bytes"));
  EXPECT_FALSE(m.contains("cpu_usage"));
  EXPECT_EQ(m["memory_used"], "800");
  // Each kind of counter is judged by itself: the disk counters did not fall, so their rate is
  // still reported.
  EXPECT_EQ(m["read_bytes"], "0");

  // The next pass measures from the new reading.
  f.rx += 6000;
  f.tx += 61;
  f.total += 24'000'000'000;
  f.system += 240'000'000'000;
  rig.Stats(kWebId, StatsJson(f));
  auto next = rig.Pass(*c);
  ASSERT_TRUE(next.has_value());
  m = Metrics(*next, kWebId);
  // Measured from the 100 bytes of the restarted reading: 6000 / 60 is 100, 61 / 60 is rounded up
  // to 2, and 24 / 240 of the CPU time on 4 CPUs is 40%.
  EXPECT_EQ(m["rx_bytes"], "100");
  EXPECT_EQ(m["tx_bytes"], "2");
  EXPECT_EQ(m["cpu_usage"], "40");
}

TEST(DockerContainerCollectorTest, UnreadableStatsKeepTopologyAndTheOldReading) {
  Rig rig;
  rig.List(json::array({Container(kWebId, "/web", "running")}));
  StatsFigures f;
  rig.Stats(kWebId, StatsJson(f));
  auto c = rig.Ready();
  ASSERT_TRUE(rig.Pass(*c).has_value());

  rig.engine.Remove(ContainerStatsPath(kWebId));  // 404
  auto gone = rig.Pass(*c);
  ASSERT_TRUE(gone.has_value());
  // Without stats even the sizes, which come from the list, are left out. Topology and properties
  // are kept, so the container does not vanish from view.
  EXPECT_TRUE(Metrics(*gone, kWebId).empty());
  EXPECT_EQ(gone->architectures.size(), 2u);
  EXPECT_EQ(gone->configurations.GetValue(kWebId, "name"), "web");
  EXPECT_NE(rig.logs.Err().find("[ERROR] [docker_container] Failed to get stats for container web: "
                                "GET " +
                                ContainerStatsPath(kWebId) + " returned status 404\n"),
            std::string::npos);

  // With a limit of 0 neither free memory nor a percentage makes sense, and the container is left
  // without any metrics for the pass.
  f.limit = 0;
  rig.Stats(kWebId, StatsJson(f));
  auto unlimited = rig.Pass(*c);
  ASSERT_TRUE(unlimited.has_value());
  EXPECT_TRUE(Metrics(*unlimited, kWebId).empty());
  EXPECT_NE(rig.logs.Err().find("Memory limit is 0 for container web, skipping\n"),
            std::string::npos);

  // Measured against the reading of the first pass.
  f.limit = 4000;
  f.total += 30'000'000'000;
  f.system += 120'000'000'000;
  rig.Stats(kWebId, StatsJson(f));
  auto r = rig.Pass(*c);
  ASSERT_TRUE(r.has_value());
  // 30 / 120 of the CPU time on 4 CPUs is 100%. Had either bad pass dropped the first reading, the
  // key would be missing here.
  EXPECT_EQ(Metrics(*r, kWebId)["cpu_usage"], "100");
}

TEST(DockerContainerCollectorTest, OverlappingPassesRunOneAfterTheOther) {
  Rig rig;
  rig.List(json::array({Container(kWebId, "/web", "running")}));
  // Initialised before the delay is set, so only the two passes below have to wait.
  auto c = rig.Ready();
  // A slow engine keeps the first pass busy while the second one starts.
  rig.engine.Set(ContainerStatsPath(kWebId), StatsJson({}).dump(), 200, 100ms);
  // Each thread writes its own result, and both are read only after the joins.
  Result<CollectResult> a, b;
  std::thread first([&] { a = rig.Pass(*c); });
  std::thread second([&] { b = rig.Pass(*c); });
  first.join();
  second.join();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Exactly one of them saw the other's reading.
  const bool a_rates = Metrics(*a, kWebId).contains("cpu_usage");
  const bool b_rates = Metrics(*b, kWebId).contains("cpu_usage");
  // The pass that runs first has no earlier reading and so no cpu_usage, the other one has. Which
  // thread wins is open, hence the comparison for difference. Passes that interleaved could both
  // miss the reading.
  EXPECT_NE(a_rates, b_rates);
}

TEST(DockerContainerCollectorTest, ProbeFailedAtStartIsTriedAgain) {
  // Malformed at first, an error status next, well from then on.
  Rig rig;
  FakeDockerEngine::Route bad;
  bad.body = "[{\"Id\": ";
  FakeDockerEngine::Route down;
  down.status = 500;
  FakeDockerEngine::Route good;
  good.body = json::array({Container(kWebId, "/web", "running")}).dump();
  // The answers are used up in order: the first by TryInit, the next two by the two silent passes,
  // and the last by every request after that.
  rig.engine.SetSequence(kList, {bad, bad, down, good});
  rig.Stats(kWebId, StatsJson({}));
  auto c = rig.Make();
  ASSERT_TRUE(c->TryInit().has_value());
  // Kept to show later that the passes add nothing to the one warning.
  const std::string warned = rig.logs.Err();
  EXPECT_NE(warned.find("[WARN] [docker_container] Failed to list containers at start-up (json: "),
            std::string::npos)
      << warned;

  // Two passes without the list: nothing, and nothing said.
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    auto r = rig.Pass(*c);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(r->architectures.empty());
    EXPECT_TRUE(r->configurations.empty());
    EXPECT_TRUE(r->metrics.empty());
    // The one request of TryInit plus one per pass: a retry that succeeds or fails does not ask
    // twice.
    EXPECT_EQ(rig.engine.CountRequests(kList), 1 + pass);  // once per pass
  }
  EXPECT_EQ(rig.logs.Err(), warned);
  EXPECT_EQ(rig.logs.Out().find("initialised"), std::string::npos);

  // The list comes: started, and this pass reports as usual.
  auto r = rig.Pass(*c);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->architectures.size(), 2u);
  EXPECT_EQ(Keys(Metrics(*r, kWebId)), kSizeAndMemory);
  // The disks are loaded by the pass that completes the start, and not again by the passes after
  // it.
  EXPECT_EQ(rig.runner.CountCalls("lsblk -d"), 1);
  auto next = rig.Pass(*c);
  ASSERT_TRUE(next.has_value());
  // The pass that completed the start also stored its reading, so the next one can already report
  // CPU usage.
  EXPECT_TRUE(Metrics(*next, kWebId).contains("cpu_usage"));
  EXPECT_EQ(CountOf(rig.logs.Out(),
                    "[INFO] [docker_container] Docker container collector "
                    "initialised, socket: "),
            1u);
  EXPECT_EQ(rig.logs.Err(), warned);

  // Once started, a list that fails is the pass's error again.
  rig.engine.Set(kList, "{}", 500);
  // The silence holds only until the first good list. From then on a failing list is returned as
  // an error, so a real outage does not look like a host without containers.
  EXPECT_FALSE(rig.Pass(*c).has_value());
}

TEST(DockerContainerCollectorTest, StalledStatsCostOneDeadlineForThePass) {
  // Six running containers whose stats never come, one that answers and
  // one stopped: one deadline for all, one WARN counting the six, and each
  // of them keeps its topology, its properties and its previous reading.
  Rig rig;
  json list = json::array();
  std::vector<std::string> stalled;
  for (int i = 0; i < 6; ++i) {
    // 63 letters and one digit make an id of 64 characters, as long as a real one.
    const std::string id = std::string(63, 'a') + std::to_string(i);
    stalled.push_back(id);
    list.push_back(Container(id, "/stalled-" + std::to_string(i), "running"));
  }
  list.push_back(Container(kWebId, "/web", "running"));
  list.push_back(Container(kApiId, "/api", "exited"));
  rig.List(list);
  for (const auto& id : stalled) rig.Stats(id, StatsJson({}));
  rig.Stats(kWebId, StatsJson({}));
  auto c =
      NewDockerContainerCollector(rig.ctx, kHost, rig.logs.Get("docker_container"), {500ms, 2s});
  ASSERT_TRUE(c->TryInit().has_value());
  ASSERT_TRUE(rig.Pass(*c).has_value());  // readings of every container

  // Held requests reach the engine but get no answer until Release, so they run into the deadline
  // of 2s.
  for (const auto& id : stalled) rig.engine.Hold(ContainerStatsPath(id), StatsJson({}).dump());
  auto r = rig.Pass(*c);
  EXPECT_EQ(rig.engine.PeakHeld(), 6);  // all asked at once
  // Released before the ASSERT, which would leave the test at once with the requests still held.
  rig.engine.Release();
  ASSERT_TRUE(r.has_value()) << r.error().message;

  // The host node and 8 containers: the stalled ones are still part of the topology.
  EXPECT_EQ(r->architectures.size(), 9u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(Metrics(*r, stalled[i]).empty()) << i;
    EXPECT_EQ(r->configurations.GetValue(stalled[i], "name"), "stalled-" + std::to_string(i));
  }
  EXPECT_TRUE(Metrics(*r, kWebId).contains("cpu_usage"));
  EXPECT_EQ(Metrics(*r, kApiId)["cpu_usage"], "0");
  // Five names are listed and the rest only counted, which keeps the line short however many
  // containers stall. The whole log is compared, so there is no line per container.
  EXPECT_EQ(rig.logs.Err(),
            "[WARN] [docker_container] No stats within 2s from 6 running containers (stalled-0, "
            "stalled-1, stalled-2, stalled-3, stalled-4 and 1 more): no metrics for them this "
            "pass\n");

  // The next pass measures from the reading before the stall.
  for (const auto& id : stalled) rig.Stats(id, StatsJson({}));
  auto after = rig.Pass(*c);
  ASSERT_TRUE(after.has_value());
  for (const auto& id : stalled) EXPECT_TRUE(Metrics(*after, id).contains("cpu_usage")) << id;
}

TEST(DockerContainerCollectorTest, AnswersPastTheirBoundsAreRefusedOnce) {
  // 200 MB of list: the pass fails in one short line. Stats of 2 MB: no
  // metrics for those containers, one WARN counting them; the others as
  // usual.
  Rig rig;
  rig.List(json::array());
  auto c = rig.Ready();
  // 3052 pieces of 65536 bytes are about 200 MB, far past the bound of 8388608 bytes (8 MiB).
  rig.engine.SetGenerated(kList, "[{\"Id\":\"" + std::string(kWebId) + "\",\"Names\":[\"/",
                          std::string(65536, 'x'), 3052, "\"]}]", false);
  auto r = rig.Pass(*c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "failed to list containers: GET " + kList +
                                   " failed: answer larger than 8388608 bytes");
  EXPECT_EQ(rig.logs.Err(), "[ERROR] [docker_container] Failed to list containers: GET " + kList +
                                " failed: answer larger than 8388608 bytes\n");

  // Marks the end of the log so far, so that the check below sees only what the next pass adds.
  const size_t seen = rig.logs.Err().size();
  json list = json::array({Container(kWebId, "/web", "running")});
  for (int i = 0; i < 3; ++i) {
    const std::string id = std::string(63, 'b') + std::to_string(i);
    list.push_back(Container(id, "/big-" + std::to_string(i), "running"));
    // 2048 pieces of 1024 bytes are 2097152, twice the bound of 1048576 for a stats answer.
    rig.engine.SetGenerated(ContainerStatsPath(id), "{\"read\":\"", std::string(1024, 'r'), 2048,
                            "\"}", i % 2 == 0);
  }
  rig.List(list);
  rig.Stats(kWebId, StatsJson({}));
  r = rig.Pass(*c);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The refused list of the pass before left no reading behind, so this is the first one for web.
  EXPECT_EQ(Keys(Metrics(*r, kWebId)), kSizeAndMemory);
  EXPECT_EQ(r->architectures.size(), 5u);
  EXPECT_EQ(rig.logs.Err().substr(seen),
            "[WARN] [docker_container] Stats answers larger than 1048576 bytes from 3 running "
            "containers (big-0, big-1, big-2): no metrics for them this pass\n");
}

TEST(DockerContainerCollectorTest, NamesAreBoundedAndLoggedShort) {
  // A name of 5000 bytes with a control sequence, an image of 2000: cut to
  // 1 KiB on the wire; a container whose id is past the bound is left out;
  // one WARN counts both; no log line carries more than a short piece.
  Rig rig;
  const std::string name = "/web\x1b[2J" + std::string(5000, 'n');
  json web = Container(kWebId, name, "running");
  web["Image"] = std::string(2000, 'i');
  // One byte past the bound of 1024. An id cannot be cut like a name, as the shortened one would
  // address no container, so the whole entry is left out.
  json list = json::array({web, Container(std::string(1025, 'f'), "/long-id", "running")});
  rig.List(list);
  rig.Stats(kWebId, StatsJson({}));
  auto c = rig.Ready();
  auto r = rig.Pass(*c);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->architectures.size(), 2u);
  // The cut is made before the slash is removed: "/web" and the 4 bytes of the control sequence
  // take 8 of the 1024, which leaves 1016 for the n's.
  const std::string cut = "web\x1b[2J" + std::string(1016, 'n');  // 1024 bytes with the "/"
  EXPECT_EQ(r->architectures[1].label, cut);
  EXPECT_EQ(r->configurations.GetValue(kWebId, "name"), cut);
  EXPECT_EQ(r->configurations.GetValue(kWebId, "image"), std::string(1024, 'i'));
  // The entry is dropped before the stats are asked for, so the long id does not end up in a
  // request path.
  EXPECT_EQ(rig.engine.CountRequests(ContainerStatsPath(std::string(1025, 'f'))), 0);
  // The 2 texts are the name and the image of web, and the 1 container is the one with the long
  // id.
  EXPECT_EQ(rig.logs.Err(),
            "[WARN] [docker_container] Cut the engine's answers to their bounds this pass: 2 "
            "texts cut to 1024 bytes (4096 for paths), 0 entries left out past 10000 per list or "
            "100000 per answer, 1 containers left out for an id longer than 1024 bytes\n");
  for (const std::string& text : {rig.logs.Out(), rig.logs.Err()}) {
    for (std::string_view line : Lines(text)) {
      EXPECT_LE(line.size(), 600u) << line.substr(0, 120);
      EXPECT_EQ(line.find('\x1b'), std::string_view::npos);
    }
  }
  // The log shows the escape byte as the four visible characters \x1b, while the label and the
  // name property above keep the raw byte.
  EXPECT_NE(rig.logs.Out().find("[DEBUG] [docker_container] Processing container web\\x1b[2Jnnn"),
            std::string::npos);
}

TEST(DockerContainerCollectorTest, ProcessLookupsGoSideBySideToo) {
  // cgroup v2, no operation counts from the engine and no directory at the
  // usual places: each container's process is asked for, all at once, within
  // the pass's deadline.
  Rig rig;
  rig.root.Write("sys/fs/cgroup/cgroup.controllers", "io memory\n");
  json list = json::array();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const std::string id = std::string(63, 'c') + std::to_string(i);
    ids.push_back(id);
    list.push_back(Container(id, "/cri-" + std::to_string(i), "running"));
    rig.Stats(id, json::parse(Fixture("docker/stats_cgroup_v2.json")));
    // The stats are answered at once and only the lookup of the process is held, so the deadline
    // is spent in that second round of requests.
    rig.engine.Hold(ContainerInspectPath(id), Fixture("docker/inspect_running.json"));
  }
  rig.List(list);
  auto c =
      NewDockerContainerCollector(rig.ctx, kHost, rig.logs.Get("docker_container"), {500ms, 2s});
  ASSERT_TRUE(c->TryInit().has_value());
  auto r = rig.Pass(*c);
  // All three lookups were open together. One after the other they would need a deadline each.
  EXPECT_EQ(rig.engine.PeakHeld(), 3);
  rig.engine.Release();
  ASSERT_TRUE(r.has_value());
  for (const auto& id : ids) {
    EXPECT_EQ(rig.engine.CountRequests(ContainerInspectPath(id)), 1);
    EXPECT_NE(rig.logs.Err().find("Failed to resolve cgroup path for container " + id +
                                  ": failed to look up PID: GET " + ContainerInspectPath(id) +
                                  " failed: no answer within 2s\n"),
              std::string::npos)
        << rig.logs.Err();
    // The stats had already arrived when the lookups ran out of time, so the metrics built from
    // them are still reported.
    EXPECT_TRUE(Metrics(*r, id).contains("memory_used"));
  }
}

TEST(DockerContainerCollectorTest, ListFailureFailsThePass) {
  Rig rig;
  rig.List(json::array());
  // Started with a good list first, since a failure before that would be passed over in silence
  // until a later pass.
  auto c = rig.Ready();
  rig.engine.Set(kList, "{}", 500);
  auto r = rig.Pass(*c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "failed to list containers: GET " + kList + " returned status 500");
  EXPECT_NE(rig.logs.Err().find("[ERROR] [docker_container] Failed to list containers: GET " +
                                kList + " returned status 500\n"),
            std::string::npos);
}

}  // namespace
}  // namespace vestro
