// The manager's test bench: a platform whose passes the test makes, the
// recording receivers as servers, a fake clock, and the loop driven pass by
// pass.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/manager/manager.h"
#include "support/test_support.h"
#include "tools/receiver/receiver.h"

namespace vestro::testing {

using namespace std::chrono_literals;
using receiver::Receiver;

// A platform whose passes are made by the test.
class FakeSystem : public SystemInterface {
 public:
  FakeSystem(std::string uuid, bool power) : uuid_(std::move(uuid)), power_(power) {}

  std::optional<linux::MappingRequest> BuildMappingRequest() override {
    linux::MappingRequest r;
    r.set_agent_id(GetHostId());
    r.set_hw_type(power_ ? "power" : "linux");
    return r;
  }
  Result<CollectionPass> Collect() override {
    ++collects;
    std::function<CollectionPass()> make;
    {
      std::lock_guard lock(mu_);
      make = make_pass;
    }
    CollectionPass pass = make ? make() : CollectionPass{};
    pass.architectures.push_back(GetParentArchitecture());
    return pass;
  }
  Result<std::string> ExecuteCommand(const std::string&) override { return Fail("no"); }
  AgentConfig GetConfig() override { return config; }
  std::string GetEnvironmentVariable(const std::string&) override { return ""; }
  std::string GetHostId() override {
    std::lock_guard lock(mu_);
    return uuid_;
  }
  bool GetMappingInformation() override { return true; }
  std::string GetOSName() override { return "linux"; }
  Architecture GetParentArchitecture() override {
    return NewBasicArchitecture(GetHostId(), "host", "linux", "server", "linux");
  }
  std::string GetVersion() override { return "6.1"; }
  void InitCollectorManager() override {
    std::lock_guard lock(mu_);
    ++inits;
    registered_id_ = uuid_;
  }
  void SetConfig(AgentConfig c) override { config = std::move(c); }
  void SetHostId(std::string id) override {
    std::lock_guard lock(mu_);
    uuid_ = std::move(id);
  }
  void SetPass(std::function<CollectionPass()> f) {
    std::lock_guard lock(mu_);
    make_pass = std::move(f);
  }
  // The host uuid the collectors were last registered with.
  std::string RegisteredId() {
    std::lock_guard lock(mu_);
    return registered_id_;
  }

  AgentConfig config;
  std::atomic<int> collects{0};
  std::atomic<int> inits{0};

 private:
  std::mutex mu_;
  std::string uuid_;
  std::string registered_id_;
  bool power_;
  std::function<CollectionPass()> make_pass;
};

// A pass with the host's CPU metric, one interface and its property.
inline CollectionPass HostPass(const std::string& host) {
  CollectionPass p;
  MetricSet cpu;
  cpu.AddMetricValue("cpu_usr", "12");
  p.metrics.AddEntityMetrics("server", host, cpu);
  MetricSet lan;
  lan.AddMetricValue("recv_bytes", "101");
  p.metrics.AddEntityMetrics("lan", host + ".eth0", lan);
  Architecture eth = NewBasicArchitecture(host + ".eth0", "eth0", "lan", "lan", "linux");
  eth.AddParent(host);
  p.architectures.push_back(eth);
  p.configurations.SetValue(host + ".eth0", "mac_address", "aa:bb:cc:dd:ee:ff");
  return p;
}

inline std::unique_ptr<Receiver> StartReceiver(receiver::Replies replies = {}) {
  receiver::Options options;
  options.address = "127.0.0.1:0";
  options.replies = replies;
  auto r = Receiver::Start(std::move(options));
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? std::move(*r) : nullptr;
}

class ManagerTest : public ::testing::Test {
 protected:
  // Builds a manager for `host` talking to the given receivers.
  Manager& Make(const std::string& host, bool power, const std::vector<Receiver*>& servers,
                std::chrono::milliseconds call_deadline = 10s) {
    auto sys = std::make_unique<FakeSystem>(host, power);
    system_ = sys.get();
    for (auto* r : servers) system_->config.Servers.push_back(r->address());
    system_->config.Version = "0.9.0-go";
    ManagerOptions options;
    options.replay_calls_per_pass = replay_calls_;
    options.host.clock = &clock_;
    options.logger = log_.Get("application");
    options.client_factory = [this, call_deadline](const std::string& address, const AgentConfig&) {
      ClientOptions o;
      o.clock = &clock_;
      o.logger = log_.Get("application");
      o.call_deadline = call_deadline;
      return NewAgentClient(address, false, false, {}, o);
    };
    manager_ = std::make_unique<Manager>(std::move(sys), std::move(options));
    return *manager_;
  }

  // Runs the loop in its own thread.
  void Start() {
    loop_ = std::jthread([this] { manager_->StartManager(); });
  }

  // Moves the clock to `t`, at or past the minute boundary the loop sleeps
  // until, and waits for the one pass the loop starts there. While the loop
  // runs, the clock must only be moved through here: any other move past the
  // boundary starts a pass nobody waits for, which may still be running (and
  // be counted as this one) or be abandoned by the stop.
  void PassAt(TimePoint t) {
    // The loop sleeps again, and every earlier pass has ended, so the next
    // completed pass is the one started by this move.
    clock_.WaitForSleepers(1);
    size_t before = manager_->CompletedPasses();
    clock_.Set(t);
    // The pass runs in its own task and ends once every server's courier
    // is idle.
    while (manager_->CompletedPasses() == before) std::this_thread::sleep_for(1ms);
  }

  // Moves the clock to the next minute boundary and waits for that pass.
  void NextPass() { PassAt(std::chrono::floor<std::chrono::minutes>(clock_.Now()) + 1min); }

  void Stop() {
    manager_->StopManager();
    loop_ = {};
  }

  void TearDown() override {
    if (manager_) {
      manager_->StopManager();
      loop_ = {};
      manager_.reset();
    }
  }

  LogCapture log_;
  size_t replay_calls_ = 150;
  FakeClock clock_{LocalTime(2026, 3, 2, 12, 0, 30)};
  FakeSystem* system_ = nullptr;
  std::unique_ptr<Manager> manager_;
  std::jthread loop_;
};

inline std::vector<receiver::RecordedCall> WaitFor(Receiver& r, const std::string& method,
                                                   size_t n) {
  for (int i = 0; i < 2000; ++i) {
    auto calls = r.CallsOf(method);
    if (calls.size() >= n) return calls;
    std::this_thread::sleep_for(5ms);
  }
  return r.CallsOf(method);
}

}  // namespace vestro::testing
