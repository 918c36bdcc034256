// Metric batch building at the size of a busy host: five one-minute samples
// of about 2000 entities each (host, interfaces, filesystems, top processes,
// NFS mounts, GPUs, containers), plus the topology and property batches.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/builders/metrics.h"

namespace vestro {
namespace {

void AddEntities(EntityMetricsCollection& metrics, const std::string& type,
                 const std::string& prefix, int count, const std::vector<std::string>& keys,
                 int seed) {
  for (int i = 0; i < count; ++i) {
    MetricSet set;
    for (size_t k = 0; k < keys.size(); ++k) {
      set.AddMetricValue(keys[k], fmt::format("{:.2f}", (seed + i) * 1.5 + static_cast<double>(k)));
    }
    metrics.AddEntityMetrics(type, fmt::format("{}{}", prefix, i), set);
  }
}

std::vector<TimestampedMetricsCollection> MakeSamples(int entities_per_sample) {
  const std::vector<std::string> server_keys = {"cpu_idle",
                                                "cpu_sys",
                                                "cpu_usr",
                                                "cpu_wait",
                                                "cpu_util",
                                                "received_bytes",
                                                "send_bytes",
                                                "mem_total",
                                                "mem2",
                                                "mem_free",
                                                "mem_used",
                                                "mem_fs_cache",
                                                "mem_util",
                                                "pgs1",
                                                "pgs2",
                                                "pgs3",
                                                "pgs4",
                                                "load_avrg",
                                                "logical_processors",
                                                "blocked_processes",
                                                "read_iops",
                                                "read_data",
                                                "read_latency",
                                                "write_iops",
                                                "write_data",
                                                "write_latency",
                                                "st_cpu",
                                                "cpu_core",
                                                "hit_percent",
                                                "ioh_percent",
                                                "miss_percent",
                                                "l2hit_percent",
                                                "l2miss_percent",
                                                "l2miss_pref",
                                                "load_avrg_perc",
                                                "psi_cpu_full",
                                                "psi_cpu_some",
                                                "psi_io_full",
                                                "psi_io_some",
                                                "psi_memory_full",
                                                "psi_memory_some"};
  const int n = entities_per_sample;
  std::vector<TimestampedMetricsCollection> samples(5);
  for (int s = 0; s < 5; ++s) {
    samples[s].Timestamp = 1700000000 + 60 * s;
    auto& m = samples[s].Metrics;
    AddEntities(m, "server", "Linux_h", 1, server_keys, s);
    AddEntities(m, "lan", "Linux_h.eth", n / 10,
                {"recv_bytes", "trans_bytes", "recv_packets", "trans_packets", "lan_error"}, s);
    AddEntities(m, "filesystem", "Linux_h_fs", n / 8,
                {"fs_total", "fs_used", "fs_available", "fs_usage"}, s);
    AddEntities(m, "job", "Linux_h_job.", n * 6 / 10,
                {"time_1_sec", "time_difference", "rss", "vzs"}, s);
    AddEntities(m, "nfs", "Linux_h_nfs", n / 40,
                {"read_iops", "read_data", "read_retrans", "read_exec_ms", "read_queue_ms",
                 "read_errors", "write_iops", "write_data", "write_retrans", "write_exec_ms",
                 "write_queue_ms", "write_errors"},
                s);
    AddEntities(m, "gpu", "GPU-", 8,
                {"gpu_util", "memory_util_gpu", "memory_activity", "temperature", "power_usage",
                 "power_usage_cap", "fan_speed", "memory_used", "memory_reserved", "memory_total",
                 "memory_free", "pcie_rx", "pcie_tx"},
                s);
    AddEntities(m, "docker-container", "c0ffee", n / 8,
                {"cpu_usage", "cpu_cores_usage", "memory_used", "memory_available", "memory_free",
                 "size_rw", "size_root_fs", "read_bytes", "write_bytes", "read_io", "write_io",
                 "rx_bytes", "tx_bytes"},
                s);
  }
  return samples;
}

void BM_BuildMetricBatch(benchmark::State& state) {
  auto samples = MakeSamples(static_cast<int>(state.range(0)));
  size_t entities = 0;
  for (const auto& s : samples)
    for (const auto& [type, c] : s.Metrics.types()) entities += c.entities().size();
  for (auto _ : state) {
    auto batch = BuildLinuxSystemMetricBatches("Linux_h", samples);
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * entities));
}
BENCHMARK(BM_BuildMetricBatch)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_BuildAndSerializeMetricBatch(benchmark::State& state) {
  auto samples = MakeSamples(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto batch = BuildLinuxSystemMetricBatches("Linux_h", samples);
    std::string wire = batch->SerializeAsString();
    bytes = wire.size();
    benchmark::DoNotOptimize(wire);
  }
  state.counters["wire_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAndSerializeMetricBatch)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_ArchitectureAndProperties(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<Architecture> records;
  ConfigurationMetricsCollection confs;
  for (int i = 0; i < n; ++i) {
    std::string id = fmt::format("Linux_h_item{}", i);
    Architecture a = NewBasicArchitecture(id, fmt::format("item{}", i), "linux", "job", "linux");
    a.AddParent("Linux_h");
    if (i % 10 == 0) a.AddInterface({id, "eth0", id + ".eth0", "52:54:00:00:00:01", {"10.0.0.1"}});
    records.push_back(std::move(a));
    for (int k = 0; k < 5; ++k) confs.SetValue(id, fmt::format("prop{}", k), "value");
  }
  for (auto _ : state) {
    auto arch = ArchitectureToProtoArchBatch(records);
    auto props = ConfCollectionToProtoConfBatch(confs);
    benchmark::DoNotOptimize(arch);
    benchmark::DoNotOptimize(props);
  }
}
BENCHMARK(BM_ArchitectureAndProperties)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vestro
