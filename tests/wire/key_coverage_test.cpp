// No metric key is dropped without a word on its way to the wire.
//
// The batch builders (agent/builders/entity_handlers.cpp) fill one field of
// a sample per row of their entity type's key table and pass over every
// other key of a metric set, so a key that a collector emits and no row
// names never reaches a server, and nothing at run time says so. Here whole
// collection passes of the Linux adapter, with every collector of the
// registration table, run on the fixture host: the fixture /proc, /sys,
// /etc, /dev and /run trees, the fake tools of tests/fakes/bin, the fake
// NVML library (one GPU) and the fake container engine (a running, an exited
// and a paused container, and volumes). Every (entity type, metric key) pair the
// passes emit must have a row in its type's table, or be listed in
// kKeptOffTheWire with the reason it stays off the wire. The list is kept
// exact: an entry whose key is no longer emitted, or has gained a row,
// fails as well, and so does a collector that stops contributing, since the
// check says nothing about keys that never show up.
//
// Two passes, ten minutes apart on the fake clock, the second with a later
// process listing: rates, the container CPU, I/O and network figures and the
// top processes only appear in a pass that has an earlier one to compare
// with. The clock advances by itself while the GPU collector sleeps between
// its readings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/builders/entity_handlers.h"
#include "agent/logger/logger.h"
#include "agent/system/linux_system_adapter.h"
#include "agent/system/shared/job_collector.h"
#include "agent/utils/strings.h"
#include "fakes/fake_docker_engine.h"
#include "fakes/fake_nvml/fake_nvml.h"
#include "support/test_support.h"
#include "support/whole_agent.h"
#include "support/wire_fields.h"

namespace vestro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Fixture;

// ---------------------------------------------------------------------------
// Keys known to stay off the wire, each with its reason.
// ---------------------------------------------------------------------------

struct KeptOffTheWire {
  std::string_view type;
  std::string_view key;
  std::string_view reason;
};

// A key stays off when its value is text (a float field would get 0), when it
// is a raw reading or a by-product of values the wire carries, or when the
// sample message has no field for it, or when the handler leaves the field
// unset by design: the GPU handler sets 13 fields of GpuMetrics, not the
// encoder and decoder utilisation, the PCIe link or the SM clock, which the
// collector reports with the other figures.
constexpr std::string_view kGpuCollectedOnly =
    "collected, but the GPU handler leaves this GpuMetrics field unset by design";

constexpr KeptOffTheWire kKeptOffTheWire[] = {
    {"filesystem", "filesystem",
     "device name (text): the item's \"filesystem\" property carries it"},
    {"filesystem", "mount_point",
     "mount point (text): the item's \"mount_point\" property and its topology label carry it"},
    {"server", "total_swap",
     "SwapTotal of /proc/meminfo (kB): the input of pgs3 (swap size) and pgs4 (swap used %), "
     "which carry it"},
    {"server", "free_swap", "SwapFree of /proc/meminfo (kB): an input of pgs4, which carries it"},
    {"server", "pg_used", "swap in use (kB), total_swap - free_swap: the numerator of pgs4"},
    {"server", "mem_available",
     "MemAvailable of /proc/meminfo, left raw in kB and read by nothing; no LinuxServerMetrics "
     "field (only the debug log of the set shows it)"},
    {"server", "mem_shared",
     "Shmem of /proc/meminfo, left raw in kB and read by nothing; no LinuxServerMetrics field "
     "(only the debug log of the set shows it)"},
    {"docker-container", "memory_usage",
     "used share of the memory limit in %, derived from memory_used and memory_available (the "
     "limit), which carry it; no DockerContainerMetrics field"},
    {"docker-container", "cpu_number",
     "the container's online CPUs, the span of cpu_usage (100 per CPU), which with "
     "cpu_cores_usage carries the load; no DockerContainerMetrics field"},
    // GpuMetrics has a field of each of these names, and the collector reads
    // them on every tick, but the GPU key table leaves them out.
    {"gpu", "encoder_utilization", kGpuCollectedOnly},
    {"gpu", "decoder_utilization", kGpuCollectedOnly},
    {"gpu", "pcie_linkgen", kGpuCollectedOnly},
    {"gpu", "pcie_linkwidth", kGpuCollectedOnly},
    {"gpu", "sm_clock", kGpuCollectedOnly},
};

// ---------------------------------------------------------------------------
// What the fixture host lets each collector of the registration table report.
// ---------------------------------------------------------------------------

// A collector that reports metrics, with one pair that only it emits: the
// pair's absence means the collector contributed nothing to the passes.
struct Contributor {
  std::string_view collector;
  std::string_view type;
  std::string_view key;
};

constexpr Contributor kContributors[] = {
    {"nvidia_gpu", "gpu", "gpu_util"},
    {"docker_container", "docker-container", "size_rw"},
    {"docker_volume", "docker-volume", "size"},
    {"linux_jobs", "job", "time_difference"},
    {"linux_network", "lan", "recv_bytes"},
    {"linux_memory_paging", "server", "mem_total"},
    {"linux_pgs_device", "pgs_device", "paging_usage_percent"},
    {"linux_fs", "filesystem", "fs_total"},
    {"linux_io", "server", "read_latency"},
    {"linux_pressure", "server", "psi_cpu_some"},
    {"zfs_pool", "zfs-pool", "capacity_used_percent"},
    {"zfs_volume", "zfs-volume", "memory_allocated"},
    {"zfs_disk", "zfs-disk", "read_iops"},
    {"zfs_arcstat", "server", "hit_percent"},
    {"linux_cpu", "server", "cpu_usr"},
    {"linux_nfs", "nfs", "read_iops"},
};

// Collectors that take part in the passes but report no metrics on any host.
constexpr std::string_view kWithoutMetrics[] = {
    "linux_baseconf",   // properties of the host
    "linux_lvm",        // topology and WWNs
    "linux_multipath",  // topology and WWNs
};

// ---------------------------------------------------------------------------
// The fixture host
// ---------------------------------------------------------------------------

// Runs commands for real, programs named by an absolute path (also first in
// a shell line) taken from the fake tools, except the top-process listing
// (`ps` for the job collector), which answers with the fixture last set by
// SetJobListing.
class FixtureToolRunner : public CommandRunner {
 public:
  void SetJobListing(const std::string& fixture) {
    std::lock_guard lock(mu_);
    job_listing_ = Fixture(fixture);
  }

 protected:
  Result<std::string> Execute(const std::vector<std::string>& argv,
                              const CommandOptions& options) override {
    if (argv == Split(kJobPsCommand)) {
      std::lock_guard lock(mu_);
      return job_listing_;
    }
    std::vector<std::string> real = argv;
    if (!real.empty()) real[0] = testing::FakeToolFor(real[0]);
    if (real.size() == 3 && real[0] == "bash" && real[1] == "-c") {
      const size_t end = std::min(real[2].find(' '), real[2].size());
      real[2] = testing::FakeToolFor(real[2].substr(0, end)) + real[2].substr(end);
    }
    return process_.Run(real, options);
  }

 private:
  static std::vector<std::string> Split(std::string_view line) {
    std::vector<std::string> words;
    for (std::string_view word : Fields(line)) words.emplace_back(word);
    return words;
  }

  ProcessRunner process_;
  std::mutex mu_;
  std::string job_listing_;
};

// The fake container engine answering for the mixed container list: stats
// and details of the running ones, the volumes and their sizes.
void ServeContainers(testing::FakeDockerEngine& engine) {
  const json list = json::parse(Fixture("docker/containers_mixed.json"));
  engine.Set("/containers/json?all=true&size=true", list.dump());
  for (const json& c : list) {
    if (c["State"] != "running") continue;
    const std::string id = c["Id"];
    json stats = json::parse(Fixture("docker/stats_cgroup_v1.json"));
    stats["id"] = id;
    engine.Set("/containers/" + id + "/stats?stream=false", stats.dump());
    engine.Set("/containers/" + id + "/json", Fixture("docker/inspect_running.json"));
  }
  engine.Set("/volumes", Fixture("docker/volumes.json"));
  engine.Set("/system/df", Fixture("docker/system_df.json"));
}

using Pair = std::pair<std::string, std::string>;  // (entity type, metric key)

std::string Name(const Pair& pair) { return "(" + pair.first + ", " + pair.second + ")"; }

// Every collector of the registration table on the fixture host, two
// passes, and the (entity type, metric key) pairs they emitted.
class KeyCoverageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Init("warn", {}, LogDir().Join("agent.log"), false);  // the first call counts
    registered_.clear();
    emitted_.clear();
    // Programs looked up on PATH (and the lines run through the shell) find
    // the fake tools first.
    setenv("PATH", (testing::kFakeToolDir + ":" + std::getenv("PATH")).c_str(), 1);

    // Loaded before the GPU collector loads NVML by its library name, which
    // then resolves to this already loaded library.
    nvml_ = new testing::FakeNvml();
    ASSERT_TRUE(nvml_->available()) << nvml_->error();
    nvml_->SetDeviceCount(1);
    nvml_->SetText(0, "uuid", "GPU-3f2a9d1c-7b6e-4c1d-9a0f-2b3c4d5e6f70");
    nvml_->SetText(0, "name", "NVIDIA A100-SXM4-40GB");

    engine_ = new testing::FakeDockerEngine();
    ServeContainers(*engine_);

    runner_ = new FixtureToolRunner();
    paths_ = new HostPaths(testing::FixtureHostPaths(engine_->var_root()));
    clock_ = new FakeClock(kStart, /*auto_advance=*/true);
    const HostContext host{runner_, clock_, paths_};
    auto sys = std::make_unique<LinuxSystem>("Linux_4f3c2b1a0e9d8c7b6a5f4e3d2c1b0a99",
                                             AgentConfig{}, host, "", std::nullopt);
    adapter_ = new LinuxSystemAdapter(std::move(sys), host);

    struct Pass {
      std::chrono::minutes at;  // after kStart
      const char* job_listing;  // fixture
    };
    constexpr Pass kPasses[] = {{0min, "jobs/ps_t0.txt"}, {10min, "jobs/ps_t1.txt"}};
    std::vector<Result<CollectionPass>> passes;
    {
      testing::CaptureFd out(1);  // the GPU collector's progress lines
      adapter_->InitCollectorManager();
      for (const Pass& pass : kPasses) {
        runner_->SetJobListing(pass.job_listing);
        clock_->Set(kStart + pass.at);
        passes.push_back(adapter_->Collect());
      }
    }
    for (const auto& [name, collector] : adapter_->collector_manager()->GetAllCollectors()) {
      registered_.insert(name);
    }
    for (const auto& [name, collector] :
         adapter_->collector_manager()->GetAllConfigurationCollectors()) {
      registered_.insert(name);
    }
    for (const Result<CollectionPass>& pass : passes) {
      ASSERT_TRUE(pass) << pass.error().message;
      for (const auto& [type, collection] : pass->metrics.types()) {
        for (const auto& [uuid, set] : collection.entities()) {
          for (const auto& [key, metric] : set.metrics()) ++emitted_[{type, key}];
        }
      }
    }
  }

  static void TearDownTestSuite() {
    delete adapter_;
    delete clock_;
    delete paths_;
    delete runner_;
    delete engine_;
    delete nvml_;
  }

  // Whether the handler of `type` has a row for `key`.
  static bool HasRow(const std::string& type, const std::string& key) {
    auto handler = EntityHandlers().find(type);
    if (handler == EntityHandlers().end()) return false;
    for (std::string_view k : handler->second->HandledKeys()) {
      if (k == key) return true;
    }
    return false;
  }

  static const testing::TempDir& LogDir() {
    static const testing::TempDir dir;
    return dir;
  }
  static std::string Log() { return testing::ReadWholeFile(LogDir().Join("agent.log")); }

  static inline const TimePoint kStart = LocalTime(2026, 3, 2, 10, 0, 0);
  static inline testing::FakeNvml* nvml_ = nullptr;
  static inline testing::FakeDockerEngine* engine_ = nullptr;
  static inline FixtureToolRunner* runner_ = nullptr;
  static inline HostPaths* paths_ = nullptr;
  static inline FakeClock* clock_ = nullptr;
  static inline LinuxSystemAdapter* adapter_ = nullptr;
  static inline std::set<std::string> registered_;
  static inline std::map<Pair, int> emitted_;  // pair -> entities that had it
};

TEST_F(KeyCoverageTest, EveryEmittedKeyHasABuilderRowOrAKnownReason) {
  std::set<Pair> kept;
  for (const KeptOffTheWire& entry : kKeptOffTheWire) {
    kept.insert({std::string(entry.type), std::string(entry.key)});
  }
  std::string dropped;
  for (const auto& [pair, entities] : emitted_) {
    if (HasRow(pair.first, pair.second) || kept.contains(pair)) continue;
    dropped += "\n  " + Name(pair) + " in " + std::to_string(entities) + " metric set(s)";
    if (!EntityHandlers().contains(pair.first)) dropped += " (no handler for the entity type)";
  }
  EXPECT_TRUE(dropped.empty())
      << "metric keys emitted by the collectors that no builder row puts on the wire (add a row "
         "to the type's key table, or list the pair in kKeptOffTheWire with the reason):"
      << dropped;
}

TEST_F(KeyCoverageTest, EveryKeptOffEntryIsStillEmittedAndStillWithoutARow) {
  std::set<Pair> seen;
  for (const KeptOffTheWire& entry : kKeptOffTheWire) {
    const Pair pair{std::string(entry.type), std::string(entry.key)};
    SCOPED_TRACE(Name(pair));
    EXPECT_TRUE(seen.insert(pair).second) << "listed twice";
    EXPECT_FALSE(entry.reason.empty());
    EXPECT_TRUE(emitted_.contains(pair)) << "no longer emitted: remove it from the list";
    EXPECT_FALSE(HasRow(pair.first, pair.second)) << "now has a builder row: remove it from the list";
  }
}

TEST_F(KeyCoverageTest, EveryCollectorTookPartAndTheReportingOnesContributed) {
  std::set<std::string> expected;
  for (std::string_view name : kWithoutMetrics) expected.emplace(name);
  for (const Contributor& c : kContributors) {
    expected.emplace(c.collector);
    EXPECT_TRUE(emitted_.contains({std::string(c.type), std::string(c.key)}))
        << c.collector << " contributed no " << Name({std::string(c.type), std::string(c.key)})
        << "\n" << Log();
  }
  EXPECT_EQ(registered_, expected) << Log();
}

// The check above trusts HandledKeys(): it must name exactly the keys that
// Handle puts into a field. A set of every listed key and, as decoys, every
// field name of the sample message gives a sample with one field on the wire
// per listed key, besides its item id and time.
TEST(HandledKeysTest, NameExactlyTheKeysThatFillAField) {
  for (const auto& [type, handler] : EntityHandlers()) {
    SCOPED_TRACE(type);
    const std::vector<std::string_view> keys = handler->HandledKeys();
    EXPECT_FALSE(keys.empty());
    EXPECT_EQ(std::set<std::string_view>(keys.begin(), keys.end()).size(), keys.size())
        << "a key listed twice";

    auto sample_of = [&](const MetricSet& set) -> linux::MetricBatch {
      linux::MetricBatch batch;
      handler->Handle(batch, "item", std::chrono::sys_seconds{std::chrono::seconds(1)}, set);
      return batch;
    };
    auto only_sample = [](const linux::MetricBatch& batch) -> const google::protobuf::Message* {
      const auto* refl = batch.GetReflection();
      std::vector<const google::protobuf::FieldDescriptor*> lists;
      refl->ListFields(batch, &lists);
      if (lists.size() != 1 || refl->FieldSize(batch, lists[0]) != 1) return nullptr;
      return &refl->GetRepeatedMessage(batch, lists[0], 0);
    };

    const linux::MetricBatch empty = sample_of(MetricSet{});
    const google::protobuf::Message* bare = only_sample(empty);
    ASSERT_NE(bare, nullptr);
    MetricSet set;
    const google::protobuf::Descriptor* desc = bare->GetDescriptor();
    for (int i = 0; i < desc->field_count(); ++i) set.AddMetricValue(desc->field(i)->name(), "7");
    for (std::string_view key : keys) set.AddMetricValue(std::string(key), "1");

    const linux::MetricBatch full = sample_of(set);
    const google::protobuf::Message* sample = only_sample(full);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(testing::FieldsOnWire(*sample).size(), keys.size() + 2)  // + item_id, time
        << sample->ShortDebugString();
  }
}

}  // namespace
}  // namespace vestro
