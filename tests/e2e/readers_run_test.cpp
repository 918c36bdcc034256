// The in-process readers against the commands they stand for, end to end:
// two debug runs at the same time, one gathering through the readers of the
// fixture host's kernel files and one through the fake commands that print
// what the real tools print on that host, deliver the same messages.
//
// Allowed to differ: times, and the figures that cannot agree by nature on a
// fixture tree (a sampling delta over a file that does not move, statvfs of
// the machine the tests run on); each is listed with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/agent_run.h"

namespace vestro {
namespace {

using testing::DebugRun;
using testing::RunOptions;
using testing::StartReceiver;
using testing::TempDir;

// Keys whose values are times of the run.
const std::set<std::string, std::less<>> kTimeKeys = {
    "timestamp", "timestamps", "time", "sample_time", "collected_at", "received_unix_ms",
};

// Keys whose figures come from something that does not stand still or
// cannot be held in a fixture tree.
const std::set<std::string, std::less<>> kMovingKeys = {
    // /proc/stat is one file in the fixture tree: both readings are the
    // same, so the shares of the minute are those of an idle minute.
    "cpu_usr", "cpu_sys", "cpu_idle", "cpu_wait", "st_cpu", "cpu_util", "cpu_core",
};

// Every leaf of `j` as "path=value", times and moving figures masked.
void Flatten(const nlohmann::json& j, const std::string& path, std::vector<std::string>& out) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (kTimeKeys.count(k) || kMovingKeys.count(k)) {
        out.push_back(path + "/" + k + "=*");
      } else {
        Flatten(v, path + "/" + k, out);
      }
    }
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) Flatten(j[i], path + "[" + std::to_string(i) + "]", out);
  } else {
    out.push_back(path + "=" + j.dump());
  }
}

std::vector<std::string> Delivered(const receiver::Receiver& r) {
  std::vector<std::string> out;
  for (const auto& call : r.Calls()) {
    // The hourly snapshot depends on the minute the run falls in.
    if (call.method == "SendProcessSnapshots") continue;
    Flatten(call.message, call.method, out);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Only(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> d;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(d));
  std::string text;
  for (const auto& line : d) text += "  " + line + "\n";
  return text;
}

TEST(ReadersRunTest, ReadersAndCommandsDeliverTheSameOnTheFixtureHost) {
  auto by_commands = StartReceiver();
  auto by_readers = StartReceiver();
  ASSERT_TRUE(by_commands && by_readers);
  TempDir commands_dir, readers_dir;
  RunOptions readers;
  readers.use_commands = false;
  readers.timeout_seconds = 150;  // the CPU reader samples for a minute
  auto readers_run = std::async(std::launch::async, [&] {
    return DebugRun(readers_dir, {by_readers->address()}, readers);
  });
  RunOptions commands;
  commands.timeout_seconds = 150;
  auto commands_run = DebugRun(commands_dir, {by_commands->address()}, commands);
  auto readers_result = readers_run.get();
  ASSERT_EQ(commands_run.status, 0) << commands_run.out << commands_run.err;
  ASSERT_EQ(readers_result.status, 0) << readers_result.out << readers_result.err;
  // No reader fell back to its command: the fixture host has every source.
  EXPECT_EQ(readers_result.out.find("Cannot read "), std::string::npos) << readers_result.out;
  EXPECT_EQ(readers_result.err.find("Cannot read "), std::string::npos) << readers_result.err;

  auto a = Delivered(*by_commands);
  auto b = Delivered(*by_readers);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, b) << "only through the commands:\n"
                  << Only(a, b) << "only through the readers:\n"
                  << Only(b, a);
}

}  // namespace
}  // namespace vestro
