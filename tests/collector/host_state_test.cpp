/*
 * Checks HostState's merged WWN list: the disk list and the LVM list are stored separately, and
 * GetWWNs joins them, disk names first, dropping empty strings and repeats.
 */
#include "agent/collector/host_state.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vestro {
namespace {

TEST(HostStateTest, WWNsMergedWithoutDuplicatesInOrder) {
  HostState state;
  EXPECT_TRUE(state.GetWWNs().empty());

  state.SetDiskWWNs({"w3", "", "w1", "w3"});
  state.SetLVMWWNs({"w2", "w1", "", "w4", "w2"});
  EXPECT_EQ(state.GetWWNs(), (std::vector<std::string>{"w3", "w1", "w2", "w4"}));
  EXPECT_EQ(state.GetDiskWWNs(), (std::vector<std::string>{"w3", "", "w1", "w3"}));

  state.SetDiskWWNs({});
  EXPECT_EQ(state.GetWWNs(), (std::vector<std::string>{"w2", "w1", "w4"}));
}

TEST(HostStateTest, WWNWritersAndReaderMayOverlap) {
  HostState state;
  std::thread disk([&] {
    for (int i = 0; i < 2000; ++i) state.SetDiskWWNs({"d" + std::to_string(i % 3), "shared"});
  });
  std::thread lvm([&] {
    for (int i = 0; i < 2000; ++i) state.SetLVMWWNs({"shared", "l" + std::to_string(i % 5)});
  });
  for (int i = 0; i < 2000; ++i) {
    auto merged = state.GetWWNs();
    // One "d" name, "shared" and one "l" name at most; a mix of two writes could exceed 3.
    EXPECT_LE(merged.size(), 3u);
  }
  disk.join();
  lvm.join();
  auto merged = state.GetWWNs();
  // The last i is 1999: 1999 % 3 is 1 and 1999 % 5 is 4, with "shared" kept at its place in the
  // disk list.
  EXPECT_EQ(merged, (std::vector<std::string>{"d1", "shared", "l4"}));
}

}  // namespace
}  // namespace vestro
