/*
 * Checks that a PassMemoRunner runs hostname once between two calls of NewPass and shares that
 * answer, while uname -r goes to the inner runner each time. The fake's call counts tell a stored
 * answer from a fresh one.
 */
#include "agent/utils/pass_memo_runner.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fakes/fake_command_runner.h"

namespace vestro {
namespace {

using testing::FakeCommandRunner;

TEST(PassMemoRunnerTest, HostnameRunsOncePerPass) {
  FakeCommandRunner inner;
  inner.Set("hostname", "web-01\n");
  inner.Set("uname -r", "6.1.0");
  PassMemoRunner runner(inner);

  runner.NewPass();
  EXPECT_EQ(*runner.Run({"hostname"}), "web-01");
  EXPECT_EQ(*runner.ExecuteCmdCommand("hostname"), "web-01");  // the same command
  EXPECT_EQ(*runner.Run({"uname", "-r"}), "6.1.0");
  EXPECT_EQ(*runner.Run({"uname", "-r"}), "6.1.0");
  EXPECT_EQ(inner.CountCalls("hostname"), 1);
  EXPECT_EQ(inner.CountCalls("uname -r"), 2);  // not memoised

  // The next pass asks the host again and sees a renamed host.
  inner.Set("hostname", "web-02");
  // The fake already answers web-02, so the old name can only come from the stored answer.
  EXPECT_EQ(*runner.Run({"hostname"}), "web-01");
  runner.NewPass();
  EXPECT_EQ(*runner.Run({"hostname"}), "web-02");
  EXPECT_EQ(inner.CountCalls("hostname"), 2);
}

TEST(PassMemoRunnerTest, AFailureIsTheAnswerOfThePass) {
  FakeCommandRunner inner;
  inner.SetFailure("hostname");
  PassMemoRunner runner(inner);
  // NewPass has not been called here: the memo already works from construction, and it stores a
  // failure like any other answer.
  auto first = runner.Run({"hostname"});
  auto second = runner.Run({"hostname"});
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error().message, second.error().message);
  EXPECT_EQ(inner.CountCalls("hostname"), 1);
}

TEST(PassMemoRunnerTest, ConcurrentCallersShareOneRun) {
  FakeCommandRunner inner;
  inner.Set("hostname", "db-01");
  PassMemoRunner runner(inner);
  std::vector<std::jthread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] { EXPECT_EQ(*runner.Run({"hostname"}), "db-01"); });
  }
  // Clearing the vector joins the threads, so the count is final.
  callers.clear();
  EXPECT_EQ(inner.CountCalls("hostname"), 1);
}

}  // namespace
}  // namespace vestro
