/*
 * Checks how YAML text becomes an agent configuration: the search for a file, decoding with size
 * limits, defaults, validation and the exact wording of errors. LoadText writes a document to a
 * temporary directory and takes it through LoadConfig, while tests whose expected text holds the
 * path, or that offer several candidates, lay out the files themselves. The tests of document
 * bounds call ParseYAMLConfig directly, so no file is involved. Tables of cases pair an input with
 * its expected error, and an empty or null expectation means success. Tests share no fixture, but
 * one changes the process-wide HOME variable and puts it back.
 */
#include "agent/config/config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/test_support.h"

namespace vestro {
namespace {

using testing::CaptureFd;
using testing::TempDir;

// Loads `yaml` written as agent.yaml in a temporary directory.
Result<AgentConfig> LoadText(const std::string& yaml) {
  // The directory lives only as long as this call. That is enough because the returned config
  // holds decoded values, but a caller never learns the path, so a test that expects it in a
  // message has to write its own file.
  TempDir dir;
  std::string path = dir.Write("agent.yaml", yaml);
  // LoadConfig prints the path it picked on stdout (descriptor 1); capturing it keeps that line
  // out of the test output.
  CaptureFd out(1);
  return LoadConfig({path});
}

// A document with nothing but a server must still yield logging, process, network, collection,
// delivery and AIX sections filled with defaults. The ZFS and ps sections stay unset instead, so
// code using them has to test for presence first.
TEST(ConfigTest, OnlyServersGivesDefaults) {
  auto c = LoadText("servers:\n  - host: host1\n");
  // ASSERT leaves the test on failure, so the dereferences below never touch a failed result. The
  // streamed operand is evaluated only on failure too, so error() is not called on a loaded
  // config.
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Version, "0.9.0-go");
  EXPECT_EQ(c->LoggingConfig->level, "info");
  EXPECT_EQ(c->LoggingConfig->file, "");
  EXPECT_EQ(c->LoggingConfig->format, "text");
  EXPECT_EQ(c->LoggingConfig->max_lines, 0);
  ASSERT_TRUE(c->ProcessCollectionConfig);
  EXPECT_EQ(c->ProcessCollectionConfig->interval_seconds, 300);
  EXPECT_EQ(c->ProcessCollectionConfig->maximum_processes, 50);
  ASSERT_TRUE(c->NetworkConfig);
  EXPECT_TRUE(c->NetworkConfig->include_interfaces.empty());
  EXPECT_FALSE(c->NetworkConfig->use_ifconfig);
  ASSERT_TRUE(c->CollectionConfig);
  EXPECT_FALSE(c->CollectionConfig->use_commands);
  ASSERT_TRUE(c->DeliveryConfig);
  EXPECT_EQ(c->DeliveryConfig->retry_hours, 24);
  EXPECT_EQ(c->DeliveryConfig->outbox_mb, 64);
  EXPECT_EQ(c->DeliveryConfig->max_call_mb, 4);
  EXPECT_EQ(c->DeliveryConfig->spool_dir, "");
  ASSERT_TRUE(c->AIXConfig);
  EXPECT_FALSE(c->ZFSConfig);
  EXPECT_FALSE(c->PsConfig);
  EXPECT_FALSE(c->TLS);
  EXPECT_FALSE(c->Debug);
}

// Defaults apply per field and not per section: giving maximum_processes must not reset
// interval_seconds to zero, and giving a log file must not blank the level.
TEST(ConfigTest, PartialSectionKeepsTheRest) {
  auto c = LoadText(
      "servers: [{host: a}]\n"
      "process_collection:\n  maximum_processes: 20\n"
      "logging:\n  file: /tmp/x.log\n");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->ProcessCollectionConfig->maximum_processes, 20);
  EXPECT_EQ(c->ProcessCollectionConfig->interval_seconds, 300);
  EXPECT_EQ(c->LoggingConfig->file, "/tmp/x.log");
  EXPECT_EQ(c->LoggingConfig->level, "info");
}

// A key with nothing after it is a YAML null, which is neither a mapping nor a type error here.
// Sections with defaults keep them, optional ones stay unset, and an empty agent section leaves
// the default version.
TEST(ConfigTest, EmptySectionValueCountsAsAbsent) {
  auto c = LoadText("servers: [{host: a}]\nnetwork:\nprocess_collection:\nzfs:\nps:\nagent:\n");
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_TRUE(c->NetworkConfig);
  EXPECT_FALSE(c->NetworkConfig->use_ifconfig);
  EXPECT_EQ(c->ProcessCollectionConfig->interval_seconds, 300);
  EXPECT_FALSE(c->ZFSConfig);
  EXPECT_FALSE(c->PsConfig);
  EXPECT_EQ(c->Version, "0.9.0-go");
}

// Gives values that could be mistaken for "not set", such as cpu: 0 and retry_hours: 0, and
// expects them to survive. The delivery section leaves out outbox_mb, which therefore keeps its
// default of 64.
TEST(ConfigTest, OptionalSectionsWhenGiven) {
  auto c = LoadText(
      "servers: [{host: a}]\nzfs:\n  step_seconds: 30\nps:\n  cpu: 0\n"
      "network:\n  include_interfaces: [eth, bond]\n  use_ifconfig: true\n"
      "aix:\n  errlog:\n    ignore_identifiers: [A1]\n"
      "collection:\n  use_commands: true\n"
      "delivery:\n  retry_hours: 0\n  max_call_mb: 16\n  spool_dir: /var/spool/v\n");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(c->CollectionConfig->use_commands);
  EXPECT_EQ(c->DeliveryConfig->retry_hours, 0);
  EXPECT_EQ(c->DeliveryConfig->outbox_mb, 64);
  EXPECT_EQ(c->DeliveryConfig->max_call_mb, 16);
  EXPECT_EQ(c->DeliveryConfig->spool_dir, "/var/spool/v");
  ASSERT_TRUE(c->ZFSConfig);
  EXPECT_EQ(c->ZFSConfig->step_seconds, 30);
  ASSERT_TRUE(c->PsConfig);
  ASSERT_TRUE(c->PsConfig->cpu.has_value());  // 0 is not absent
  EXPECT_EQ(*c->PsConfig->cpu, 0.0);
  EXPECT_FALSE(c->PsConfig->mem.has_value());
  EXPECT_EQ(c->NetworkConfig->include_interfaces, (std::vector<std::string>{"eth", "bond"}));
  EXPECT_TRUE(c->NetworkConfig->use_ifconfig);
  EXPECT_EQ(c->AIXConfig->errlog.ignore_identifiers, std::vector<std::string>{"A1"});
}

// Nested YAML keys end up in flat fields: agent.uuid in Uuid, security.tls in TLS. The path
// /ca.pem need not exist, because with skip_verify set the CA file is not read at load.
TEST(ConfigTest, FlattensEveryField) {
  auto c = LoadText(
      "agent:\n  debug: true\n  verbose: true\n  uuid: abc\n  self_monitoring: true\n"
      "  version: '1.2'\nsecurity:\n  tls: true\n  skip_verify: true\n  ca_file: /ca.pem\n"
      "servers:\n  - host: host1\n    port: 9000\n  - host: host2\n");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(c->IsDebugMode());
  EXPECT_TRUE(c->IsVerboseMode());
  EXPECT_EQ(c->Uuid, "abc");
  EXPECT_TRUE(c->SelfMonitoring);
  EXPECT_EQ(c->Version, "1.2");
  EXPECT_TRUE(c->TLS);
  EXPECT_TRUE(c->TLSSkipVerify);
  EXPECT_EQ(c->SecurityConfig->ca_file, "/ca.pem");
  // A port is joined to its host only when given, so host2 is stored bare. The default 8164
  // appears only in what GetServersWithPorts returns, not in Servers.
  EXPECT_EQ(c->Servers, (std::vector<std::string>{"host1:9000", "host2"}));
  EXPECT_EQ(GetServersWithPorts(*c), (std::vector<std::string>{"host1:9000", "host2:8164"}));
}

// Of these five entries only host1, the one without a colon, gains the default port. Entries that
// already hold a colon come back as given, including the bracketed IPv6 address without a port.
TEST(ConfigTest, ServersWithPorts) {
  AgentConfig c;
  c.Servers = {"host1:9000", "host1", "[::1]:9000", "[::1]", "h:1:2"};
  EXPECT_EQ(GetServersWithPorts(c),
            (std::vector<std::string>{"host1:9000", "host1:8164", "[::1]:9000", "[::1]", "h:1:2"}));
}

// Zero is valid for retry_hours but not for the two sizes, which start at 1. Each bound is tried
// on both sides, so a changed comparison shows up here.
TEST(ConfigTest, DeliveryBoundsMustMakeSense) {
  struct Case {
    const char* yaml;
    const char* error;  // null: valid
  } cases[] = {
      {"delivery:\n  retry_hours: -1\n", "delivery.retry_hours must be 0 or more"},
      {"delivery:\n  outbox_mb: 0\n", "delivery.outbox_mb must be at least 1"},
      {"delivery:\n  retry_hours: 0\n  outbox_mb: 1\n", nullptr},
      {"delivery:\n  max_call_mb: 0\n", "delivery.max_call_mb must be at least 1"},
      {"delivery:\n  max_call_mb: -4\n", "delivery.max_call_mb must be at least 1"},
      {"delivery:\n  max_call_mb: 1\n", nullptr},
  };
  for (const auto& c : cases) {
    auto got = LoadText(std::string("servers: [{host: a}]\n") + c.yaml);
    if (!c.error) {
      EXPECT_TRUE(got) << c.yaml << got.error().message;
      continue;
    }
    ASSERT_FALSE(got) << c.yaml;
    // Compares from the word "configuration" on, ignoring anything before it. If the word is
    // absent, find returns npos and substr throws std::out_of_range, which gtest reports as a
    // failure.
    EXPECT_EQ(got.error().message.substr(got.error().message.find("configuration")),
              std::string("configuration validation failed: ") + c.error);
  }
}

// An empty server list is an error only outside debug mode. Both documents omit servers
// altogether, so the debug flag alone decides the outcome.
TEST(ConfigTest, ValidationNeedsAServerUnlessDebug) {
  auto no_server = LoadText("agent:\n  debug: false\n");
  ASSERT_FALSE(no_server);
  EXPECT_EQ(no_server.error().message.substr(no_server.error().message.find("configuration")),
            "configuration validation failed: at least one server must be specified");
  auto debug = LoadText("agent:\n  debug: true\n");
  ASSERT_TRUE(debug) << debug.error().message;
  EXPECT_TRUE(debug->Servers.empty());
}

// A value of the wrong type must fail the load and not fall back to a default. Positions point at
// the value: in "    port: abc" the value starts at column 11. Overlong values are quoted only up
// to 64 bytes followed by their full length, so the 65-byte case is the shortest that is cut.
TEST(ConfigTest, WrongTypesFailNamingWhere) {
  struct Case {
    std::string yaml;
    std::string where;  // expected in the message
  };
  const std::vector<Case> cases = {
      {"servers:\n  - host: h\n    port: abc\n", "line 3, column 11: servers[0].port"},
      {"servers: [{host: h}]\nlogging:\n  max_lines: 1.5\n", "logging.max_lines"},
      {"servers: [{host: h}]\nagent:\n  debug: maybe\n", "agent.debug"},
      {"servers: [{host: h}]\nnetwork:\n  include_interfaces: eth0\n",
       "network.include_interfaces"},
      {"servers: [{host: h}]\nps:\n  cpu: lots\n", "ps.cpu"},
      {"servers: host1\n", "servers"},
      {"servers: [{host: h}]\nlogging: [a, b]\n", "logging"},
      {"servers: [{host: h}\n", "yaml: line"},  // syntax error
      {"servers:\n  - host: h\n    port: " + std::string(100000, '9') + "\n",
       "servers[0].port: cannot use \"" + std::string(64, '9') +
           "...\" (100000 bytes) as an integer"},
      {"servers: [{host: h}]\nagent:\n  debug: " + std::string(65, 'y') + "\n",
       "agent.debug: cannot use \"" + std::string(64, 'y') + "...\" (65 bytes) as a boolean"},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    std::string path = dir.Write("agent.yaml", tc.yaml);
    CaptureFd out(1);
    auto c = LoadConfig({path});
    // The capture is finished before the assertions because gtest reports failures on the same
    // stdout.
    out.Finish();
    ASSERT_FALSE(c) << tc.yaml;
    const std::string& msg = c.error().message;
    // rfind with position 0 can match only at the start, which makes this a prefix test that does
    // not scan the rest of a long message.
    EXPECT_EQ(msg.rfind("failed to parse config file " + path + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(tc.where), std::string::npos) << msg;
  }
}

// Covers an unknown key inside a server entry as well as an unknown top-level section, so a file
// with extra settings still loads.
TEST(ConfigTest, UnknownKeysAreIgnored) {
  auto c = LoadText("servers: [{host: a, color: red}]\nfuture:\n  x: 1\n");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Servers, std::vector<std::string>{"a"});
}

// Candidates are tried in order: the missing one is passed over silently, the first that exists is
// loaded, and the second is neither merged nor announced. The printed text is compared whole, so
// any further output would fail the test.
TEST(ConfigTest, FirstExistingCandidateWins) {
  TempDir dir;
  std::string first = dir.Write("a/agent.yaml", "servers: [{host: first}]\n");
  std::string second = dir.Write("b/agent.yaml", "servers: [{host: second}]\n");
  CaptureFd out(1);
  auto c = LoadConfig({dir.Join("missing.yaml"), first, second});
  std::string printed = out.Finish();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Servers, std::vector<std::string>{"first"});
  EXPECT_EQ(printed, "Found configuration file: " + first + "\n");
}

// Existing is enough to be chosen. A directory in the place of the file therefore ends the search
// with a read error, and the valid later.yaml is not used as a fallback.
TEST(ConfigTest, DirectoryCandidateIsChosenAndFailsToRead) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("agent.yaml"));
  std::string later = dir.Write("later.yaml", "servers: [{host: later}]\n");
  CaptureFd out(1);
  auto c = LoadConfig({dir.Join("agent.yaml"), later});
  out.Finish();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message.rfind("failed to read config file " + dir.Join("agent.yaml") + ": ", 0),
            0u)
      << c.error().message;
}

TEST(ConfigTest, NothingFoundListsTheCandidates) {
  const char* old_home = std::getenv("HOME");
  // Copies the value before unsetenv, after which the pointer from getenv may no longer be valid.
  // Later on old_home is only tested for null, which tells an unset HOME from an empty one.
  std::string saved = old_home ? old_home : "";
  unsetenv("HOME");
  auto candidates = ConfigCandidates();
  // Restored before the first assertion, since a failing ASSERT would return early and leave HOME
  // unset for the tests that follow.
  if (old_home) setenv("HOME", saved.c_str(), 1);
  ASSERT_EQ(candidates.size(), 9u);
  // With HOME unset the last candidate is a relative path, and it still takes its place in the
  // list of nine.
  EXPECT_EQ(candidates[8], ".solvenar/agent.yaml");
  EXPECT_EQ(candidates[6], "/etc/solvenar/agent.yaml");

  TempDir dir;
  auto c = LoadConfig({dir.Join("x.yaml"), dir.Join("y.yml")});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "no agent configuration file found (looked for [" +
                                   dir.Join("x.yaml") + " " + dir.Join("y.yml") + "])");
}

// Pins down which failures mean "try the next candidate": only a path that is missing, or one that
// runs through a plain file. Whatever is there but cannot be used stops the search with an error,
// so a broken configuration is not silently replaced by a later one.
TEST(ConfigTest, OnlyAPathThatIsNotThereSendsTheSearchOn) {
  TempDir dir;
  const std::string later = dir.Write("later.yaml", "servers: [{host: later}]\n");
  // Used below as if it were a directory, which makes the system report "not a directory" where a
  // missing file gives "no such file".
  const std::string file = dir.Write("file", "");
  std::filesystem::create_symlink(dir.Join("self.yaml"), dir.Join("self.yaml"));
  std::filesystem::create_symlink(dir.Join("ring"), dir.Join("ring"));  // a directory never reached
  // The target gone.yaml is never created. Opening the link gives the same system error as a
  // missing file, yet the link itself exists, so this case must fail and not move on.
  std::filesystem::create_symlink(dir.Join("gone.yaml"), dir.Join("dangling.yaml"));
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so a
  // loader that opened it that way would hang the test.
  ASSERT_EQ(mkfifo(dir.Join("fifo.yaml").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.Join("zero.yaml"));
  // One byte past the limit: 4194304 + 1 = 4194305, the size quoted in the expected message.
  // Filled with '#', the file is a single YAML comment, so its size is the only thing to object
  // to.
  const std::string big = dir.Write("big.yaml", std::string(kMaxConfigFileBytes + 1, '#'));

  struct Case {
    std::string name;
    std::string candidate;  // tried before `later`
    std::string error;      // empty: `later` is used
  };
  auto read_error = [](const std::string& path, const std::string& cause) {
    return "failed to read config file " + path + ": " + cause;
  };
  const std::vector<Case> cases = {
      {"missing", dir.Join("missing.yaml"), ""},
      {"a part of the path is a file", file + "/agent.yaml", ""},
      {"a link to itself", dir.Join("self.yaml"),
       read_error(dir.Join("self.yaml"),
                  "open " + dir.Join("self.yaml") + ": too many levels of symbolic links")},
      {"a link loop in the directories", dir.Join("ring/agent.yaml"),
       read_error(dir.Join("ring/agent.yaml"),
                  "open " + dir.Join("ring/agent.yaml") + ": too many levels of symbolic links")},
      {"a link to a missing file", dir.Join("dangling.yaml"),
       read_error(dir.Join("dangling.yaml"),
                  "open " + dir.Join("dangling.yaml") +
                      ": no such file or directory (a symbolic link to a missing file)")},
      {"FIFO", dir.Join("fifo.yaml"),
       read_error(dir.Join("fifo.yaml"),
                  "read " + dir.Join("fifo.yaml") + ": is a FIFO, not a regular file")},
      {"a link to /dev/zero", dir.Join("zero.yaml"),
       read_error(dir.Join("zero.yaml"),
                  "read " + dir.Join("zero.yaml") + ": is a character device, not a regular file")},
      {"past the size bound", big,
       read_error(big, "read " + big + ": larger than 4 MiB (4194305 bytes)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureFd out(1);
    auto got = LoadConfig({c.candidate, later});
    out.Finish();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->Servers, std::vector<std::string>{"later"});
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// Zero stands for "no port given" and leaves the host bare. The refused values include some that
// would look valid if cut to 16 bits: 70000 would become 4464, and -65535 would become 1. The
// range must therefore be checked on the full number.
TEST(ConfigTest, PortsAreZeroOrOneTo65535) {
  struct Case {
    std::string port;
    std::string address;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"1", "h:1"},  {"65535", "h:65535"}, {"0", "h"}, {"8164", "h:8164"},
      {"70000", ""}, {"65536", ""},        {"-1", ""}, {"-65535", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    auto got = LoadText("servers:\n  - host: h\n    port: " + c.port + "\n");
    if (!c.address.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->Servers, std::vector<std::string>{c.address});
      continue;
    }
    ASSERT_FALSE(got);
    const std::string& msg = got.error().message;
    EXPECT_NE(msg.find(": yaml: line 3, column 11: servers[0].port: cannot use \"" + c.port +
                       "\" as a port (1 to 65535, or 0 for the default)"),
              std::string::npos)
        << msg;
  }
}

// The message of ParseYAMLConfig for `yaml`, or "" when it decodes.
std::string ParseError(const std::string& yaml) {
  // Decoding alone does not ask for a server, so the documents below can leave servers out.
  // Without a file, messages also start directly at "yaml:" with no path before it.
  auto got = ParseYAMLConfig(yaml);
  return got ? "" : got.error().message;
}

// Joins n copies of item with sep between them and none at the ends: Repeat("a", 3) gives "a, a,
// a", and n = 0 gives an empty string.
std::string Repeat(const std::string& item, size_t n, const std::string& sep = ", ") {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? sep : "") + item;
  return out;
}

// Limits apply to the document as it stands once aliases are expanded, so a small file cannot grow
// into a huge one. Cases at a limit and one past it fix the exact boundary. An alias inside its
// own anchor has no finite expansion and gets its own error.
TEST(ConfigBoundsTest, DocumentsPastTheirBoundsAreRefusedNamingWhere) {
  // Every alias counts its text again. The anchored value plus 40 aliases make 4,100,000 bytes,
  // with 30 more for the keys, still under 4194304; the next one passes the limit, hence index 40.
  // In the flow list the first item is at column 15 and each takes 4 characters, so item 40 is at
  // 15 + 160 = 175.
  const std::string kib100(100000, 'x');
  // Ten lists of ten, each holding the one before it ten times: 10^10 values.
  std::string laughs = "a0: &a0 [" + Repeat("lol", 10) + "]\n";
  // Expanded, a0 has 11 nodes, a1 111, a2 1111 and a3 11111. With the root and four keys that
  // makes 12349 by the end of a3. The first alias in a4 adds another 11111 and passes 20000, so
  // the error names a4[0] and the deeper levels are never expanded.
  for (int i = 1; i < 10; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" +
              Repeat("*a" + std::to_string(i - 1), 10) + "]\n";
  }
  // For "x: [a, ...]" the root mapping, the key and the list count as 3 nodes. So 19997 items make
  // exactly 20000, and the 19998th, x[19997], is refused. Keys count as text as well: "x" takes
  // one byte, leaving the limit minus one for the value.
  struct Case {
    std::string name;
    // Depth includes the root mapping, so 63 nested lists reach level 64 and are allowed. The 64th
    // bracket opens level 65; with the first at column 4 it stands at column 67, and its path is x
    // followed by 63 times [0].
    std::string yaml;
    std::string error;  // empty: decodes
  };
  // The bracket limit counts each opening bracket, closing bracket and comma in flow style. The
  // first one in the blacklist is at column 14, so number 40001 is at 14 + 40000 = 40014. The last
  // case holds far more of these characters, but inside scalars and a comment; the doubled quote
  // in b is an escaped quote, so the brackets after it still belong to the string.
  const std::vector<Case> cases = {
      {"alias bomb in the blacklist",
       "big: &a " + kib100 + "\nprocess_collection:\n  blacklist: [" + Repeat("*a", 20000) + "]\n",
       "yaml: line 3, column 175: process_collection.blacklist[40]: the document is too large: "
       "with its aliases expanded it holds more than 4 MiB of text"},
      {"alias bomb in the interfaces",
       "big: &a " + kib100 + "\nnetwork:\n  include_interfaces:\n" +
           Repeat("    - *a", 20000, "\n"),
       "yaml: line 44, column 7: network.include_interfaces[40]: the document is too large: with "
       "its aliases expanded it holds more than 4 MiB of text"},
      {"nested aliases", laughs + "network:\n  include_interfaces: *a9\n",
       "yaml: line 5, column 10: a4[0]: the document is too large: with its aliases expanded it "
       "holds more than 20000 nodes"},
      {"an alias inside the node it names", "x: &x [a, *x]\n",
       "yaml: line 1, column 11: x[1]: an alias refers to a node that holds it"},
      {"a mapping holding itself", "x: &x {a: b, c: *x}\n",
       "yaml: line 1, column 17: x.c: an alias refers to a node that holds it"},
      {"one node too many", "x: [" + Repeat("a", kMaxConfigNodes - 2) + "]\n",
       "yaml: line 1, column 59996: x[19997]: the document is too large: with its aliases "
       "expanded it holds more than 20000 nodes"},
      {"as many nodes as allowed", "x: [" + Repeat("a", kMaxConfigNodes - 3) + "]\n", ""},
      {"one byte too many", "x: " + std::string(kMaxConfigExpandedBytes, 'y') + "\n",
       "yaml: line 1, column 4: x: the document is too large: with its aliases expanded it holds "
       "more than 4 MiB of text"},
      {"as many bytes as allowed", "x: " + std::string(kMaxConfigExpandedBytes - 1, 'y') + "\n",
       ""},
      {"nested too deep", "x: " + std::string(64, '[') + std::string(64, ']') + "\n",
       "yaml: line 1, column 67: x" + Repeat("[0]", 63, "") +
           ": the document nests more than 64 levels deep"},
      {"nested as deep as allowed", "x: " + std::string(63, '[') + std::string(63, ']') + "\n", ""},
      {"brackets that the reader would run ahead over",
       "process_collection:\n  # many\n  blacklist: [[" + Repeat("[]", 20000, ",") + "]]\n",
       "yaml: line 3, column 40014: process_collection.blacklist: the document is too large: its "
       "lists and mappings in brackets hold more than 40000 commas and brackets"},
      {"brackets in quotes, comments and block scalars do not count",
       "a: \"" + std::string(50000, '[') + "\"\nb: '" + std::string(50000, ',') + "''[['\n# " +
           std::string(50000, '{') + "\nc: |\n  " + std::string(50000, '[') + "\n\n  ]]]\nd: >\n" +
           "  " + std::string(50000, ',') + "\nservers: [{host: h}]\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cut keeps a failure report short. The longest expected message, the one for nesting, has
    // 260 characters, so no expected text is lost.
    EXPECT_EQ(ParseError(c.yaml).substr(0, 300), c.error);
  }
}

// Counterpart to the refusals above: repeated aliases are ordinary values while they stay within
// the bounds. The list l itself holds an alias to n, so include_interfaces needs two steps of
// expansion.
TEST(ConfigBoundsTest, AliasesWithinTheBoundsDecodeAsWhatTheyRepeat) {
  const std::string name(1000, 'n');
  auto got = ParseYAMLConfig("names: &n " + name + "\nlist: &l [eth0, *n]\n" +
                             "network:\n  include_interfaces: *l\n"
                             "process_collection:\n  blacklist: [*n, *n, *n]\n");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->network->include_interfaces, (std::vector<std::string>{"eth0", name}));
  EXPECT_EQ(got->process_collection->blacklist, (std::vector<std::string>{name, name, name}));
}

// Problems with TLS files must surface when the configuration loads and not at the first
// connection. Which files are read depends on the flags: none without TLS, and no CA file when
// verification is skipped.
TEST(ConfigTest, TLSFilesAreCheckedAtLoad) {
  TempDir dir;
  // The body decodes to a single zero byte, which is enough here: the load looks for PEM data and
  // does not need a usable certificate. The same file serves as CA, certificate and key.
  const std::string pem =
      dir.Write("ok.pem", "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n");
  const std::string junk = dir.Write("junk.pem", "not a certificate\n");
  // The BEGIN line with its newline is 28 bytes, so the file has 1048576 + 28 = 1048604 bytes, the
  // number in the expected message.
  const std::string big =
      dir.Write("big.pem", "-----BEGIN CERTIFICATE-----\n" + std::string(kMaxPemFileBytes, 'A'));
  ASSERT_EQ(mkfifo(dir.Join("fifo.pem").c_str(), 0600), 0);
  const std::string fifo = dir.Join("fifo.pem");
  const std::string missing = dir.Join("missing.pem");
  struct Case {
    std::string name;
    std::string security;
    std::string error;  // empty: loads
  };
  const std::string invalid = "configuration validation failed: ";
  // In the last two cases /dev/zero serves as a probe: reading it is refused in the first case, so
  // a successful load proves that the file was not opened for its contents.
  const std::vector<Case> cases = {
      {"CA file a device", "tls: true\n  ca_file: /dev/zero",
       invalid +
           "failed to read CA file /dev/zero: read /dev/zero: is a character device, not a regular "
           "file"},
      {"CA file a FIFO", "tls: true\n  ca_file: " + fifo,
       invalid + "failed to read CA file " + fifo + ": read " + fifo +
           ": is a FIFO, not a regular file"},
      {"CA file missing", "tls: true\n  ca_file: " + missing,
       invalid + "failed to read CA file " + missing + ": open " + missing +
           ": no such file or directory"},
      {"CA file without PEM", "tls: true\n  ca_file: " + junk,
       invalid + "CA file " + junk + " holds no PEM data"},
      {"CA file too large", "tls: true\n  ca_file: " + big,
       invalid + "failed to read CA file " + big + ": read " + big +
           ": larger than 1 MiB (1048604 bytes)"},
      {"certificate a device", "tls: true\n  cert_file: /dev/zero\n  key_file: " + pem,
       invalid +
           "failed to read certificate file /dev/zero: read /dev/zero: is a character device, not "
           "a regular file"},
      {"key a device", "tls: true\n  cert_file: " + pem + "\n  key_file: /dev/null",
       invalid + "failed to read key file /dev/null: read /dev/null: is a character device, not a "
                 "regular file"},
      {"certificate without its key", "tls: true\n  cert_file: " + pem,
       invalid + "a client certificate needs both cert_file and key_file"},
      {"all three good",
       "tls: true\n  ca_file: " + pem + "\n  cert_file: " + pem + "\n  key_file: " + pem, ""},
      {"CA file not read without verification",
       "tls: true\n  skip_verify: true\n  ca_file: /dev/zero", ""},
      {"nothing read without TLS",
       "tls: false\n  ca_file: /dev/zero\n  cert_file: /dev/zero\n  key_file: /dev/zero", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two spaces here indent only the first security key; the following keys in a case bring
    // their own indentation after each newline.
    auto got = LoadText("servers: [{host: h}]\nsecurity:\n  " + c.security + "\n");
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message;
    } else {
      ASSERT_FALSE(got);
      // Compared whole, which also fixes that validation errors carry no configuration file path,
      // unlike read and parse errors.
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// Values appear in declaration order, separated by spaces. The empty last string still gets its
// separator, which leaves a space before the closing brace. The timeout comes from the fourth
// value, in seconds.
TEST(ConfigTest, ClientConfigPrinting) {
  AgentClientConfig c{300, 0, 5, 60, ""};
  EXPECT_EQ(c.Values(), "{300 0 5 60 }");
  EXPECT_EQ(c.ValuesWithNames(),
            "{send_interval_seconds:300 send_offset_seconds:0 data_samples:5 "
            "client_timeout_seconds:60 mapped_id:}");
  EXPECT_EQ(c.GetTimeoutDuration(), std::chrono::seconds(60));
}

}  // namespace
}  // namespace vestro
