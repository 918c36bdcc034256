/*
 * Exercises LinuxSystemAdapter: its mapping request, the host's own record, the registration of
 * collectors and the step used for ZFS sampling. Tests that need an adapter build it through
 * Fixture, which sends commands to a fake runner, so answers are set first and the adapter is
 * called afterwards. Order matters where state is involved: the host id has to be set before
 * InitCollectorManager, and the WWN lists before the pass that reports them.
 */
#include "agent/system/linux_system_adapter.h"

#include <gtest/gtest.h>

#include "agent/system/registration.h"
#include "fakes/fake_command_runner.h"

namespace vestro {
namespace {

using testing::FakeCommandRunner;

// host points at the runner beside it, so a Fixture has to outlive the adapters it makes. The
// clock and the paths are the process defaults, not fakes.
struct Fixture {
  FakeCommandRunner runner;
  HostContext host{&runner, &DefaultClock(), &DefaultHostPaths()};

  // The presence of a power identity also picks the host id, "power_h" or "Linux_h", which the
  // tests then expect in agent_id and item_id.
  std::unique_ptr<LinuxSystemAdapter> Adapter(std::optional<LinuxPowerIdentity> power,
                                              std::string cloud = "") {
    AgentConfig config;
    auto sys = std::make_unique<LinuxSystem>(power ? "power_h" : "Linux_h", config, host, cloud,
                                             power);
    return std::make_unique<LinuxSystemAdapter>(std::move(sys), host);
  }
};

TEST(LinuxSystemAdapterTest, MappingRequestForPowerAndOtherHosts) {
  Fixture f;
  auto power = f.Adapter(LinuxPowerIdentity{"9009-42A", "78ABCDE", "lpar7", "7"});
  auto req = power->BuildMappingRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->agent_id(), "power_h");
  EXPECT_EQ(req->hw_type(), "power");
  EXPECT_EQ(req->server_serial(), "78ABCDE");
  EXPECT_EQ(req->vm_label(), "lpar7");
  EXPECT_EQ(req->lpar_id(), "7");
  EXPECT_EQ(req->cloud_instance_id(), "");

  auto plain = f.Adapter(std::nullopt, "i-0abc");
  req = plain->BuildMappingRequest();
  EXPECT_EQ(req->hw_type(), "linux");
  EXPECT_EQ(req->cloud_instance_id(), "i-0abc");
  // Without a power identity the serial stays an empty string and the request is still built.
  EXPECT_EQ(req->server_serial(), "");
  // Built fresh: it carries the current uuid.
  plain->SetHostId("Linux_resolved");
  EXPECT_EQ(plain->BuildMappingRequest()->agent_id(), "Linux_resolved");
}

TEST(LinuxSystemAdapterTest, HostRecordIsLastAndCarriesTheWwns) {
  Fixture f;
  f.runner.Set("hostname", "web01\n");
  auto adapter = f.Adapter(std::nullopt);
  adapter->InitCollectorManager();
  // The two lists overlap in w2. The host record holds their union, so w2 appears once in the
  // expected three.
  adapter->linux_system().State().SetDiskWWNs({"w1", "w2"});
  adapter->linux_system().State().SetLVMWWNs({"w2", "w3"});
  auto pass = adapter->Collect();
  ASSERT_TRUE(pass);
  ASSERT_FALSE(pass->architectures.empty());
  // Collectors may add records of their own, so the host is looked up at the back and the total is
  // left open.
  const Architecture& host = pass->architectures.back();
  EXPECT_EQ(host.item_id, "Linux_h");
  EXPECT_EQ(host.label, "web01");
  EXPECT_EQ(host.object_id, "linux");
  EXPECT_EQ(host.hw_type, "linux");
  EXPECT_EQ(host.subsystem, "server");
  EXPECT_EQ(host.agent_type, "linux");
  EXPECT_EQ(host.wwns, (std::vector<std::string>{"w1", "w2", "w3"}));
}

TEST(LinuxSystemAdapterTest, HostnameFailingGivesUnknown) {
  Fixture f;
  f.runner.SetFailure("hostname");
  auto adapter = f.Adapter(std::nullopt);
  // The record is asked for directly, without InitCollectorManager or a pass. A failing hostname
  // command must still give a usable label, and no WWNs have been stored yet.
  Architecture host = adapter->GetParentArchitecture();
  EXPECT_EQ(host.label, "unknown");
  EXPECT_TRUE(host.wwns.empty());
}

TEST(LinuxSystemAdapterTest, CollectorsGetTheUuidInForceAtRegistration) {
  Fixture f;
  auto adapter = f.Adapter(std::nullopt);
  // The id must change before InitCollectorManager, because the manager is created with the uuid
  // the system has at that moment.
  adapter->SetHostId("Linux_resolved");
  adapter->InitCollectorManager();
  ASSERT_NE(adapter->collector_manager(), nullptr);
  EXPECT_EQ(adapter->collector_manager()->uuid(), "Linux_resolved");
  EXPECT_EQ(adapter->GetOSName(), "linux");
  EXPECT_TRUE(adapter->GetMappingInformation());
}

TEST(LinuxSystemAdapterTest, TheZfsCollectorsLocateTheirCommandOnceBetweenThem) {
  Fixture f;
  f.runner.Set("which zpool", "/usr/sbin/zpool\n");
  auto adapter = f.Adapter(std::nullopt);
  adapter->InitCollectorManager();
  for (const char* name : {"zfs_pool", "zfs_volume", "zfs_disk"}) {
    EXPECT_NE(adapter->collector_manager()->GetConfigurationCollector(name), nullptr) << name;
  }
  // Three collectors need the path, yet one lookup is counted, so the result has to be shared
  // between them.
  EXPECT_EQ(f.runner.CountCalls("which zpool"), 1);
}

TEST(LinuxSystemAdapterTest, ZfsStep) {
  struct Case {
    std::optional<int> step;
    int want;
  };
  // A missing section, zero and a negative step all fall back to 60; a positive step such as 30 is
  // taken as it is.
  for (const auto& tc : std::vector<Case>{{std::nullopt, 60}, {0, 60}, {-5, 60}, {30, 30}}) {
    AgentConfig c;
    if (tc.step) c.ZFSConfig = std::make_shared<ZFSConfig>(ZFSConfig{*tc.step});
    EXPECT_EQ(ZfsStepSeconds(c), tc.want);
  }
}

}  // namespace
}  // namespace vestro
