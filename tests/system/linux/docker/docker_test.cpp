/*
 * Tests the Docker client from the inside out: decoding JSON fixtures into structs, building
 * request paths, sending requests over a Unix socket, and deriving the host's name and record.
 * Most client tests start a FakeDockerEngine, register answers by path with Set, and point a
 * DockerClient at its socket; a path that was not registered answers 404. Failures come back as
 * values, and their exact message or its prefix is part of what is checked. The host tests need no
 * engine, but one of them changes the process environment and has to put it back.
 */
#include "agent/system/linux/docker/docker.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fakes/fake_docker_engine.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using namespace std::chrono_literals;
using ::vestro::testing::FakeDockerEngine;
using ::vestro::testing::Fixture;
using ::vestro::testing::TempDir;

// Must equal the Id of the first container in containers_mixed.json; the client tests also build
// their routes from it.
constexpr char kWebId[] = "4f66ad9a0b2e6f6c1a8f0d1e2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e";

DockerClientOptions Short() { return {200ms, 2s}; }

TEST(DockerDecodeTest, ContainerListFromTheEngine) {
  std::vector<ContainerSummary> list;
  ASSERT_TRUE(DecodeJson(Fixture("docker/containers_mixed.json"), list).has_value());
  // ASSERT rather than EXPECT, because indexing a shorter list below would run past its end.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Id, kWebId);
  // Names keep the leading slash of the JSON; decoding does not strip it.
  EXPECT_EQ(list[0].Names, std::vector<std::string>{"/web"});
  EXPECT_EQ(list[0].Image, "nginx:1.25-alpine");
  EXPECT_EQ(list[0].State, "running");
  EXPECT_EQ(list[0].SizeRw, 1093);
  EXPECT_EQ(list[0].SizeRootFs, 43283562);
  EXPECT_EQ(list[0].Created, 1714557012);
  ASSERT_EQ(list[0].Mounts.size(), 1u);
  EXPECT_EQ(list[0].Mounts[0].Name, "web-content");
  EXPECT_EQ(list[2].State, "paused");
  EXPECT_TRUE(list[2].Mounts.empty());  // null
}

TEST(DockerDecodeTest, StatsOfBothCgroupVersions) {
  ContainerStats v1;
  ASSERT_TRUE(DecodeJson(Fixture("docker/stats_cgroup_v1.json"), v1).has_value());
  EXPECT_EQ(v1.Memory.Usage, 9871360);
  EXPECT_EQ(v1.Memory.Limit, 8232914944);
  EXPECT_EQ(v1.Memory.Stats.at("cache"), 6758400);
  // This is 2^63 - 4096, just under the int64_t maximum, so a narrower field could not hold it.
  EXPECT_EQ(v1.Memory.Stats.at("hierarchical_memory_limit"), 9223372036854771712);
  EXPECT_EQ(v1.Cpu.CpuUsage.TotalUsage, 1870533921);
  EXPECT_EQ(v1.Cpu.SystemCpuUsage, 125436770000000);
  EXPECT_EQ(v1.Cpu.OnlineCpus, 4);
  ASSERT_EQ(v1.Blkio.IoServiceBytesRecursive.size(), 7u);
  EXPECT_EQ(v1.Blkio.IoServiceBytesRecursive[0].Op, "Read");
  EXPECT_EQ(v1.Blkio.IoServicedRecursive.size(), 3u);
  EXPECT_EQ(v1.Networks.at("eth0").RxBytes, 5338);
  EXPECT_EQ(v1.Networks.at("eth0").TxBytes, 648);
  // The time stays text with all nine fraction digits; turning it into a time point is a separate
  // step.
  EXPECT_EQ(v1.Read, "2024-05-01T10:00:00.123456789Z");

  ContainerStats v2;
  ASSERT_TRUE(DecodeJson(Fixture("docker/stats_cgroup_v2.json"), v2).has_value());
  EXPECT_TRUE(v2.Blkio.IoServicedRecursive.empty());
  // Without a cache key, ComputeMemory falls back to subtracting inactive_file, so that key has to
  // survive decoding.
  EXPECT_FALSE(v2.Memory.Stats.contains("cache"));
  EXPECT_EQ(v2.Memory.Stats.at("inactive_file"), 561152);
}

// An absent key leaves its field at zero or empty, while a present key of the wrong type fails the
// whole decode.
TEST(DockerDecodeTest, MissingKeysAreZeroAndBadShapesFail) {
  ContainerStats empty;
  ASSERT_TRUE(DecodeJson("{}", empty).has_value());
  EXPECT_EQ(empty.Memory.Limit, 0);
  EXPECT_EQ(empty.Read, "");
  EXPECT_TRUE(empty.Networks.empty());

  // Nothing is coerced: the string "12" does not become 12, and 1.5 is not cut to 1. An array
  // where an object belongs fails, nested or at the top, and so does text that breaks off.
  struct Case {
    const char* body;
  } bad[] = {{"{\"memory_stats\": {\"usage\": \"12\"}}"},
             {"{\"memory_stats\": {\"usage\": 1.5}}"},
             {"{\"networks\": []}"},
             {"[]"},
             {"{\"memory_stats\": "}};
  for (const auto& c : bad) {
    ContainerStats s;
    auto st = DecodeJson(c.body, s);
    ASSERT_FALSE(st.has_value()) << c.body;
    EXPECT_FALSE(st.error().message.empty());
  }
}

TEST(DockerDecodeTest, InspectAndVolumes) {
  ContainerInspect running;
  ASSERT_TRUE(DecodeJson(Fixture("docker/inspect_running.json"), running).has_value());
  EXPECT_EQ(running.Pid, 23871);

  SystemDFResponse df;
  ASSERT_TRUE(DecodeJson(Fixture("docker/system_df.json"), df).has_value());
  ASSERT_EQ(df.Volumes.size(), 4u);
  ASSERT_TRUE(df.Volumes[0].UsageData.has_value());
  EXPECT_EQ(df.Volumes[0].UsageData->Size, 10485760);
  // An unset optional keeps "no figure" apart from a size of 0, a difference GetVolumeSizes relies
  // on.
  EXPECT_FALSE(df.Volumes[3].UsageData.has_value());  // null
}

TEST(DockerPathTest, ContainerIdStaysOneSegment) {
  EXPECT_EQ(ContainerStatsPath(kWebId),
            std::string("/containers/") + kWebId + "/stats?stream=false");
  EXPECT_EQ(ContainerInspectPath("abc"), "/containers/abc/json");
  // Escaping the slash and the question mark keeps the id from adding path segments or starting a
  // query of its own. The dots stay as they are, since "..%2Fx%3Fy" is a single segment.
  EXPECT_EQ(ContainerStatsPath("../x?y"), "/containers/..%2Fx%3Fy/stats?stream=false");
}

// The socket file exists, but without listen() the kernel refuses the connection. This differs
// from the next test, where there is no file to connect to.
TEST(DockerClientTest, SocketWithNothingListeningFails) {
  TempDir dir;
  const std::string path = dir.Join("docker.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);  // bound, no listen

  DockerClient client(path, Short());
  auto body = client.GetBody("/volumes");
  ::close(fd);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(body.error().message.starts_with("GET /volumes failed: ")) << body.error().message;
  // The message has to go on after the prefix, so a failure without a stated cause would not pass.
  EXPECT_GT(body.error().message.size(), std::string("GET /volumes failed: ").size());
}

TEST(DockerClientTest, MissingSocketFails) {
  TempDir dir;
  DockerClient client(dir.Join("none.sock"), Short());
  VolumeListResponse out;
  // Get passes on a transport failure with the same prefix as GetBody, and the output struct is
  // not used afterwards.
  auto st = client.Get(kVolumeListPath, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message.starts_with("GET /volumes failed: ")) << st.error().message;
}

TEST(DockerClientTest, NonOkStatusIsReported) {
  FakeDockerEngine engine;
  DockerClient client(engine.socket_path(), Short());
  const std::string path = ContainerStatsPath(kWebId);
  ContainerStats stats;
  auto st = client.Get(path, stats);  // no route: 404
  ASSERT_FALSE(st.has_value());
  // The message repeats the path with its query string.
  EXPECT_EQ(st.error().message, "GET " + path + " returned status 404");

  engine.Set("/volumes", "{\"message\":\"boom\"}", 500);
  auto body = client.GetBody("/volumes");
  ASSERT_FALSE(body.has_value());
  // Only the status is reported; the "boom" text from the engine's body does not reach the
  // message.
  EXPECT_EQ(body.error().message, "GET /volumes returned status 500");
}

TEST(DockerClientTest, DecodesTheAnswerAndReusesTheClient) {
  FakeDockerEngine engine;
  engine.Set(std::string(kContainerListPath), Fixture("docker/containers_mixed.json"));
  DockerClient client(engine.socket_path(), Short());
  for (int i = 0; i < 3; ++i) {
    std::vector<ContainerSummary> list;
    ASSERT_TRUE(client.Get(kContainerListPath, list).has_value());
    EXPECT_EQ(list.size(), 3u);
  }
  // One request per call shows that answers are fetched anew each time, not cached by the client.
  EXPECT_EQ(engine.CountRequests(std::string(kContainerListPath)), 3);

  // The status is the default one here, so the failure comes from decoding the body, not from the
  // request.
  engine.Set("/volumes", "not json");
  VolumeListResponse volumes;
  EXPECT_FALSE(client.Get(kVolumeListPath, volumes).has_value());
}

TEST(DockerClientTest, SlowAnswerTimesOut) {
  FakeDockerEngine engine;
  // The answer is held back for 30 s while the client's limits are 200 ms and 300 ms, so the
  // client gives up first. The error then has the "failed" form of a transport error, not the
  // "returned status" form, although a 200 was registered.
  engine.Set("/system/df", Fixture("docker/system_df.json"), 200, 30s);
  DockerClient client(engine.socket_path(), {200ms, 300ms});
  auto sizes = client.GetVolumeSizes();
  ASSERT_FALSE(sizes.has_value());
  EXPECT_TRUE(sizes.error().message.starts_with("GET /system/df failed: "))
      << sizes.error().message;
}

TEST(DockerClientTest, VolumeSizesLeaveOutUncomputedOnes) {
  FakeDockerEngine engine;
  engine.Set("/system/df", Fixture("docker/system_df.json"));
  DockerClient client(engine.socket_path(), Short());
  auto sizes = client.GetVolumeSizes();
  ASSERT_TRUE(sizes.has_value()) << sizes.error().message;
  // Two of the fixture's four volumes remain. The one with size 0 is kept, because an empty volume
  // has a known size.
  std::map<std::string, int64_t> want = {{"web-content", 10485760}, {"pgdata", 0}};
  EXPECT_EQ(*sizes, want);  // "3f2a9d1c7b" has -1, "backup" null usage data
}

TEST(DockerClientTest, ContainerPid) {
  FakeDockerEngine engine;
  engine.Set(ContainerInspectPath(kWebId), Fixture("docker/inspect_running.json"));
  engine.Set(ContainerInspectPath("9c1e"), Fixture("docker/inspect_exited.json"));
  DockerClient client(engine.socket_path(), Short());

  auto pid = client.GetContainerPid(kWebId);
  ASSERT_TRUE(pid.has_value()) << pid.error().message;
  EXPECT_EQ(*pid, 23871);

  // The request succeeds and the body decodes, yet a container without a PID is still an error,
  // with wording of its own. The unregistered id below instead passes on the 404 message of the
  // request.
  auto none = client.GetContainerPid("9c1e");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "container 9c1e reports no PID");

  auto gone = client.GetContainerPid("feed");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "GET /containers/feed/json returned status 404");
}

TEST(DockerHostTest, HostNameChoice) {
  // The environment value comes first, then the system name, then the literal "Others". An empty
  // string counts as unset at both steps, so {"", ""} ends at "Others".
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> system;
    std::string want;
  } cases[] = {
      {"node-7", "box", "node-7"},  {"", "box", "box"},
      {std::nullopt, "box", "box"}, {std::nullopt, std::nullopt, "Others"},
      {"", "", "Others"},
  };
  for (const auto& c : cases) EXPECT_EQ(DockerHostName(c.env, c.system), c.want);
}

TEST(DockerHostTest, HostRecordIsStable) {
  // MD5 of "docker-node-7".
  Architecture a = DockerHostArch("node-7");
  // The id is pinned as a literal because a change to the prefix or the hash would give the same
  // host a different id.
  EXPECT_EQ(a.item_id, "ed166a00fb5f95493973c34baba498e3");
  EXPECT_EQ(DockerHostArch("node-7").item_id, a.item_id);
  EXPECT_NE(DockerHostArch("node-8").item_id, a.item_id);
  EXPECT_EQ(a.label, "node-7");
  EXPECT_EQ(a.object_id, "docker");
  EXPECT_EQ(a.hw_type, "docker");
  EXPECT_EQ(a.subsystem, "host");
  EXPECT_EQ(a.agent_type, "linux");
  EXPECT_TRUE(a.parents.empty());
  EXPECT_TRUE(a.children.empty());
}

TEST(DockerHostTest, EmptyHostHostnameFallsBackToTheSystemName) {
  // The zeroed buffer and the length reduced by one leave a terminating null even if gethostname
  // cuts a long name.
  char buf[256] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  const char* saved = std::getenv("HOST_HOSTNAME");
  // The value is copied before setenv runs, since a later change may invalidate the pointer getenv
  // returned.
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;

  // No engine is needed: GetHostArch succeeds although nothing exists at this path.
  DockerClient client("/nonexistent.sock");
  ::setenv("HOST_HOSTNAME", "", 1);
  Architecture fallback = client.GetHostArch();
  ::setenv("HOST_HOSTNAME", "node-7", 1);
  // The same client gives a new answer after the change, so the variable is read on each call and
  // not kept from construction.
  Architecture named = client.GetHostArch();
  // An unset variable and an empty one are different states, so the first is restored with
  // unsetenv. Tests that run later in this process see the result.
  if (restore) {
    ::setenv("HOST_HOSTNAME", restore->c_str(), 1);
  } else {
    ::unsetenv("HOST_HOSTNAME");
  }

  // The expected name depends on the machine running the test, so it is worked out here by the
  // same order of choice as in DockerHostName.
  const std::string system_name = buf[0] != '\0' ? std::string(buf) : "Others";
  EXPECT_EQ(fallback.label, system_name);
  EXPECT_EQ(fallback.item_id, DockerHostArch(system_name).item_id);
  EXPECT_EQ(named.item_id, "ed166a00fb5f95493973c34baba498e3");
}

}  // namespace
}  // namespace vestro
