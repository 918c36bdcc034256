/*
 * Checks that a CommandMemo asks its inner runner for a given argument list once and hands the
 * stored answer, success or failure, to later and concurrent callers. FakeCommandRunner supplies
 * fixed answers and counts the calls that get through, so the counts show what was memoised.
 * BlockingRunner holds one query open to show that waiting is per command and not for the whole
 * memo.
 */
#include "agent/utils/command_memo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "fakes/fake_command_runner.h"

namespace vestro {
namespace {

using testing::FakeCommandRunner;

TEST(CommandMemoTest, EachCommandRunsOnceForTheLifeOfTheMemo) {
  FakeCommandRunner inner;
  inner.Set("hostname", "web-01\n");
  inner.Set("uname -r", "6.1.0");
  {
    CommandMemo pass(inner);
    EXPECT_EQ(*pass.Run({"hostname"}), "web-01");
    EXPECT_EQ(*pass.ExecuteCmdCommand("hostname"), "web-01");  // the same command
    EXPECT_EQ(*pass.Run({"uname", "-r"}), "6.1.0");
    EXPECT_EQ(*pass.Run({"uname", "-r"}), "6.1.0");
    // Three requests for two spellings of hostname, one as an argument list and one as a line,
    // reach the inner runner once.
    EXPECT_EQ(inner.CountCalls("hostname"), 1);
    EXPECT_EQ(inner.CountCalls("uname -r"), 1);
    // A renamed host is not seen by the memo that already asked.
    inner.Set("hostname", "web-02");
    EXPECT_EQ(*pass.Run({"hostname"}), "web-01");
  }
  // The next pass has a memo of its own and asks the host again.
  CommandMemo next(inner);
  EXPECT_EQ(*next.Run({"hostname"}), "web-02");
  EXPECT_EQ(inner.CountCalls("hostname"), 2);
}

TEST(CommandMemoTest, AFailureIsTheAnswerOfThePass) {
  FakeCommandRunner inner;
  inner.SetFailure("hostname");
  CommandMemo runner(inner);
  auto first = runner.Run({"hostname"});
  auto second = runner.Run({"hostname"});
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  // The stored error comes back with its message; a failed command is not tried again.
  EXPECT_EQ(first.error().message, second.error().message);
  EXPECT_EQ(inner.CountCalls("hostname"), 1);
}

TEST(CommandMemoTest, ConcurrentCallersShareOneRun) {
  FakeCommandRunner inner;
  inner.Set("hostname", "db-01");
  CommandMemo runner(inner);
  std::vector<std::jthread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] { EXPECT_EQ(*runner.Run({"hostname"}), "db-01"); });
  }
  // Destroying a jthread joins it, so all eight callers are done before the count is read.
  callers.clear();
  EXPECT_EQ(inner.CountCalls("hostname"), 1);
}

TEST(CommandMemoTest, ZpoolQueriesRunOncePerProgramAndArguments) {
  FakeCommandRunner inner;
  inner.Set("which zpool", "/usr/sbin/zpool\n");
  inner.Set("/usr/sbin/zpool status", "pool: tank\n");
  inner.Set("/usr/sbin/zpool list -H", "tank\n");
  inner.Set("/sbin/zpool status", "pool: other\n");
  CommandMemo runner(inner);
  for (int collector = 0; collector < 3; ++collector) {
    EXPECT_EQ(*runner.Run({"which", "zpool"}), "/usr/sbin/zpool");
    EXPECT_EQ(*runner.Run({"/usr/sbin/zpool", "status"}), "pool: tank");
    EXPECT_EQ(*runner.Run({"/usr/sbin/zpool", "list", "-H"}), "tank");
  }
  // Another program of that name is another command.
  EXPECT_EQ(*runner.Run({"/sbin/zpool", "status"}), "pool: other");
  EXPECT_EQ(inner.CountCalls("which zpool"), 1);
  EXPECT_EQ(inner.CountCalls("/usr/sbin/zpool status"), 1);
  EXPECT_EQ(inner.CountCalls("/usr/sbin/zpool list -H"), 1);
  EXPECT_EQ(inner.CountCalls("/sbin/zpool status"), 1);
  // Arguments are compared one by one, not as joined text.
  EXPECT_TRUE(runner.Run({"/usr/sbin/zpool", "list -H"}));
  // The fake counts by joined text, so {"list", "-H"} and {"list -H"} fall under one name there. A
  // count of 2 therefore shows that the memo kept them apart.
  EXPECT_EQ(inner.CountCalls("/usr/sbin/zpool list -H"), 2);
}

// An inner runner whose "zpool iostat" blocks until released.
class BlockingRunner : public CommandRunner {
 public:
  std::promise<void> release;
  std::atomic<int> iostat_runs{0};

 protected:
  Result<std::string> Execute(const std::vector<std::string>& argv,
                              const CommandOptions&) override {
    // The size test comes first because a one-word command such as hostname has no argv[1].
    if (argv.size() > 1 && argv[1] == "iostat") {
      // Counted before the wait, so the test can tell that the query has started and is being
      // held.
      ++iostat_runs;
      gate_.wait();
      return std::string("tank 1 2\n");
    }
    return std::string("web-01\n");
  }

 private:
  // Built from release, which must stay declared above it because members are initialised in
  // declaration order.
  std::shared_future<void> gate_ = release.get_future().share();
};

TEST(CommandMemoTest, ALongQueryHoldsUpOnlyItsOwnCallers) {
  BlockingRunner inner;
  CommandMemo runner(inner);
  auto first = std::async(std::launch::async,
                          [&] { return runner.Run({"/sbin/zpool", "iostat", "-Hp", "60", "2"}); });
  while (inner.iostat_runs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto second = std::async(std::launch::async,
                           [&] { return runner.Run({"/sbin/zpool", "iostat", "-Hp", "60", "2"}); });
  // The host name is answered while the interval report is still running.
  EXPECT_EQ(*runner.Run({"hostname"}), "web-01");
  // This must come before the get() calls, which would otherwise wait forever on the closed gate.
  inner.release.set_value();
  EXPECT_EQ(*first.get(), "tank 1 2");
  EXPECT_EQ(*second.get(), "tank 1 2");
  // The second caller may arrive before or after the release; in both cases it must take the first
  // run's answer.
  EXPECT_EQ(inner.iostat_runs, 1);
}

}  // namespace
}  // namespace vestro
