/*
 * Checks how engine answers become records, how requests end, and how the host record is chosen.
 * The decode tests feed fixtures or built JSON straight to DecodeJson and read back the records
 * plus a DecodeTrims, which counts what was shortened or dropped. The client tests run a
 * DockerClient against a FakeDockerEngine on a Unix socket, or against a socket nobody answers,
 * and compare exact error texts. An engine's routes are set before the request that needs them,
 * and it is stopped before its sent bytes are counted. The host tests need no engine, but one of
 * them changes the process environment and puts it back.
 */
#include "agent/system/linux/docker/docker.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_docker_engine.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using namespace std::chrono_literals;
using ::vestro::testing::FakeDockerEngine;
using ::vestro::testing::Fixture;
using ::vestro::testing::TempDir;

// The id of the first container in containers_mixed.json. The path and PID tests reuse it as an id
// of realistic length: 64 hex digits.
constexpr char kWebId[] = "4f66ad9a0b2e6f6c1a8f0d1e2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e";

// Short limits keep a request that gets no answer from holding up the suite. Tests about timing
// pass their own.
DockerClientOptions Short() { return {200ms, 2s}; }

TEST(DockerDecodeTest, ContainerListFromTheEngine) {
  std::vector<ContainerSummary> list;
  ASSERT_TRUE(DecodeJson(Fixture("docker/containers_mixed.json"), list).has_value());
  // ASSERT stops the test here, because the lines below index into the list and would read past
  // its end if it were shorter.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Id, kWebId);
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
  // This is 2^63 - 4096, only 4095 below the largest int64_t, so the decoder has to keep the full
  // 64-bit range.
  EXPECT_EQ(v1.Memory.Stats.at("hierarchical_memory_limit"), 9223372036854771712);
  EXPECT_EQ(v1.Cpu.CpuUsage.TotalUsage, 1870533921);
  EXPECT_EQ(v1.Cpu.SystemCpuUsage, 125436770000000);
  EXPECT_EQ(v1.Cpu.OnlineCpus, 4);
  ASSERT_EQ(v1.Blkio.IoServiceBytesRecursive.size(), 7u);
  EXPECT_EQ(v1.Blkio.IoServiceBytesRecursive[0].Op, "Read");
  EXPECT_EQ(v1.Blkio.IoServicedRecursive.size(), 3u);
  EXPECT_EQ(v1.Networks.at("eth0").RxBytes, 5338);
  EXPECT_EQ(v1.Networks.at("eth0").TxBytes, 648);
  // The time stays the engine's own text, so all nine fractional digits survive.
  EXPECT_EQ(v1.Read, "2024-05-01T10:00:00.123456789Z");

  ContainerStats v2;
  ASSERT_TRUE(DecodeJson(Fixture("docker/stats_cgroup_v2.json"), v2).has_value());
  EXPECT_TRUE(v2.Blkio.IoServicedRecursive.empty());
  // The memory counters are a map holding just the keys the engine sent. Code reading them must
  // look a key up before using it: "cache" is there in the v1 answer and absent from this one.
  EXPECT_FALSE(v2.Memory.Stats.contains("cache"));
  EXPECT_EQ(v2.Memory.Stats.at("inactive_file"), 561152);
}

// Absence and a wrong type are treated differently: a missing key leaves the field at its zero
// value, while a key of the wrong kind fails the decode.
TEST(DockerDecodeTest, MissingKeysAreZeroAndBadShapesFail) {
  ContainerStats empty;
  ASSERT_TRUE(DecodeJson("{}", empty).has_value());
  EXPECT_EQ(empty.Memory.Limit, 0);
  EXPECT_EQ(empty.Read, "");
  EXPECT_TRUE(empty.Networks.empty());

  // In order: a number sent as text, a fraction where an integer belongs, a list where a map
  // belongs, a list where the whole record belongs, and a body that breaks off.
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
  // UsageData is optional so that a null from the engine stays distinct from a volume whose size
  // is zero.
  ASSERT_TRUE(df.Volumes[0].UsageData.has_value());
  EXPECT_EQ(df.Volumes[0].UsageData->Size, 10485760);
  EXPECT_FALSE(df.Volumes[3].UsageData.has_value());  // null
}

// Whether `text` is well-formed UTF-8.
bool ValidUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    // Plain char may be signed, and a byte such as 0xC3 would then be negative and pass the test
    // for ASCII. The cast keeps the comparisons and shifts below on 0 to 255.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The leading bits of the first byte give the character's length. 0xC3 >> 5 is 0x6, so two
    // bytes; 0xE2 >> 4 is 0xE, so three. A continuation byte such as 0xA9 matches no case and
    // gives 0.
    const size_t n = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 0;
    // A text cut inside a character ends in a lead byte with too few bytes after it, which is what
    // the second condition catches.
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 must leave 0x80.
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// std::string's fill constructor repeats a single char; this one also repeats units of several
// bytes, such as a UTF-8 character or a JSON fragment.
std::string Repeat(const std::string& unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(DockerDecodeTest, TextsAreCutAtTheirBoundOnACharacterBoundary) {
  const std::string long_name = "/a" + Repeat("\xc3\xa9", 600);  // 1202 bytes
  const std::string long_path = "/" + Repeat("p", 3000);         // a path: kept whole
  // Places texts on both sides of their bounds: a name of 1202 bytes, an image of exactly 1024, a
  // mount name of 1025, and a path of 3001, which is under the 4096 allowed for paths.
  nlohmann::json list =
      nlohmann::json::array({{{"Id", "c1"},
                              {"Names", {long_name}},
                              {"Image", Repeat("i", 1024)},
                              {"Mounts", {{{"Source", long_path}, {"Name", Repeat("m", 1025)}}}}}});
  std::vector<ContainerSummary> out;
  DecodeTrims trims;
  ASSERT_TRUE(DecodeJson(list.dump(), out, &trims).has_value());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Names[0].size(), 1024u);  // "/a" and 511 two-byte characters
  EXPECT_TRUE(ValidUtf8(out[0].Names[0]));
  EXPECT_EQ(out[0].Image.size(), 1024u);  // at the bound: whole
  EXPECT_EQ(out[0].Mounts[0].Source, long_path);
  EXPECT_EQ(out[0].Mounts[0].Name.size(), 1024u);
  // The container name and the mount name. The image at its bound and the path below its own are
  // not counted.
  EXPECT_EQ(trims.texts_cut, 2);
  EXPECT_EQ(trims.entries_left_out, 0);
  EXPECT_EQ(trims.items_left_out, 0);

  // Back to the start of the character the bound falls in.
  ContainerStats stats;
  DecodeTrims cut;
  const std::string read = "xy" + Repeat("\xe2\x82\xac", 400);  // "€": three bytes
  ASSERT_TRUE(DecodeJson(nlohmann::json{{"read", read}}.dump(), stats, &cut).has_value());
  // The bound of 1024 leaves 1022 bytes after "xy", which is 340 characters of three bytes and two
  // bytes of the next. The cut goes back to 2 + 340 * 3 = 1022.
  EXPECT_EQ(stats.Read.size(), 1022u);
  EXPECT_TRUE(ValidUtf8(stats.Read));
  EXPECT_EQ(cut.texts_cut, 1);
}

// An id is never shortened like other texts: a cut one would no longer name its container, and two
// long ids could become equal.
TEST(DockerDecodeTest, ItemsWithAnOverlongIdAreLeftOutWhole) {
  nlohmann::json list = nlohmann::json::array({{{"Id", "a"}, {"Names", {"/a"}}},
                                               {{"Names", {"/long"}}, {"Id", Repeat("f", 1025)}},
                                               {{"Id", "b"}, {"Names", {"/b"}}}});
  std::vector<ContainerSummary> containers;
  DecodeTrims trims;
  ASSERT_TRUE(DecodeJson(list.dump(), containers, &trims).has_value());
  // The item with the 1025-byte id leaves no gap or half-filled record, so "b" moves up to index
  // 1.
  ASSERT_EQ(containers.size(), 2u);
  EXPECT_EQ(containers[0].Id, "a");
  EXPECT_EQ(containers[1].Id, "b");
  EXPECT_EQ(trims.items_left_out, 1);

  // A volume is identified by its Name, so here an overlong Name drops the whole item, whereas the
  // Name of a container's mount is merely cut. A name of exactly 1024 bytes stays.
  nlohmann::json volumes = {{"Volumes",
                             {{{"Name", Repeat("v", 1025)}, {"Driver", "local"}},
                              {{"Name", Repeat("v", 1024)}, {"Driver", "local"}}}}};
  VolumeListResponse v;
  DecodeTrims vt;
  ASSERT_TRUE(DecodeJson(volumes.dump(), v, &vt).has_value());
  ASSERT_EQ(v.Volumes.size(), 1u);
  EXPECT_EQ(v.Volumes[0].Name.size(), 1024u);
  EXPECT_EQ(vt.items_left_out, 1);
}

TEST(DockerDecodeTest, ListsAndMapsAreBounded) {
  struct Case {
    const char* name;
    std::string body;
    size_t want_kept;
    int want_left_out;
  };
  // Builds an answer with the given number of containers, each holding the given number of names,
  // so the total is containers * (1 + per_container) entries.
  auto names = [](size_t per_container, size_t containers) {
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < containers; ++i) {
      nlohmann::json c = {{"Id", "c" + std::to_string(i)}};
      c["Names"] = nlohmann::json::array();
      for (size_t k = 0; k < per_container; ++k) c["Names"].push_back("n");
      list.push_back(c);
    }
    return list.dump();
  };
  // One entry more than a list may hold. The repeated id "x" also shows that entries are counted
  // as they come, without merging duplicates.
  const std::string many = "[" + Repeat(R"({"Id":"x"},)", kMaxListEntries) + R"({"Id":"y"}])";
  // Entries of the whole answer: 15 containers and their names, 105015.
  Case cases[] = {
      {"a list one past its bound", many, kMaxListEntries, 1},
      {"an answer past its bound", names(7000, 15), kMaxAnswerEntries, 5015},
      {"within both", names(10, 10), 110, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ContainerSummary> out;
    DecodeTrims trims;
    ASSERT_TRUE(DecodeJson(c.body, out, &trims).has_value());
    // The bound on a whole answer counts entries of nested lists too, so containers and names are
    // added up. In the second case 15 * 7001 = 105015, of which 100000 stay and 5015 are left out,
    // although no single list passes 10000.
    size_t kept = out.size();
    for (const auto& s : out) kept += s.Names.size();
    EXPECT_EQ(kept, c.want_kept);
    EXPECT_EQ(trims.entries_left_out, c.want_left_out);
  }

  // A map entry whose key is past the bound is left out; the others stay.
  nlohmann::json stats = {{"networks",
                           {{"eth0", {{"rx_bytes", 1}}},
                            {Repeat("k", 1025), {{"rx_bytes", 1000}}},
                            {"eth1", {{"rx_bytes", 2}}}}}};
  ContainerStats s;
  DecodeTrims trims;
  ASSERT_TRUE(DecodeJson(stats.dump(), s, &trims).has_value());
  EXPECT_EQ(s.Networks.size(), 2u);
  EXPECT_EQ(s.Networks.at("eth1").RxBytes, 2);
  // A map entry with an overlong key counts as an entry, not as an item; items_left_out is for
  // records dropped because of their id.
  EXPECT_EQ(trims.entries_left_out, 1);
}

// Records list only the keys they need, so an answer may carry unknown ones of any shape without
// failing the decode.
TEST(DockerDecodeTest, WhatNoRecordListsIsSkippedWhateverItHolds) {
  // Labels, a deep nesting and every kind of value under keys no record
  // lists: skipped, not held; the listed keys around them still count.
  const std::string deep = Repeat("[", 200000) + Repeat("]", 200000);
  // Id comes before the nested value, Names and State after it, so the skip must end exactly at
  // the matching bracket for the later keys to be found.
  const std::string body = R"([{"Labels":{"a":"b","c":[1,2.5,true,null]},"Id":"c1","Deep":)" +
                           deep + R"(,"Names":["/web"],"State":"running"}])";
  std::vector<ContainerSummary> out;
  DecodeTrims trims;
  ASSERT_TRUE(DecodeJson(body, out, &trims).has_value());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Id, "c1");
  EXPECT_EQ(out[0].Names, std::vector<std::string>{"/web"});
  EXPECT_EQ(out[0].State, "running");
  // Skipped values are not trims: the counts cover only data that a record would have held.
  EXPECT_FALSE(trims.any());
}

TEST(DockerDecodeTest, ErrorsAreShortAndPrintable) {
  // The bodies hold up to a megabyte of text or control bytes, which an error quoting its input
  // would carry into the log.
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"an unterminated text of 1 MB", R"([{"Id":")" + Repeat("\x1b[2J", 250000)},
      {"a bad token after a long one", R"([{"Id":")" + Repeat("x", 1000000) + R"("} x])"},
      {"a long key of the wrong kind", R"({"networks":{")" + Repeat("\x01", 1000) + R"(":"s"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ContainerSummary> list;
    ContainerStats stats;
    // The first byte picks the record to decode into, so that the outer shape matches and the
    // failure comes from further inside the body.
    auto st = c.body.front() == '[' ? DecodeJson(c.body, list) : DecodeJson(c.body, stats);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message.starts_with("json: ")) << st.error().message;
    EXPECT_LE(st.error().message.size(), 340u);
    // No control byte or DEL may remain, since a raw escape sequence could act on the terminal
    // showing the log. The cast keeps bytes from 0x80 up from looking negative and so below 0x20.
    for (char ch : st.error().message) {
      EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << st.error().message;
    }
  }
}

TEST(DockerDecodeTest, ShortTextForLogLines) {
  // Backslashes are doubled so that an escaped newline cannot be confused with a literal backslash
  // and n. The length note comes on top of max and gives the size of the input: 300 bytes cut at
  // 200 still say 300.
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"web", 200, "web"},
      {"a\nb\tc\x1b[31m\x7f", 200, "a\\nb\\tc\\x1b[31m\\x7f"},
      {"back\\slash", 200, "back\\\\slash"},
      {std::string(300, 'x'), 200, std::string(200, 'x') + "... (300 bytes)"},
      {"abcdef", 3, "abc... (6 bytes)"},
      {"ab\xe2\x82\xac", 4, "ab... (5 bytes)"},  // not inside the three bytes of "€"
      {"", 200, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortText(c.in, c.max), c.want) << c.in;
}

// The caller supplies the words for the items and their id, so one function serves containers and
// volumes alike. Counts of zero are printed too, which keeps the line's form fixed.
TEST(DockerDecodeTest, TrimsAreDescribedWithTheirBounds) {
  DecodeTrims t;
  t.texts_cut = 2;
  t.items_left_out = 1;
  EXPECT_EQ(DescribeTrims(t, "containers", "an id"),
            "Cut the engine's answers to their bounds this pass: 2 texts cut to 1024 bytes (4096 "
            "for paths), 0 entries left out past 10000 per list or 100000 per answer, 1 "
            "containers left out for an id longer than 1024 bytes");
}

TEST(DockerPathTest, ContainerIdStaysOneSegment) {
  EXPECT_EQ(ContainerStatsPath(kWebId),
            std::string("/containers/") + kWebId + "/stats?stream=false");
  EXPECT_EQ(ContainerInspectPath("abc"), "/containers/abc/json");
  // The slash and the question mark are percent-encoded. Left as they are, the slash would start
  // another path segment and the question mark would begin the query early.
  EXPECT_EQ(ContainerStatsPath("../x?y"), "/containers/..%2Fx%3Fy/stats?stream=false");
}

TEST(DockerClientTest, SocketWithNothingListeningFails) {
  TempDir dir;
  const std::string path = dir.Join("docker.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  // The socket file exists but accepts no connections, so connecting is refused; this differs from
  // the missing file in the next test.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);  // bound, no listen

  DockerClient client(path, Short());
  auto body = client.GetBody("/volumes");
  ::close(fd);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(body.error().message.starts_with("GET /volumes failed: ")) << body.error().message;
  // Something must follow the prefix: the message has to carry a reason for the failure.
  EXPECT_GT(body.error().message.size(), std::string("GET /volumes failed: ").size());
}

TEST(DockerClientTest, MissingSocketFails) {
  TempDir dir;
  DockerClient client(dir.Join("none.sock"), Short());
  VolumeListResponse out;
  auto st = client.Get(kVolumeListPath, out);
  ASSERT_FALSE(st.has_value());
  // Get hands on the transport error as it is, in the same form GetBody gives, and never reaches
  // the decoding.
  EXPECT_TRUE(st.error().message.starts_with("GET /volumes failed: ")) << st.error().message;
}

TEST(DockerClientTest, NonOkStatusIsReported) {
  FakeDockerEngine engine;
  DockerClient client(engine.socket_path(), Short());
  const std::string path = ContainerStatsPath(kWebId);
  ContainerStats stats;
  auto st = client.Get(path, stats);  // no route: 404
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "GET " + path + " returned status 404");

  engine.Set("/volumes", "{\"message\":\"boom\"}", 500);
  auto body = client.GetBody("/volumes");
  ASSERT_FALSE(body.has_value());
  // The exact match also shows that the engine's own text, "boom", does not enter the message.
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
  // Three calls reach the engine as three requests, so the client keeps no answers between calls.
  EXPECT_EQ(engine.CountRequests(std::string(kContainerListPath)), 3);

  // The request itself succeeds here; Get must still fail, because the body cannot be decoded.
  engine.Set("/volumes", "not json");
  VolumeListResponse volumes;
  EXPECT_FALSE(client.Get(kVolumeListPath, volumes).has_value());
}

TEST(DockerClientTest, SlowAnswerTimesOut) {
  FakeDockerEngine engine;
  // The answer is held back for 30s against a limit of 300ms, so it is the client that has to end
  // the request.
  engine.Set("/system/df", Fixture("docker/system_df.json"), 200, 30s);
  DockerClient client(engine.socket_path(), {200ms, 300ms});
  auto sizes = client.GetVolumeSizes();
  ASSERT_FALSE(sizes.has_value());
  EXPECT_TRUE(sizes.error().message.starts_with("GET /system/df failed: "))
      << sizes.error().message;
}

TEST(DockerClientTest, AnswersPastTheirBoundFailAndStopTheTransfer) {
  // 200 MB in 64 KiB lines, announced or not: the request fails as soon as
  // the bound is passed, long before the engine could send it all.
  const std::string unit = std::string(65535, 'x') + "\n";
  // 200000000 / 65536 rounds down to 3051 lines, a little under 200 MB.
  const size_t repeat = 200'000'000 / unit.size();
  // With an announced length the client can know the size in advance; without one it can only
  // count the bytes as they arrive. Both must end the same way.
  for (bool announce : {true, false}) {
    SCOPED_TRACE(announce ? "length announced" : "length not announced");
    FakeDockerEngine engine;
    engine.SetGenerated("/volumes", R"({"Volumes":[],"Warnings":[")", unit, repeat, R"("]})",
                        announce);
    DockerClient client(engine.socket_path(), Short());
    EngineAnswer answer = client.Fetch("/volumes");
    ASSERT_FALSE(answer.body.has_value());
    EXPECT_EQ(answer.end, EngineAnswer::End::kTooLarge);
    EXPECT_EQ(answer.body.error().message, "GET /volumes failed: answer larger than 8388608 bytes");
    engine.Stop();  // its threads have ended: what they sent is counted
    // The engine may have written more than the 8 MiB bound into socket buffers before it notices
    // the close. 40 MiB leaves room for that and is still far below the full answer.
    EXPECT_LT(engine.BytesSent("/volumes"), size_t{40} << 20);
  }
}

TEST(DockerClientTest, AnAnswerAtItsBoundIsWhole) {
  struct Case {
    size_t size;
    bool ok;
  } cases[] = {{kMaxContainerAnswerBytes, true}, {kMaxContainerAnswerBytes + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    FakeDockerEngine engine;
    // Two brackets and size - 2 spaces give a body of exactly the wanted size, so the cases differ
    // by a single byte around the bound.
    const std::string body = "[" + std::string(c.size - 2, ' ') + "]";
    engine.Set("/x", body);
    DockerClient client(engine.socket_path(), Short());
    auto got = client.GetBody("/x", kMaxContainerAnswerBytes);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) EXPECT_EQ(*got, body);
  }
}

TEST(DockerClientTest, TheBodyOfAFailedStatusIsNotRead) {
  FakeDockerEngine engine;
  FakeDockerEngine::Route route;
  route.status = 404;
  route.unit = std::string(4096, ' ');
  route.repeat = 50'000;  // 200 MB
  route.announce_length = false;
  engine.SetRoute("/volumes", route);
  DockerClient client(engine.socket_path(), Short());
  EngineAnswer answer = client.Fetch("/volumes");
  ASSERT_FALSE(answer.body.has_value());
  // The status decides before the size does. Had the body been read, it would have passed the size
  // bound and ended as kTooLarge.
  EXPECT_EQ(answer.end, EngineAnswer::End::kFailed);
  EXPECT_EQ(answer.body.error().message, "GET /volumes returned status 404");
  engine.Stop();
  EXPECT_LT(engine.BytesSent("/volumes"), size_t{40} << 20);
}

// The deadline belongs to the whole group, so requests still waiting for a free slot run out of
// time together with those in flight.
TEST(DockerClientTest, RequestsSideBySideShareOneDeadline) {
  // Held requests answer only when the test releases them: each case costs
  // one deadline, however many are held, and all that may run at once were
  // in flight together.
  struct Case {
    int held;
    int want_peak;
  } cases[] = {{6, 6}, {20, static_cast<int>(kMaxParallelRequests)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    FakeDockerEngine engine;
    std::vector<EngineRequest> requests;
    for (int i = 0; i < c.held; ++i) {
      const std::string path = "/containers/c" + std::to_string(i) + "/stats?stream=false";
      engine.Hold(path, "{}");
      requests.push_back({path, kMaxContainerAnswerBytes});
    }
    engine.Set("/containers/ok/stats?stream=false", "{}");
    // Goes to index 0, ahead of the held requests, since one queued behind them could wait until
    // the deadline. It proves that a finished answer is kept when the others time out.
    requests.insert(requests.begin(), {"/containers/ok/stats?stream=false", kMaxAnswerBytes});

    DockerClient client(engine.socket_path(), {500ms, 3s});
    // Sized beforehand so that the callback can store answers by index in whatever order they
    // finish. An empty slot afterwards means a request that was never reported.
    std::vector<std::optional<EngineAnswer>> answers(requests.size());
    client.GetEach(requests, Deadline::After(3s), [&](size_t i, EngineAnswer a) {
      // The callback must run exactly once per request; this catches a second call, and the checks
      // after GetEach catch a missing one.
      EXPECT_FALSE(answers[i].has_value()) << "answered twice: " << i;
      answers[i] = std::move(a);
    });
    EXPECT_EQ(engine.PeakHeld(), c.want_peak);
    // Only now may the held requests answer. GetEach has returned by then, so none of them can
    // turn a timeout into a success.
    engine.Release();

    ASSERT_TRUE(answers[0].has_value());
    EXPECT_EQ(answers[0]->end, EngineAnswer::End::kOk);
    EXPECT_EQ(answers[0]->body.value_or(""), "{}");
    // With 20 held requests some never got a slot, yet they too must be reported as timed out,
    // with the same message.
    for (size_t i = 1; i < answers.size(); ++i) {
      ASSERT_TRUE(answers[i].has_value()) << i;
      EXPECT_EQ(answers[i]->end, EngineAnswer::End::kTimedOut) << i;
      ASSERT_FALSE(answers[i]->body.has_value());
      EXPECT_EQ(answers[i]->body.error().message,
                "GET " + requests[i].path + " failed: no answer within 3s");
    }
  }
}

TEST(DockerClientTest, VolumeSizesLeaveOutUncomputedOnes) {
  FakeDockerEngine engine;
  engine.Set("/system/df", Fixture("docker/system_df.json"));
  DockerClient client(engine.socket_path(), Short());
  auto sizes = client.GetVolumeSizes();
  ASSERT_TRUE(sizes.has_value()) << sizes.error().message;
  // A computed size of zero is a real result and stays, as for "pgdata"; only sizes the engine did
  // not compute are missing from the map.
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

  // The engine answers this request successfully, but a container without a PID is returned as an
  // error, so callers never receive an unusable number.
  auto none = client.GetContainerPid("9c1e");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "container 9c1e reports no PID");

  auto gone = client.GetContainerPid("feed");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "GET /containers/feed/json returned status 404");
}

TEST(DockerHostTest, HostNameChoice) {
  // The environment value wins, then the system name, then "Others". An empty text counts as
  // absent in both places.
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
  EXPECT_EQ(a.item_id, "ed166a00fb5f95493973c34baba498e3");
  EXPECT_EQ(DockerHostArch("node-7").item_id, a.item_id);
  // The id depends on the name alone: equal names give equal ids across calls, and another name
  // gives another id.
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
  // gethostname need not terminate a name it had to shorten. Passing one byte less than the zeroed
  // buffer holds guarantees a final null.
  char buf[256] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  const char* saved = std::getenv("HOST_HOSTNAME");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;

  DockerClient client("/nonexistent.sock");
  ::setenv("HOST_HOSTNAME", "", 1);
  // The same client gives different records before and after the second setenv, so the variable
  // must be read at each call, not when the client is built.
  Architecture fallback = client.GetHostArch();
  ::setenv("HOST_HOSTNAME", "node-7", 1);
  Architecture named = client.GetHostArch();
  // Restored before the checks, so later tests in this process see the old value. A variable that
  // was unset is removed again, not left empty.
  if (restore) {
    ::setenv("HOST_HOSTNAME", restore->c_str(), 1);
  } else {
    ::unsetenv("HOST_HOSTNAME");
  }

  // Follows the same rule as DockerHostName, so the test also holds on a machine whose host name
  // is empty.
  const std::string system_name = buf[0] != '\0' ? std::string(buf) : "Others";
  EXPECT_EQ(fallback.label, system_name);
  EXPECT_EQ(fallback.item_id, DockerHostArch(system_name).item_id);
  EXPECT_EQ(named.item_id, "ed166a00fb5f95493973c34baba498e3");
}

}  // namespace
}  // namespace vestro
