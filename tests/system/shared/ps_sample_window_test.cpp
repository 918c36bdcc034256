/*
 * Pushes values into one SampleWindow and checks that it fills at the fifth, after which a new
 * value drops the oldest.
 */
#include "agent/system/shared/ps_sample_window.h"

#include <gtest/gtest.h>

namespace vestro {
namespace {

TEST(SampleWindowTest, FillsOverFiveValuesThenKeepsTheLastFive) {
  SampleWindow w;
  EXPECT_FALSE(w.full());
  for (double v : {70.0, 80.0, 90.0, 85.0}) w.push(v);
  EXPECT_FALSE(w.full());
  EXPECT_EQ(w.count(), 4u);
  w.push(90);
  EXPECT_TRUE(w.full());
  EXPECT_DOUBLE_EQ(w.average(), 83);
  w.push(100);  // replaces the oldest (70)
  EXPECT_TRUE(w.full());
  EXPECT_EQ(w.count(), 5u);
  // The window holds 80, 90, 85, 90 and 100: 445 / 5 = 89.
  EXPECT_DOUBLE_EQ(w.average(), 89);
  for (int i = 0; i < 5; ++i) w.push(10);
  EXPECT_DOUBLE_EQ(w.average(), 10);
}

}  // namespace
}  // namespace vestro
