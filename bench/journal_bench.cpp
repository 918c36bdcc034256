// What the sample journal costs a minute pass, and a restart.
//
// `BM_JournalPerPass/N`: each iteration is one pass of a host of about N
// entities (the samples of bench/samples.h, taken in turn): the sample is
// appended and synced; every fifth pass the batch is flushed (the rename
// and a fresh file, one directory sync) and settled at the pass's end (the
// batch file removed). Wall time (the syncs wait for the disk) and the
// thread's CPU (system time included) per pass are Google Benchmark's Time
// and CPU columns.
//
// `BM_JournalEncodeSample/N`: the encoding alone (the CPU part of a pass
// that is not the kernel's).
//
// `BM_JournalRestore/N`: what a start after a crash costs: four samples and
// one flushed batch of five read back and decoded.
//
// The journal lives in a directory under the system's temporary directory
// (its syncs are real), removed afterwards. Each benchmark checks what the
// journal holds at its end and fails (`SkipWithError`) otherwise.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/delivery/sample_journal.h"
#include "bench/generators.h"
#include "bench/receiver_process.h"
#include "bench/samples.h"

namespace vestro {
namespace {

using bench::TempDir;

Logger Quiet() { return Logger("bench", nullptr); }

void BM_JournalPerPass(benchmark::State& state) {
  const auto samples = bench::MakeSamples(static_cast<int>(bench::Arg(state)));
  TempDir root;
  auto journal = SampleJournal::Open(root.path() + "/spool", Quiet());
  if (!journal) {
    state.SkipWithError(journal.error().message.c_str());
    return;
  }
  SampleJournal& j = **journal;
  j.Load();
  size_t pass = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    j.Append(samples[pass % samples.size()]);
    if (++pass % 5 == 0) {
      j.Flushed();
      j.Settle(j.Unsettled());
    }
  }
  for (const auto& s : samples) bytes += EncodeSample(s).size() + 8;
  if (j.failed()) {
    state.SkipWithError("the journal failed");
    return;
  }
  journal->reset();
  auto again = SampleJournal::Open(root.path() + "/spool", Quiet());
  if (!again) {
    state.SkipWithError(again.error().message.c_str());
    return;
  }
  const auto left = (*again)->Load();
  if (!bench::ExpectRecords(state, left.batches.size(), 0, "batches left") ||
      !bench::ExpectRecords(state, left.buffered.size(), pass % 5, "samples left"))
    return;
  state.counters["bytes/pass"] = static_cast<double>(bytes) / static_cast<double>(samples.size());
  state.counters["entities"] =
      static_cast<double>(bench::EntityCount(samples)) / static_cast<double>(samples.size());
}
BENCHMARK(BM_JournalPerPass)->Arg(50)->Arg(500)->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_JournalEncodeSample(benchmark::State& state) {
  const auto samples = bench::MakeSamples(static_cast<int>(bench::Arg(state)));
  size_t pass = 0;
  for (auto _ : state) {
    auto payload = EncodeSample(samples[pass++ % samples.size()]);
    benchmark::DoNotOptimize(payload);
  }
  auto back = DecodeSample(EncodeSample(samples[0]));
  if (!back || EncodeSample(*back) != EncodeSample(samples[0])) {
    state.SkipWithError("the sample does not come back");
  }
}
BENCHMARK(BM_JournalEncodeSample)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_JournalRestore(benchmark::State& state) {
  const auto samples = bench::MakeSamples(static_cast<int>(bench::Arg(state)));
  TempDir root;
  const std::string spool = root.path() + "/spool";
  {
    auto journal = SampleJournal::Open(spool, Quiet());
    if (!journal) {
      state.SkipWithError(journal.error().message.c_str());
      return;
    }
    (*journal)->Load();
    for (const auto& s : samples) (*journal)->Append(s);
    (*journal)->Flushed();
    for (size_t i = 0; i < 4; ++i) (*journal)->Append(samples[i]);
  }
  size_t restored = 0;
  for (auto _ : state) {
    auto journal = SampleJournal::Open(spool, Quiet());
    if (!journal) {
      state.SkipWithError(journal.error().message.c_str());
      return;
    }
    const auto contents = (*journal)->Load();
    restored = contents.BatchSamples() + contents.buffered.size();
    benchmark::DoNotOptimize(contents);
  }
  bench::ExpectRecords(state, restored, 9, "samples restored");
}
BENCHMARK(BM_JournalRestore)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vestro
