/*
 * Runs real programs through ProcessRunner and checks the result that callers get: trimmed output
 * on success, or an error message and no output. A shell line goes through ExecuteCmdCommand,
 * while ExecuteArgs splits its text into words and uses no shell. The deadline tests cover
 * children that outlive the shell or hold its pipe open. RecordingRunner then shows which lines
 * ExecuteCmdCommand hands to bash and which it starts directly, a choice that NeedsShell also
 * reports.
 */
#include "agent/utils/command.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "support/test_support.h"

namespace vestro {
namespace {

TEST(CommandTest, ShellLineRunsPipelinesAndTrims) {
  ProcessRunner runner;
  // The doubled backslashes leave \n for printf to expand. Trimming removes the outer blanks and
  // the last newline but keeps the newline between the two lines.
  auto out = runner.ExecuteCmdCommand("printf '  a b\\nc\\n' | tr a-z A-Z");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "A B\nC");
  auto blanks = runner.ExecuteCmdCommand("printf '  42\\n'");
  ASSERT_TRUE(blanks);
  EXPECT_EQ(*blanks, "42");
}

TEST(CommandTest, ArgsPassThePipeSignAsAnArgument) {
  ProcessRunner runner;
  auto out = runner.ExecuteArgs("echo a | tr a b");
  ASSERT_TRUE(out) << out.error().message;
  // Without a shell, echo receives "a", "|", "tr", "a" and "b" as plain arguments and prints them
  // all.
  EXPECT_EQ(*out, "a | tr a b");
}

TEST(CommandTest, FailuresGiveErrorAndNoOutput) {
  ProcessRunner runner;
  struct Case {
    std::string line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"echo out; exit 1", "command execution failed: exit status 1"},
      {"exit 3", "command execution failed: exit status 3"},
      {"kill -TERM $$", "command execution failed: signal: terminated"},
  };
  for (const auto& tc : cases) {
    auto out = runner.ExecuteCmdCommand(tc.line);
    // The first case prints "out" before it exits with 1, yet the result holds just the error.
    ASSERT_FALSE(out) << tc.line;
    EXPECT_EQ(out.error().message, tc.message);
  }
  auto missing = runner.ExecuteArgs("no-such-program-vestro --x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "command execution failed: exec: \"no-such-program-vestro\": executable file not "
            "found in $PATH");
  // Splitting blanks gives no words, so there is no program name to start.
  auto empty = runner.ExecuteArgs("   ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "empty command");
}

TEST(CommandTest, StandardErrorIsNotPartOfTheOutput) {
  ProcessRunner runner;
  auto out = runner.ExecuteCmdCommand("echo noise >&2; echo data");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "data");
}

TEST(CommandTest, StandardInputIsEmpty) {
  ProcessRunner runner;
  auto out = runner.ExecuteCmdCommand("wc -c");
  ASSERT_TRUE(out);
  // wc reads to end of file, so a count of 0 shows that standard input ends at once and that a
  // program reading it does not hang.
  EXPECT_EQ(*out, "0");
}

TEST(CommandTest, DeadlineKillsTheWholeProcessGroup) {
  testing::TempDir dir;
  std::string pidfile = dir.Join("child.pid");
  ProcessRunner runner;
  // The shell starts a child that would outlive it and keeps the pipe open.
  auto out = runner.ExecuteCmdCommand("sleep 300 & echo $! > " + pidfile + "; wait",
                                      CommandOptions{std::chrono::milliseconds(300)});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "command execution failed: timed out after 300ms");
  // The shell writes the child's PID before it starts to wait, so the file is filled well within
  // the 300 ms.
  std::string pid_text = testing::ReadWholeFile(pidfile);
  ASSERT_FALSE(pid_text.empty());
  pid_t child = std::stoi(pid_text);
  // The child was killed with its group; it may linger as a zombie of init
  // for a moment, so look at its state rather than only its existence.
  bool gone = false;
  // Polls for up to 200 * 10 ms = 2 seconds.
  for (int i = 0; i < 200 && !gone; ++i) {
    // In /proc/<pid>/stat the state letter follows the program name in parentheses, so ") Z" marks
    // a zombie. An empty text means that the process is gone.
    std::string stat = testing::ReadWholeFile("/proc/" + std::to_string(child) + "/stat");
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "child " << child << " survived the deadline";
}

TEST(CommandTest, ExitedProgramWithLingeringChildStillHonoursTheDeadline) {
  ProcessRunner runner;
  // The program exits at once but its child holds standard output open.
  auto out = runner.ExecuteCmdCommand("(sleep 300 &) ; echo done",
                                      CommandOptions{std::chrono::milliseconds(300)});
  // The shell has exited with 0 and printed "done", but the pipe has not reached its end, so the
  // run counts as timed out and the output is dropped.
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message.find("timed out"), std::string::npos);
}

// Standard output closed while the program runs on: the runner waits for the
// program's end, keeps what it printed and its exit status, and still kills it
// at the deadline.
TEST(CommandTest, ProgramThatClosesItsOutputEarlyIsWaitedFor) {
  ProcessRunner runner;
  struct Case {
    std::string line;
    std::string want_output;  // empty: an error containing want_error
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"echo early; exec >&-; sleep 0.3", "early", ""},
      {"echo early; exec >&-; sleep 0.3; exit 3", "", "exit status 3"},
      {"echo early; exec >&-; sleep 300", "", "timed out"},
  };
  for (const auto& tc : cases) {
    // Two seconds leave ample room for the 0.3 second sleeps, while the 300 second one must hit
    // the deadline.
    auto out = runner.ExecuteCmdCommand(tc.line, CommandOptions{std::chrono::seconds(2)});
    if (tc.want_output.empty()) {
      ASSERT_FALSE(out) << tc.line;
      EXPECT_NE(out.error().message.find(tc.want_error), std::string::npos)
          << tc.line << ": " << out.error().message;
    } else {
      ASSERT_TRUE(out) << tc.line << ": " << out.error().message;
      EXPECT_EQ(*out, tc.want_output);
    }
  }
}

TEST(CommandTest, ExecuteAndParse) {
  ProcessRunner runner;
  auto parse = [](const std::string& text) -> Result<int> {
    // The parser matches "7" exactly, so this also shows that echo's newline is trimmed before
    // parsing.
    if (text == "7") return 7;
    return Fail("bad");
  };
  auto ok = runner.ExecuteAndParse("echo 7", parse);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  bool called = false;
  auto failed = runner.ExecuteAndParse("exit 1", [&](const std::string&) -> Result<int> {
    called = true;
    return 1;
  });
  ASSERT_FALSE(failed);
  // A failed command's error is passed on as it is and the parser is not called.
  EXPECT_FALSE(called);
  EXPECT_EQ(failed.error().message, "command execution failed: exit status 1");
}

}  // namespace
}  // namespace vestro

namespace vestro {
namespace {

// A real runner that records what it starts.
class RecordingRunner : public CommandRunner {
 public:
  std::vector<std::vector<std::string>> started;

 protected:
  Result<std::string> Execute(const std::vector<std::string>& argv,
                              const CommandOptions& options) override {
    // Recorded before the run, so commands that fail are listed too. The list shows the final
    // argument list, after the choice between bash and a direct start.
    started.push_back(argv);
    return real_.Run(argv, options);
  }

 private:
  ProcessRunner real_;
};

TEST(CommandTest, WhichLinesNeedTheShell) {
  struct Case {
    std::string line;
    bool shell;
  };
  // Shell syntax, a leading assignment, a builtin or keyword, and a blank line all need the shell.
  // Plain words separated by blanks do not, even with extra blanks around them.
  const std::vector<Case> cases = {
      {"hostname", false},
      {"uname -r", false},
      {"  vmstat  1 2 ", false},
      {"ps -eo pid=,comm=", false},  // '=' past the program is a plain character
      {"/usr/sbin/lsof -n", false},
      {"cat /proc/meminfo | grep Mem", true},
      {"a && b", true},
      {"a; b", true},
      {"a > /tmp/x", true},
      {"a 2>&1", true},
      {"echo $HOME", true},
      {"ls `pwd`", true},
      {"ls *.txt", true},
      {"ls file?", true},
      {"ls [ab]", true},
      {"printf 'x'", true},
      {"ls \"a b\"", true},
      {"ls a\\ b", true},
      {"ls ~", true},
      {"ls # comment", true},
      {"(ls)", true},
      {"ls {a,b}", true},
      {"LANG=C df", true},
      {"a\nb", true},
      {"echo hi", true},  // builtins and keywords run inside the shell
      {"cd /", true},
      {"exit 3", true},
      {"if", true},
      {"", true},
      {"   ", true},
  };
  for (const Case& c : cases) EXPECT_EQ(NeedsShell(c.line), c.shell) << c.line;
}

TEST(CommandTest, PlainLineRunsWithoutTheShellWithTheSameResult) {
  RecordingRunner runner;
  auto direct = runner.ExecuteCmdCommand("  tr   a-z A-Z ");  // stdin is empty: no output
  ASSERT_TRUE(direct) << direct.error().message;
  auto uname = runner.ExecuteCmdCommand("uname -s");
  ASSERT_TRUE(uname);
  EXPECT_EQ(*uname, "Linux");
  auto failing = runner.ExecuteCmdCommand("false");  // a builtin: through the shell
  ASSERT_FALSE(failing);
  auto status = runner.ExecuteCmdCommand("sh -c 'exit 3'");
  ASSERT_FALSE(status);
  // The quotes send this line to bash, whose own status is that of the inner sh, so 3 comes
  // through both shells.
  EXPECT_EQ(status.error().message, "command execution failed: exit status 3");
  auto direct_status = runner.ExecuteCmdCommand("ls /no-such-dir-vestro");
  ASSERT_FALSE(direct_status);
  // GNU ls exits with 2 when it cannot access a path named on its command line.
  EXPECT_EQ(direct_status.error().message, "command execution failed: exit status 2");
  // One start for each of the five calls: the direct route does not fall back to bash after a
  // failure.
  ASSERT_EQ(runner.started.size(), 5u);
  // Runs of blanks separate words and leave no empty arguments.
  EXPECT_EQ(runner.started[0], (std::vector<std::string>{"tr", "a-z", "A-Z"}));
  EXPECT_EQ(runner.started[1], (std::vector<std::string>{"uname", "-s"}));
  EXPECT_EQ(runner.started[2], (std::vector<std::string>{"bash", "-c", "false"}));
  EXPECT_EQ(runner.started[3][0], "bash");
  EXPECT_EQ(runner.started[4], (std::vector<std::string>{"ls", "/no-such-dir-vestro"}));
}

}  // namespace
}  // namespace vestro

namespace vestro {
namespace {

TEST(CommandTest, OutputIsValidUtf8) {
  ProcessRunner runner;
  // printf turns the octal escapes into the bytes E9 and FF. Neither forms a valid UTF-8 sequence
  // here, so each one is replaced by its own U+FFFD.
  auto out = runner.Run({"printf", "host-\\351\\377-01"});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "host-\xEF\xBF\xBD\xEF\xBF\xBD-01");
}

}  // namespace
}  // namespace vestro
