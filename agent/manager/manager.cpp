#include "agent/manager/manager.h"

#include <google/protobuf/arena.h>

#include <algorithm>
#include <ctime>
#include <future>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/builders/wire_safe.h"
#include "agent/manager/remap.h"
#include "agent/system/linux_system_adapter.h"

namespace vestro {

namespace {

// A time the way the loop's log line shows it: local date and time with
// nanoseconds, zone offset and name, and the process's monotonic reading.
std::string LongTime(TimePoint t) {
  static const auto process_start = std::chrono::steady_clock::now();
  auto since_start =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - process_start);
  std::time_t secs = WallClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() %
               1000000000;
  char zone[16] = {};
  char offset[8] = {};
  std::strftime(zone, sizeof zone, "%Z", &tm);
  std::strftime(offset, sizeof offset, "%z", &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09} {} {} m=+{:.9f}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos, offset,
                     zone, since_start.count());
}

// Gives a debug rendering such as "{60 map[cpu:... disk:...]}": the first two of the three opening
// braces make one literal brace, the third starts the timestamp's placeholder.
std::string SampleText(const TimestampedMetricsCollection& s) {
  std::string out = fmt::format("{{{} map[", s.Timestamp);
  bool first = true;
  for (const auto& [type, collection] : s.Metrics.types()) {
    if (!first) out += ' ';
    first = false;
    out += type + ":" + collection.String();
  }
  return out + "]}";
}

// The agent sends in bursts minutes apart (a pass's flushes; the start-up
// calls): between them its clients keep no connection, so that gRPC keeps
// no threads waking in between (see agent_client.h). Releases when it goes.
class ReleaseConnectionsAtEnd {
 public:
  explicit ReleaseConnectionsAtEnd(const std::vector<std::shared_ptr<AgentClient>>& clients)
      : clients_(clients) {}
  ~ReleaseConnectionsAtEnd() {
    for (const auto& client : clients_) client->ReleaseConnection();
  }
  ReleaseConnectionsAtEnd(const ReleaseConnectionsAtEnd&) = delete;
  ReleaseConnectionsAtEnd& operator=(const ReleaseConnectionsAtEnd&) = delete;

 private:
  const std::vector<std::shared_ptr<AgentClient>>& clients_;
};

// A flush's request for one server, serialised as it goes on the wire: one
// call, or several of the same method when the request is above the call
// bound (see agent/builders/wire_safe.h). Every part carries the time of the
// flush, so that the parts of one topology are known as one flush.
std::vector<OutboundCall> MakeCalls(CallKind kind, size_t count, const std::string& target,
                                    google::protobuf::Message& request, Clock* clock,
                                    size_t max_call_bytes, const Logger& logger) {
  const int64_t created =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now().time_since_epoch())
          .count();
  std::vector<CallPart> parts = SerializeWithin(kind, request, max_call_bytes, logger);
  std::vector<OutboundCall> calls;
  calls.reserve(parts.size());
  for (auto& part : parts) {
    OutboundCall call;
    call.kind = kind;
    call.created_unix_ms = created;
    // One call counts what the flush counted; the parts of a split one what
    // each holds.
    call.count = parts.size() == 1 ? static_cast<uint32_t>(count) : part.count;
    call.target = target;
    call.request = std::move(part.request);
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace

// A logger without a name counts as not given and is replaced by the "application" logger. The
// clock is a plain pointer and has to outlive the manager.
Manager::Manager(std::unique_ptr<SystemInterface> system, ManagerOptions options)
    : system_(std::move(system)),
      logger_(options.logger.name().empty() ? GetLogger("application") : options.logger),
      clock_(options.host.clock),
      client_factory_(std::move(options.client_factory)) {
  replay_calls_per_pass_ = options.replay_calls_per_pass;
  if (!client_factory_) {
    client_factory_ = [](const std::string& address, const AgentConfig& config) {
      return NewAgentClient(address, config.TLS, config.TLSSkipVerify,
                            ClientSecurity::FromConfig(config));
    };
  }
}

Manager::~Manager() {
  stop_.request_stop();
  send_stop_.request_stop();
  // Start-up calls still out end first: their late replies use the system.
  introductions_.reset();
  startup_tasks_.reset();
  ReapPasses(true);
}

// Answers true once per quarter hour, at the first call in it rather than at an exact minute:
// minute 44 gives 44 / 15 = 2, and whether the next call comes at 45 or 47, it gives 3 and
// crosses. A late pass therefore still triggers its flush.
bool QuarterClock::Crossed(TimePoint now, bool first) {
  const int64_t quarter =
      std::chrono::floor<std::chrono::minutes>(now.time_since_epoch()).count() / 15;
  if (first || !started_ || quarter > last_quarter_) {
    started_ = true;
    last_quarter_ = quarter;
    return true;
  }
  // Set back by more than a quarter: count from here.
  if (quarter < last_quarter_ - 1) last_quarter_ = quarter;
  // With 10 stored, 9 changes nothing, so the repeated quarter 10 does not cross twice; 5 is
  // stored, and 6 is the next to cross.
  return false;
}

int Manager::CurrentMinute() const {
  std::time_t t = WallClock::to_time_t(clock_->Now());
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_min;
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

void Manager::Init() {
  first_boundary_ =
      std::chrono::floor<std::chrono::minutes>(clock_->Now()) + std::chrono::minutes(1);
  if (auto st = LoadClients(); !st) logger_.Error("Failed to load clients: %s", st.error().message);
  {
    ReleaseConnectionsAtEnd release(clients_);
    remap_on_mapping_ = mappingIsPower();
    resolveMappings();
  }
  system_->InitCollectorManager();
  OpenJournal();
}

Status Manager::LoadClients() {
  AgentConfig config = system_->GetConfig();
  std::vector<std::string> addresses;
  std::vector<std::shared_ptr<AgentClient>> created;
  std::optional<Error> failure;
  for (const auto& address : GetServersWithPorts(config)) {
    auto client = client_factory_(address, config);
    if (!client) {
      // The servers after it are not tried.
      failure = client.error();
      break;
    }
    addresses.push_back(address);
    created.push_back(std::move(*client));
  }

  // Every server at once; the replies in the configured order, each as it
  // comes, until the first minute boundary.
  introductions_ = std::make_unique<Introductions>(created, clock_, stop_.get_token());
  introductions_->Start(0, system_->GetHostId());
  answered_.assign(created.size(), false);
  size_t next = 0;
  for (; next < created.size(); ++next) {
    auto reply = introductions_->Wait(next, first_boundary_);
    if (!reply) break;
    ApplyIntroduction(next, addresses[next], *created[next], *reply);
  }
  // At the boundary the replies that are in are applied, in order; the
  // other introductions go on.
  std::vector<std::string> out;
  for (size_t i = next; i < created.size(); ++i) {
    if (auto reply = introductions_->Peek(i)) {
      ApplyIntroduction(i, addresses[i], *created[i], *reply);
    } else {
      out.push_back(addresses[i]);
    }
  }
  if (!out.empty() && !stop_.stop_requested()) {
    logger_.Info(
        "%d of %d servers have not answered their introduction by the first minute boundary (%s); "
        "the first pass starts without waiting for them",
        out.size(), created.size(), fmt::format("{}", fmt::join(out, ", ")));
  }
  introductions_->HandOver([this, addresses, created](size_t i, const std::string& agent_id,
                                                      const Introductions::Reply& reply) {
    LateIntroduction(addresses[i], *created[i], agent_id, reply);
  });

  Status result;
  if (failure) {
    logger_.Error("Failed to create gRPC client: %s", failure->message);
    result = Fail("failed to create gRPC client: " + failure->message);
  }
  clients_ = std::move(created);
  MakeCouriers(true);
  return result;
}

void Manager::ApplyIntroduction(size_t i, const std::string& address, const AgentClient& client,
                                const Introductions::Reply& reply) {
  answered_[i] = true;
  const std::string current = system_->GetHostId();
  if (!reply) {
    logger_.Error("Failed to initialize gRPC client for %s: %s", address, reply.error().message);
  } else if (!reply->resolved_agent_id.empty() && reply->resolved_agent_id != current) {
    logger_.Info("Server %s resolved agent id %s -> %s, updating", address, current,
                 reply->resolved_agent_id);
    system_->SetHostId(reply->resolved_agent_id);
    // The servers after it were introduced with the old id.
    introductions_->Start(i + 1, reply->resolved_agent_id);
  }
  logger_.Info("Created gRPC client: %s", client.GetConfig().Values());
}

void Manager::LateIntroduction(const std::string& address, const AgentClient& client,
                               const std::string& agent_id, const Introductions::Reply& reply) {
  if (stop_.stop_requested()) return;
  if (!reply) {
    logger_.Error("Failed to initialize gRPC client for %s: %s", address, reply.error().message);
    return;
  }
  const std::string current = system_->GetHostId();
  const std::string& resolved = reply->resolved_agent_id;
  if (!resolved.empty() && resolved != agent_id && resolved != current) {
    // The passes run under the id in force, and the collectors were
    // registered with it: a new id cannot be taken over in this run.
    logger_.Warn(
        "Server %s resolved agent id %s -> %s after the first pass had started; this run keeps %s "
        "(the server is asked again at the next start)",
        address, agent_id, resolved, current);
  }
  logger_.Info("Created gRPC client: %s (server %s answered after the first minute boundary)",
               client.GetConfig().Values(), address);
}

void Manager::MakeCouriers(bool use_spool) {
  AgentConfig config = system_->GetConfig();
  const DeliveryConfig delivery = config.DeliveryConfig ? *config.DeliveryConfig : DeliveryConfig{};
  CourierOptions options;
  options.clock = clock_;
  options.logger = logger_;
  options.keep_failed = delivery.retry_hours > 0;
  options.limits.max_age = std::chrono::hours(std::max(0, delivery.retry_hours));
  options.limits.max_bytes = static_cast<size_t>(std::max(1, delivery.outbox_mb)) << 20;
  max_call_bytes_ = static_cast<size_t>(std::max(1, delivery.max_call_mb)) << 20;
  if (use_spool) options.spool_root = delivery.spool_dir;
  options.round_calls = replay_calls_per_pass_;
  options.split = [](CallKind kind, const std::string& request, size_t max_bytes,
                     const Logger& logger) {
    return SplitSerialized(kind, request, max_bytes, logger);
  };
  couriers_.clear();
  for (const auto& client : clients_) {
    couriers_.push_back(std::make_unique<Courier>(client, options, send_stop_.get_token()));
  }
}

void Manager::NewRounds() {
  for (const auto& courier : couriers_) courier->NewRound();
}

// Waits for the couriers one after another and gives up at the first WaitIdle that returns false;
// stop_'s token lets shutdown end the wait.
bool Manager::WaitForDeliveries() {
  for (const auto& courier : couriers_) {
    if (!courier->WaitIdle(stop_.get_token())) return false;
  }
  return true;
}

std::vector<OutboxStatus> Manager::Outboxes() {
  std::vector<OutboxStatus> out;
  for (const auto& courier : couriers_) out.push_back(courier->Status());
  return out;
}

// True only for a mapping request whose hardware type is "power". Init stores the answer in
// remap_on_mapping_, which decides whether data goes out under mapped ids.
bool Manager::mappingIsPower() {
  if (!system_->GetMappingInformation()) return false;
  auto request = system_->BuildMappingRequest();
  return request && request->hw_type() == "power";
}

void Manager::resolveMappings() {
  if (!remap_on_mapping_) return;
  auto request = system_->BuildMappingRequest();
  if (!request) return;
  // Side by side, within the bound of the introductions; a server still
  // being introduced is asked at the first pass.
  startup_tasks_ = std::make_unique<SideBySide>(clock_, stop_.get_token());
  size_t asked = 0;
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (i < answered_.size() && !answered_[i]) continue;
    ++asked;
    startup_tasks_->Run([client = clients_[i], request = *request](std::stop_token stop) {
      client->ResolveMappingIfNeeded(request, std::chrono::seconds(0), stop);
    });
  }
  if (!startup_tasks_->WaitAll(first_boundary_) && !stop_.stop_requested()) {
    logger_.Info(
        "Mapping requests to %d servers are still out at the first minute boundary; the "
        "first pass starts without waiting for them",
        asked);
  }
}

bool Manager::RefreshMappings() {
  if (!system_->GetMappingInformation()) return false;
  auto request = system_->BuildMappingRequest();
  if (!request) return false;
  bool any = false;
  for (const auto& client : clients_) {
    // The |= calls every client even after one has returned true; || would skip the rest.
    any |= client->ResolveMappingIfNeeded(*request, std::chrono::hours(1), stop_.get_token());
  }
  return any;
}

// Picks the id a server's data is sent under. With remapping on, mapping "42" becomes "power_42"
// and "power_42" stays as it is; as long as the client has no mapping, the host id is used.
std::string Manager::clientTargetID(const AgentClient& client) {
  std::string mapping = client.MappingID();
  if (remap_on_mapping_ && !mapping.empty()) {
    return mapping.rfind("power_", 0) == 0 ? mapping : "power_" + mapping;
  }
  return system_->GetHostId();
}

// ---------------------------------------------------------------------------
// The minute loop
// ---------------------------------------------------------------------------

Manager::BufferSizes Manager::Buffered() {
  std::lock_guard lock(lock_);
  return BufferSizes{buffered_metrics_samples_.size(), buffered_architectures_.size(),
                     buffered_configurations_.size(), buffered_sys_logs_.size()};
}

// Blocks its caller until StopManager has finished its flush, not just until the loop ends. The
// stop_done_ predicate covers a notification sent before the wait began. A pass that is still
// running is left for the destructor to join.
void Manager::StartManager() {
  loop(stop_.get_token());
  {
    std::unique_lock lock(stop_mu_);
    stop_cv_.wait(lock, [this] { return stop_done_; });
  }
  ReapPasses(false);
}

void Manager::StopManager() {
  bool first = false;
  std::call_once(stop_once_, [&] { first = true; });
  if (!first) {
    std::unique_lock lock(stop_mu_);
    stop_cv_.wait(lock, [this] { return stop_done_; });
    return;
  }
  stop_.request_stop();
  // The bound of the whole stop: afterwards every send still running is
  // cancelled.
  const TimePoint bound = clock_->Now() + kStopBound;
  std::jthread watchdog([this, bound](std::stop_token done) {
    if (clock_->SleepUntil(bound, done)) send_stop_.request_stop();
  });
  for (const auto& client : clients_) client->CapCallDeadline(kStopCallDeadline);
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
    NewRounds();
    logger_.Info("Stopping: flushing %d metric samples, %d architectures and %d syslogs",
                 static_cast<int>(buffered_metrics_samples_.size()),
                 static_cast<int>(buffered_architectures_.size()),
                 static_cast<int>(buffered_sys_logs_.size()));
    if (!buffered_metrics_samples_.empty()) FlushBufferedMetrics();
    if (!buffered_architectures_.empty()) {
      FlushBufferedArchitectures();
      FlushBufferedConfigurations();
    }
    if (!buffered_sys_logs_.empty()) {
      FlushBufferedSyslogs(buffered_sys_logs_);
      buffered_sys_logs_.clear();
    }
  }
  // Every courier sends what waits, until done, a failure or the bound;
  // what is left goes to its spool.
  for (const auto& courier : couriers_) courier->BeginFinish();
  size_t unkept = 0;
  for (const auto& courier : couriers_) unkept += courier->Finish();
  if (journal_) {
    if (unkept == 0) {
      // Everything is delivered, dropped by a rule or in a spool now.
      journal_->Clear();
    } else {
      // A spool that could not be written (a full disk): the samples are
      // still in the journal, and the next start sends them again.
      logger_.Info(
          "Stopping: the sample journal keeps the %d metric samples that could not be written "
          "to a spool; the next start sends them again",
          static_cast<int>(unkept));
    }
  }
  watchdog.request_stop();
  watchdog.join();
  {
    std::lock_guard lock(stop_mu_);
    stop_done_ = true;
  }
  stop_cv_.notify_all();
}

void Manager::loop(std::stop_token stop) {
  bool first = true;
  while (!stop.stop_requested()) {
    auto now = clock_->Now();
    TimePoint next = std::chrono::floor<std::chrono::minutes>(now) + std::chrono::minutes(1);
    // The first pass starts on the first boundary after Init began, also
    // when start-up ended right on it (or just after it).
    if (std::exchange(first, false) && first_boundary_ &&
        now < *first_boundary_ + std::chrono::minutes(1)) {
      next = *first_boundary_;
    }
    if (!clock_->SleepUntil(next, stop)) return;
    logger_.Info("Collecting metrics at %s", LongTime(clock_->Now()));
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(passes_mu_);
    passes_.push_back(Pass{std::jthread([this, done] {
                             CollectAndSendMetrics();
                             ++completed_passes_;
                             *done = true;
                           }),
                           done});
    // Finished passes are joined here, so the list stays short.
    for (auto it = passes_.begin(); it != passes_.end();) {
      it = *it->done ? passes_.erase(it) : std::next(it);
    }
  }
}

// Moves the entries out under passes_mu_ and joins them after releasing it, so the lock is not
// held during a long join.
void Manager::ReapPasses(bool wait_all) {
  std::list<Pass> finished;
  {
    std::lock_guard lock(passes_mu_);
    for (auto it = passes_.begin(); it != passes_.end();) {
      if (wait_all || *it->done) {
        // Taken before the splice, after which the iterator belongs to finished and stepping it
        // would walk the wrong list.
        auto next = std::next(it);
        finished.splice(finished.end(), passes_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  finished.clear();  // joins
}

void Manager::CollectAndSendMetrics() {
  ReleaseConnectionsAtEnd release(clients_);
  auto refresh = std::async(std::launch::async, [this] { return RefreshMappings(); });
  auto collected = system_->Collect();
  if (!collected) {
    logger_.Error("Failed to collect metrics: %s", collected.error().message);
    return;
  }
  if (stop_.stop_requested()) return;  // stopping: this pass is abandoned
  CollectionPass& pass = *collected;
  const int64_t timestamp = WallClock::to_time_t(clock_->Now());
  bool first;
  {
    std::lock_guard lock(lock_);
    first = first_run_;
  }
  if (first) {
    AgentConfig config = system_->GetConfig();
    std::string host = system_->GetHostId();
    if (config.SelfMonitoring) pass.configurations.SetValue(host, "selfmonitoring", "yes");
    if (!config.Version.empty()) pass.configurations.SetValue(host, "version", config.Version);
    pass.configurations.SetValue(host, "isBetterAndFunctional", "yes");
  }
  const size_t types = pass.metrics.size();
  const size_t architectures = pass.architectures.size();
  // What waits for a server goes before this pass's data.
  NewRounds();
  AddMetricsSample(TimestampedMetricsCollection{timestamp, std::move(pass.metrics)});
  AddArchitectures(pass.architectures);
  refresh.wait();
  AddConfigurations(pass.configurations);
  AddSysLogs(std::move(pass.syslogs));
  FlushProcessSnapshots(pass.snapshots);
  {
    std::lock_guard lock(lock_);
    first_run_ = false;
  }
  // The batches flushed until now are settled once every courier is idle:
  // each call posted before is delivered, dropped or in the spool.
  const std::vector<uint64_t> unsettled =
      journal_ ? journal_->Unsettled() : std::vector<uint64_t>{};
  if (WaitForDeliveries() && !unsettled.empty() && !stop_.stop_requested()) {
    journal_->Settle(unsettled);
  }
  if (logger_.debug_enabled()) {
    logger_.Debug("Collected %d metrics and %d architectures at %d", static_cast<int>(types),
                  static_cast<int>(architectures), timestamp);
  }
}

// ---------------------------------------------------------------------------
// Buffers and flushes
// ---------------------------------------------------------------------------

void Manager::AddMetricsSample(TimestampedMetricsCollection sample) {
  if (logger_.debug_enabled())
    logger_.Debug("Adding metrics sample %s to buffer", SampleText(sample));
  std::lock_guard lock(lock_);
  if (stopping_) return;
  buffered_metrics_samples_.push_back(std::move(sample));
  if (journal_) journal_->Append(buffered_metrics_samples_.back());
  if (buffered_metrics_samples_.size() >= kSamplesPerBatch) FlushBufferedMetrics();
}

void Manager::FlushBufferedMetrics() {
  FlushMetrics(buffered_metrics_samples_);
  buffered_metrics_samples_.clear();
  if (journal_) journal_->Flushed();
}

void Manager::FlushMetrics(const std::vector<TimestampedMetricsCollection>& buffered) {
  const std::string host = system_->GetHostId();
  size_t samples = 0;
  for (const auto& sample : buffered) {
    for (const auto& [type, collection] : sample.Metrics.types()) {
      samples += collection.entities().size();
    }
  }
  for (size_t i = 0; i < clients_.size(); ++i) {
    const auto& client = clients_[i];
    std::string target = clientTargetID(*client);
    // The batch and its thousands of samples live on one arena, freed at once.
    google::protobuf::Arena arena(MetricBatchArenaOptions());
    auto* batch = google::protobuf::Arena::CreateMessage<linux::MetricBatch>(&arena);
    if (target == host) {
      FillLinuxSystemMetricBatch(*batch, target, buffered);
    } else {
      FillLinuxSystemMetricBatch(*batch, target, remapSamples(buffered, host, target));
    }
    couriers_[i]->Post(MakeCalls(CallKind::kMetricBatch, samples, target, *batch, clock_,
                                 max_call_bytes_, logger_));
  }
}

void Manager::OpenJournal() {
  const AgentConfig config = system_->GetConfig();
  const auto& delivery = config.DeliveryConfig;
  // The journal hands its batches over to the spool: without one (or with
  // every call sent once) there is nothing to keep.
  if (!delivery || delivery->spool_dir.empty() || delivery->retry_hours <= 0) return;
  auto journal = SampleJournal::Open(delivery->spool_dir, logger_);
  if (!journal) {
    logger_.Warn("Cannot use the sample journal (%s); a crash loses the samples not yet flushed",
                 journal.error().message);
    return;
  }
  SampleJournal::Contents restored = (*journal)->Load();
  std::lock_guard lock(lock_);
  journal_ = std::move(*journal);
  if (restored.empty()) return;
  logger_.Info(
      "Journal %s holds the metric samples of %d passes from an earlier run: %d in %d flushed "
      "batches, sent again now (a server may have had them), and %d not flushed yet, back in the "
      "buffer",
      journal_->dir(), restored.BatchSamples() + restored.buffered.size(), restored.BatchSamples(),
      restored.batches.size(), restored.buffered.size());
  for (const auto& batch : restored.batches) FlushMetrics(batch);
  // They were buffered before anything of this run.
  buffered_metrics_samples_.insert(buffered_metrics_samples_.begin(),
                                   std::make_move_iterator(restored.buffered.begin()),
                                   std::make_move_iterator(restored.buffered.end()));
  if (buffered_metrics_samples_.size() >= kSamplesPerBatch) FlushBufferedMetrics();
}

// The caller holds lock_. Merging [b, c, host] into a buffer of [a, b, host] gives [a, b, c,
// host]. The map's keys are views into records, which therefore must not change while it is used.
void Manager::MergeArchitectures(const std::vector<Architecture>& records) {
  // One record per item id; a new record replaces the buffered one. The
  // records of the latest pass come last, in their order, so the host's own
  // record (always last of a pass) stays last.
  std::unordered_map<std::string_view, size_t> latest;
  for (size_t i = 0; i < records.size(); ++i) latest[records[i].item_id] = i;
  std::vector<Architecture> merged;
  merged.reserve(buffered_architectures_.size() + records.size());
  for (auto& r : buffered_architectures_) {
    if (!latest.count(r.item_id)) merged.push_back(std::move(r));
  }
  for (size_t i = 0; i < records.size(); ++i) {
    if (latest[records[i].item_id] == i) merged.push_back(records[i]);
  }
  buffered_architectures_ = std::move(merged);
}

void Manager::AddArchitectures(const std::vector<Architecture>& records) {
  logger_.Info("Adding %d architectures to buffer", static_cast<int>(records.size()));
  std::lock_guard lock(lock_);
  if (stopping_) return;
  MergeArchitectures(records);
  const int minute = CurrentMinute();
  if (logger_.debug_enabled()) {
    logger_.Debug("Current minute: %d", minute);
    logger_.Debug("First run: %s", first_run_ ? "true" : "false");
  }
  // Each kind of data has its own QuarterClock because Crossed changes its state: with a shared
  // one, the first caller in a quarter would get the true and the others would miss it.
  if (topology_quarter_.Crossed(clock_->Now(), first_run_)) FlushBufferedArchitectures();
}

void Manager::FlushBufferedArchitectures() {
  logger_.Info("Flushing buffered architectures...,");
  const std::string host = system_->GetHostId();
  for (size_t i = 0; i < clients_.size(); ++i) {
    const auto& client = clients_[i];
    std::string target;
    std::vector<Architecture> records;
    if (remap_on_mapping_) {
      target = clientTargetID(*client);
      records = archsForClient(buffered_architectures_, host, target, client->MappingID());
    } else {
      target = host;
      records = archsWithMapping(buffered_architectures_, host, client->MappingID());
    }
    if (logger_.debug_enabled()) {
      logger_.Debug("Flushing architectures to client: %s", client->GetConfig().Values());
      logger_.Debug("Architectures to send: %d", static_cast<int>(records.size()));
    }
    auto batch = ArchitectureToProtoArchBatch(records);
    couriers_[i]->Post(MakeCalls(CallKind::kArchitecture, records.size(), target, batch, clock_,
                                 max_call_bytes_, logger_));
  }
  buffered_architectures_.clear();
}

void Manager::MergeConfigurations(const ConfigurationMetricsCollection& properties) {
  buffered_configurations_.Merge(properties);
  // The buffer is cumulative, but an item that no pass has reported for a
  // day (a finished process, a removed container) is dropped so the buffer
  // and the property message cannot grow without bound. The host stays.
  const TimePoint now = clock_->Now();
  // Times are refreshed before the sweep, so an item that reappears after a long gap is not
  // dropped again at once.
  for (const auto& [uuid, props] : properties.items()) configuration_seen_[uuid] = now;
  const std::string host = system_->GetHostId();
  for (auto it = configuration_seen_.begin(); it != configuration_seen_.end();) {
    if (it->first != host && now - it->second > kPropertyRetention) {
      buffered_configurations_.mutable_items().erase(it->first);
      it = configuration_seen_.erase(it);
    } else {
      ++it;
    }
  }
}

void Manager::AddConfigurations(const ConfigurationMetricsCollection& properties) {
  logger_.Info("Adding configurations to buffer");
  std::lock_guard lock(lock_);
  if (stopping_) return;
  MergeConfigurations(properties);
  const int minute = CurrentMinute();
  if (logger_.debug_enabled()) {
    logger_.Debug("Current minute: %d", minute);
    logger_.Debug("First run: %s", first_run_ ? "true" : "false");
  }
  if (properties_quarter_.Crossed(clock_->Now(), first_run_)) {
    // A full flush covers the servers that were owed one, so their marks are taken and the answers
    // ignored.
    for (const auto& courier : couriers_) courier->TakeOwedProperties();
    FlushBufferedConfigurations();
    return;
  }
  // A server that missed the last property flush gets a fresh one now.
  std::vector<size_t> owed;
  for (size_t i = 0; i < couriers_.size(); ++i) {
    if (couriers_[i]->TakeOwedProperties()) owed.push_back(i);
  }
  if (!owed.empty()) FlushBufferedConfigurations(&owed);
}

void Manager::FlushBufferedConfigurations(const std::vector<size_t>* only) {
  logger_.Info("Flushing buffered configurations...,");
  const std::string host = system_->GetHostId();
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (only && std::find(only->begin(), only->end(), i) == only->end()) continue;
    const auto& client = clients_[i];
    std::string target = clientTargetID(*client);
    const bool same = target == host;
    ConfigurationMetricsCollection remapped;
    if (!same) remapped = remapConfigs(buffered_configurations_, host, target);
    const auto& properties = same ? buffered_configurations_ : remapped;
    if (logger_.debug_enabled()) {
      logger_.Debug("Flushing configurations to client: %s", client->GetConfig().Values());
      logger_.Debug("Configurations to send: %d", static_cast<int>(properties.size()));
    }
    auto batch = ConfCollectionToProtoConfBatch(properties);
    couriers_[i]->Post(MakeCalls(CallKind::kItemProperties, properties.size(), target, batch,
                                 clock_, max_call_bytes_, logger_));
  }
}

void Manager::AddSysLogs(std::vector<SyslogEntry> entries) {
  logger_.Info("Adding %d syslogs to buffer", static_cast<int>(entries.size()));
  std::lock_guard lock(lock_);
  if (stopping_) return;
  buffered_sys_logs_.insert(buffered_sys_logs_.end(), std::make_move_iterator(entries.begin()),
                            std::make_move_iterator(entries.end()));
  const bool quarter = syslog_quarter_.Crossed(clock_->Now(), first_run_);
  // Sent on the first pass, at a new quarter hour, or as soon as a full batch has gathered.
  if (quarter || buffered_sys_logs_.size() >= kSyslogBatchSize) {
    FlushBufferedSyslogs(buffered_sys_logs_);
    buffered_sys_logs_.clear();
  }
}

void Manager::FlushBufferedSyslogs(const std::vector<SyslogEntry>& entries) {
  const std::string host = system_->GetHostId();
  for (size_t c = 0; c < clients_.size(); ++c) {
    const auto& client = clients_[c];
    std::string target = clientTargetID(*client);
    const bool remap = remap_on_mapping_ && target != host;
    std::vector<SyslogEntry> remapped;
    if (remap) remapped = remapSyslogs(entries, host, target);
    const auto& list = remap ? remapped : entries;
    std::vector<OutboundCall> calls;
    for (size_t start = 0; start < list.size(); start += kSyslogBatchSize) {
      size_t end = std::min(list.size(), start + kSyslogBatchSize);
      linux::SysLogEntryBatch batch;
      for (size_t i = start; i < end; ++i) {
        auto* e = batch.add_entries();
        e->set_item_id(list[i].ItemId);
        e->set_timestamp(list[i].Timestamp);
        e->set_level(list[i].Level);
        e->set_message(list[i].Message);
      }
      // The log line names the host uuid, whatever the target.
      for (auto& call : MakeCalls(CallKind::kSysLogEntries, end - start, host, batch, clock_,
                                  max_call_bytes_, logger_)) {
        calls.push_back(std::move(call));
      }
    }
    couriers_[c]->Post(std::move(calls));
  }
}

void Manager::FlushProcessSnapshots(const std::vector<ProcessSnapshot>& snapshots) {
  if (snapshots.empty()) return;
  const std::string host = system_->GetHostId();
  for (size_t i = 0; i < clients_.size(); ++i) {
    const auto& client = clients_[i];
    std::string target = clientTargetID(*client);
    auto batch = ProcessSnapshotsToProtoBatch(
        target == host ? snapshots : remapProcessSnapshots(snapshots, host, target));
    couriers_[i]->Post(MakeCalls(CallKind::kProcessSnapshots, snapshots.size(), target, batch,
                                 clock_, max_call_bytes_, logger_));
  }
}

Result<std::unique_ptr<Manager>> NewManager(const AgentConfig& config, ManagerOptions options) {
  // Self-monitoring: the first server hands out the host uuid.
  SelfMonitoringConnector connect = [&config](const std::string& address, bool use_tls,
                                              bool skip_verify) -> Result<SelfMonitoringCall> {
    auto client = NewAgentClient(address, use_tls, skip_verify, ClientSecurity::FromConfig(config));
    if (!client) return std::unexpected(client.error());
    return SelfMonitoringCall([client = *client]() -> Result<std::string> {
      auto reply = client->InitializeAgent("");
      if (!reply) return std::unexpected(reply.error());
      return reply->self_mon_uuid;
    });
  };
  options.host.use_commands = config.CollectionConfig && config.CollectionConfig->use_commands;
  auto linux_sys = NewLinuxSystem(config, options.host, connect);
  if (!linux_sys) return std::unexpected(linux_sys.error());
  auto adapter = std::make_unique<LinuxSystemAdapter>(std::move(*linux_sys), options.host);
  return std::make_unique<Manager>(std::move(adapter), std::move(options));
}

}  // namespace vestro
