/*
 * Runs the Docker volume collector against a fake engine and checks the ids, sizes, topology, log
 * text and errors that come out. A test sets routes on the engine, makes a collector through the
 * rig, then calls TryInit, Collect or both; Collect also works without an earlier TryInit. Two
 * answers are joined in a pass: "/volumes" decides which volumes exist, and "/system/df" only adds
 * their sizes. A failed list therefore fails the pass, unless the start-up probe had failed too,
 * while failed sizes leave "0" and an error line. Log messages are compared word for word, so
 * rewording one breaks a test.
 */
#include "agent/system/linux/docker/volume_collector.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_docker_engine.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using namespace std::chrono_literals;
using ::vestro::testing::FakeDockerEngine;
using ::vestro::testing::Fixture;
using ::vestro::testing::LogCapture;

constexpr char kHost[] = "Linux_5f3c9a";

// ctx holds a pointer to the paths member of the same object, so a Rig must not be copied or moved
// and has to stay alive while its collectors are in use.
struct Rig {
  FakeDockerEngine engine;
  HostPaths paths;
  HostContext ctx;
  LogCapture logs;

  Rig() {
    paths.With(HostPaths::kVar, engine.var_root());
    ctx.paths = &paths;
  }
  // The second option limits the wait for an answer: with 2s the error reads "no answer within
  // 2s".
  std::unique_ptr<DockerVolumeCollector> Make(const std::string& uuid = kHost,
                                              DockerClientOptions options = {500ms, 5s}) {
    return NewDockerVolumeCollector(ctx, uuid, logs.Get("docker_volume"), options);
  }
};

std::string Size(const CollectResult& r, const std::string& id) {
  auto m = r.metrics.GetEntityMetric(id, "size");
  return m ? (*m)->Value : "<none>";
}

TEST(VolumeIdTest, StablePerHostAndName) {
  // MD5 of "Linux_5f3c9a.dockervol.pgdata".
  EXPECT_EQ(VolumeID(kHost, "pgdata"), "efd0c9af20204d440d22021b7c9b8e80");
  // The host name is part of the hashed text, so equal volume names on two hosts do not collide.
  EXPECT_NE(VolumeID("Linux_77aa01", "pgdata"), VolumeID(kHost, "pgdata"));
  EXPECT_NE(VolumeID(kHost, "pgdata2"), VolumeID(kHost, "pgdata"));
}

TEST(DockerVolumeCollectorTest, Identity) {
  Rig rig;
  auto c = rig.Make();
  EXPECT_EQ(c->Name(), "docker_volume");
  EXPECT_EQ(c->GetEntityType(), "docker-volume");
}

TEST(DockerVolumeCollectorTest, TryInit) {
  {
    Rig rig;
    // With the engine stopped TryInit itself fails. A "/volumes" route that answers badly only
    // costs a warning, as the next block shows.
    rig.engine.Stop();
    auto st = rig.Make()->TryInit();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message.starts_with("docker socket not found at " +
                                               rig.engine.socket_path() + ": "));
  }
  {
    // "/volumes" not served: kept, one WARN, tried again at every pass
    // (ProbeFailedAtStartIsTriedAgain).
    Rig rig;
    ASSERT_TRUE(rig.Make()->TryInit().has_value());
    EXPECT_EQ(rig.logs.Err(),
              "[WARN] [docker_volume] Failed to list volumes at start-up (GET /volumes returned "
              "status 404); trying again at every pass\n");
    EXPECT_EQ(rig.logs.Out(), "");
  }
  {
    Rig rig;
    rig.engine.Set("/volumes", Fixture("docker/volumes_empty.json"));
    ASSERT_TRUE(rig.Make()->TryInit().has_value());
    EXPECT_NE(rig.logs.Out().find("[INFO] [docker_volume] Docker volume collector initialised, "
                                  "socket: " +
                                  rig.engine.socket_path() + "\n"),
              std::string::npos);
  }
}

TEST(DockerVolumeCollectorTest, NoVolumes) {
  Rig rig;
  rig.engine.Set("/volumes", Fixture("docker/volumes_empty.json"));
  // The same sizes answer gives web-content 10485760 bytes in VolumesWithTheirSizes. With an empty
  // list it must add no entity of its own.
  rig.engine.Set("/system/df", Fixture("docker/system_df.json"));
  auto c = rig.Make();
  ASSERT_TRUE(c->TryInit().has_value());
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->metrics.empty());
  EXPECT_TRUE(r->configurations.empty());
  EXPECT_TRUE(r->architectures.empty());
  EXPECT_NE(rig.logs.Out().find("[INFO] [docker_volume] Found 0 volumes\n"), std::string::npos);
}

TEST(DockerVolumeCollectorTest, VolumesWithTheirSizes) {
  Rig rig;
  rig.engine.Set("/volumes", Fixture("docker/volumes.json"));
  rig.engine.Set("/system/df", Fixture("docker/system_df.json"));
  auto c = rig.Make();
  ASSERT_TRUE(c->TryInit().has_value());
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value()) << r.error().message;

  struct Want {
    const char* name;
    const char* size;
  } wants[] = {
      {"web-content", "10485760"},
      {"pgdata", "0"},
      {"3f2a9d1c7b", "0"},  // size -1: not computed
      {"backup", "0"},      // no usage data
  };
  ASSERT_EQ(r->architectures.size(), 4u);
  const std::string host_item = DockerClient("").GetHostArch().item_id;
  // Architectures come in the order of the list answer, so wants[i] is compared with entry i.
  // Reordering the fixture means reordering wants.
  for (size_t i = 0; i < 4; ++i) {
    const std::string id = VolumeID(kHost, wants[i].name);
    EXPECT_EQ(Size(*r, id), wants[i].size) << wants[i].name;
    const Architecture& a = r->architectures[i];
    EXPECT_EQ(a.item_id, id);
    EXPECT_EQ(a.label, wants[i].name);
    EXPECT_EQ(a.object_id, "docker");
    EXPECT_EQ(a.hw_type, "docker");
    EXPECT_EQ(a.subsystem, "volume");
    EXPECT_EQ(a.agent_type, "docker");
    // Each volume has two parents, the machine first and then the Docker host item.
    EXPECT_EQ(a.parents, (std::vector<std::string>{kHost, host_item}));
  }
  const std::string backup = VolumeID(kHost, "backup");
  EXPECT_EQ(r->configurations.GetValue(backup, "driver"), "nfs-plugin:latest");
  EXPECT_EQ(r->configurations.GetValue(backup, "mountpoint"), "/mnt/nfs/backup");
  EXPECT_NE(rig.logs.Out().find("Found 4 volumes\n"), std::string::npos);
}

TEST(DockerVolumeCollectorTest, IdsStableAcrossRestartsAndPerHost) {
  Rig rig;
  rig.engine.Set("/volumes", Fixture("docker/volumes.json"));
  rig.engine.Set("/system/df", Fixture("docker/system_df.json"));
  auto first = rig.Make()->Collect();
  auto again = rig.Make()->Collect();  // a new agent process
  auto other = rig.Make("Linux_77aa01")->Collect();
  ASSERT_TRUE(first && again && other);
  EXPECT_EQ(first->metrics.GetAllEntities(), again->metrics.GetAllEntities());
  for (const std::string& id : first->metrics.GetAllEntities()) {
    EXPECT_EQ(id.size(), 32u);
    // The second host sees the same four volumes but shares no id with the first; the count below
    // rules out that it is merely empty.
    EXPECT_EQ(other->metrics.GetEntity(id), nullptr) << id;
  }
  EXPECT_EQ(other->metrics.GetAllEntities().size(), 4u);
}

TEST(DockerVolumeCollectorTest, SlowSystemDfStillReportsEveryVolume) {
  Rig rig;
  rig.engine.Set("/volumes", Fixture("docker/volumes.json"));
  // The answer is delayed by 30s, far beyond the 300ms limit set below, so the sizes request runs
  // out of time while the list is answered normally.
  rig.engine.Set("/system/df", Fixture("docker/system_df.json"), 200, 30s);
  auto c = rig.Make(kHost, {500ms, 300ms});
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->metrics.GetAllEntities().size(), 4u);
  for (const std::string& id : r->metrics.GetAllEntities()) EXPECT_EQ(Size(*r, id), "0");
  EXPECT_NE(rig.logs.Err().find("[ERROR] [docker_volume] Failed to get volume sizes from "
                                "/system/df: GET /system/df failed: "),
            std::string::npos)
      << rig.logs.Err();
}

TEST(DockerVolumeCollectorTest, ProbeFailedAtStartIsTriedAgain) {
  Rig rig;
  FakeDockerEngine::Route bad;
  // The body stops inside the array, so the request succeeds and the JSON parser is what fails.
  bad.body = "{\"Volumes\": [";
  FakeDockerEngine::Route good;
  good.body = Fixture("docker/volumes.json");
  // The start-up probe takes the first bad answer, the first Collect the second one, and the
  // second Collect the good one. The last answer then repeats, since the third Collect also finds
  // 4 volumes.
  rig.engine.SetSequence("/volumes", {bad, bad, good});
  rig.engine.Set("/system/df", Fixture("docker/system_df.json"));
  auto c = rig.Make();
  ASSERT_TRUE(c->TryInit().has_value());
  const std::string warned = rig.logs.Err();
  EXPECT_TRUE(
      warned.starts_with("[WARN] [docker_volume] Failed to list volumes at start-up (json: "))
      << warned;

  // While the probe keeps failing, a pass succeeds with an empty result and adds no log line, so
  // the warning is not repeated.
  auto quiet = c->Collect();
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(quiet->architectures.empty());
  EXPECT_TRUE(quiet->metrics.empty());
  EXPECT_EQ(rig.logs.Err(), warned);
  EXPECT_EQ(rig.logs.Out(), "");

  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->architectures.size(), 4u);
  EXPECT_EQ(Size(*r, VolumeID(kHost, "web-content")), "10485760");
  ASSERT_TRUE(c->Collect().has_value());
  // The "initialised" line is delayed until the first pass that can list volumes, and is written
  // once although two passes succeed.
  EXPECT_EQ(rig.logs.Out(),
            "[INFO] [docker_volume] Docker volume collector initialised, socket: " +
                rig.engine.socket_path() +
                "\n[INFO] [docker_volume] Found 4 volumes\n[INFO] [docker_volume] Found 4 "
                "volumes\n");
  EXPECT_EQ(rig.logs.Err(), warned);
  // One probe and three passes make 4 requests, so the pass that recovers does not ask for the
  // list twice.
  EXPECT_EQ(rig.engine.CountRequests("/volumes"), 4);  // the probe, then once per pass
}

TEST(DockerVolumeCollectorTest, ListAndSizesSideBySideWithinOneDeadline) {
  Rig rig;
  rig.engine.Hold("/volumes", Fixture("docker/volumes.json"));
  rig.engine.Hold("/system/df", Fixture("docker/system_df.json"));
  auto c = rig.Make(kHost, {500ms, 2s});
  auto r = c->Collect();
  // Held routes give no answer until Release. A peak of 2 shows that both requests were waiting at
  // the engine together.
  EXPECT_EQ(rig.engine.PeakHeld(), 2);
  rig.engine.Release();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "failed to list volumes: GET /volumes failed: no answer within 2s");
}

TEST(DockerVolumeCollectorTest, NamesPastTheBoundAreCountedOnce) {
  Rig rig;
  nlohmann::json volumes = nlohmann::json::parse(Fixture("docker/volumes.json"));
  // One byte over the bound of 1024 drops the whole volume, because the id is derived from the
  // name. Driver and mount point are cut instead: 1100 to 1024 bytes, and 4201 (slash included) to
  // 4096, which makes the "2 texts" of the warning.
  volumes["Volumes"][0]["Name"] = std::string(1025, 'v');              // left out
  volumes["Volumes"][1]["Driver"] = std::string(1100, 'd');            // cut
  volumes["Volumes"][2]["Mountpoint"] = "/" + std::string(4200, 'm');  // cut
  rig.engine.Set("/volumes", volumes.dump());
  rig.engine.Set("/system/df", Fixture("docker/system_df.json"));
  auto r = rig.Make()->Collect();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->architectures.size(), 3u);
  const std::string second = volumes["Volumes"][1]["Name"];
  EXPECT_EQ(r->configurations.GetValue(VolumeID(kHost, second), "driver"), std::string(1024, 'd'));
  EXPECT_EQ(rig.logs.Err(),
            "[WARN] [docker_volume] Cut the engine's answers to their bounds this pass: 2 texts "
            "cut to 1024 bytes (4096 for paths), 0 entries left out past 10000 per list or 100000 "
            "per answer, 1 volumes left out for a name longer than 1024 bytes\n");
}

TEST(DockerVolumeCollectorTest, ListFailureFailsThePass) {
  Rig rig;
  rig.engine.Set("/volumes", "{}", 500);
  auto r = rig.Make()->Collect();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "failed to list volumes: GET /volumes returned status 500");
}

}  // namespace
}  // namespace vestro
