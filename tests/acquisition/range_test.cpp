// DetectRange answers 0 and touches nothing.
#include <gtest/gtest.h>

#include "tests/support/testing.h"
#include "library/zelmor.h"

using zelmor::testing::GuardedArray;

namespace {

// The limits, overrides and count must have no influence, so the cases include inverted limits and
// counts of -1 and INT32_MAX against an array of four cells. Using such a count as a length would
// run into the guards or beyond.
TEST(DetectRange, ReturnsZeroAndLeavesTheValues) {
  struct Case {
    int32_t lower, upper, lowerOverride, upperOverride, count;
  };
  const Case cases[] = {{0, 10, 0, 0, 4}, {10, 0, -5, 50, 4}, {0, 0, 0, 0, 0},
                        {INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, -1},
                        {1, 2, 3, 4, INT32_MAX}};
  for (const Case& c : cases) {
    GuardedArray<int32_t> values(4, 0x5A5A5A5A);
    // Gives -3, 4, 11, 18: distinct values, so a reordering would show as well.
    for (int i = 0; i < 4; ++i) values[i] = i * 7 - 3;
    EXPECT_EQ(DetectRange(c.lower, c.upper, c.lowerOverride, c.upperOverride, c.count,
                          values.data()),
              0);
    EXPECT_TRUE(values.GuardsIntact());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(values[i], i * 7 - 3);
  }
  // The host may pass no array at all.
  EXPECT_EQ(DetectRange(0, 1, 0, 1, 0, nullptr), 0);
}

}  // namespace
