// Containers, volumes and GPUs end to end: a debug run of the agent binary
// on the fixture host with the fake container engine listening on the
// host's /var/run/docker.sock and the fake NVML library (two GPUs, from
// tests/fixtures/gpu/two_a100.nvml) first on the library path. The GPU
// collector samples for a real minute, so the run lasts about a minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "e2e/agent_run.h"
#include "fakes/fake_docker_engine.h"

namespace vestro {
namespace {

using nlohmann::json;
using testing::DebugRun;
using testing::FakeDockerEngine;
using testing::Fixture;
using testing::RunOptions;
using testing::StartReceiver;
using testing::TempDir;

// One agent run is made for the whole suite, and the test then compares what the receiver recorded
// with the fixtures. The suite setup fills the fake engine with answers, starts the receiver, lets
// DebugRun finish and leaves the results in static pointers. The checks start nothing themselves:
// they pick items out of the recorded calls by id, and read the agent's console text and the
// engine's request count.
const std::string kHost = testing::kFixtureHostUuid;

class ContainersRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = new FakeDockerEngine();
    json list = json::parse(Fixture("docker/containers_mixed.json"));
    // Answers are stored under the path together with its query string, so these keys have to
    // match the agent's requests exactly.
    engine_->Set("/containers/json?all=true&size=true", list.dump());
    for (const auto& c : list) {
      // Containers that are not running get no stats or inspect answer here; what the checks
      // expect of them has to come from the list.
      if (c["State"] != "running") continue;
      const std::string id = c["Id"];
      json stats = json::parse(Fixture("docker/stats_cgroup_v1.json"));
      // One stats fixture serves every running container, so its id is replaced to match the
      // container it is stored for.
      stats["id"] = id;
      engine_->Set("/containers/" + id + "/stats?stream=false", stats.dump());
      engine_->Set("/containers/" + id + "/json", Fixture("docker/inspect_running.json"));
    }
    engine_->Set("/volumes", Fixture("docker/volumes.json"));
    engine_->Set("/system/df", Fixture("docker/system_df.json"));

    // The static pointer takes over ownership until TearDownTestSuite. A failed start gives null,
    // and the assertion below leaves the setup before address() is called on it.
    server_ = StartReceiver().release();
    ASSERT_NE(server_, nullptr);
    dir_ = new TempDir();
    RunOptions options;
    // These entries replace the defaults of the fixture host: HOST_VAR now leads to the engine's
    // own tree, where its socket is, and no longer to the fixture's /var.
    options.env = {{"HOST_VAR", engine_->var_root()},
                   {"HOST_HOSTNAME", "docker-host-01"},
                   {"LD_LIBRARY_PATH", VESTRO_FAKE_LIB_DIR},
                   {"VESTRO_FAKE_NVML_SCRIPT",
                    std::string(VESTRO_FIXTURES_DIR) + "/gpu/two_a100.nvml"}};
    // The default limit of 60 seconds would cut the run off, as the GPU sampling alone takes that
    // long.
    options.timeout_seconds = 150;
    auto run = DebugRun(*dir_, {server_->address()}, options);
    out_ = new std::string(run.out);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }
  static void TearDownTestSuite() {
    // The setup may have stopped early; pointers it never set are still null, and deleting null
    // does nothing.
    delete server_;
    delete dir_;
    delete out_;
    delete engine_;
  }

  // Returned by value, so a range loop can run directly over the result: the loop keeps the
  // temporary alive. at(0) throws when no such call was recorded, which fails the test.
  static json Architectures() {
    return server_->CallsOf("SendArchitecture").at(0).message["items"];
  }
  static json Arch(const std::string& id) {
    for (const auto& a : Architectures()) {
      if (a["item_id"] == id) return a;
    }
    // A null value for an unknown id: looking up a key in it gives null again, so the caller's
    // comparison fails with a message and does not crash.
    return json();
  }
  static json Props(const std::string& id) {
    // Properties are an object keyed by item id, unlike architecture items and samples, which are
    // lists searched by their item_id.
    return server_->CallsOf("SendItemProperties").at(0).message["items"][id]["properties"];
  }
  static json Samples(const std::string& kind) {
    return server_->CallsOf("SendMetricBatch").at(0).message[kind];
  }
  static json Sample(const std::string& kind, const std::string& id) {
    for (const auto& s : Samples(kind)) {
      if (s["item_id"] == id) return s;
    }
    return json();
  }

  // Each check is a function of its own because a failed ASSERT leaves only the function it stands
  // in; the checks after it still run.
  static void CheckContainers();
  static void CheckVolumes();
  static void CheckGpus();

  static FakeDockerEngine* engine_;
  static receiver::Receiver* server_;
  static TempDir* dir_;
  static std::string* out_;
};

FakeDockerEngine* ContainersRunTest::engine_ = nullptr;
receiver::Receiver* ContainersRunTest::server_ = nullptr;
TempDir* ContainersRunTest::dir_ = nullptr;
std::string* ContainersRunTest::out_ = nullptr;

// The agent uses the engine's full container ids, and the GPU ids below, unchanged as item ids, so
// the checks can look items up by them.
const std::string kWeb = "4f66ad9a0b2e6f6c1a8f0d1e2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e";
const std::string kDb = "9c1e77f3d2a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9a0b1c2d3e4";
const std::string kCache = "b7d0c3e1f2a3b4c5d6e7f8091a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b";
const std::string kGpu0 = "GPU-3f2a9d1c-7b6e-4c1d-9a0f-2b3c4d5e6f70";
const std::string kGpu1 = "GPU-8e7d6c5b-4a39-4281-b0c1-d2e3f4a5b6c7";

// The container host's record: its name from HOST_HOSTNAME, under the host.
json ContainerHost(const json& archs) {
  for (const auto& a : archs) {
    if (a["subsystem"] == "host" && a["object_id"] == "docker") return a;
  }
  return json();
}

void ContainersRunTest::CheckContainers() {
  json host = ContainerHost(Architectures());
  // Converting the item_id of a null record to a string would throw, so the check stops here
  // first.
  ASSERT_FALSE(host.is_null());
  EXPECT_EQ(host["label"], "docker-host-01");
  EXPECT_EQ(host["parents"], json::array({kHost}));
  const std::string host_id = host["item_id"];

  for (const auto& [id, name] : std::map<std::string, std::string>{
           {kWeb, "web"}, {kDb, "db"}, {kCache, "cache"}}) {
    json a = Arch(id);
    EXPECT_EQ(a["subsystem"], "container") << id;
    EXPECT_EQ(a["label"], name) << id;
    // Arrays compare in order: the machine comes first, then the container host.
    EXPECT_EQ(a["parents"], json::array({kHost, host_id})) << id;
    EXPECT_EQ(Props(id)["name"], name) << id;
  }
  EXPECT_EQ(Props(kWeb)["image"], "nginx:1.25-alpine");
  EXPECT_EQ(Props(kDb)["state"], "exited");
  EXPECT_EQ(Props(kCache)["state"], "paused");

  // First pass of a running container: sizes and memory only.
  json web = Sample("docker_container_samples", kWeb);
  EXPECT_EQ(web["size_rw"], 1093);
  EXPECT_EQ(web["memory_used"], 3112960);  // usage 9871360 - cache 6758400
  // These keys must be absent, not zero. The stopped containers below do report 0, so a zero here
  // would pass for a measured value.
  for (const char* later : {"cpu_usage", "cpu_cores_usage", "read_bytes", "rx_bytes"}) {
    EXPECT_FALSE(web.contains(later)) << later;
  }
  // Stopped and paused containers: their size and zeros.
  for (const std::string& id : {kDb, kCache}) {
    json s = Sample("docker_container_samples", id);
    EXPECT_EQ(s["cpu_usage"], 0) << id;
    EXPECT_EQ(s["rx_bytes"], 0) << id;
    EXPECT_GT(s["size_root_fs"].get<double>(), 0) << id;
  }
  EXPECT_EQ(engine_->CountRequests("/containers/" + kDb + "/stats?stream=false"), 0);
}

void ContainersRunTest::CheckVolumes() {
  const std::string host_id = ContainerHost(Architectures())["item_id"];
  std::map<std::string, json> volumes;
  for (const auto& a : Architectures()) {
    if (a["subsystem"] == "volume") volumes[a["label"]] = a;
  }
  // Volumes with the same label would count once. The lookups by name below also depend on this: a
  // missing name would be inserted as null, and converting its item_id would throw.
  ASSERT_EQ(volumes.size(), 4u);
  for (const auto& [name, a] : volumes) {
    EXPECT_EQ(a["agent_type"], "docker") << name;
    EXPECT_EQ(a["parents"], json::array({kHost, host_id})) << name;
  }
  const std::string web_content = volumes["web-content"]["item_id"];
  EXPECT_EQ(Props(web_content)["driver"], "local");
  EXPECT_EQ(Props(web_content)["mountpoint"], "/var/lib/docker/volumes/web-content/_data");
  EXPECT_EQ(Sample("docker_volume_samples", web_content)["size"], 10485760);
  // No usage data (backup) and a size of -1 (3f2a9d1c7b): size 0.
  EXPECT_EQ(Sample("docker_volume_samples", volumes["backup"]["item_id"])["size"], 0);
  EXPECT_EQ(Sample("docker_volume_samples", volumes["3f2a9d1c7b"]["item_id"])["size"], 0);
}

void ContainersRunTest::CheckGpus() {
  for (const std::string& id : {kGpu0, kGpu1}) {
    json a = Arch(id);
    EXPECT_EQ(a["subsystem"], "gpu") << id;
    EXPECT_EQ(a["parents"], json::array({kHost})) << id;
  }
  // The label keeps the fixture's host name although HOST_HOSTNAME is set; that variable shows in
  // the container host's label only.
  EXPECT_EQ(Arch(kGpu0)["label"], "fixture-host - NVIDIA A100-SXM4-40GB (00000000:07:00.0)");
  EXPECT_EQ(Props(kGpu0)["architecture"], "Ampere");
  EXPECT_EQ(Props(kGpu1)["architecture"], "Unknown");  // code 1
  EXPECT_EQ(Props(kGpu0)["cuda_driver_version"], "12.4");
  EXPECT_EQ(Props(kGpu0)["serial"], "1564720004631");

  json g = Sample("gpu_samples", kGpu0);
  EXPECT_EQ(g["gpu_util"], 87);
  EXPECT_EQ(g["power_usage"], 71.5);
  // 2000000 / 1024 / 1024 is about 1.9, so 1 fits a division by 1024 with the fraction dropped;
  // dividing by 1000 would give 2.
  EXPECT_EQ(g["pcie_tx"], 1);  // 2000000 KB/s
  EXPECT_EQ(g["memory_util_gpu"], 48.75);
  EXPECT_EQ(Sample("gpu_samples", kGpu1)["gpu_util"], 12);
  // Both GPUs sampled at once: one minute of sampling for the pass.
  size_t starts = 0;
  // The search resumes one character after each hit, otherwise it would find the same line for
  // ever.
  for (size_t at = 0; (at = out_->find("Starting 60-second GPU performance sampling...", at)) !=
                      std::string::npos;
       ++at) {
    ++starts;
  }
  EXPECT_EQ(starts, 2u);
}

// One run serves every check: the GPU sampling makes a run last a minute.
TEST_F(ContainersRunTest, DeliversContainersVolumesAndGpus) {
  {
    SCOPED_TRACE("containers");
    CheckContainers();
  }
  {
    SCOPED_TRACE("volumes");
    CheckVolumes();
  }
  {
    SCOPED_TRACE("GPUs");
    CheckGpus();
  }
}

}  // namespace
}  // namespace vestro
