// Batch building: five one-minute samples of 50, 500 and 5000 entities each
// (host, interfaces, filesystems, top processes, NFS mounts, GPUs,
// containers) built into one metric batch and serialised for the wire, plus
// the topology, property and process snapshot batches; and what making a
// built request safe for the wire costs (UTF-8 repair, the call bound).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/arena.h>

#include "agent/builders/metrics.h"
#include "agent/builders/wire_safe.h"
#include "bench/generators.h"
#include "bench/samples.h"

namespace vestro {
namespace {

using bench::ExpectRecords;

// The metrics of every entity of every sample land in the batch: a builder
// that drops entities must not look fast.
bool CheckBatch(benchmark::State& state, const std::vector<TimestampedMetricsCollection>& samples) {
  auto batch = BuildLinuxSystemMetricBatches(bench::kSampleHostId, samples);
  if (!batch) {
    state.SkipWithError(batch.error().message.c_str());
    return false;
  }
  const size_t built = static_cast<size_t>(
      batch->system_samples_size() + batch->filesystem_samples_size() +
      batch->process_samples_size() + batch->lan_samples_size() + batch->nfs_samples_size() +
      batch->gpu_samples_size() + batch->docker_container_samples_size());
  return ExpectRecords(state, built, bench::EntityCount(samples), "metric batch");
}

void ReportEntities(benchmark::State& state, size_t entities) {
  state.SetComplexityN(static_cast<int64_t>(entities));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * entities));
}

void BM_BuildMetricBatch(benchmark::State& state) {
  const auto samples = bench::MakeSamples(static_cast<int>(state.range(0)));
  if (!CheckBatch(state, samples)) return;
  for (auto _ : state) {
    auto batch = BuildLinuxSystemMetricBatches(bench::kSampleHostId, samples);
    benchmark::DoNotOptimize(batch);
  }
  ReportEntities(state, bench::EntityCount(samples));
}
BENCHMARK(BM_BuildMetricBatch)
    ->Arg(50)
    ->Arg(500)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Each iteration builds the batch of the samples and serialises it for the
// wire with `serialise(samples)`, which returns the wire bytes.
template <typename Serialise>
void BuildAndSerialize(benchmark::State& state, Serialise serialise) {
  const auto samples = bench::MakeSamples(static_cast<int>(state.range(0)));
  if (!CheckBatch(state, samples)) return;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string wire = serialise(samples);
    bytes = wire.size();
    benchmark::DoNotOptimize(wire);
  }
  ReportEntities(state, bench::EntityCount(samples));
  state.counters["wire_bytes"] = static_cast<double>(bytes);
}

// The target: 5 x 5000 entities built and serialised in under 15 ms.
void BM_BuildAndSerializeMetricBatch(benchmark::State& state) {
  BuildAndSerialize(state, [](const std::vector<TimestampedMetricsCollection>& samples) {
    auto batch = BuildLinuxSystemMetricBatches(bench::kSampleHostId, samples);
    std::string wire;
    batch->SerializeToString(&wire);
    return wire;
  });
}
BENCHMARK(BM_BuildAndSerializeMetricBatch)
    ->Arg(50)
    ->Arg(500)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The same on a protobuf arena, as a caller that keeps the batch on one
// would build it: the samples come from the arena and go with it.
void BM_BuildAndSerializeMetricBatchOnArena(benchmark::State& state) {
  BuildAndSerialize(state, [](const std::vector<TimestampedMetricsCollection>& samples) {
    google::protobuf::Arena arena(MetricBatchArenaOptions());
    auto* batch = google::protobuf::Arena::CreateMessage<linux::MetricBatch>(&arena);
    FillLinuxSystemMetricBatch(*batch, bench::kSampleHostId, samples);
    std::string wire;
    batch->SerializeToString(&wire);
    return wire;
  });
}
BENCHMARK(BM_BuildAndSerializeMetricBatchOnArena)
    ->Arg(50)
    ->Arg(500)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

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
  if (!ExpectRecords(state, static_cast<size_t>(ArchitectureToProtoArchBatch(records).items_size()),
                     records.size(), "topology batch") ||
      !ExpectRecords(state, ConfCollectionToProtoConfBatch(confs).items().size(), confs.size(),
                     "property batch"))
    return;
  for (auto _ : state) {
    auto arch = ArchitectureToProtoArchBatch(records);
    auto props = ConfCollectionToProtoConfBatch(confs);
    std::string wire;
    arch.SerializeToString(&wire);
    props.AppendToString(&wire);
    benchmark::DoNotOptimize(wire);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_ArchitectureAndProperties)
    ->Arg(50)
    ->Arg(500)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// A process snapshot of a busy host: one snapshot of N processes.
void BM_ProcessSnapshotBatch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<ProcessSnapshot> snapshots(1);
  snapshots[0].ItemId = "Linux_h";
  snapshots[0].Timestamp = 1700000000;
  snapshots[0].Reason = "cpu";
  for (int i = 0; i < n; ++i) {
    ProcessInfo p;
    p.Pid = 2 + i;
    p.Ppid = i / 2;
    p.User = "app";
    p.Cpu = i % 100;
    p.Mem = 0.5;
    p.Vsz = 40000 + i;
    p.Rss = 9000 + i;
    p.Tty = "?";
    p.Stat = "S";
    p.Start = "10:48:25";
    p.Time = "00:01:45";
    p.Command = fmt::format("/usr/bin/worker --id {}", i);
    snapshots[0].Processes.push_back(std::move(p));
  }
  {
    auto check = ProcessSnapshotsToProtoBatch(snapshots);
    if (check.snapshots_size() != 1 ||
        !ExpectRecords(state, static_cast<size_t>(check.snapshots(0).processes_size()),
                       static_cast<size_t>(n), "process snapshot batch"))
      return;
  }
  for (auto _ : state) {
    auto batch = ProcessSnapshotsToProtoBatch(snapshots);
    std::string wire;
    batch.SerializeToString(&wire);
    benchmark::DoNotOptimize(wire);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_ProcessSnapshotBatch)
    ->Arg(200)
    ->Arg(2000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// ---------------------------------------------------------------------------
// Wire safety: every request goes through SerializeWithin, which repairs its
// strings and splits it above the call bound. Measured on the largest metric
// batch (5 samples x 5000 entities) and a 3 MiB topology, against a plain
// serialisation of the same message.
// ---------------------------------------------------------------------------

struct BigMetricBatch {
  google::protobuf::Arena arena{MetricBatchArenaOptions()};
  linux::MetricBatch* batch = google::protobuf::Arena::CreateMessage<linux::MetricBatch>(&arena);
  size_t samples = 0;
  BigMetricBatch() {
    const auto s = bench::MakeSamples(5000);
    FillLinuxSystemMetricBatch(*batch, bench::kSampleHostId, s);
    samples = bench::EntityCount(s);
  }
};

// 3 MiB of topology: 7,800 records of a host with containers, volumes and
// interfaces.
linux::ArchitectureBatch BigTopology() {
  std::vector<Architecture> records;
  for (int i = 0; records.size() < 7800; ++i) {
    std::string id = fmt::format("Linux_h_c0ffee{}", bench::HexId(static_cast<uint64_t>(i), 24));
    Architecture a = NewBasicArchitecture(id, fmt::format("/srv/app-{}/data volume {}", i, i),
                                          "docker-container", "container", "linux");
    a.AddParent(std::string(bench::kSampleHostId));
    for (int c = 0; c < 3; ++c) a.AddChild(fmt::format("{}_vol{}", id, c));
    a.AddInterface({id, "eth0", id + ".eth0", "52:54:00:00:00:01", {"10.0.0.1", "fe80::1"}});
    records.push_back(std::move(a));
  }
  return ArchitectureToProtoArchBatch(records);
}

void ReportBytes(benchmark::State& state, size_t bytes, size_t parts) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["wire_MiB"] = static_cast<double>(bytes) / 1048576.0;
  state.counters["parts"] = static_cast<double>(parts);
}

void BM_SerializeMetricBatchPlain(benchmark::State& state) {
  BigMetricBatch big;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string wire = big.batch->SerializeAsString();
    bytes = wire.size();
    benchmark::DoNotOptimize(wire);
  }
  ReportBytes(state, bytes, 1);
}
BENCHMARK(BM_SerializeMetricBatchPlain)->Unit(benchmark::kMillisecond);

void BM_RepairUtf8MetricBatch(benchmark::State& state) {
  BigMetricBatch big;
  for (auto _ : state) benchmark::DoNotOptimize(RepairUtf8(*big.batch));
  ReportBytes(state, big.batch->ByteSizeLong(), 1);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * big.samples));
}
BENCHMARK(BM_RepairUtf8MetricBatch)->Unit(benchmark::kMillisecond);

// Arg: the bound in MiB (4: one part, as the default; 1: split).
void BM_SerializeWithinMetricBatch(benchmark::State& state) {
  BigMetricBatch big;
  const size_t max = static_cast<size_t>(state.range(0)) << 20;
  size_t bytes = 0, parts = 0;
  for (auto _ : state) {
    auto out = SerializeWithin(CallKind::kMetricBatch, *big.batch, max, Logger());
    parts = out.size();
    bytes = 0;
    for (const auto& p : out) bytes += p.request.size();
    benchmark::DoNotOptimize(out);
  }
  ReportBytes(state, bytes, parts);
}
BENCHMARK(BM_SerializeWithinMetricBatch)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SerializeTopologyPlain(benchmark::State& state) {
  auto batch = BigTopology();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string wire = batch.SerializeAsString();
    bytes = wire.size();
    benchmark::DoNotOptimize(wire);
  }
  ReportBytes(state, bytes, 1);
}
BENCHMARK(BM_SerializeTopologyPlain)->Unit(benchmark::kMillisecond);

void BM_RepairUtf8Topology(benchmark::State& state) {
  auto batch = BigTopology();
  for (auto _ : state) benchmark::DoNotOptimize(RepairUtf8(batch));
  ReportBytes(state, batch.ByteSizeLong(), 1);
}
BENCHMARK(BM_RepairUtf8Topology)->Unit(benchmark::kMillisecond);

void BM_SerializeWithinTopology(benchmark::State& state) {
  auto batch = BigTopology();
  const size_t max = static_cast<size_t>(state.range(0)) << 20;
  size_t bytes = 0, parts = 0;
  for (auto _ : state) {
    auto out = SerializeWithin(CallKind::kArchitecture, batch, max, Logger());
    parts = out.size();
    bytes = 0;
    for (const auto& p : out) bytes += p.request.size();
    benchmark::DoNotOptimize(out);
  }
  ReportBytes(state, bytes, parts);
}
BENCHMARK(BM_SerializeWithinTopology)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vestro
