/*
 * Checks that TestDll adds one to its argument, INT32_MAX wrapping round to INT32_MIN.
 */
#include <gtest/gtest.h>

#include "library/zelmor.h"

TEST(TestDll, ReturnsArgumentPlusOneWithWrapAround) {
  struct Case { int32_t in, out; };
  for (Case c : {Case{0, 1}, Case{-1, 0}, Case{41, 42}, Case{INT32_MAX, INT32_MIN},
                 Case{INT32_MIN, INT32_MIN + 1}}) {
    EXPECT_EQ(TestDll(c.in), c.out) << c.in;
  }
}
