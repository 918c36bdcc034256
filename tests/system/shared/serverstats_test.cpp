#include "agent/system/shared/serverstats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vestro {
namespace {

// The statistics are process-wide: one test sees them from the start.
TEST(ServerStatsTest, AbsentUntilPublishedThenLastValueKept) {
  EXPECT_EQ(GetServerCpuUtil(), (ServerStat{0, false}));
  EXPECT_EQ(GetServerMemUtil(), (ServerStat{0, false}));

  SetServerCpuUtil(12.5);
  EXPECT_EQ(GetServerCpuUtil(), (ServerStat{12.5, true}));
  EXPECT_EQ(GetServerMemUtil(), (ServerStat{0, false}));

  SetServerMemUtil(0);
  EXPECT_EQ(GetServerMemUtil(), (ServerStat{0, true}));
  SetServerMemUtil(81.25);
  SetServerCpuUtil(3);
  EXPECT_EQ(GetServerMemUtil(), (ServerStat{81.25, true}));
  EXPECT_EQ(GetServerCpuUtil(), (ServerStat{3, true}));

  // Writers in two tasks, a reader in a third.
  std::thread cpu([] {
    for (int i = 0; i <= 1000; ++i) SetServerCpuUtil(i);
  });
  std::thread mem([] {
    for (int i = 0; i <= 1000; ++i) SetServerMemUtil(2.0 * i);
  });
  for (int i = 0; i < 1000; ++i) {
    ServerStat s = GetServerCpuUtil();
    EXPECT_TRUE(s.present);
    EXPECT_LE(s.value, 1000);
  }
  cpu.join();
  mem.join();
  EXPECT_EQ(GetServerCpuUtil(), (ServerStat{1000, true}));
  EXPECT_EQ(GetServerMemUtil(), (ServerStat{2000, true}));
}

}  // namespace
}  // namespace vestro
