// The agent's scheduler: the minute cycle, the send buffers, the server
// clients and the debug run.
//
// Start-up (`Init`): every server is introduced (`Initialize`) at the same
// time, each within its own deadline, and the replies are applied in the
// order the servers are configured, as each comes: a server that resolves
// another agent id replaces the host uuid, and the servers after it, which
// were introduced with the old id, are introduced again with the new one.
// The wait is bounded by the first minute boundary after `Init` began: the
// first pass starts there whatever a server does. Replies still out then
// are applied as they come when they only bring the server's settings; one
// that resolves another agent id is logged with a WARN and not taken over,
// as the passes already run under the id in force (the collectors carry it
// from their registration). On a POWER host the mapping requests of
// start-up run side by side within the same bound. The debug run
// introduces its servers the same way and waits for all of them.
//
// Once started, the manager wakes on every minute boundary of the wall clock
// (through the `Clock` seam) and starts one collection-and-send pass as a
// concurrent task without waiting for it; passes last about a minute and so
// overlap. A pass collects everything, stamps the sample, adds the first-run
// properties and hands the results to the buffers, whose adding operations
// decide the flushes:
//   - metrics: every fifth sample;
//   - topology and properties: the first pass, and the first pass that adds
//     after a quarter-hour boundary (minute 0, 15, 30 or 45) has been
//     crossed since the last such flush, however late in the quarter its
//     add comes (`QuarterClock`);
//   - kernel log entries: the same, or as soon as 1000 have piled up,
//     sent in batches of at most 1000;
//   - process snapshots: at once.
// Every flush goes to every client, in order, with ids rewritten for a
// client that has mapped an IBM POWER partition. Buffers are emptied after a
// flush; properties stay and are re-sent in full (an item not reported for
// 24 hours is dropped, never the host).
//
// Delivery: each server has a courier (agent/delivery/courier.h) with a
// thread of its own. A flush builds each server's request and posts it to
// that server's courier; what a server does not take waits in its outbox
// (bounded by `delivery.retry_hours` and `delivery.outbox_mb`, kept across
// restarts in `delivery.spool_dir`) and goes out, oldest first, at the next
// passes. Each pass opens a round on every courier before it adds its data
// and waits, at its end, until the couriers are idle. A server that missed a
// property flush gets a fresh one at the next pass.
//
// The sample journal (agent/delivery/sample_journal.h, with a spool
// directory and `retry_hours` above 0): each metric sample reaches the disk
// as soon as it is buffered, and stays there until the batch it went out in
// is settled with every courier (the wait at the end of the pass after the
// flush). `Init` reads what an earlier run left: each flushed batch is
// flushed again to every server (at least once), the samples not yet
// flushed go back into the buffer and out with the next flush. What servers
// receive in a run without a crash does not change.
//
// Stopping (`StopManager`, on SIGTERM or SIGINT): the minute loop ends, a
// pass still collecting is abandoned (it adds nothing), and whatever the
// metric, topology and kernel log buffers hold is flushed to every client
// once under the ordinary flush rules (so a batch may hold fewer than five
// samples), each call with a deadline of at most `kStopCallDeadline` and the
// whole stop bounded by `kStopBound` on the clock, after which sends still
// in flight are cancelled. The journal is emptied once the couriers have
// delivered or spooled everything.
//
// Thread safety: the buffer lock is held by each adding operation for its
// whole run including the flush and its sends. Client mapping fields are
// guarded by each client. `StopManager` may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/builders/metrics.h"
#include "agent/client/agent_client.h"
#include "agent/config/config.h"
#include "agent/delivery/courier.h"
#include "agent/delivery/sample_journal.h"
#include "agent/logger/logger.h"
#include "agent/manager/introductions.h"
#include "agent/model/configuration_model.h"
#include "agent/model/model.h"
#include "agent/system/host_context.h"
#include "agent/system/system.h"
#include "agent/utils/clock.h"

namespace vestro {

// Tells, per buffer, whether a quarter-hour boundary has been crossed since
// that buffer's last quarter-hour flush. Quarters are counted on the Unix
// time (every zone's offset is a multiple of 15 minutes, so they are the
// local quarters too). A clock set back by less than a quarter flushes
// nothing twice; one set back further starts counting again from there, so
// that the next boundary flushes instead of a stall until the old time.
class QuarterClock {
 public:
  // True when `now` lies in a later quarter than the last flush (and then
  // records it); `first` (the first pass) always flushes.
  bool Crossed(TimePoint now, bool first);

 private:
  bool started_ = false;
  int64_t last_quarter_ = 0;
};

// Creates the client for one server address (the real one dials gRPC).
using ClientFactory = std::function<Result<std::shared_ptr<AgentClient>>(
    const std::string& address, const AgentConfig& config)>;

struct ManagerOptions {
  HostContext host;              // the host's seams; the manager uses its clock
  ClientFactory client_factory;  // empty: real gRPC clients
  Logger logger;                 // empty name: the "application" logger
  // Calls a courier sends per pass at most (the pace of a replay).
  size_t replay_calls_per_pass = 150;
};

// How long a property item that no pass reports any more is kept.
inline constexpr std::chrono::hours kPropertyRetention{24};
// Kernel log entries per batch, and the count that forces a flush.
inline constexpr size_t kSyslogBatchSize = 1000;
// Samples per metric batch.
inline constexpr size_t kSamplesPerBatch = 5;
// The deadline of each call of the final flush, and the bound of the stop.
inline constexpr std::chrono::seconds kStopCallDeadline{10};
inline constexpr std::chrono::seconds kStopBound{30};

class Manager {
 public:
  Manager(std::unique_ptr<SystemInterface> system, ManagerOptions options = {});
  ~Manager();

  // Connects and prepares: clients, initialization, mapping on a POWER host,
  // then the collector registry (with the host uuid in force after that),
  // then the sample journal. Returns by the first minute boundary after it
  // began, plus the time the registry and the journal take (see the top of
  // the file).
  void Init();
  // Runs the minute loop in the calling thread until StopManager, and
  // returns when that stop has flushed the buffers. Passes still collecting
  // are not waited for (the destructor joins them).
  void StartManager();
  // Ends the loop, abandons passes still collecting and flushes the buffers
  // once (see the top of the file); returns when the flush is done. Later
  // calls wait for the first one's flush.
  void StopManager();
  // One pass (started by the loop).
  void CollectAndSendMetrics();
  // The one-shot debug run, instead of Init and StartManager.
  [[nodiscard]] Status RunDebugMode();

  // Buffers.
  void AddMetricsSample(TimestampedMetricsCollection sample);
  void AddArchitectures(const std::vector<Architecture>& records);
  void AddConfigurations(const ConfigurationMetricsCollection& properties);
  void AddSysLogs(std::vector<SyslogEntry> entries);
  void FlushProcessSnapshots(const std::vector<ProcessSnapshot>& snapshots);

  // Clients and mapping. `LoadClients` waits for the introductions until
  // the first minute boundary when `Init` runs it, else for all of them.
  [[nodiscard]] Status LoadClients();
  bool RefreshMappings();
  std::string clientTargetID(const AgentClient& client);

  // Passes of the minute loop that have run to their end.
  size_t CompletedPasses() const { return completed_passes_; }

  // What waits for each server, in the order of the clients.
  std::vector<OutboxStatus> Outboxes();
  // Waits until every courier is idle (nothing sendable is left in this
  // round); false when the manager stops first.
  bool WaitForDeliveries();

  // What the buffers hold now (for monitoring the agent's own footprint).
  struct BufferSizes {
    size_t metric_samples = 0;
    size_t architectures = 0;
    size_t property_items = 0;
    size_t syslogs = 0;
  };
  BufferSizes Buffered();

  SystemInterface& system() { return *system_; }
  const std::vector<std::shared_ptr<AgentClient>>& clients() const { return clients_; }
  bool remap_on_mapping() const { return remap_on_mapping_; }

  // Prints the collected data (debug run).
  void dumpCollectedData(const std::vector<Architecture>& architectures,
                         const ConfigurationMetricsCollection& properties,
                         const EntityMetricsCollection& metrics,
                         const std::vector<SyslogEntry>& syslogs);

 private:
  // Flushes; the caller holds lock_ (except for snapshots).
  void FlushBufferedMetrics();
  void FlushMetrics(const std::vector<TimestampedMetricsCollection>& samples);
  void FlushBufferedArchitectures();
  // To every client, or only to those whose index is in `only`.
  void FlushBufferedConfigurations(const std::vector<size_t>* only = nullptr);
  void FlushBufferedSyslogs(const std::vector<SyslogEntry>& entries);
  bool mappingIsPower();
  void resolveMappings();
  void loop(std::stop_token stop);
  void MergeArchitectures(const std::vector<Architecture>& records);
  void MergeConfigurations(const ConfigurationMetricsCollection& properties);
  int CurrentMinute() const;
  QuarterClock topology_quarter_;    // guarded by lock_
  QuarterClock properties_quarter_;  // guarded by lock_
  QuarterClock syslog_quarter_;      // guarded by lock_
  void ReapPasses(bool wait_all);
  // Makes the clients' couriers, one per client, in order.
  void MakeCouriers(bool use_spool);
  void NewRounds();
  std::string dumpOutboxes();
  // Start-up: the reply of the i-th server, in order; one that came after
  // the first minute boundary.
  void ApplyIntroduction(size_t i, const std::string& address, const AgentClient& client,
                         const Introductions::Reply& reply);
  void LateIntroduction(const std::string& address, const AgentClient& client,
                        const std::string& agent_id, const Introductions::Reply& reply);
  // Opens the journal and restores what an earlier run left in it.
  void OpenJournal();

  std::vector<std::shared_ptr<AgentClient>> clients_;
  std::vector<std::unique_ptr<Courier>> couriers_;  // one per client, same order
  size_t replay_calls_per_pass_;
  size_t max_call_bytes_ = size_t{4} << 20;  // delivery.max_call_mb
  std::unique_ptr<SystemInterface> system_;
  std::mutex lock_;             // the buffers, first_run_ and stopping_
  std::stop_source stop_;       // the loop, passes and mapping requests
  std::stop_source send_stop_;  // sends in flight: the end of the stop bound
  bool stopping_ = false;       // the final flush has run: buffers take nothing more
  std::once_flag stop_once_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_done_ = false;  // guarded by stop_mu_
  std::vector<TimestampedMetricsCollection> buffered_metrics_samples_;
  std::vector<Architecture> buffered_architectures_;
  ConfigurationMetricsCollection buffered_configurations_;
  std::map<std::string, TimePoint> configuration_seen_;  // item -> last reported
  std::vector<SyslogEntry> buffered_sys_logs_;
  bool first_run_ = true;
  bool remap_on_mapping_ = false;
  Logger logger_;
  Clock* clock_;
  ClientFactory client_factory_;

  // Start-up. The first minute boundary after Init began (unset: Init has
  // not run); the introductions and mapping requests, kept until the
  // manager goes since some may go on in the background; per client,
  // whether its introduction had answered when start-up applied it.
  std::optional<TimePoint> first_boundary_;
  std::unique_ptr<Introductions> introductions_;
  std::unique_ptr<SideBySide> startup_tasks_;
  std::vector<bool> answered_;
  // Null without a spool directory; set by Init before any pass.
  std::unique_ptr<SampleJournal> journal_;

  struct Pass {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::atomic<size_t> completed_passes_{0};
  std::mutex passes_mu_;
  std::list<Pass> passes_;
};

// The manager around the Linux host identity and adapter; fails when the
// host identity cannot be established.
[[nodiscard]] Result<std::unique_ptr<Manager>> NewManager(const AgentConfig& config,
                                                          ManagerOptions options = {});

}  // namespace vestro
