// Delivery while a server is away and once it is back: what writing the
// spool costs per pass (`BM_SpoolWritePerPass`), what replaying a day of
// backlog to a real server costs the agent (`BM_Replay24hBacklog`), and
// what tidying the spool costs while a backlog is delivered in rounds
// (`BM_SpoolTidyPerRound`).
//
// The calls are the real wire messages of a host of N entities: the metric
// batch of five samples from bench/samples.h, a process snapshot of N
// processes, a kernel log call of N/10 entries and a topology call of N + 1
// records, each serialised once.
//
// The spool benchmark writes into a directory under the system's temporary
// directory (its syncs are real), the replay sends to a `vestro-receiver`
// process on a free loopback port (its CPU is not the agent's). Both remove
// what they created. Each benchmark checks what it delivered or wrote and
// fails (`SkipWithError`) when anything is missing.
//
// Thread safety: Google Benchmark runs one benchmark at a time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/arena.h>

#include "agent/builders/metrics.h"
#include "agent/client/agent_client.h"
#include "agent/delivery/courier.h"
#include "agent/delivery/outbox.h"
#include "agent/delivery/spool.h"
#include "bench/generators.h"
#include "bench/receiver_process.h"
#include "bench/samples.h"

extern char** environ;

namespace vestro {
namespace {

using bench::ReceiverProcess;
using bench::TempDir;

// Calls are logged nowhere: a logger without a sink.
Logger Quiet() { return Logger("bench", nullptr); }

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// --- The calls of a host of N entities ----------------------------------------

OutboundCall Call(CallKind kind, uint32_t count, const google::protobuf::MessageLite& request) {
  OutboundCall call;
  call.kind = kind;
  call.count = count;
  call.target = std::string(bench::kSampleHostId);
  call.request = request.SerializeAsString();
  return call;
}

// The metric batch of five samples of N entities, its first sample stamped
// `first_unix_s` (the samples are a minute apart).
OutboundCall MetricCall(std::vector<TimestampedMetricsCollection>& samples, int64_t first_unix_s) {
  for (size_t s = 0; s < samples.size(); ++s)
    samples[s].Timestamp = first_unix_s + 60 * static_cast<int64_t>(s);
  google::protobuf::Arena arena(MetricBatchArenaOptions());
  auto* batch = google::protobuf::Arena::CreateMessage<linux::MetricBatch>(&arena);
  FillLinuxSystemMetricBatch(*batch, bench::kSampleHostId, samples);
  return Call(CallKind::kMetricBatch, static_cast<uint32_t>(bench::EntityCount(samples)), *batch);
}

// The hourly process snapshot: the whole process list, N processes.
OutboundCall ProcessCall(size_t n, int64_t unix_s) {
  static constexpr const char* kUsers[] = {"root", "app", "postgres", "www-data", "nobody"};
  static constexpr const char* kCommands[] = {
      "/usr/bin/java -Xmx4g -jar /opt/app/app.jar",
      "postgres: checkpointer",
      "/usr/sbin/nginx -g daemon on; master_process on;",
      "[kworker/3:2-events]",
      "/usr/lib/systemd/systemd-journald",
      "python3 /opt/tools/worker.py --queue default --concurrency 4"};
  ProcessSnapshot snap;
  snap.ItemId = std::string(bench::kSampleHostId);
  snap.Timestamp = unix_s;
  snap.Reason = "hourly";
  for (size_t i = 0; i < n; ++i) {
    ProcessInfo p;
    p.Pid = static_cast<int>(2 + i);
    p.Ppid = i % 3 == 0 ? 1 : static_cast<int>((2 + i) / 2);
    p.User = kUsers[i % 5];
    p.Cpu = static_cast<double>(i % 997) / 10.0;
    p.Mem = static_cast<double>(i % 89) / 10.0;
    p.Vsz = static_cast<int64_t>(40000 + i * 13);
    p.Rss = static_cast<int64_t>(9000 + i * 7);
    p.Tty = i % 4 ? "?" : "pts/0";
    p.Stat = i % 7 ? "S" : "Rl";
    p.Start = "Nov14";
    p.Time = i % 2 ? "00:01:45" : "2-03:09:05";
    p.Command = kCommands[i % 6];
    snap.Processes.push_back(std::move(p));
  }
  std::vector<ProcessSnapshot> list{std::move(snap)};
  return Call(CallKind::kProcessSnapshots, 1, ProcessSnapshotsToProtoBatch(list));
}

// A quarter-hour's kernel log: N/10 entries (at least one).
OutboundCall KernelLogCall(size_t n, int64_t unix_s) {
  linux::SysLogEntryBatch batch;
  const size_t entries = std::max<size_t>(1, n / 10);
  for (size_t i = 0; i < entries; ++i) {
    auto* e = batch.add_entries();
    e->set_item_id(std::string(bench::kSampleHostId));
    e->set_timestamp(unix_s + static_cast<int64_t>(i));
    e->set_level("err");
    e->set_message(fmt::format("EXT4-fs error (device sdb{}): reading directory lblock 0", i % 8));
  }
  return Call(CallKind::kSysLogEntries, static_cast<uint32_t>(entries), batch);
}

// The topology: the host and N filesystems under it.
OutboundCall TopologyCall(size_t n) {
  std::vector<Architecture> records;
  records.push_back(
      NewBasicArchitecture(std::string(bench::kSampleHostId), "host01", "linux", "host", "linux"));
  for (size_t i = 0; i < n; ++i) {
    Architecture a =
        NewBasicArchitecture(fmt::format("{}_fs{}", bench::kSampleHostId, i),
                             fmt::format("/srv/data{}", i), "linux", "filesystem", "linux");
    a.AddParent(std::string(bench::kSampleHostId));
    records.push_back(std::move(a));
  }
  return Call(CallKind::kArchitecture, static_cast<uint32_t>(records.size()),
              ArchitectureToProtoArchBatch(records));
}

// --- Writing the spool while the server is away --------------------------------

// One iteration is one minute pass of the agent for one server that is away.
// The calls follow the agent's flush rules over an hour of 60 passes:
//   - a metric batch (5 samples of N entities) at every fifth pass;
//   - a kernel log call (N/10 entries) and a topology call (N + 1 records,
//     replacing the one that waits) at every fifteenth pass;
//   - the process snapshot (N processes) at the last pass of the hour.
// Each call is pushed into the outbox and the outbox persisted, as the
// courier does with calls posted while no round is open: one append and one
// fdatasync per pass that flushes, nothing on the others (48 of 60). The
// figures are thus the average per pass; the iteration count is fixed at
// ten hours (600 passes) so that every run sees whole hours. The outbox has
// the agent's default bounds (64 MiB, 24 hours); at N=500 ten hours stay
// below 64 MiB, so nothing is dropped and the spool grows to about 16 MiB.
// A copy of the prebuilt request stands for the flush's own serialising.
//
// Time is wall time (`UseRealTime`, syncs included); the CPU column is the
// benchmark thread's own CPU (the kernel's journal writes are not in it).
void BM_SpoolWritePerPass(benchmark::State& state) {
  const size_t n = bench::Arg(state);
  auto samples = bench::MakeSamples(static_cast<int>(n));
  const int64_t now_s = NowUnixMs() / 1000;
  const OutboundCall metric = MetricCall(samples, now_s);
  const OutboundCall kernel_log = KernelLogCall(n, now_s);
  const OutboundCall process = ProcessCall(n, now_s);
  const OutboundCall topology = TopologyCall(n);

  TempDir root;
  if (root.path().empty()) {
    state.SkipWithError("cannot create a temporary directory");
    return;
  }
  const std::string address = "monitor.example.org:8164";
  auto spool = Spool::Open(root.path(), address, Quiet());
  if (!spool) {
    state.SkipWithError(spool.error().message.c_str());
    return;
  }
  Outbox outbox(address, OutboxLimits{}, Quiet());
  outbox.AttachSpool(std::move(*spool));

  size_t pass = 0;
  size_t bytes = 0;
  size_t calls = 0;
  size_t syncs = 0;
  std::vector<const OutboundCall*> flush;
  for (auto _ : state) {
    const size_t minute = pass++ % 60;
    flush.clear();
    if (minute % 5 == 4) flush.push_back(&metric);
    if (minute % 15 == 14) {
      flush.push_back(&kernel_log);
      flush.push_back(&topology);
    }
    if (minute == 59) flush.push_back(&process);
    if (flush.empty()) continue;
    const int64_t created = NowUnixMs();
    for (const OutboundCall* c : flush) {
      OutboundCall call = *c;
      call.created_unix_ms = created;
      bytes += call.request.size();
      outbox.Push(std::move(call), true);
    }
    outbox.Persist();
    calls += flush.size();
    ++syncs;
  }

  // Everything pushed must still wait, on disk: nothing was dropped.
  if (!outbox.HasSpool()) {
    state.SkipWithError("the spool failed; the outbox went on in memory");
    return;
  }
  const auto drops = outbox.TakeDrops();
  if (!drops.empty()) {
    state.SkipWithError("the outbox dropped calls: raise the bound or lower the iterations");
    return;
  }
  // Topology calls replace one another: one waits at most. What waits is
  // on disk, and only that once the replaced ones are compacted away.
  const size_t topologies = pass / 15;
  const size_t waiting = calls - (topologies > 0 ? topologies - 1 : 0);
  outbox.Compact();
  if (!bench::ExpectRecords(state, outbox.size(), waiting, "calls waiting") ||
      !bench::ExpectRecords(state, Spool::Peek(root.path(), address).size(), waiting,
                            "calls in the spool"))
    return;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["bytes/pass"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  state.counters["calls/pass"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
  state.counters["syncs/pass"] =
      benchmark::Counter(static_cast<double>(syncs), benchmark::Counter::kAvgIterations);
  state.counters["spool_MiB"] = static_cast<double>(outbox.bytes()) / 1048576.0;
}
BENCHMARK(BM_SpoolWritePerPass)
    ->Arg(50)
    ->Arg(500)
    ->Iterations(600)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// --- Replaying a day of backlog --------------------------------------------------

// A day of one server's calls in the order the agent flushed them, one
// minute pass after the other: a metric batch every five minutes (288), a
// kernel log call every quarter hour (96), the process snapshot every hour
// (24), and the latest topology (1: a newer one replaces the one that
// waits). Created over the last 24 hours; the batches' samples are stamped
// with their own minutes.
std::vector<OutboundCall> DayOfCalls(size_t n) {
  auto samples = bench::MakeSamples(static_cast<int>(n));
  const int64_t day_start_ms = NowUnixMs() - 24LL * 3600 * 1000;
  std::vector<OutboundCall> calls;
  for (int64_t minute = 0; minute < 1440; ++minute) {
    const int64_t created = day_start_ms + minute * 60000;
    const size_t first = calls.size();
    if (minute % 5 == 4) calls.push_back(MetricCall(samples, created / 1000 - 4 * 60));
    if (minute % 15 == 14) calls.push_back(KernelLogCall(n, created / 1000));
    if (minute % 60 == 59) calls.push_back(ProcessCall(n, created / 1000));
    if (minute == 1439) calls.push_back(TopologyCall(n));
    for (size_t i = first; i < calls.size(); ++i) {
      calls[i].created_unix_ms = created;
      calls[i].seq = i + 1;
    }
  }
  return calls;
}

// The replay after the agent restarts: the day's calls wait in the server's
// spool; a courier loads them, and in one round (budget above 409 calls, no
// time limit) sends them all through a real gRPC client to the receiver,
// deleting the spool's segments as they are delivered, until it is idle.
// Writing the spool is outside the measured time.
//
// Time is wall time. The counters:
//   - calls, samples (metric samples), MB (request bytes) per replay;
//   - calls/s over the wall time;
//   - agent_cpu_ms and agent_cpu_ms/call: this process's CPU (getrusage
//     RUSAGE_SELF, every thread: courier, gRPC) over the replay; the
//     receiver runs as its own process and is not in it;
//   - receiver_cpu_ms: the receiver's CPU meanwhile, for comparison (it
//     converts every call to JSON);
//   - load_ms: the wall time of the courier's start, which loads the spool
//     on the benchmark thread (that thread's CPU is the CPU column).
void BM_Replay24hBacklog(benchmark::State& state) {
  setenv("GRPC_VERBOSITY", "NONE", 0);
  const size_t n = bench::Arg(state);
  const std::vector<OutboundCall> day = DayOfCalls(n);
  std::map<std::string, size_t> want;
  size_t samples = 0;
  size_t bytes = 0;
  for (const auto& c : day) {
    ++want[std::string(MethodName(c.kind))];
    if (c.kind == CallKind::kMetricBatch) samples += c.count;
    bytes += c.request.size();
  }
  std::vector<const OutboundCall*> day_ptrs;
  for (const auto& c : day) day_ptrs.push_back(&c);

  TempDir dir;
  if (dir.path().empty()) {
    state.SkipWithError("cannot create a temporary directory");
    return;
  }
  ReceiverProcess receiver;
  if (std::string err = receiver.Start(dir.path()); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  const std::string spool_root = dir.path() + "/spool";

  CourierOptions options;
  options.logger = Quiet();
  options.spool_root = spool_root;
  // The agent's bound is 24 hours: an hour more, so that the day's first
  // call does not expire while the benchmark runs.
  options.limits.max_age = std::chrono::hours(25);
  options.round_calls = day.size() + 1;
  options.round_time = std::chrono::hours(1);
  ClientOptions client_options;
  client_options.logger = Quiet();

  double wall_s = 0;
  double agent_cpu_ms = 0;
  double receiver_cpu_ms = 0;
  double load_ms = 0;
  std::string failure;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto spool = Spool::Open(spool_root, receiver.address(), Quiet());
      if (!spool) {
        failure = spool.error().message;
        break;
      }
      if (auto st = (*spool)->Append(day_ptrs); !st) {
        failure = st.error().message;
        break;
      }
    }
    auto client = NewAgentClient(receiver.address(), false, false, {}, client_options);
    if (!client) {
      failure = client.error().message;
      break;
    }
    state.ResumeTiming();

    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const double receiver_before = receiver.CpuMs();
    const auto started = std::chrono::steady_clock::now();
    OutboxStatus left;
    {
      Courier courier(*client, options, std::stop_token{});
      load_ms +=
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count();
      courier.NewRound();
      courier.WaitIdle();
      left = courier.Status();
    }
    const auto ended = std::chrono::steady_clock::now();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    receiver_cpu_ms += receiver.CpuMs() - receiver_before;
    auto ms = [](const timeval& a, const timeval& b) {
      return static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 +
             static_cast<double>(b.tv_usec - a.tv_usec) / 1e3;
    };
    agent_cpu_ms += ms(before.ru_utime, after.ru_utime) + ms(before.ru_stime, after.ru_stime);
    wall_s += std::chrono::duration<double>(ended - started).count();

    state.PauseTiming();
    if (left.waiting.calls != 0) {
      failure = fmt::format("{} calls still wait after the replay", left.waiting.calls);
    } else if (size_t on_disk = Spool::Peek(spool_root, receiver.address()).size(); on_disk != 0) {
      failure = fmt::format("{} calls are still in the spool after the replay", on_disk);
    }
    state.ResumeTiming();
    if (!failure.empty()) break;
  }

  const auto seen = receiver.Stop();
  if (failure.empty()) {
    for (auto& [method, count] : want) count *= static_cast<size_t>(state.iterations());
    if (seen != want) {
      failure = "the receiver did not answer every call with OK:";
      for (const auto& [method, count] : seen) failure += fmt::format(" {} {}", method, count);
    }
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  const double iters = static_cast<double>(state.iterations());
  const double calls = static_cast<double>(day.size());
  state.counters["calls"] = calls;
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["calls/s"] = calls * iters / wall_s;
  state.counters["agent_cpu_ms"] = agent_cpu_ms / iters;
  state.counters["agent_cpu_ms/call"] = agent_cpu_ms / iters / calls;
  state.counters["receiver_cpu_ms"] = receiver_cpu_ms / iters;
  state.counters["load_ms"] = load_ms / iters;
}
BENCHMARK(BM_Replay24hBacklog)
    ->Arg(500)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// --- Tidying the spool while a backlog is delivered -----------------------------

// The bytes this process has written so far (/proc/self/io "wchar": every
// write and pwrite, whatever the file); 0 when it cannot be read.
uint64_t WrittenBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

// One iteration is one round of a courier delivering a backlog in rounds
// of ten calls: the day of calls of `BM_Replay24hBacklog` waits in the
// spool, appended one flush (one call) at a time as the agent writes them,
// so that the segments rotate at their size; each round the ten oldest are
// forgotten (delivered) and the spool is tidied (`Compact`), as the courier
// does when a round ends. A segment whose records are all delivered is
// deleted; the figures are what the rest costs: the wall time, and the
// bytes written per round (`written_kB/round`, from /proc/self/io). 40
// rounds deliver 400 of the 409 calls; writing the spool is outside the
// measured time. Fails unless exactly the 9 calls left are on disk.
void BM_SpoolTidyPerRound(benchmark::State& state) {
  const size_t n = bench::Arg(state);
  const std::vector<OutboundCall> day = DayOfCalls(n);
  TempDir root;
  if (root.path().empty()) {
    state.SkipWithError("cannot create a temporary directory");
    return;
  }
  const std::string address = "monitor.example.org:8164";
  auto spool = Spool::Open(root.path(), address, Quiet());
  if (!spool) {
    state.SkipWithError(spool.error().message.c_str());
    return;
  }
  (*spool)->Load();
  for (const OutboundCall& call : day) {
    const OutboundCall* flush[] = {&call};
    if (auto st = (*spool)->Append(flush); !st) {
      state.SkipWithError(st.error().message.c_str());
      return;
    }
  }
  const size_t segments = (*spool)->SegmentCount();
  uint64_t next = 1;
  uint64_t written = 0;
  for (auto _ : state) {
    const uint64_t before = WrittenBytes();
    for (int i = 0; i < 10; ++i) (*spool)->Forget(next++);
    if (auto st = (*spool)->Compact(); !st) {
      state.SkipWithError(st.error().message.c_str());
      return;
    }
    written += WrittenBytes() - before;
  }
  const size_t left = day.size() - static_cast<size_t>(next - 1);
  if (!bench::ExpectRecords(state, (*spool)->LiveRecords(), left, "calls waiting") ||
      !bench::ExpectRecords(state, Spool::Peek(root.path(), address).size(), left,
                            "calls in the spool"))
    return;
  state.counters["written_kB/round"] =
      benchmark::Counter(static_cast<double>(written) / 1e3, benchmark::Counter::kAvgIterations);
  state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_SpoolTidyPerRound)
    ->Arg(500)
    ->Iterations(40)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vestro
