/*
 * Checks how a Linux host gets its identity and answers questions about itself. NewLinuxSystem
 * tries the self-monitoring server when that is enabled and a server is configured, then the
 * configured uuid, then the machine id; the last two get a power_ or Linux_ prefix. The tests also
 * cover the POWER partition lookup, the cloud instance id, and the choice between running commands
 * and asking the kernel directly. FakeHost supplies files and command replies, and only the live
 * test starts real processes. Tests that need no uuid resolution construct LinuxSystem directly.
 */
#include "agent/system/linux/linux.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/utsname.h>

#include "agent/collector/pass_context.h"
#include "agent/utils/look_path.h"
#include "agent/utils/strings.h"
#include "fakes/fake_command_runner.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::CaptureFd;
using ::vestro::testing::FakeCommandRunner;
using ::vestro::testing::Fixture;
using ::vestro::testing::FixturePath;
using ::vestro::testing::LogCapture;
using ::vestro::testing::TempDir;

// A host whose roots point into a temporary tree, with a fake runner and a
// machine id unless a test removes it.
struct FakeHost {
  // ctx keeps raw pointers to runner and paths in this same object, so a copied FakeHost would
  // still point into the one it was copied from.
  TempDir dir;
  FakeCommandRunner runner;
  HostPaths paths;
  HostContext ctx;

  FakeHost() {
    // Redirecting the roots keeps file reads inside the temporary tree instead of the machine
    // running the tests.
    paths.With(HostPaths::kProc, dir.Join("proc"))
        .With(HostPaths::kEtc, dir.Join("etc"))
        .With(HostPaths::kVar, dir.Join("var"));
    ctx.runner = &runner;
    ctx.paths = &paths;
    dir.Write("etc/machine-id", "abc123\n");
    dir.Write("proc/meminfo", "MemTotal: 1 kB\n");
  }
  void MakePower() {
    // The presence of lparcfg with identity fields is what makes the host count as a POWER
    // partition; without this call it is plain Linux.
    dir.Write("proc/ppc64/lparcfg", Fixture("identity/power9/proc/ppc64/lparcfg"));
  }
};

// The defaults describe an agent with no uuid, server or self-monitoring, so NewLinuxSystem falls
// through to the machine id.
AgentConfig Config(std::string uuid = "", std::vector<std::string> servers = {},
                   bool self_monitoring = false) {
  AgentConfig config;
  config.Uuid = std::move(uuid);
  config.Servers = std::move(servers);
  config.SelfMonitoring = self_monitoring;
  return config;
}

// Records how the identity asked for the self-monitoring uuid.
struct SelfMonitoringServer {
  // Failure can be set at two stages: create_fails refuses the client itself, while an error in
  // reply lets the client exist and fails its call. The outcomes differ, since only the first
  // prevents a system from being built.
  bool create_fails = false;
  Result<std::string> reply = std::string();
  int creates = 0;
  int calls = 0;
  std::string address;
  bool tls = false;
  bool skip_verify = false;

  SelfMonitoringConnector Connector() {
    // Both this closure and the one it returns capture this, so the server object must outlive the
    // connector and any call made through it.
    return [this](const std::string& addr, bool use_tls, bool skip) -> Result<SelfMonitoringCall> {
      ++creates;
      address = addr;
      tls = use_tls;
      skip_verify = skip;
      if (create_fails) return Fail("invalid address");
      return SelfMonitoringCall([this]() -> Result<std::string> {
        ++calls;
        return reply;
      });
    };
  }
};

// ---------------------------------------------------------------------------
// Host uuid
// ---------------------------------------------------------------------------

TEST(NewLinuxSystemTest, ConfiguredUuidTrimsOnlyTheJoinedText) {
  FakeHost host;
  LogCapture logs;
  auto sys = NewLinuxSystem(Config(" lpar7 "), host.ctx, nullptr, logs.Get("application"));
  ASSERT_TRUE(sys.has_value()) << sys.error().message;
  // The prefix is joined first and the whole text trimmed afterwards. The leading blank is then in
  // the middle and stays, while the trailing one goes.
  EXPECT_EQ((*sys)->GetUUID(), "Linux_ lpar7");
  EXPECT_EQ((*sys)->GetSystemUUID().UUID, "Linux_ lpar7");
}

TEST(NewLinuxSystemTest, PowerPartitionUsesPowerPrefix) {
  FakeHost host;
  host.MakePower();
  host.runner.Set("lparstat -i", Fixture("identity/power9/lparstat_i.txt"));
  auto sys = NewLinuxSystem(Config("lpar7"), host.ctx, nullptr);
  ASSERT_TRUE(sys.has_value());
  EXPECT_EQ((*sys)->GetUUID(), "power_lpar7");
  ASSERT_TRUE((*sys)->GetPowerIdentity().has_value());
  EXPECT_EQ((*sys)->GetPowerIdentity()->PartName, "lpar7-prod");

  // With no configured uuid the machine id takes its place, and the partition still decides the
  // prefix.
  auto by_machine_id = NewLinuxSystem(Config(), host.ctx, nullptr);
  ASSERT_TRUE(by_machine_id.has_value());
  EXPECT_EQ((*by_machine_id)->GetUUID(), "power_abc123");
}

TEST(NewLinuxSystemTest, MachineIdIsReadAsFileFromTheEtcRoot) {
  FakeHost host;
  // Works on copies, so only the etc and var roots move to the fixtures. The proc root stays in
  // the temporary tree, which has no lparcfg and therefore gives no power identity.
  HostPaths paths = host.paths;
  paths.With(HostPaths::kEtc, FixturePath("identity/etc"))
      .With(HostPaths::kVar, FixturePath("identity/cloud/var"));
  HostContext ctx = host.ctx;
  ctx.paths = &paths;

  auto sys = NewLinuxSystem(Config(), ctx, nullptr);
  ASSERT_TRUE(sys.has_value()) << sys.error().message;
  EXPECT_EQ((*sys)->GetUUID(), "Linux_4c2b1e8f0d9a4e6b8b7a3c2d1e0f9a8b");
  EXPECT_EQ((*sys)->GetCloudInstanceId(), "i-0abc123def4567890");
  EXPECT_FALSE((*sys)->GetPowerIdentity().has_value());
  EXPECT_TRUE((*sys)->GetWWNs().empty());
  // No process is started for reading the machine id (no lparcfg: no lparstat either).
  EXPECT_EQ(host.runner.CountCalls("cat /etc/machine-id"), 0);
  EXPECT_TRUE(host.runner.calls().empty());
}

TEST(NewLinuxSystemTest, UnreadableOrBlankMachineIdIsNoSystem) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: the file is missing
  };
  // A file holding only white space trims to nothing and is treated like a missing one, rather
  // than giving a uuid made of the bare prefix.
  for (const Case& c : {Case{"missing", std::nullopt}, Case{"blank", std::string(" \n")}}) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    std::filesystem::remove(host.dir.Join("etc/machine-id"));
    if (c.content) host.dir.Write("etc/machine-id", *c.content);
    // Descriptor 1 is standard output; the failure is printed there as well as returned in the
    // error.
    CaptureFd out(1);
    auto sys = NewLinuxSystem(Config(), host.ctx, nullptr);
    std::string printed = out.Finish();
    ASSERT_FALSE(sys.has_value());
    EXPECT_TRUE(sys.error().message.starts_with("failed to read machine id: "))
        << sys.error().message;
    EXPECT_NE(printed.find("Failed to read machine id: "), std::string::npos) << printed;
    // Only the missing file fails at opening. The blank one is read successfully, so its error has
    // no open text.
    if (!c.content) {
      EXPECT_NE(sys.error().message.find("command execution failed: open "), std::string::npos)
          << sys.error().message;
    }
  }
}

TEST(NewLinuxSystemTest, SelfMonitoringUuidIsTrimmedAndUnprefixed) {
  FakeHost host;
  host.MakePower();  // even on POWER the server's uuid carries no prefix
  SelfMonitoringServer server;
  server.reply = std::string(" 9f1c-self\n");
  // The first server has no port and gets 8164, as the address check below shows. The second is
  // not contacted, since the connector is used just once.
  AgentConfig config = Config("configured", {"host1", "host2:9000"}, true);
  config.TLS = true;
  config.TLSSkipVerify = true;
  LogCapture logs;

  auto sys = NewLinuxSystem(config, host.ctx, server.Connector(), logs.Get("application"));
  ASSERT_TRUE(sys.has_value());
  EXPECT_EQ((*sys)->GetUUID(), "9f1c-self");
  EXPECT_EQ(server.creates, 1);
  EXPECT_EQ(server.calls, 1);
  EXPECT_EQ(server.address, "host1:8164");
  EXPECT_TRUE(server.tls);
  EXPECT_TRUE(server.skip_verify);
  // The two blanks after the colon show that the reply is logged before trimming: one belongs to
  // the message, the other to the reply.
  EXPECT_NE(logs.Out().find("[INFO] [application] Received self monitoring UUID:  9f1c-self"),
            std::string::npos)
      << logs.Out();
}

TEST(NewLinuxSystemTest, SelfMonitoringFallsBackWhenNoUsableUuid) {
  struct Case {
    const char* name;
    Result<std::string> reply;
    std::string printed;
    std::string logged_value;
  };
  // The three replies are an error, an empty text and a text that becomes empty when trimmed. None
  // can serve as a uuid, but only the error prints a message.
  const std::vector<Case> cases = {
      {"initialize fails", Fail("rpc error: code = Unavailable"),
       "Failed to initialize agent: rpc error: code = Unavailable\n", ""},
      {"empty uuid", std::string(), "", ""},
      {"blank uuid", std::string(" \n"), "", " \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each reply is tried with and without a configured uuid, because the fallback goes to that
    // first and to the machine id second.
    for (bool configured : {true, false}) {
      FakeHost host;
      SelfMonitoringServer server;
      server.reply = c.reply;
      LogCapture logs;
      CaptureFd out(1);
      auto sys = NewLinuxSystem(Config(configured ? "cfg" : "", {"srv:1"}, true), host.ctx,
                                server.Connector(), logs.Get("application"));
      std::string printed = out.Finish();
      ASSERT_TRUE(sys.has_value());
      EXPECT_EQ((*sys)->GetUUID(), configured ? "Linux_cfg" : "Linux_abc123");
      EXPECT_EQ(printed, c.printed);
      // The log line is written even when the call failed, with nothing after the colon. For the
      // blank reply the untrimmed white space appears there.
      EXPECT_NE(
          logs.Out().find("[application] Received self monitoring UUID: " + c.logged_value + "\n"),
          std::string::npos)
          << logs.Out();
    }
  }
}

TEST(NewLinuxSystemTest, SelfMonitoringClientCreationFailureIsNoSystem) {
  FakeHost host;
  SelfMonitoringServer server;
  server.create_fails = true;
  LogCapture logs;
  CaptureFd out(1);
  // A usable configured uuid is passed on purpose: failure to create the client ends construction
  // and does not fall back to it.
  auto sys = NewLinuxSystem(Config("cfg", {"bad address"}, true), host.ctx, server.Connector(),
                            logs.Get("application"));
  std::string printed = out.Finish();
  ASSERT_FALSE(sys.has_value());
  EXPECT_EQ(sys.error().message, "failed to create gRPC client: invalid address");
  EXPECT_EQ(printed, "Failed to create gRPC client: invalid address\n");
  // Without a client there is nothing to call, and so no received line in the log either.
  EXPECT_EQ(server.calls, 0);
  EXPECT_EQ(logs.Out().find("Received self monitoring UUID"), std::string::npos);
}

TEST(NewLinuxSystemTest, NoServerOrSelfMonitoringOffMeansNoClient) {
  // Each config lacks one of the two conditions, and either gap alone keeps the connector from
  // being used. The server would answer "self", so a wrong contact would show in the uuid.
  for (auto config : {Config("cfg", {}, true), Config("cfg", {"srv"}, false)}) {
    FakeHost host;
    SelfMonitoringServer server;
    server.reply = std::string("self");
    LogCapture logs;
    auto sys = NewLinuxSystem(config, host.ctx, server.Connector(), logs.Get("application"));
    ASSERT_TRUE(sys.has_value());
    EXPECT_EQ((*sys)->GetUUID(), "Linux_cfg");
    EXPECT_EQ(server.creates, 0);
    EXPECT_EQ(logs.Out(), "");
  }
}

// ---------------------------------------------------------------------------
// POWER identity
// ---------------------------------------------------------------------------

TEST(DetectLinuxPowerIdentityTest, PartitionNameSources) {
  struct Case {
    const char* name;
    std::optional<std::string> lparstat;  // nullopt: lparstat fails
    std::optional<std::string> uname;     // nullopt: uname -n fails
    std::string want;
  };
  // The name from lparstat wins unless it is missing or merely repeats the serial 78ABCDE, with
  // dashes ignored in that comparison. Then uname -n is asked. If that fails too, the serial-like
  // name is kept as it was printed, dashes included, and with no source at all the name is empty.
  const std::vector<Case> cases = {
      {"from lparstat", Fixture("identity/power9/lparstat_i.txt"), "node1", "lpar7-prod"},
      {"lparstat fails", std::nullopt, "node1\n", "node1"},
      {"no name in lparstat", "Node Name : lpar7\n", "node1", "node1"},
      {"name is the serial", "Partition Name : 78ABCDE\n", "node1", "node1"},
      {"name is the serial apart from dashes", "Partition Name : 78-AB-CDE\n", "node1", "node1"},
      {"uname fails too", "Partition Name : 78-ABCDE\n", std::nullopt, "78-ABCDE"},
      {"both fail", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.MakePower();
    if (c.lparstat)
      host.runner.Set("lparstat -i", *c.lparstat);
    else
      host.runner.SetFailure("lparstat -i");
    if (c.uname)
      host.runner.Set("uname -n", *c.uname);
    else
      host.runner.SetFailure("uname -n");
    auto id = DetectLinuxPowerIdentity(host.ctx);
    ASSERT_TRUE(id.has_value());
    // Model, serial and partition id come from lparcfg, so they stay the same however the name
    // lookup ends.
    EXPECT_EQ(*id, (LinuxPowerIdentity{"9009-42A", "78ABCDE", c.want, "7"}));
  }
}

TEST(DetectLinuxPowerIdentityTest, NotAPartition) {
  FakeHost host;
  // First there is no lparcfg at all, then one without the identity fields; both must count as no
  // partition.
  EXPECT_FALSE(DetectLinuxPowerIdentity(host.ctx).has_value());
  host.dir.Write("proc/ppc64/lparcfg", "lparcfg 1.9\nshared_processor_mode=1\n");
  EXPECT_FALSE(DetectLinuxPowerIdentity(host.ctx).has_value());
  // Nothing is asked of lparstat when there is no identity.
  EXPECT_TRUE(host.runner.calls().empty());
}

TEST(LparcfgPathTest, FallsBackToFirstSortedProcMatch) {
  FakeHost host;
  EXPECT_FALSE(LparcfgPath(host.paths).has_value());

  host.dir.Write("proc/42/lparcfg", "partition_id=42\n");
  // Matches are sorted as text, so 100 comes before 42 because '1' is less than '4'. Directory 7
  // has no lparcfg and is not a candidate.
  host.dir.Write("proc/100/lparcfg", "partition_id=100\n");
  host.dir.Write("proc/7/status", "Name: x\n");
  EXPECT_EQ(LparcfgPath(host.paths), host.dir.Join("proc/100/lparcfg"));
  auto id = DetectLinuxPowerIdentity(host.ctx);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->LparID, "100");

  // The ppc64 file takes precedence over the matches found by search, even though they still
  // exist.
  host.MakePower();
  EXPECT_EQ(LparcfgPath(host.paths), host.dir.Join("proc/ppc64/lparcfg"));
}

TEST(ReadCloudInstanceIdTest, TrimmedOrEmpty) {
  FakeHost host;
  // A missing file gives an empty text rather than an error, since a host need not be a cloud
  // instance.
  EXPECT_EQ(ReadCloudInstanceId(host.paths), "");
  host.dir.Write("var/lib/cloud/data/instance-id", "\n i-42 \n");
  EXPECT_EQ(ReadCloudInstanceId(host.paths), "i-42");
}

// ---------------------------------------------------------------------------
// Host name and kernel release from uname(2)
// ---------------------------------------------------------------------------

// What the kernel says, and what the commands print for it here.
struct Uts {
  std::string node, release;
  Uts() {
    // Asks the kernel of the machine running the test, so the expected values are not fixed texts.
    struct utsname u {};
    uname(&u);
    node = u.nodename;
    release = u.release;
  }
};

TEST(UnameReaderTest, ReadersAskTheKernelAndStartNothing) {
  FakeHost host;
  // Must be set before the system is built from ctx. It replaces hostname and uname with kernel
  // calls, but lparstat has no such replacement and still goes through the runner.
  host.ctx.use_commands = false;
  host.MakePower();
  host.runner.Set("lparstat -i", "Partition Name : 78ABCDE\n");  // the serial: uname -n
  LinuxSystem sys("Linux_x", Config(), host.ctx, "", std::nullopt);
  EXPECT_EQ(sys.GetVersion(), Uts().release);
  auto id = DetectLinuxPowerIdentity(host.ctx);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->PartName, Uts().node);

  HostState state;
  // The second argument is the same choice for a pass: false reads the host name from the kernel.
  PassContext readers(state, false);
  auto name = readers.HostName(host.runner);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, Uts().node);
  // Comparing the full call list, not a count, shows that neither uname nor hostname was started
  // in any of the three lookups.
  EXPECT_EQ(host.runner.calls(), std::vector<std::string>{"lparstat -i"});
}

TEST(UnameReaderTest, UseCommandsRunsTheCommands) {
  FakeHost host;
  // The replies are made-up values, so a reader asking the kernel by mistake would return
  // something else.
  host.runner.Set("hostname", "fixture-host\n");
  host.runner.Set("uname -r", "6.1.0-28-amd64\n");
  LinuxSystem sys("Linux_x", Config(), host.ctx, "", std::nullopt);
  EXPECT_EQ(sys.GetVersion(), "6.1.0-28-amd64");
  HostState state;
  PassContext commands(state);  // use_commands by default, like HostContext
  EXPECT_EQ(commands.HostName(host.runner), "fixture-host");
  EXPECT_EQ(commands.HostName(host.runner), "fixture-host");  // asked once per pass
  // The second HostName call was answered from the pass itself; a new PassContext would be needed
  // to ask again.
  EXPECT_EQ(host.runner.CountCalls("hostname"), 1);
  EXPECT_EQ(host.runner.CountCalls("uname -r"), 1);
}

TEST(UnameReaderLiveTest, ReadersAgreeWithTheCommandsOnThisMachine) {
  // Minimal systems may lack these programs, and then there is nothing to compare with.
  if (!IsOnPath("hostname") || !IsOnPath("uname")) GTEST_SKIP() << "no hostname or uname here";
  // A default context runs commands, while RealHost supplies the one that uses readers. Both
  // describe this machine, so their answers must match.
  HostContext commands;  // the real runner
  HostContext readers = RealHost();
  LinuxSystem by_command("Linux_x", Config(), commands, "", std::nullopt);
  LinuxSystem by_reader("Linux_x", Config(), readers, "", std::nullopt);
  EXPECT_EQ(by_reader.GetVersion(), by_command.GetVersion());

  HostState state;
  PassContext command_pass(state, true);
  PassContext reader_pass(state, false);
  // Asserted before use, because dereferencing a failed result below would be undefined.
  auto want = command_pass.HostName(DefaultCommandRunner());
  ASSERT_TRUE(want.has_value()) << want.error().message;
  EXPECT_EQ(reader_pass.HostName(DefaultCommandRunner()), *want);
  // The host name check compares against hostname; this one checks the node name against uname -n,
  // the command used for partition names.
  auto node = DefaultCommandRunner().Run({"uname", "-n"});
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(std::string(TrimSpace(*node)), Uts().node);
}

// ---------------------------------------------------------------------------
// Platform questions
// ---------------------------------------------------------------------------

TEST(LinuxSystemTest, VersionAndCommands) {
  FakeHost host;
  LinuxSystem sys("Linux_x", Config(), host.ctx, "", std::nullopt);
  // Set after construction, which works because the version is asked for when GetVersion is
  // called.
  host.runner.Set("uname -r", "6.1.0-18-powerpc64le\n");
  EXPECT_EQ(sys.GetVersion(), "6.1.0-18-powerpc64le");
  // The earlier answer is not remembered: the next call runs the command again and turns its
  // failure into "unknown" instead of an error.
  host.runner.SetFailure("uname -r");
  EXPECT_EQ(sys.GetVersion(), "unknown");

  // The shell text is matched as one whole command, and white space at both ends of its output is
  // removed.
  host.runner.Set("hostname | tr a-z A-Z", "  HOST1\n");
  auto out = sys.ExecuteCommand("hostname | tr a-z A-Z");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "HOST1");
  host.runner.SetFailure("false", "exit status 1");
  auto failed = sys.ExecuteCommand("false");
  ASSERT_FALSE(failed.has_value());
  // Unlike GetVersion, ExecuteCommand passes the failure on, with the runner's reason after a
  // fixed prefix.
  EXPECT_EQ(failed.error().message, "command execution failed: exit status 1");

  EXPECT_EQ(sys.GetOSName(), "linux");
  EXPECT_TRUE(sys.GetMappingInformation());
  // An unset variable reads as empty, so callers cannot tell it from one set to nothing.
  EXPECT_EQ(sys.GetEnvironmentVariable("VESTRO_SURELY_UNSET_VARIABLE"), "");
  // The last argument overwrites an existing value. The variable stays set for the rest of the
  // test process, hence the unusual name.
  setenv("VESTRO_IDENTITY_TEST_VARIABLE", "v1", 1);
  EXPECT_EQ(sys.GetEnvironmentVariable("VESTRO_IDENTITY_TEST_VARIABLE"), "v1");
}

TEST(LinuxSystemTest, UuidAndConfigReplaced) {
  FakeHost host;
  LinuxSystem sys("Linux_x", Config("a"), host.ctx, "i-1",
                  LinuxPowerIdentity{"9009-42A", "78ABCDE", "p", "7"});
  // The new value is taken as given, with no prefix added, so the caller must pass a complete
  // uuid.
  sys.SetUUID("power_resolved");
  EXPECT_EQ(sys.GetUUID(), "power_resolved");
  sys.SetAgentConfig(Config("b"));
  EXPECT_EQ(sys.GetAgentConfig().Uuid, "b");
  // Replacing the uuid and config leaves the facts found at construction untouched, namely the
  // cloud id and the power identity.
  EXPECT_EQ(sys.GetCloudInstanceId(), "i-1");
  ASSERT_TRUE(sys.GetPowerIdentity().has_value());
  EXPECT_EQ(sys.GetPowerIdentity()->Serial, "78ABCDE");

  // Health state is reached through the system object, and Set returns the resulting document. Its
  // only component is a warning, so the overall status is a warning too.
  auto doc = sys.State().Health().Set("Multipath", HealthComponent{"warning", "1 path down"});
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Status, "warning");
}

}  // namespace
}  // namespace vestro
