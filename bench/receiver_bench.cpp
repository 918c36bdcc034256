// The receiver storing what fifty agents send at once: a `vestro-receiver`
// process with a database (`--db`), fifty client threads each sending a
// quarter hour's metric batches (three batches of five samples of N
// entities, each agent under its own host id). Timed from the first call to
// the end of the receiver, which writes everything it still holds before it
// ends; counters: calls stored per second and the receiver's CPU per 1000
// stored samples (its own process, apart from the clients').
#include <benchmark/benchmark.h>

#include <google/protobuf/arena.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/builders/metrics.h"
#include "agent/client/agent_client.h"
#include "bench/receiver_process.h"
#include "bench/samples.h"

namespace vestro {
namespace {

constexpr int kAgents = 50;
constexpr int kBatchesPerAgent = 3;

// Agent k's batch b, serialised: five samples of its own minutes.
std::string Batch(std::vector<TimestampedMetricsCollection>& samples, int k, int b) {
  for (size_t s = 0; s < samples.size(); ++s) {
    samples[s].Timestamp = 1765000000 + 300 * b + 60 * static_cast<int64_t>(s);
  }
  google::protobuf::Arena arena(MetricBatchArenaOptions());
  auto* batch = google::protobuf::Arena::CreateMessage<linux::MetricBatch>(&arena);
  FillLinuxSystemMetricBatch(*batch, fmt::format("Linux_bench{:03}", k), samples);
  return batch->SerializeAsString();
}

void BM_ReceiverStoresFiftyAgents(benchmark::State& state) {
  auto samples = bench::MakeSamples(static_cast<int>(state.range(0)));
  const size_t samples_per_batch = bench::EntityCount(samples);
  std::vector<std::vector<std::string>> batches(kAgents);
  for (int k = 0; k < kAgents; ++k) {
    for (int b = 0; b < kBatchesPerAgent; ++b) batches[k].push_back(Batch(samples, k, b));
  }
  const size_t calls = size_t{kAgents} * kBatchesPerAgent;
  double wall_s = 0, cpu_ms = 0;
  for (auto _ : state) {
    bench::TempDir dir;
    bench::ReceiverProcess receiver;
    if (auto error = receiver.Start(dir.path(), {"--db", dir.path() + "/bench.db", "--record",
                                                 "/dev/null"});
        !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::atomic<size_t> failed{0};
    const auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> agents;
      for (int k = 0; k < kAgents; ++k) {
        agents.emplace_back([&, k] {
          // Each agent its own client and connection, as the agent sends.
          auto client = NewAgentClient(receiver.address(), false, false);
          if (!client) {
            ++failed;
            return;
          }
          for (const auto& request : batches[k]) {
            failed += (*client)->SendSerialized(CallKind::kMetricBatch, request).ok() ? 0 : 1;
          }
        });
      }
    }
    receiver.Stop();  // writes what it still holds, then ends
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu_ms += receiver.FinalCpuMs();
    if (failed > 0) {
      state.SkipWithError(fmt::format("{} calls failed", failed.load()).c_str());
      return;
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["calls"] = static_cast<double>(calls);
  state.counters["samples"] = static_cast<double>(calls * samples_per_batch);
  state.counters["calls_stored/s"] = calls * iterations / wall_s;
  state.counters["samples_stored/s"] = calls * samples_per_batch * iterations / wall_s;
  state.counters["receiver_cpu_ms/1000_samples"] =
      cpu_ms / iterations / static_cast<double>(calls * samples_per_batch) * 1000.0;
}
BENCHMARK(BM_ReceiverStoresFiftyAgents)->Arg(50)->Arg(500)->Iterations(2)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vestro
