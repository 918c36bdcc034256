// The metric buffer of a busy host for the batch-builder and id-rewriting
// benchmarks: five one-minute samples of about `entities_per_sample`
// entities each (host, interfaces, filesystems, top processes, NFS mounts,
// GPUs, containers), every id formed from the host id "Linux_h".
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/model/model.h"

namespace vestro::bench {

// The id prefixes in `MakeSamples` spell this value out again. Change them together, or ids will
// no longer start with the host id that the rewriting benchmarks pass as the source.
inline constexpr std::string_view kSampleHostId = "Linux_h";

// Adds `count` entities of one type with the ids prefix0 to prefix(count - 1); a count of 0 adds
// nothing. Every entity gets all of `keys`.
inline void AddEntities(EntityMetricsCollection& metrics, const std::string& type,
                        const std::string& prefix, int count, const std::vector<std::string>& keys,
                        int seed) {
  for (int i = 0; i < count; ++i) {
    MetricSet set;
    for (size_t k = 0; k < keys.size(); ++k) {
      // The value depends only on seed, entity and key position, so runs are repeatable: seed 2,
      // entity 3, key 1 gives (2 + 3) * 1.5 + 1, stored as the text "8.50".
      set.AddMetricValue(keys[k], fmt::format("{:.2f}", (seed + i) * 1.5 + static_cast<double>(k)));
    }
    metrics.AddEntityMetrics(type, fmt::format("{}{}", prefix, i), set);
  }
}

// The shares below use integer division, so the total only comes near the argument: 50 gives 57
// entities a sample, 5000 gives 4884.
inline std::vector<TimestampedMetricsCollection> MakeSamples(int entities_per_sample) {
  // A key's place in this list sets its value, so reordering the list changes the data: in sample
  // 2 the first key gets "3.00" and the second "4.00".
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
  // Sized once and filled in place; the reference `m` taken in the loop stays valid because the
  // vector doesn't grow.
  std::vector<TimestampedMetricsCollection> samples(5);
  for (int s = 0; s < 5; ++s) {
    samples[s].Timestamp = 1700000000 + 60 * s;
    auto& m = samples[s].Metrics;
    MetricSet host;
    for (size_t k = 0; k < server_keys.size(); ++k) {
      host.AddMetricValue(server_keys[k], fmt::format("{:.2f}", s * 1.5 + static_cast<double>(k)));
    }
    // One server per sample whatever the argument, under the bare host id with no suffix.
    m.AddEntityMetrics("server", std::string(kSampleHostId), host);
    // The sample number is the seed here and in the calls below: an entity keeps its id through
    // all five samples while its values rise by 1.5 from one to the next.
    AddEntities(m, "lan", "Linux_h.eth", n / 10,
                {"recv_bytes", "trans_bytes", "recv_packets", "trans_packets", "lan_error"}, s);
    AddEntities(m, "filesystem", "Linux_h_fs", n / 8,
                {"fs_total", "fs_used", "fs_available", "fs_usage"}, s);
    // Multiplying before dividing matters in integers: n = 50 gives 300 / 10 = 30 jobs, whereas 6
    // / 10 taken first would give none.
    AddEntities(m, "job", "Linux_h_job.", n * 6 / 10,
                {"time_1_sec", "time_difference", "rss", "vzs"}, s);
    // The smallest share: one mount at n = 50, and none below n = 40.
    AddEntities(m, "nfs", "Linux_h_nfs", n / 40,
                {"read_iops", "read_data", "read_retrans", "read_exec_ms", "read_queue_ms",
                 "read_errors", "write_iops", "write_data", "write_retrans", "write_exec_ms",
                 "write_queue_ms", "write_errors"},
                s);
    // A fixed number, so GPUs weigh more in small samples: 8 of 57 entities at n = 50, 8 of 4884
    // at n = 5000.
    AddEntities(m, "gpu", "GPU-", 8,
                {"gpu_util", "memory_util_gpu", "memory_activity", "temperature", "power_usage",
                 "power_usage_cap", "fan_speed", "memory_used", "memory_reserved", "memory_total",
                 "memory_free", "pcie_rx", "pcie_tx"},
                s);
    // Like the GPU ids, these ("c0ffee0", "c0ffee1") lack the host id, which gives the rewriting
    // ids it has to leave unchanged.
    AddEntities(m, "docker-container", "c0ffee", n / 8,
                {"cpu_usage", "cpu_cores_usage", "memory_used", "memory_available", "memory_free",
                 "size_rw", "size_root_fs", "read_bytes", "write_bytes", "read_io", "write_io",
                 "rx_bytes", "tx_bytes"},
                s);
  }
  return samples;
}

// The number of entities over all samples.
inline size_t EntityCount(const std::vector<TimestampedMetricsCollection>& samples) {
  // Counts occurrences, not distinct ids: an entity present in all five samples adds five.
  size_t entities = 0;
  for (const auto& s : samples)
    for (const auto& [type, c] : s.Metrics.types()) entities += c.entities().size();
  return entities;
}

}  // namespace vestro::bench
