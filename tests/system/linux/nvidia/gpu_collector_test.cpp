/*
 * Drives the NVIDIA GPU collector from loading the NVML library to the finished result, without a
 * GPU and without waiting in real time. The first tests check the sampling ticker alone on a fake
 * clock. The fixture then joins a fake NVML library, a fake command runner and an auto-advancing
 * clock into one host context and builds the collector from it. A typical test calls Init(), sets
 * the device count and the values of its GPUs, injects errors and runs Pass(), which leaves
 * standard output in out_ for later checks. Init() has to come before Pass(), except where its
 * absence is the subject.
 */
#include "agent/system/linux/nvidia/gpu_collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_command_runner.h"
#include "fakes/fake_nvml/fake_nvml.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::CaptureFd;
using ::vestro::testing::FakeCommandRunner;
using ::vestro::testing::FakeNvml;
using namespace std::chrono_literals;

// The host id handed to the collector. It comes back as the single parent of a GPU record, while
// the GPU's UUID is the id of the record itself.
constexpr char kHost[] = "Linux_7d1e0c";
constexpr char kUuid0[] = "GPU-5b2a7c1e-3f40-9d8e-11aa-0c2d4e6f8a90";
constexpr char kUuid1[] = "GPU-e41f09b3-7a26-4c5d-8e1f-2b3c4d5e6f70";
// Codes handed to SetError(). The tests expect the library's wording for them in the messages,
// such as "Driver Not Loaded" for 9 and "GPU is lost" for 15.
constexpr int kNotSupported = 3;
constexpr int kGpuIsLost = 15;
constexpr int kDriverNotLoaded = 9;

// A constant start, so that expected times can be written as offsets from it.
const TimePoint kStart = TimePoint(std::chrono::seconds(1714557600));

// ---------------------------------------------------------------------------
// Sampling ticker
// ---------------------------------------------------------------------------

TEST(NextSampleTickTest, KeepsScheduleAndDropsMissedTicks) {
  // Ticks sit at whole multiples of this period after kStart. The next tick is the first one after
  // the current tick that is not earlier than now: with tick 100 and now 201, tick 200 has passed
  // and 300 is next.
  const auto p = 100ms;
  struct Case {
    std::chrono::milliseconds tick, now, want;
  };
  const std::vector<Case> cases = {
      {100ms, 100ms, 200ms},  // on time
      {100ms, 150ms, 200ms},  // a slow reading that ends before the next tick
      {100ms, 200ms, 200ms},  // ends exactly on the next tick: it is due
      {100ms, 201ms, 300ms},  // tick 200 missed: dropped
      {100ms, 350ms, 400ms},  // ticks 200 and 300 missed: dropped
      {100ms, 400ms, 400ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextSampleTick(kStart + c.tick, p, kStart + c.now), kStart + c.want)
        << "tick " << c.tick.count() << " now " << c.now.count();
  }
}

// Waiting moves an auto-advancing clock, so 600 ticks take no real minute. The first reading comes
// one period after the start and not at once, which puts the last one at 600 * 100 ms = 60 s.
TEST(RunSampleTickerTest, AllTicksOnAnIdleClock) {
  FakeClock clock(kStart, /*auto_advance=*/true);
  std::vector<TimePoint> at;
  RunSampleTicker(clock, 100ms, 600, [&] { at.push_back(clock.Now()); });
  ASSERT_EQ(at.size(), 600u);
  EXPECT_EQ(at.front(), kStart + 100ms);
  EXPECT_EQ(at.back(), kStart + 60s);
}

// The number of readings is kept, not the duration. A reading begun at 100 ends at 350, past ticks
// 200 and 300, so the next one runs at 400. The last falls at 100 + 599 * 300 = 179800 ms, about
// three minutes after the start instead of one.
TEST(RunSampleTickerTest, SlowReadingsDropTicksButKeepTheCount) {
  FakeClock clock(kStart, /*auto_advance=*/true);
  std::vector<TimePoint> at;
  RunSampleTicker(clock, 100ms, 600, [&] {
    at.push_back(clock.Now());
    clock.Advance(250ms);  // every reading takes 250 ms
  });
  ASSERT_EQ(at.size(), 600u);
  // Readings at 100, 400, 700, ...: the ticks in between are not made up.
  EXPECT_EQ(at[0], kStart + 100ms);
  EXPECT_EQ(at[1], kStart + 400ms);
  EXPECT_EQ(at[2], kStart + 700ms);
  EXPECT_EQ(at.back(), kStart + 100ms + 599 * 300ms);
}

// ---------------------------------------------------------------------------
// Loading and initialisation
// ---------------------------------------------------------------------------

TEST(NvidiaGpuCollectorInitTest, MissingLibrary) {
  FakeCommandRunner runner;
  FakeClock clock(kStart, true);
  HostContext ctx;
  ctx.runner = &runner;
  ctx.clock = &clock;
  // The path does not exist, so loading fails even on a machine that has the NVIDIA driver.
  auto collector = NewNvidiaGpuCollector(
      ctx, kHost, std::make_shared<Nvml>("/nonexistent/vestro/libnvidia-ml.so.1"));
  // Name and entity type must be readable before TryInit() has succeeded.
  EXPECT_EQ(collector->Name(), "nvidia_gpu");
  EXPECT_EQ(collector->GetEntityType(), "gpu");
  CaptureFd out(1);
  Status s = collector->TryInit();
  // A failed start prints nothing; the reason travels in the returned status. Its text is the
  // symbolic name of the error, as there is no loaded library to word it.
  EXPECT_EQ(out.Finish(), "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "failed to initialize NVML: ERROR_LIBRARY_NOT_FOUND");
}

// A host with a fake clock and runner, and the fake NVML library.
class NvidiaGpuCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from here and the test body does not run, so no test meets a null
    // collector_. Below, the context is filled before the collector is built from it.
    if (!nvml_.available()) GTEST_SKIP() << nvml_.error();
    nvml_.Reset();
    runner_.Set("hostname", "gpu-node-07\n");
    ctx_.runner = &runner_;
    ctx_.clock = &clock_;
    ctx_.paths = &DefaultHostPaths();
    collector_ = NewNvidiaGpuCollector(ctx_, kHost, std::make_shared<Nvml>(nvml_.path()));
  }

  // A GPU with every value set.
  void AddGpu(int i, const std::string& uuid) {
    // The UUID is the key under which metrics, properties and records are looked up, so two GPUs
    // in one test need different ones.
    nvml_.SetText(i, "uuid", uuid);
    nvml_.SetText(i, "name", "NVIDIA A100-SXM4-40GB");
    nvml_.SetText(i, "serial", "1564720004631");
    nvml_.SetText(i, "vbios_version", "92.00.36.00.01");
    // Index 0 and the other indexes get different bus ids, which lets a test tell the labels of
    // two GPUs apart.
    nvml_.SetText(i, "bus_id", i == 0 ? "00000000:07:00.0" : "00000000:0F:00.0");
    nvml_.SetValue(i, "brand", 2);
    nvml_.SetValue(i, "architecture", 7);
    nvml_.SetValue(i, "bus_type", 2);
    nvml_.SetValue(i, "power_source", 0);
    nvml_.SetValue(i, "compute_mode", 3);
    nvml_.SetValue(i, "num_fans", 0);
    nvml_.SetValue(i, "max_pcie_link_gen", 4);
    nvml_.SetValue(i, "max_pcie_link_width", 16);
    nvml_.SetValue(i, "temperature_threshold", 88);
    nvml_.SetValue(i, "cuda_major", 8);
    nvml_.SetValue(i, "cuda_minor", 0);
    nvml_.SetValue(i, "gpu_util", 87);
    nvml_.SetValue(i, "memory_util", 41);
    nvml_.SetValue(i, "encoder_util", 0);
    nvml_.SetValue(i, "decoder_util", 12);
    nvml_.SetValue(i, "temperature", 54);
    // Bytes. Used, reserved and free add up to the total: 20937965568 + 564133888 + 21447573504 =
    // 42949672960. Reserved memory counts as in use, so the expected utilization is 21502099456 /
    // 42949672960 = 50.06 %.
    nvml_.SetValue(i, "memory_total", 42949672960ll);
    nvml_.SetValue(i, "memory_reserved", 564133888);
    nvml_.SetValue(i, "memory_used", 20937965568ll);
    nvml_.SetValue(i, "memory_free", 21447573504ll);
    // Milliwatts, reported in watts with two decimals: 71500 becomes 71.50 and 400000 becomes
    // 400.00.
    nvml_.SetValue(i, "power_usage", 71500);
    nvml_.SetValue(i, "power_limit", 400000);
    // Megahertz, reported in hertz: 1410 becomes 1410000000.
    nvml_.SetValue(i, "sm_clock", 1410);
    nvml_.SetValue(i, "fan_speed", 0);
    nvml_.SetValue(i, "pcie_link_gen", 4);
    nvml_.SetValue(i, "pcie_link_width", 16);
    // Reported after a right shift by 20 bits, so 3500000 becomes 3 and 2000000 becomes 1.
    nvml_.SetValue(i, "pcie_tx", 3500000);
    nvml_.SetValue(i, "pcie_rx", 2000000);
  }

  // A failing ASSERT_TRUE leaves only this helper; the test that called it goes on.
  void Init() {
    CaptureFd out(1);
    ASSERT_TRUE(collector_->TryInit());
    EXPECT_EQ(out.Finish(), "NVML initialized.\n");
  }

  // Runs one pass, capturing standard output into `out_`.
  Result<CollectResult> Pass() {
    CaptureFd out(1);
    auto r = collector_->Collect();
    // Overwritten by each call, so out_ holds the output of the latest pass only.
    out_ = out.Finish();
    return r;
  }

  // A GPU without metrics gives an empty map. Indexing a name that is not there yields an empty
  // string, so the comparison in the test fails instead of reading through a null pointer.
  static std::map<std::string, std::string> Metrics(const CollectResult& r,
                                                    const std::string& uuid) {
    std::map<std::string, std::string> m;
    if (const MetricSet* set = r.metrics.GetEntity(uuid)) {
      for (const auto& [name, metric] : set->metrics()) m[name] = metric->Value;
    }
    return m;
  }

  // Members are destroyed in reverse order, so the collector goes before the context, and the
  // context before the clock and runner it points to.
  FakeNvml nvml_;
  FakeCommandRunner runner_;
  FakeClock clock_{kStart, /*auto_advance=*/true};
  HostContext ctx_;
  std::unique_ptr<NvidiaGpuCollector> collector_;
  std::string out_;
};

TEST_F(NvidiaGpuCollectorTest, InitFailureUsesNvmlText) {
  // Index -1 addresses calls that belong to no single device, such as initialisation, the device
  // count and the driver versions.
  nvml_.SetError(-1, "nvmlInit_v2", kDriverNotLoaded);
  CaptureFd out(1);
  Status s = collector_->TryInit();
  EXPECT_EQ(out.Finish(), "");
  ASSERT_FALSE(s);
  // The library could be loaded here, so the message carries its own wording and not a symbolic
  // error name.
  EXPECT_EQ(s.error().message, "failed to initialize NVML: Driver Not Loaded");
}

TEST_F(NvidiaGpuCollectorTest, ZeroGpusReturnAtOnce) {
  // A clock that never moves: any sampling would block this pass forever.
  FakeClock still(kStart);
  // The collector is built again so that it is made with the still clock instead of the fixture's.
  ctx_.clock = &still;
  collector_ = NewNvidiaGpuCollector(ctx_, kHost, std::make_shared<Nvml>(nvml_.path()));
  Init();
  nvml_.SetDeviceCount(0);
  auto r = Pass();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->metrics.empty());
  EXPECT_TRUE(r->configurations.empty());
  EXPECT_TRUE(r->architectures.empty());
  EXPECT_EQ(out_, "");
  // The hostname command runs even when there is no GPU to label.
  EXPECT_EQ(runner_.CountCalls("hostname"), 1);
  EXPECT_EQ(still.Now(), kStart);
}

// Without a count there are no devices to go through, so the whole pass fails. The failures of
// single GPUs tested further down leave the pass successful.
TEST_F(NvidiaGpuCollectorTest, CountFailureFailsThePass) {
  Init();
  nvml_.SetError(-1, "nvmlDeviceGetCount_v2", kDriverNotLoaded);
  auto r = Pass();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to get device count: Driver Not Loaded");
}

// Init() is left out. A device count of 1 is set, so the failure comes from the lack of
// initialisation and not from the lack of a GPU.
TEST_F(NvidiaGpuCollectorTest, CallsBeforeInitFailUninitialized) {
  nvml_.SetDeviceCount(1);
  auto r = Pass();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to get device count: ERROR_UNINITIALIZED");
}

// Follows one GPU through the three parts of a result: properties, architecture record and
// averaged metrics. The device values come from AddGpu(); the two versions are set here because
// they belong to the system.
TEST_F(NvidiaGpuCollectorTest, OneGpuPropertiesTopologyAndMetrics) {
  Init();
  nvml_.SetDeviceCount(1);
  AddGpu(0, kUuid0);
  // Split in integers: 12040 / 1000 = 12 and 40 / 10 = 4, which gives 12.4.
  nvml_.SetValue(-1, "cuda_driver_version", 12040);
  nvml_.SetText(-1, "driver_version", "550.54.15");
  auto r = Pass();
  ASSERT_TRUE(r) << r.error().message;

  const std::map<std::string, std::string> want_props = {
      {"architecture", "Ampere"},
      {"brand", "Tesla"},
      {"bus_type", "PCIe"},
      {"cuda_capability_major", "8"},
      {"cuda_capability_minor", "0"},
      {"cuda_driver_version", "12.4"},
      {"driver_version", "550.54.15"},
      {"pcie_link_gen", "4"},
      {"pcie_link_width", "16"},
      {"operation_mode", "Exclusive Process"},
      {"num_fans", "0"},
      {"power_source", "AC"},
      {"serial", "1564720004631"},
      {"temperature_threshold", "88"},
      {"vbios_version", "92.00.36.00.01"},
  };
  const ConfigurationMetrics* props = r->configurations.GetConfsByUUID(kUuid0);
  ASSERT_NE(props, nullptr);
  // Comparing whole maps makes an extra or an absent key fail the test as well as a wrong value.
  const std::map<std::string, std::string> got(props->begin(), props->end());
  EXPECT_EQ(got, want_props);
  EXPECT_EQ(r->configurations.size(), 1u);

  ASSERT_EQ(r->architectures.size(), 1u);
  const Architecture& a = r->architectures[0];
  EXPECT_EQ(a.item_id, kUuid0);
  EXPECT_EQ(a.label, "gpu-node-07 - NVIDIA A100-SXM4-40GB (00000000:07:00.0)");
  EXPECT_EQ(a.object_id, "gpu");
  EXPECT_EQ(a.hw_type, "gpu");
  EXPECT_EQ(a.subsystem, "gpu");
  EXPECT_EQ(a.agent_type, "linux");
  EXPECT_EQ(a.parents, std::vector<std::string>{kHost});
  EXPECT_TRUE(a.children.empty());
  EXPECT_TRUE(a.interfaces.empty());

  const std::map<std::string, std::string> want_metrics = {
      {"gpu_util", "87"},
      {"memory_activity", "41"},
      {"encoder_utilization", "0"},
      {"decoder_utilization", "12"},
      {"memory_total", "42949672960"},
      {"memory_used", "20937965568"},
      {"memory_reserved", "564133888"},
      {"memory_free", "21447573504"},
      {"memory_util_gpu", "50.06"},
      {"temperature", "54"},
      {"power_usage", "71.50"},
      {"power_usage_cap", "400.00"},
      {"fan_speed", "0"},
      {"pcie_linkgen", "4"},
      {"pcie_linkwidth", "16"},
      {"sm_clock", "1410000000"},
      {"pcie_rx", "1"},
      {"pcie_tx", "3"},
  };
  // Each reading returns the same values, so the averages equal one reading after unit conversion.
  EXPECT_EQ(Metrics(*r, kUuid0), want_metrics);

  // Exactly one minute of readings.
  EXPECT_EQ(nvml_.CallCount(0, "nvmlDeviceGetUtilizationRates"), 600);
  // Two calls per reading, one for each direction: 2 * 600.
  EXPECT_EQ(nvml_.CallCount(0, "nvmlDeviceGetPcieThroughput"), 1200);
  EXPECT_EQ(clock_.Now(), kStart + 60s);

  EXPECT_NE(out_.find("Starting 60-second GPU performance sampling...\n"), std::string::npos);
  // Only the beginning of the printed record is compared, up to its empty child list.
  EXPECT_NE(out_.find("Collected architecture for device 0: {item_id:" + std::string(kUuid0) +
                      " label:gpu-node-07 - NVIDIA A100-SXM4-40GB (00000000:07:00.0) object_id:gpu"
                      " hw_type:gpu subsystem:gpu parents:[" +
                      kHost + "] children:[]"),
            std::string::npos)
      << out_;
}

// No failed property call stops the pass or drops the GPU. The PCIe link figures and the fan count
// fall back to 0, the brand to Unknown, and the other properties to empty text. The one failed
// compute capability call empties two properties, major and minor.
TEST_F(NvidiaGpuCollectorTest, FailedPropertyCallsUseTheirFallbacks) {
  Init();
  nvml_.SetDeviceCount(1);
  AddGpu(0, kUuid0);
  // The UUID and name calls are left working, because without either of them there would be no
  // properties to look at.
  for (const char* fn :
       {"nvmlDeviceGetArchitecture", "nvmlDeviceGetBrand", "nvmlDeviceGetBusType",
        "nvmlDeviceGetCudaComputeCapability", "nvmlDeviceGetMaxPcieLinkGeneration",
        "nvmlDeviceGetMaxPcieLinkWidth", "nvmlDeviceGetComputeMode", "nvmlDeviceGetNumFans",
        "nvmlDeviceGetPowerSource", "nvmlDeviceGetSerial", "nvmlDeviceGetTemperatureThreshold",
        "nvmlDeviceGetVbiosVersion", "nvmlDeviceGetPciInfo_v3"}) {
    nvml_.SetError(0, fn, kNotSupported);
  }
  nvml_.SetError(-1, "nvmlSystemGetCudaDriverVersion_v2", kNotSupported);
  nvml_.SetError(-1, "nvmlSystemGetDriverVersion", kNotSupported);
  auto r = Pass();
  ASSERT_TRUE(r) << r.error().message;
  const std::map<std::string, std::string> want = {
      {"architecture", ""},     {"brand", "Unknown"},        {"bus_type", ""},
      {"cuda_capability_major", ""}, {"cuda_capability_minor", ""}, {"cuda_driver_version", ""},
      {"driver_version", ""},   {"pcie_link_gen", "0"},      {"pcie_link_width", "0"},
      {"operation_mode", ""},   {"num_fans", "0"},           {"power_source", ""},
      {"serial", ""},           {"temperature_threshold", ""}, {"vbios_version", ""},
  };
  const ConfigurationMetrics* props = r->configurations.GetConfsByUUID(kUuid0);
  ASSERT_NE(props, nullptr);
  const std::map<std::string, std::string> got(props->begin(), props->end());
  EXPECT_EQ(got, want);
  // Without a bus id the label is the name alone.
  ASSERT_EQ(r->architectures.size(), 1u);
  EXPECT_EQ(r->architectures[0].label, "NVIDIA A100-SXM4-40GB");
}

// The call succeeds here but its code has no entry in the table, which gives Unknown. A failed
// call gives an empty string instead.
TEST_F(NvidiaGpuCollectorTest, ArchitectureCodeOneIsUnknown) {
  Init();
  nvml_.SetDeviceCount(1);
  AddGpu(0, kUuid0);
  nvml_.SetValue(0, "architecture", 1);
  auto r = Pass();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->configurations.GetValue(kUuid0, "architecture"), "Unknown");
}

TEST_F(NvidiaGpuCollectorTest, AveragesTruncateAndFailedReadingsCountAsZero) {
  Init();
  nvml_.SetDeviceCount(1);
  AddGpu(0, kUuid0);
  nvml_.SetSequence(0, "gpu_util", {1, 0});       // 300 readings of 1 %, 300 of 0 %
  nvml_.SetSequence(0, "temperature", {61, 60});  // 60.5 truncates to 60
  // The mean is 71500 mW. Watts are averaged in floating point, so the half survives as 71.50,
  // while the integer temperature above loses it.
  nvml_.SetSequence(0, "power_usage", {71000, 72000});
  // A total of 0 must not be used as a divisor; the utilization is then reported as 0.00.
  nvml_.SetValue(0, "memory_total", 0);
  // The fan metric stays in the result as 0, and the other metrics of the same readings are not
  // disturbed.
  nvml_.SetError(0, "nvmlDeviceGetFanSpeed", kNotSupported);
  auto r = Pass();
  ASSERT_TRUE(r) << r.error().message;
  auto m = Metrics(*r, kUuid0);
  EXPECT_EQ(m["gpu_util"], "0");
  EXPECT_EQ(m["temperature"], "60");
  EXPECT_EQ(m["power_usage"], "71.50");
  EXPECT_EQ(m["memory_total"], "0");
  EXPECT_EQ(m["memory_util_gpu"], "0.00");
  EXPECT_EQ(m["fan_speed"], "0");
  EXPECT_EQ(m["sm_clock"], "1410000000");
  EXPECT_EQ(m["pcie_rx"], "1");
}

TEST_F(NvidiaGpuCollectorTest, TwoGpusAreSampledInParallel) {
  Init();
  nvml_.SetDeviceCount(2);
  AddGpu(0, kUuid0);
  AddGpu(1, kUuid1);
  // Differs from the 87 of GPU 0, so readings filed under the wrong UUID would show.
  nvml_.SetValue(1, "gpu_util", 12);
  // Each GPU's first reading waits for the other's: sampling one GPU after
  // the other would never get past the first GPU's first reading.
  nvml_.ExpectOverlap(2);
  auto r = Pass();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(nvml_.OverlapMet());
  EXPECT_EQ(Metrics(*r, kUuid0)["gpu_util"], "87");
  EXPECT_EQ(Metrics(*r, kUuid1)["gpu_util"], "12");
  EXPECT_EQ(nvml_.CallCount(0, "nvmlDeviceGetUtilizationRates"), 600);
  EXPECT_EQ(nvml_.CallCount(1, "nvmlDeviceGetUtilizationRates"), 600);
  // Records are expected in device index order, although the sampling of the two GPUs overlaps.
  ASSERT_EQ(r->architectures.size(), 2u);
  EXPECT_EQ(r->architectures[0].item_id, kUuid0);
  EXPECT_EQ(r->architectures[1].item_id, kUuid1);
  EXPECT_EQ(r->architectures[1].label, "gpu-node-07 - NVIDIA A100-SXM4-40GB (00000000:0F:00.0)");
  EXPECT_EQ(r->configurations.size(), 2u);
}

// A failed hostname command costs only the first word of the label; the record is still delivered.
TEST_F(NvidiaGpuCollectorTest, HostnameFailureGivesUnknown) {
  Init();
  runner_.SetFailure("hostname");
  nvml_.SetDeviceCount(1);
  AddGpu(0, kUuid0);
  auto r = Pass();
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->architectures.size(), 1u);
  EXPECT_EQ(r->architectures[0].label, "unknown - NVIDIA A100-SXM4-40GB (00000000:07:00.0)");
}

// A lost handle must not cost the other GPU its results. The expected output shows that work on
// device 0 goes on after the handle error: its UUID lookup then fails with Invalid Argument, and
// the record step reports its own failure.
TEST_F(NvidiaGpuCollectorTest, BrokenGpuGetsNothingAndTheOtherIsReported) {
  Init();
  nvml_.SetDeviceCount(2);
  AddGpu(0, kUuid0);
  AddGpu(1, kUuid1);
  nvml_.SetError(0, "nvmlDeviceGetHandleByIndex_v2", kGpuIsLost);
  auto r = Pass();
  ASSERT_TRUE(r) << r.error().message;

  EXPECT_EQ(r->metrics.GetAllEntities(), std::vector<std::string>{kUuid1});
  EXPECT_EQ(r->configurations.size(), 1u);
  ASSERT_EQ(r->architectures.size(), 1u);
  EXPECT_EQ(r->architectures[0].item_id, kUuid1);

  // Once for the task, once for the record; each on a line of its own.
  const std::string handle = "failed to get device handle for index 0: GPU is lost\n";
  size_t first = out_.find(handle);
  ASSERT_NE(first, std::string::npos) << out_;
  // Starting at first + 1 finds a second copy; a search from the beginning would only find the
  // first one again.
  EXPECT_NE(out_.find(handle, first + 1), std::string::npos) << out_;
  EXPECT_NE(out_.find("failed to collect metrics for device 0: failed to get device UUID: "
                      "Invalid Argument\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("failed to collect architecture and configuration for device 0: "
                      "failed to get device UUID or Name\n"),
            std::string::npos)
      << out_;
  EXPECT_EQ(out_.find("Collected architecture for device 0"), std::string::npos) << out_;
  EXPECT_NE(out_.find("Collected architecture for device 1: {item_id:" + std::string(kUuid1)),
            std::string::npos);
}

// Metrics need only the UUID as their key, while a record needs both UUID and name. The properties
// are dropped together with the record.
TEST_F(NvidiaGpuCollectorTest, MissingNameMeansNoRecordButMetrics) {
  Init();
  nvml_.SetDeviceCount(1);
  AddGpu(0, kUuid0);
  nvml_.SetError(0, "nvmlDeviceGetName", kNotSupported);
  auto r = Pass();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->architectures.empty());
  EXPECT_TRUE(r->configurations.empty());
  EXPECT_EQ(Metrics(*r, kUuid0)["gpu_util"], "87");
  EXPECT_NE(out_.find("failed to collect architecture and configuration for device 0: "
                      "failed to get device UUID or Name\n"),
            std::string::npos);
}

// Without a UUID there is no key for the metrics, so sampling does not start at all: not one
// utilization call is made.
TEST_F(NvidiaGpuCollectorTest, UuidFailureInTheTaskMeansNoMetrics) {
  Init();
  nvml_.SetDeviceCount(1);
  AddGpu(0, kUuid0);
  nvml_.SetError(0, "nvmlDeviceGetUUID", kGpuIsLost);
  auto r = Pass();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->metrics.empty());
  EXPECT_EQ(nvml_.CallCount(0, "nvmlDeviceGetUtilizationRates"), 0);
  EXPECT_NE(out_.find("failed to collect metrics for device 0: failed to get device UUID: "
                      "GPU is lost\n"),
            std::string::npos)
      << out_;
}

}  // namespace
}  // namespace vestro
