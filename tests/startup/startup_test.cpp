// The agent binary's command line, exit statuses and console lines.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace vestro {
namespace {

using testing::RunProgram;
using testing::TempDir;

// Runs the built agent as a child process in a temporary directory and compares its exit status
// and captured output with what a user would see. Each test writes an agent.yaml or leaves it out,
// passes flags through Agent, then checks the status: 0 for help or a debug run without servers, 1
// for a start-up or connection failure, 2 for a bad command line, 137 for a service killed by
// timeout. Text is compared whole where it is fixed, and by prefix or substring where the rest
// varies.
struct AgentRun {
  int status;
  std::string out, err;
};

// Runs the agent in `dir` with HOME pointing there too.
AgentRun Agent(const TempDir& dir, const std::string& args, const std::string& env = "") {
  AgentRun r;
  // The cd lets the relative name agent.yaml resolve inside the test's directory, and HOME keeps a
  // real user's configuration out of the search. `env` stands last before the binary, so it may
  // hold more assignments and also end with a wrapper command such as timeout. Nothing is quoted,
  // so the shell splits both `env` and `args` at spaces.
  r.status = RunProgram("cd " + dir.path().string() + " && env HOME=" + dir.path().string() +
                            " VESTRO_PROCESS_ID=1 " + env + " " + VESTRO_AGENT_BINARY + " " + args,
                        r.out, r.err);
  return r;
}

TEST(StartupTest, HelpPrintsUsageAndExitsZero) {
  TempDir dir;
  for (const char* flag : {"-h", "--help", "-help"}) {
    auto r = Agent(dir, flag);
    EXPECT_EQ(r.status, 0) << flag;
    // Both streams are joined, so the test holds whichever one the usage text goes to.
    std::string all = r.out + r.err;
    EXPECT_NE(all.find("  -d\tdebug mode: test connection, collect one minute of samples, send "
                       "immediately and exit\n"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("  -debug\n    \talias for -d\n"), std::string::npos) << all;
  }
}

TEST(StartupTest, BadCommandLinesExitTwo) {
  TempDir dir;
  for (const char* args : {"-x", "--verbose", "-d=maybe", "---d", "-debug=2"}) {
    auto r = Agent(dir, args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_NE(r.err.find("Usage of "), std::string::npos) << args;
  }
}

// The expected text ends with this test's own directory because Agent points HOME there. The two
// /etc paths are not redirected, so the test needs a machine that has neither file.
TEST(StartupTest, NoConfigurationAnywhere) {
  TempDir dir;
  auto r = Agent(dir, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error loading configuration: no agent configuration file found (looked for [agent.yaml "
            "agent.yml solvenar-agent.yaml solvenar-agent.yml config.yaml config.yml "
            "/etc/solvenar/agent.yaml /etc/solvenar/agent.yml " +
                dir.path().string() + "/.solvenar/agent.yaml])\n");
}

// host1 keeps its port 9000, while host2 names none and is listed with the default, 8164.
TEST(StartupTest, TargetServersAreListedWithPorts) {
  TempDir dir;
  dir.Write("agent.yaml",
            "servers:\n  - host: host1\n    port: 9000\n  - host: host2\nsecurity:\n  tls: true\n");
  // A debug run against servers that cannot be reached ends at once.
  auto r = Agent(dir, "-d", "HOST_ETC=" + std::string(VESTRO_FIXTURES_DIR) + "/host/etc");
  EXPECT_EQ(r.status, 1) << r.err;
  // rfind with position 0 can match only at the start, so a result of 0 means "starts with". The
  // expected prefix stops at the open bracket because the reason for the failure depends on the
  // machine's resolver and network.
  EXPECT_EQ(r.out.rfind("Found configuration file: agent.yaml\nInitializing logger with level=debug, "
                        "debugComponents=[], logFile=, timestamp=true\n"
                        "[DEBUG] Debug mode enabled - will test connection and send data immediately\n"
                        "Target Servers:\n  - host1:9000\n  - host2:8164\n"
                        "TLS: Secure connections enabled\n"
                        "Testing connection to server(s)...\n"
                        "  - host1:9000: connection FAILED (",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(r.err, "Debug run failed: could not connect to any configured server, aborting\n");
}

TEST(StartupTest, NoHostIdentityEndsStartUp) {
  TempDir dir;
  dir.Write("agent.yaml", "servers: [{host: 127.0.0.1, port: 1}]\n");
  // HOST_ETC names a directory that was never created, so there is no machine id to read. The
  // other tests that get as far as connecting point it at the fixtures instead.
  auto r = Agent(dir, "-d", "HOST_ETC=" + dir.Join("no-etc"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Failed to read machine id: "), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("Cannot establish the host identity: ", 0), 0u) << r.err;
}

// The -d flag does not excuse a missing server list: validation has already failed with status 1.
// With debug set in the file, as in the next test, the same lack of servers ends with status 0.
TEST(StartupTest, DebugFlagIsAppliedAfterValidation) {
  TempDir dir;
  dir.Write("agent.yaml", "agent:\n  version: x\n");
  for (const char* flag : {"-d", "--debug", "-debug=true"}) {
    auto r = Agent(dir, flag);
    EXPECT_EQ(r.status, 1) << flag;
    EXPECT_EQ(r.err,
              "Error loading configuration: configuration validation failed: at least one server "
              "must be specified\n");
  }
}

TEST(StartupTest, DebugInTheFileWithoutServers) {
  TempDir dir;
  dir.Write("agent.yaml", "agent:\n  debug: true\nlogging:\n  file: " + dir.Join("x.log") + "\n");
  auto r = Agent(dir, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Found configuration file: agent.yaml\n"
            "Initializing logger with level=debug, debugComponents=[], logFile=, timestamp=true\n"
            "[DEBUG] Debug mode enabled - will test connection and send data immediately\n"
            "No target servers configured.\n");
  // Debug mode ignores the configured log file.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("x.log")));
}

TEST(StartupTest, DebugFalseFlagKeepsServiceMode) {
  TempDir dir;
  dir.Write("agent.yaml", "servers: [{host: h}]\nlogging:\n  level: error\n");
  // Service mode runs until killed.
  auto r = Agent(dir, "-d=false",
                 "HOST_ETC=" + std::string(VESTRO_FIXTURES_DIR) + "/host/etc timeout -s KILL 3");
  // 137 is 128 + 9, the status for SIGKILL. It also shows that the agent was still running after
  // three seconds, since an earlier exit would have given its own status.
  EXPECT_EQ(r.status, 137);
  EXPECT_EQ(r.out.find("[DEBUG] Debug mode enabled"), std::string::npos) << r.out;
  // SIGKILL leaves no chance to flush, so this passes only if the agent has already written the
  // listing out by then.
  EXPECT_NE(r.out.find("Target Servers:\n  - h:8164\n"), std::string::npos) << r.out;
}

TEST(StartupTest, TimestampsForcedWithoutProcessId) {
  TempDir dir;
  dir.Write("agent.yaml", "agent:\n  debug: true\n");
  AgentRun r;
  // Agent always sets VESTRO_PROCESS_ID, so the command is built here; -u also drops a value
  // inherited from the test's environment.
  r.status = RunProgram("cd " + dir.path().string() + " && env -u VESTRO_PROCESS_ID HOME=" +
                            dir.path().string() + " " + VESTRO_AGENT_BINARY,
                        r.out, r.err);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("timestamp=true"), std::string::npos) << r.out;
}

TEST(StartupTest, ConfigurationTypeErrorIsReported) {
  TempDir dir;
  dir.Write("agent.yaml", "servers:\n  - host: h\n    port: abc\n");
  auto r = Agent(dir, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error loading configuration: failed to parse config file agent.yaml: yaml: "
                        "line 3, column 11: servers[0].port",
                        0),
            0u)
      << r.err;
}

TEST(StartupTest, BrokenConfigurationFilesEndStartUpWithTheirError) {
  struct Case {
    const char* name;
    std::string yaml;  // "/" makes agent.yaml a directory
    // Compared as a prefix, so a case may stop where the parser's own wording begins, as "wrong
    // type" does.
    std::string err;
  };
  // In the last case the doubled backslashes put the escapes \e and \n into the YAML text, where
  // the parser turns them into real control characters. The expected message has them as visible
  // escapes again.
  const std::vector<Case> cases = {
      {"empty document", "",
       "Error loading configuration: configuration validation failed: at least one server must "
       "be specified\n"},
      {"directory", "/",
       "Error loading configuration: failed to read config file agent.yaml: read agent.yaml: is "
       "a directory, not a regular file\n"},
      {"broken YAML", "servers: [\n",
       "Error loading configuration: failed to parse config file agent.yaml: yaml: line 2, "
       "column 1: end of sequence flow not found\n"},
      {"wrong type", "servers: 5\n",
       "Error loading configuration: failed to parse config file agent.yaml: yaml: line 1, "
       "column 10: servers: "},
      {"port past 65535", "servers:\n  - host: h\n    port: 70000\n",
       "Error loading configuration: failed to parse config file agent.yaml: yaml: line 3, "
       "column 11: servers[0].port: cannot use \"70000\" as a port (1 to 65535, or 0 for the "
       "default)\n"},
      {"negative port", "servers:\n  - host: h\n    port: -1\n",
       "Error loading configuration: failed to parse config file agent.yaml: yaml: line 3, "
       "column 11: servers[0].port: cannot use \"-1\" as a port (1 to 65535, or 0 for the "
       "default)\n"},
      {"control characters in the message", "servers:\n  - host: h\n    port: \"1\\e[2J\\n\"\n",
       "Error loading configuration: failed to parse config file agent.yaml: yaml: line 3, "
       "column 11: servers[0].port: cannot use \"1\\e[2J\\n\" as an integer\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, because agent.yaml is a directory in one of them and a plain
    // file in the others.
    TempDir dir;
    if (c.yaml == "/") {
      std::filesystem::create_directory(dir.Join("agent.yaml"));
    } else {
      dir.Write("agent.yaml", c.yaml);
    }
    auto r = Agent(dir, "-d");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
}

TEST(StartupTest, ServerAddressesAreListedWithControlCharactersEscaped) {
  TempDir dir;
  // The decoded host contains a line break followed by "  - forged". Printed raw, it would look
  // like a second server in the list; escaped, it stays one entry on one line.
  dir.Write("agent.yaml", "servers:\n  - host: \"127.0.0.1\\e[2J\\n  - forged\"\n    port: 1\n");
  auto r = Agent(dir, "-d", "HOST_ETC=" + std::string(VESTRO_FIXTURES_DIR) + "/host/etc");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("Target Servers:\n  - 127.0.0.1\\e[2J\\n  - forged:1\n"), std::string::npos)
      << r.out;
}

TEST(StartupTest, UnknownKeysAreIgnored) {
  TempDir dir;
  dir.Write("agent.yaml", "servers:\n  - host: 127.0.0.1\n    port: 1\nbogus: 1\nagent:\n  colour: red\n");
  auto r = Agent(dir, "-d", "HOST_ETC=" + std::string(VESTRO_FIXTURES_DIR) + "/host/etc");
  EXPECT_EQ(r.status, 1);
  // Reaching the connection error shows that both unknown keys, one at the top level and one
  // inside agent, got through parsing and validation.
  EXPECT_EQ(r.err, "Debug run failed: could not connect to any configured server, aborting\n");
}

}  // namespace
}  // namespace vestro
