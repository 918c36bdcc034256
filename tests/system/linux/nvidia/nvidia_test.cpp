/*
 * Checks the wrapper that loads the NVML library at run time. One part covers a library that
 * cannot be loaded, the other reads records through a fake library to prove that the structure
 * layouts and the chosen entry points match. The fake's values are set first, then Init() loads
 * it, and device calls use the handle obtained by index.
 */
#include "agent/system/linux/nvidia/nvidia.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_nvml/fake_nvml.h"

namespace vestro {
namespace {

using ::vestro::testing::FakeNvml;

TEST(NvmlLoaderTest, MissingLibraryIsReportedAsNotFound) {
  // Loading fails inside Init(), not in the constructor, and a repeated Init() reports the same
  // code.
  Nvml nvml("/nonexistent/vestro/libnvidia-ml.so.1");
  EXPECT_EQ(nvml.Init(), kNvmlErrorLibraryNotFound);
  EXPECT_EQ(nvml.ErrorString(kNvmlErrorLibraryNotFound), "ERROR_LIBRARY_NOT_FOUND");
  // Every later call fails cleanly instead of touching a missing table.
  EXPECT_EQ(nvml.Init(), kNvmlErrorLibraryNotFound);
  EXPECT_EQ(nvml.DeviceGetCount().error(), kNvmlErrorUninitialized);
  EXPECT_EQ(nvml.DeviceGetUUID(nullptr).error(), kNvmlErrorUninitialized);
}

// A bare file name without a directory, so the dynamic loader's search path decides which file is
// used.
TEST(NvmlLoaderTest, DefaultLibraryName) {
  EXPECT_EQ(Nvml().library(), "libnvidia-ml.so.1");
}

class NvmlFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests are skipped where the fake library is not available.
    if (!fake_.available()) GTEST_SKIP() << fake_.error();
    fake_.Reset();
  }
  FakeNvml fake_;
};

TEST_F(NvmlFakeTest, RecordsAreReadAsTheLibraryLaysThemOut) {
  fake_.SetDeviceCount(1);
  // A bus id that fills its whole field, with no terminating NUL.
  const std::string bus_id = "0000000000000000:00000000000C1.7";
  ASSERT_EQ(bus_id.size(), 32u);
  fake_.SetText(0, "bus_id", bus_id);
  // 80 GiB does not fit in 32 bits, and the small values below differ from one another, so a
  // shortened or swapped field would show.
  fake_.SetValue(0, "memory_total", 85899345920ll);
  fake_.SetValue(0, "memory_reserved", 1);
  fake_.SetValue(0, "memory_free", 2);
  fake_.SetValue(0, "memory_used", 3);
  fake_.SetValue(0, "gpu_util", 97);
  fake_.SetValue(0, "memory_util", 13);

  Nvml nvml(fake_.path());
  ASSERT_EQ(nvml.Init(), kNvmlSuccess);
  auto count = nvml.DeviceGetCount();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1u);
  auto device = nvml.DeviceGetHandleByIndex(0);
  ASSERT_TRUE(device);
  // Reading must stop at the field's 32 bytes, because there is no NUL to end the text.
  EXPECT_EQ(nvml.DeviceGetPciBusId(*device).value_or("<error>"), bus_id);
  auto memory = nvml.DeviceGetMemoryInfo(*device);
  ASSERT_TRUE(memory) << nvml.ErrorString(memory.error());
  EXPECT_EQ(memory->total, 85899345920ull);
  EXPECT_EQ(memory->reserved, 1u);
  EXPECT_EQ(memory->free, 2u);
  EXPECT_EQ(memory->used, 3u);
  auto util = nvml.DeviceGetUtilizationRates(*device);
  ASSERT_TRUE(util);
  EXPECT_EQ(util->gpu, 97u);
  EXPECT_EQ(util->memory, 13u);
  // With one device, 0 is the only valid index. Since the library is loaded, the error text below
  // is its own wording.
  EXPECT_EQ(nvml.DeviceGetHandleByIndex(1).error(), kNvmlErrorInvalidArgument);
  EXPECT_EQ(nvml.ErrorString(kNvmlErrorInvalidArgument), "Invalid Argument");
  // The newest entry points are the ones called.
  EXPECT_EQ(fake_.CallCount(-1, "nvmlInit_v2"), 1);
  EXPECT_EQ(fake_.CallCount(-1, "nvmlDeviceGetCount_v2"), 1);
  EXPECT_EQ(fake_.CallCount(0, "nvmlDeviceGetPciInfo_v3"), 1);
  EXPECT_EQ(fake_.CallCount(0, "nvmlDeviceGetMemoryInfo_v2"), 1);
}

}  // namespace
}  // namespace vestro
