/*
 * Drives CollectorManager through scripted fakes: tests register collectors or set the syslog and
 * process sources, run a pass, then read the merged result and the captured log text. CollectAll
 * runs the registered collectors concurrently, hands them one PassContext, and still succeeds when
 * a collector fails, logging the error instead. Metrics end up grouped by the collector's type,
 * except host metrics, which go under "server". The narrower calls, such as CollectByType, report
 * a collector's failure to the caller.
 */
#include "agent/collector/collector_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "support/test_support.h"

namespace vestro {
namespace {

using testing::LogCapture;

MetricSet Set(std::initializer_list<std::pair<std::string, std::string>> values) {
  MetricSet s;
  for (const auto& [k, v] : values) s.AddMetricValue(k, v);
  return s;
}

// Collector whose behaviour is handed in: fn_ runs anew on every Collect, so it can succeed, fail
// or block as a test needs, while init_ is the fixed answer to TryInit. The default init is a
// success, since an empty Status holds no error.
class FakeCollector : public Collector {
 public:
  FakeCollector(std::string name, EntityType type, std::function<Result<CollectResult>()> fn,
                Status init = {})
      : name_(std::move(name)), type_(std::move(type)), fn_(std::move(fn)), init_(init) {}
  Result<CollectResult> Collect(PassContext&) override {
    ++calls;
    return fn_();
  }
  using Collector::Collect;
  EntityType GetEntityType() const override { return type_; }
  std::string Name() const override { return name_; }
  Status TryInit() override { return init_; }
  // Public for tests to read directly, and atomic because a pass may call collectors from several
  // threads.
  std::atomic<int> calls{0};

 private:
  std::string name_;
  EntityType type_;
  std::function<Result<CollectResult>()> fn_;
  Status init_;
};

// Registered as a configuration collector by the tests.
using FakeConfigCollector = FakeCollector;

class FakeSyslog : public SyslogCollector {
 public:
  FakeSyslog(bool available, Result<std::vector<SyslogEntry>> entries)
      : available_(available), entries_(std::move(entries)) {}
  Result<std::vector<SyslogEntry>> Collect() override { return entries_; }
  bool IsAvailable() override { return available_; }

 private:
  bool available_;
  Result<std::vector<SyslogEntry>> entries_;
};

class FakePs : public PsCollector {
 public:
  explicit FakePs(Result<std::vector<ProcessSnapshot>> r) : r_(std::move(r)) {}
  Result<std::vector<ProcessSnapshot>> Collect(PassContext&) override { return r_; }

 private:
  Result<std::vector<ProcessSnapshot>> r_;
};

TEST(CollectorManagerTest, EmptyRegistryGivesEmptyResults) {
  LogCapture logs;
  CollectorManager m("Linux_h", logs.Get("application"));
  auto pass = m.CollectAll();
  ASSERT_TRUE(pass);
  EXPECT_TRUE(pass->metrics.empty());
  EXPECT_TRUE(pass->architectures.empty());
  EXPECT_TRUE(pass->configurations.empty());
  EXPECT_TRUE(pass->syslogs.empty());
  EXPECT_TRUE(pass->snapshots.empty());
  EXPECT_EQ(logs.All(), "");
}

// The network collector reports the host's totals as host metrics: they
// land under "server", merged with the CPU collector's, whatever the
// collector's own type.
TEST(CollectorManagerTest, HostMetricsLandUnderServer) {
  LogCapture logs;
  CollectorManager m("Linux_h", logs.Get("application"));
  m.RegisterCollector(std::make_shared<FakeCollector>("linux_cpu", "server", [] {
    CollectResult r;
    r.metrics.AddEntity("Linux_h", Set({{"cpu_usr", "12"}}));
    return r;
  }));
  // A configuration collector may fill several parts of its result: here host metrics, metrics for
  // its own entity, a configuration and an architecture are each sent to their own place in the
  // pass.
  m.RegisterConfigurationCollector(std::make_shared<FakeConfigCollector>("linux_network", "lan", [] {
    CollectResult r;
    r.host_metrics.AddEntity("Linux_h", Set({{"received_bytes", "100"}}));
    r.metrics.AddEntity("Linux_h.eth0", Set({{"recv_bytes", "7"}}));
    r.configurations.SetValue("Linux_h.eth0", "mac_address", "aa:bb");
    r.architectures.push_back(NewBasicArchitecture("Linux_h.eth0", "eth0", "lan", "lan", "linux"));
    return r;
  }));
  auto pass = m.CollectAll();
  ASSERT_TRUE(pass);
  const auto* server = pass->metrics.Get("server");
  ASSERT_NE(server, nullptr);
  ASSERT_NE(server->GetEntity("Linux_h"), nullptr);
  // Two metrics under one entity: cpu_usr from linux_cpu and received_bytes from linux_network's
  // host_metrics. Replacing instead of merging would leave one.
  EXPECT_EQ(server->GetEntity("Linux_h")->size(), 2u);
  // The interface was filed in metrics, so it belongs to the collector's type "lan" and must not
  // leak into "server".
  EXPECT_EQ(server->GetEntity("Linux_h.eth0"), nullptr);
  const auto* lan = pass->metrics.Get("lan");
  ASSERT_NE(lan, nullptr);
  EXPECT_EQ(lan->GetAllEntities(), std::vector<std::string>{"Linux_h.eth0"});
  EXPECT_EQ(*pass->configurations.GetValue("Linux_h.eth0", "mac_address"), "aa:bb");
  ASSERT_EQ(pass->architectures.size(), 1u);
  // Searched for rather than compared whole, because collectors run concurrently and their log
  // lines have no fixed order.
  EXPECT_NE(logs.Out().find("[INFO] [application] Collector 'linux_cpu' collected 1 entities\n"),
            std::string::npos);
  EXPECT_NE(logs.Out().find(
                "[INFO] [application] Configuration Collector 'linux_network' collected 1 "
                "configurations\n"),
            std::string::npos);
}

TEST(CollectorManagerTest, MetricsOfTheHostUuidStayUnderTheCollectorsType) {
  // The registry has no rule of its own for the host uuid: only what a
  // collector files as host metrics goes under "server".
  LogCapture logs;
  CollectorManager m("Linux_h", logs.Get("application"));
  m.RegisterConfigurationCollector(std::make_shared<FakeCollector>("lan_conf", "lan", [] {
    CollectResult r;
    r.metrics.AddEntity("Linux_h", Set({{"x", "1"}}));
    return r;
  }));
  auto pass = m.CollectAll();
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->metrics.Get("server"), nullptr);
  ASSERT_NE(pass->metrics.Get("lan"), nullptr);
}

// A failure costs just the collector it came from: the pass still succeeds, the working
// collector's metric is kept, and each error is logged with the collector's name and its message.
// Configuration collectors and plain ones are worded differently in the log.
TEST(CollectorManagerTest, FailingCollectorsContributeNothing) {
  LogCapture logs;
  CollectorManager m("Linux_h", logs.Get("application"));
  m.RegisterConfigurationCollector(
      std::make_shared<FakeConfigCollector>("broken_conf", "server",
                                            []() -> Result<CollectResult> {
                                              return Fail("lsblk exploded");
                                            }));
  m.RegisterCollector(std::make_shared<FakeCollector>(
      "broken", "server", []() -> Result<CollectResult> { return Fail("vmstat gone"); }));
  m.RegisterCollector(std::make_shared<FakeCollector>("fine", "server", [] {
    CollectResult r;
    r.metrics.AddEntity("Linux_h", Set({{"a", "1"}}));
    return r;
  }));
  auto pass = m.CollectAll();
  ASSERT_TRUE(pass);
  EXPECT_TRUE(pass->configurations.empty());
  EXPECT_EQ(pass->metrics.Get("server")->GetEntity("Linux_h")->size(), 1u);
  EXPECT_NE(logs.Err().find("[ERROR] [application] failed to collect metrics for configuration "
                            "collector 'broken_conf': lsblk exploded\n"),
            std::string::npos);
  EXPECT_NE(logs.Err().find(
                "[ERROR] [application] failed to collect metrics for collector 'broken': vmstat gone\n"),
            std::string::npos);
}

// TryInit runs during registration, so a collector that can't start is dropped there with a
// warning, and no pass is needed to see it. Afterwards a lookup by name gives null and the list of
// registered collectors stays empty.
TEST(CollectorManagerTest, TryInitFailureLeavesCollectorOut) {
  LogCapture logs;
  CollectorManager m("Linux_h", logs.Get("application"));
  auto gpu = std::make_shared<FakeConfigCollector>(
      "nvidia_gpu", "gpu", [] { return CollectResult{}; },
      Status(std::unexpected(Error("failed to initialize NVML: ERROR_LIBRARY_NOT_FOUND"))));
  m.RegisterConfigurationCollector(gpu);
  m.RegisterCollector(std::make_shared<FakeCollector>(
      "linux_nfs", "nfs", [] { return CollectResult{}; },
      Status(std::unexpected(Error("no nfsiostat")))));
  EXPECT_EQ(m.GetConfigurationCollector("nvidia_gpu"), nullptr);
  EXPECT_TRUE(m.GetRegisteredCollectors().empty());
  // The whole text can be compared here, since registrations run one after the other and warn in
  // that order.
  EXPECT_EQ(logs.Err(),
            "[WARN] [application] Failed to initialize configuration collector 'nvidia_gpu': failed "
            "to initialize NVML: ERROR_LIBRARY_NOT_FOUND\n"
            "[WARN] [application] Failed to initialize collector 'linux_nfs': no nfsiostat\n");
}

// Names are the registry's key: registering "dup" again replaces the first collector, which is
// then not run, even though the test still holds a pointer to it.
TEST(CollectorManagerTest, SameNameOnlyTheLaterRuns) {
  LogCapture logs;
  CollectorManager m("Linux_h", logs.Get("application"));
  auto first = std::make_shared<FakeCollector>("dup", "server", [] { return CollectResult{}; });
  auto second = std::make_shared<FakeCollector>("dup", "server", [] { return CollectResult{}; });
  m.RegisterCollector(first);
  m.RegisterCollector(second);
  ASSERT_TRUE(m.CollectAll());
  EXPECT_EQ(first->calls, 0);
  EXPECT_EQ(second->calls, 1);
  EXPECT_EQ(m.GetRegisteredCollectors(), std::vector<std::string>{"dup"});
}

// The "syslog" configuration value reports availability, not success. In the third case the read
// fails, yet the property is "true" with 0 entries kept; in the first the source is unavailable
// and the property is still written, as "false".
TEST(CollectorManagerTest, SyslogPropertyAlwaysSet) {
  struct Case {
    bool available;
    Result<std::vector<SyslogEntry>> entries;
    std::string property;
    size_t kept;
  };
  std::vector<Case> cases;
  cases.push_back({false, std::vector<SyslogEntry>{}, "false", 0});
  cases.push_back({true, std::vector<SyslogEntry>{{1, "Linux_h", "err", "x", ""}}, "true", 1});
  cases.push_back({true, std::unexpected(Error("dmesg failed")), "true", 0});
  for (const auto& tc : cases) {
    LogCapture logs;
    CollectorManager m("Linux_h", logs.Get("application"));
    m.SetSyslogCollector(std::make_shared<FakeSyslog>(tc.available, tc.entries));
    auto pass = m.CollectAll();
    ASSERT_TRUE(pass);
    EXPECT_EQ(*pass->configurations.GetValue("Linux_h", "syslog"), tc.property);
    EXPECT_EQ(pass->syslogs.size(), tc.kept);
    if (!tc.entries) {
      EXPECT_EQ(logs.Err(), "[ERROR] [application] failed to collect syslog entries: dmesg failed\n");
    } else {
      // A count of 0 is logged too, as the unavailable case shows, unlike the empty process list
      // in the next test.
      EXPECT_NE(logs.Out().find("SysLog Collector collected " + std::to_string(tc.kept) + " entries"),
                std::string::npos);
    }
  }
}

// An empty list and a failed read both leave snapshots empty, so the log is what tells them apart:
// silent for the first, an error line for the second.
TEST(CollectorManagerTest, ProcessSnapshots) {
  {
    LogCapture logs;
    CollectorManager m("Linux_h", logs.Get("application"));
    m.SetPsCollector(std::make_shared<FakePs>(std::vector<ProcessSnapshot>{}));
    auto pass = m.CollectAll();
    EXPECT_TRUE(pass->snapshots.empty());
    EXPECT_EQ(logs.All(), "");  // an empty list is not logged
  }
  {
    LogCapture logs;
    CollectorManager m("Linux_h", logs.Get("application"));
    m.SetPsCollector(std::make_shared<FakePs>(std::vector<ProcessSnapshot>(2)));
    auto pass = m.CollectAll();
    EXPECT_EQ(pass->snapshots.size(), 2u);
    EXPECT_EQ(logs.Out(), "[INFO] [application] Ps Collector collected 2 process snapshots\n");
  }
  {
    LogCapture logs;
    CollectorManager m("Linux_h", logs.Get("application"));
    m.SetPsCollector(std::make_shared<FakePs>(std::unexpected(Error("ps missing"))));
    auto pass = m.CollectAll();
    EXPECT_TRUE(pass->snapshots.empty());
    EXPECT_EQ(logs.Err(), "[ERROR] [application] failed to collect process snapshots: ps missing\n");
  }
}

TEST(CollectorManagerTest, CollectorsRunConcurrently) {
  // Two collectors that each wait for the other to start: only a concurrent
  // pass finishes.
  LogCapture logs;
  CollectorManager m("Linux_h", logs.Get("application"));
  std::atomic<int> started{0};
  // Captures by reference, so that both collectors share one counter; started must outlive the
  // pass.
  auto waiter = [&] {
    // Counting itself in before waiting is what lets both go on: the first raises started to 1 and
    // spins, the second raises it to 2 and frees them. Waiting first would leave both at 0
    // forever.
    ++started;
    while (started < 2) std::this_thread::yield();
    return CollectResult{};
  };
  m.RegisterCollector(std::make_shared<FakeCollector>("a", "server", waiter));
  m.RegisterCollector(std::make_shared<FakeCollector>("b", "server", waiter));
  ASSERT_TRUE(m.CollectAll());
  EXPECT_EQ(started, 2);
}

// Records the pass it was handed and publishes a WWN into the pass's state.
class PassRecorder : public Collector {
 public:
  explicit PassRecorder(std::string name) : name_(std::move(name)) {}
  Result<CollectResult> Collect(PassContext& pass) override {
    seen = &pass;
    // Setting replaces the earlier list. With collectors "m" and "c" writing to one state,
    // whichever is last leaves its single name, so the test expects a size of 1 and not a
    // particular name.
    pass.State().SetDiskWWNs({name_});
    return CollectResult{};
  }
  using Collector::Collect;
  EntityType GetEntityType() const override { return EntityType("server"); }
  std::string Name() const override { return name_; }
  Status TryInit() override { return {}; }
  PassContext* seen = nullptr;

 private:
  std::string name_;
};

class PsPassRecorder : public PsCollector {
 public:
  Result<std::vector<ProcessSnapshot>> Collect(PassContext& pass) override {
    seen = &pass;
    return std::vector<ProcessSnapshot>{};
  }
  PassContext* seen = nullptr;
};

TEST(CollectorManagerTest, EveryTaskGetsTheOnePassContext) {
  LogCapture logs;
  CollectorManager m("Linux_h", logs.Get("application"));
  auto metric = std::make_shared<PassRecorder>("m");
  auto conf = std::make_shared<PassRecorder>("c");
  auto ps = std::make_shared<PsPassRecorder>();
  m.RegisterCollector(metric);
  m.RegisterConfigurationCollector(conf);
  m.SetPsCollector(ps);
  HostState state;
  PassContext pass(state);
  ASSERT_TRUE(m.CollectAll(pass));
  EXPECT_EQ(metric->seen, &pass);
  EXPECT_EQ(conf->seen, &pass);
  EXPECT_EQ(ps->seen, &pass);
  // What a task published is in the state the pass was made over.
  ASSERT_EQ(state.GetDiskWWNs().size(), 1u);
}

// Calls outside a full pass. They return one collected result without grouping metrics by type,
// and they are silent even when a collector fails: the error goes to the caller instead of the
// log.
TEST(CollectorManagerTest, SequentialOperations) {
  LogCapture logs;
  CollectorManager m("Linux_h", logs.Get("application"));
  m.RegisterConfigurationCollector(std::make_shared<FakeConfigCollector>("c1", "lan", [] {
    CollectResult r;
    r.configurations.SetValue("i", "k", "v");
    r.metrics.AddEntity("Linux_h", Set({{"a", "1"}}));
    return r;
  }));
  m.RegisterCollector(std::make_shared<FakeCollector>("m1", "nfs", [] {
    CollectResult r;
    r.metrics.AddEntity("n", Set({{"b", "2"}}));
    return r;
  }));
  m.RegisterCollector(std::make_shared<FakeCollector>("m2", "server", [] {
    CollectResult r;
    r.metrics.AddEntity("s", Set({{"c", "3"}}));
    return r;
  }));
  auto conf = m.CollectAllConfigurations();
  ASSERT_TRUE(conf);
  EXPECT_EQ(*conf->configurations.GetValue("i", "k"), "v");
  // Configuration collectors' metrics come along in this result, looked up directly by entity with
  // no type step as in CollectAll.
  EXPECT_NE(conf->metrics.GetEntity("Linux_h"), nullptr);
  auto nfs = m.CollectByType("nfs");
  ASSERT_TRUE(nfs);
  EXPECT_EQ(nfs->metrics.GetAllEntities(), std::vector<std::string>{"n"});
  m.RegisterCollector(std::make_shared<FakeCollector>(
      "m3", "nfs", []() -> Result<CollectResult> { return Fail("boom"); }));
  // m1 still works, but m3's failure makes the whole call fail, with the message passed through
  // unchanged. CollectAll would log it and carry on.
  auto failed = m.CollectByType("nfs");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "boom");
  m.RegisterEntity(Entity{"u", "server", "host", {}, ""});
  ASSERT_NE(m.GetEntity("u"), nullptr);
  EXPECT_EQ(m.GetEntity("u")->Name, "host");
  m.UnregisterCollector("m3");
  // Removing a name that isn't registered has no effect and logs nothing.
  m.UnregisterCollector("missing");
  EXPECT_EQ(m.GetCollector("m3"), nullptr);
  EXPECT_EQ(logs.All(), "");  // these operations log nothing
}

}  // namespace
}  // namespace vestro
