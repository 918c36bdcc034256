/*
 * Drives one ServerStats object, first from a single thread, then with two writer threads while
 * the test thread reads. Setting one figure must leave the other as it was.
 */
#include "agent/system/shared/serverstats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vestro {
namespace {

TEST(ServerStatsTest, AbsentUntilPublishedThenLastValueKept) {
  ServerStats stats;
  EXPECT_EQ(stats.GetServerCpuUtil(), (ServerStat{0, false}));
  EXPECT_EQ(stats.GetServerMemUtil(), (ServerStat{0, false}));

  stats.SetServerCpuUtil(12.5);
  EXPECT_EQ(stats.GetServerCpuUtil(), (ServerStat{12.5, true}));
  EXPECT_EQ(stats.GetServerMemUtil(), (ServerStat{0, false}));

  // Zero is a real reading: the present flag alone tells it from a figure never set.
  stats.SetServerMemUtil(0);
  EXPECT_EQ(stats.GetServerMemUtil(), (ServerStat{0, true}));
  stats.SetServerMemUtil(81.25);
  stats.SetServerCpuUtil(3);
  EXPECT_EQ(stats.GetServerMemUtil(), (ServerStat{81.25, true}));
  EXPECT_EQ(stats.GetServerCpuUtil(), (ServerStat{3, true}));

  // Writers in two tasks, a reader in a third.
  std::thread cpu([&] {
    for (int i = 0; i <= 1000; ++i) stats.SetServerCpuUtil(i);
  });
  std::thread mem([&] {
    for (int i = 0; i <= 1000; ++i) stats.SetServerMemUtil(2.0 * i);
  });
  for (int i = 0; i < 1000; ++i) {
    ServerStat s = stats.GetServerCpuUtil();
    // The CPU figure was set before the threads started, so it is present whatever the
    // interleaving.
    EXPECT_TRUE(s.present);
    EXPECT_LE(s.value, 1000);
  }
  cpu.join();
  mem.join();
  // With both writers joined, the last value written must stand.
  EXPECT_EQ(stats.GetServerCpuUtil(), (ServerStat{1000, true}));
  EXPECT_EQ(stats.GetServerMemUtil(), (ServerStat{2000, true}));
}

}  // namespace
}  // namespace vestro
