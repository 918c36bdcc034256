// The one-shot debug run: test every server, collect one pass, print it,
// send everything at once, end.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>

#include <fmt/format.h>

#include "agent/logger/logger.h"
#include "agent/manager/manager.h"
#include "agent/utils/strings.h"

namespace vestro {

namespace {

// Wall time and CPU time (user + system) of the process's own threads and of
// its finished child processes, in milliseconds.
struct PassCost {
  // The order matters: operator- fills these by position.
  double wall_ms = 0, own_cpu_ms = 0, children_cpu_ms = 0;

  // User time of 1 s 500000 us and system time of 250000 us give 1000 + 750 = 1750 ms.
  static double Ms(const timeval& user, const timeval& sys) {
    return (user.tv_sec + sys.tv_sec) * 1e3 + (user.tv_usec + sys.tv_usec) / 1e3;
  }
  // The steady clock has no meaningful zero and the CPU counters are running totals, so a single
  // reading says little; subtract two of them.
  static PassCost Now() {
    PassCost c;
    c.wall_ms = std::chrono::duration<double, std::milli>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    c.own_cpu_ms = Ms(self.ru_utime, self.ru_stime);
    c.children_cpu_ms = Ms(children.ru_utime, children.ru_stime);
    return c;
  }
  PassCost operator-(const PassCost& o) const {
    return {wall_ms - o.wall_ms, own_cpu_ms - o.own_cpu_ms, children_cpu_ms - o.children_cpu_ms};
  }
};

}  // namespace

namespace {

// Flushed at once to keep its place among the logger's lines, which go to the descriptor without
// stdio's buffer.
void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Works in a fixed order: introduce, collect, merge into the buffers, print, send, list what is
// left. It fails early without configured servers, without a single working connection, or when
// collection fails.
Status Manager::RunDebugMode() {
  // Requests the stop on each way out, early failures included. Declared first, it is destroyed
  // after the other locals.
  struct CancelOnExit {
    std::stop_source& s;
    ~CancelOnExit() { s.request_stop(); }
  } cancel{stop_};

  AgentConfig config = system_->GetConfig();
  auto addresses = GetServersWithPorts(config);
  if (addresses.empty()) return Fail("no target servers configured");

  Print("Testing connection to server(s)...\n");
  // Every server at once, each within its own deadline; the replies in the
  // configured order, as in the agent's start-up (without its bound).
  std::vector<std::optional<Error>> failures;
  // `failures` has an entry per address, `made` one per client that could be created, so their
  // indices drift apart after a failure.
  std::vector<std::shared_ptr<AgentClient>> made;
  for (const auto& address : addresses) {
    auto client = client_factory_(address, config);
    failures.push_back(client ? std::nullopt : std::optional<Error>(client.error()));
    if (client) made.push_back(std::move(*client));
  }
  introductions_ = std::make_unique<Introductions>(made, clock_, stop_.get_token());
  introductions_->Start(0, system_->GetHostId());
  std::vector<std::shared_ptr<AgentClient>> kept;
  // `a` counts addresses, `i` slots in `made`. With three addresses and no client for the second,
  // `a` = 2 belongs to slot 1.
  for (size_t a = 0, i = 0; a < addresses.size(); ++a) {
    const std::string& address = addresses[a];
    if (failures[a]) {
      Print(fmt::format("  - {}: FAILED to create client ({})\n", EscapeControl(address),
                        EscapeControl(failures[a]->message)));
      continue;
    }
    const size_t slot = i++;
    // Without a time limit Wait returns when the reply is in, or empty once stop_ is requested. A
    // reply that holds an error means the introduction itself failed.
    auto reply = introductions_->Wait(slot, std::nullopt);
    if (!reply) {
      Print(fmt::format("  - {}: connection FAILED (stopped)\n", EscapeControl(address)));
      continue;
    }
    if (!*reply) {
      Print(fmt::format("  - {}: connection FAILED ({})\n", EscapeControl(address),
                        EscapeControl(reply->error().message)));
      continue;
    }
    // Read anew for each server, since an earlier reply may have changed the id.
    const std::string current = system_->GetHostId();
    const std::string& resolved = (*reply)->resolved_agent_id;
    if (!resolved.empty() && resolved != current) {
      // Starting the later slots again drops replies they already hold, and Finished discards a
      // late one by its generation number. The next Wait therefore returns a reply to the new id.
      // After the last slot there is nothing to restart.
      system_->SetHostId(resolved);
      // The servers after it were introduced with the old id.
      introductions_->Start(slot + 1, resolved);
    }
    Print(fmt::format("  - {}: connected\n", EscapeControl(address)));
    kept.push_back(made[slot]);
  }
  if (kept.empty()) return Fail("could not connect to any configured server, aborting");
  clients_ = std::move(kept);
  remap_on_mapping_ = false;  // the debug run never rewrites ids
  // Its own outboxes, in memory: what a server does not take is listed at
  // the end. A running agent's spool is only read, never touched.
  MakeCouriers(false);

  system_->InitCollectorManager();
  Print("Connection OK. Collecting one minute of metric samples...\n");
  // Taken right before Collect, so the connection tests do not count. The second reading precedes
  // the error check, so the cost of a failed pass is logged too.
  const PassCost before = PassCost::Now();
  auto collected = system_->Collect();
  const PassCost cost = PassCost::Now() - before;
  logger_.Info("Collection pass cost: wall %.1f ms, agent CPU %.2f ms, commands' CPU %.2f ms",
               cost.wall_ms, cost.own_cpu_ms, cost.children_cpu_ms);
  if (!collected) return Fail(Wrap("failed to collect metrics", collected.error()));
  CollectionPass& pass = *collected;
  const int64_t timestamp = WallClock::to_time_t(clock_->Now());

  // Read again, because an introduction may have replaced the id.
  std::string host = system_->GetHostId();
  if (config.SelfMonitoring) pass.configurations.SetValue(host, "selfmonitoring", "yes");
  if (!config.Version.empty()) pass.configurations.SetValue(host, "version", config.Version);
  pass.configurations.SetValue(host, "isBetterAndFunctional", "yes");

  {
    std::lock_guard lock(lock_);
    buffered_metrics_samples_.push_back(TimestampedMetricsCollection{timestamp, pass.metrics});
    MergeArchitectures(pass.architectures);
    MergeConfigurations(pass.configurations);
  }
  RefreshMappings();

  {
    // Architectures and configurations are shown from the buffers, after merging and
    // RefreshMappings; metrics and syslogs come straight from the pass.
    std::lock_guard lock(lock_);
    dumpCollectedData(buffered_architectures_, buffered_configurations_, pass.metrics,
                      pass.syslogs);
  }
  Print(fmt::format("Collected {} metric entities and {} architectures. Sending to server(s)...\n",
                    pass.metrics.size(), pass.architectures.size()));
  NewRounds();
  {
    std::lock_guard lock(lock_);
    FlushBufferedArchitectures();
    FlushBufferedConfigurations();
    FlushBufferedMetrics();
    if (!pass.syslogs.empty()) FlushBufferedSyslogs(pass.syslogs);
  }
  if (!pass.snapshots.empty()) FlushProcessSnapshots(pass.snapshots);
  WaitForDeliveries();
  // Listed after the wait, to show what is still undelivered, and before the couriers are
  // finished.
  Print(dumpOutboxes());
  for (const auto& courier : couriers_) courier->Finish();
  Print("Debug run complete.\n");
  // Success means the run reached its end. Calls that a server did not take show up in the list
  // above, not in the status.
  return {};
}

// Reports for each server the calls waiting in memory and, if a spool directory is configured,
// those in its spool as well.
std::string Manager::dumpOutboxes() {
  AgentConfig config = system_->GetConfig();
  const std::string spool_dir = config.DeliveryConfig ? config.DeliveryConfig->spool_dir : "";
  std::string out = "\n-- Outboxes --\n";
  for (const auto& status : Outboxes()) {
    const auto& w = status.waiting;
    // The oldest time is an optional that the other branch dereferences, so it must be set
    // whenever calls are waiting.
    if (w.calls == 0) {
      out += fmt::format("  {}: empty\n", status.address);
    } else {
      out += fmt::format(
          "  {}: {} calls waiting ({} metric samples, {} kernel log entries, {} process "
          "snapshots, {} bytes), the oldest from {}\n",
          status.address, w.calls, w.samples, w.entries, w.snapshots, status.bytes,
          FormatLocalTime(TimePoint(std::chrono::milliseconds(*status.oldest_created_unix_ms))));
    }
    if (spool_dir.empty()) continue;
    CallTally spooled;
    std::optional<int64_t> oldest;
    // Keeps the smallest creation time whatever the order of the calls: 3000, 1000, 2000 leaves
    // 1000.
    for (const auto& call : Spool::Peek(spool_dir, status.address)) {
      spooled.Add(call);
      if (!oldest || call.created_unix_ms < *oldest) oldest = call.created_unix_ms;
    }
    out += fmt::format("    spool {}/{}: ", spool_dir, Spool::ServerKey(status.address));
    // A count above zero means the loop ran, so `oldest` has a value in the other branch.
    if (spooled.calls == 0) {
      out += "empty\n";
    } else {
      out += fmt::format(
          "{} calls waiting ({} metric samples, {} kernel log entries, {} process snapshots), "
          "the oldest from {}\n",
          spooled.calls, spooled.samples, spooled.entries, spooled.snapshots,
          FormatLocalTime(TimePoint(std::chrono::milliseconds(*oldest))));
    }
  }
  return out;
}

// Builds the dump as one string and prints it once. RunDebugMode holds lock_ during the call,
// because the first two arguments are the shared buffers.
void Manager::dumpCollectedData(const std::vector<Architecture>& architectures,
                                const ConfigurationMetricsCollection& properties,
                                const EntityMetricsCollection& metrics,
                                const std::vector<SyslogEntry>& syslogs) {
  std::string out = "\n========== Collected data (debug) ==========\n";
  out += fmt::format("\n-- Architectures ({}) --\n", architectures.size());
  for (const auto& a : architectures) {
    out += fmt::format("  [{}] item={} label={} subsystem={} agentType={}\n", a.hw_type, a.item_id,
                       Quote(a.label), a.subsystem, a.agent_type);
    if (!a.parents.empty()) out += "    parents=" + FormatList(a.parents) + "\n";
    if (!a.children.empty()) out += "    children=" + FormatList(a.children) + "\n";
    if (!a.agent_mapping.empty()) out += "    agentMapping=" + a.agent_mapping + "\n";
  }
  out += fmt::format("\n-- Configuration ({} items) --\n", properties.size());
  for (const auto& [uuid, props] : properties.items()) {  // maps: ascending byte order
    out += "  uuid=" + uuid + "\n";
    for (const auto& [k, v] : props) out += "    " + k + " = " + v + "\n";
  }
  out += fmt::format("\n-- Metrics ({} entity types) --\n", metrics.size());
  for (const auto& [type, collection] : metrics.types()) {
    out += "  [" + type + "]\n";
    for (const auto& [uuid, set] : collection.entities()) {
      out += "    uuid=" + uuid + "\n";
      for (const auto& [name, metric] : set.metrics()) {
        // A null metric keeps its name in the list, with an empty value.
        out += "      " + name + " = " + (metric ? metric->Value : "") + "\n";
      }
    }
  }
  // Left out when empty, unlike the sections above, which still print a heading with a count of 0.
  if (!syslogs.empty()) {
    out += fmt::format("\n-- Syslogs ({}) --\n", syslogs.size());
    for (const auto& e : syslogs) {
      out += "  [" + e.Level + "] item=" + e.ItemId + " " + e.Message + "\n";
    }
  }
  out += "\n============================================\n";
  Print(out);
}

}  // namespace vestro
