/*
 * Checks double-to-int32 truncation, flag tests and wrapping integer arithmetic against fixed
 * values at the edges of the int32 range. The scalar truncation is pinned to literals first; the
 * last test then uses it as the reference for the packed run, so a scalar fault can surface in
 * both.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "library/numeric.h"

using zelmor::TruncToInt32;

TEST(Numeric, TruncationFollowsX86ForEveryInput) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case { double in; int32_t out; };
  // The fraction is dropped before the range matters: 2147483647.9 still fits, while 2147483648.0
  // does not and gives INT32_MIN, as NaN and both infinities do.
  for (Case c : {Case{3.7, 3}, Case{-3.7, -3}, Case{-0.0, 0}, Case{2147483647.9, INT32_MAX},
                 Case{-2147483648.9, INT32_MIN}, Case{2147483648.0, INT32_MIN},
                 Case{-2147483649.0, INT32_MIN}, Case{inf, INT32_MIN}, Case{-inf, INT32_MIN},
                 Case{std::nan(""), INT32_MIN}, Case{1e300, INT32_MIN}}) {
    EXPECT_EQ(TruncToInt32(c.in), c.out) << c.in;
  }
  EXPECT_EQ(TruncToInt32(3.5f), 3);
  EXPECT_EQ(TruncToInt32(std::numeric_limits<float>::infinity()), INT32_MIN);
}

TEST(Numeric, FlagsReadLowByteOrWholeValue) {
  struct Case { int32_t flag; bool low, whole; };
  // 257 is 0x101, so its low byte is 1 though the whole is not; -1 has low byte 0xFF, which shows
  // that nonzero alone is not enough.
  for (Case c : {Case{1, true, true}, Case{257, true, false}, Case{-1, false, false},
                 Case{0, false, false}, Case{256, false, false}}) {
    EXPECT_EQ(zelmor::LowByteFlag(c.flag), c.low) << c.flag;
    EXPECT_EQ(zelmor::WholeFlag(c.flag), c.whole) << c.flag;
  }
}

TEST(Numeric, IntegerHelpersWrap) {
  // The product is 2^32, whose low 32 bits are zero.
  EXPECT_EQ(zelmor::WrapMul(65536, 65536), 0);
  EXPECT_EQ(zelmor::WrapSub(INT32_MIN, 1), INT32_MAX);
  // The quotient 2^31 does not fit in int32_t; a plain C++ division here would be undefined.
  EXPECT_EQ(zelmor::DivTrunc(INT32_MIN, -1), INT32_MIN);
  EXPECT_EQ(zelmor::DivTrunc(-7, 2), -3);
}

// The packed run must give TruncToInt32's value for every input, at every run
// length and alignment the streams use, and write nothing past its run.
TEST(Numeric, TruncationRunEqualsScalarTruncation) {
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {3.7,  -3.7, -0.0, 2147483647.9, -2147483648.9, 2147483648.0,
                           -2147483649.0, inf, -inf, std::nan(""), 1e300, -1e-300, 0.5,
                           -2147483648.0, 2147483647.0, 123456.75, -0.999999};
  constexpr int32_t n = sizeof(values) / sizeof(values[0]);
  constexpr int32_t kGuard = 0x5A5A5A5A;
  for (int32_t offset = 0; offset < 3; ++offset) {
    for (int32_t count = 0; count + offset <= n; ++count) {
      int32_t out[n + 2];
      // No input truncates to the guard value, so an element the run skips shows up as well as a
      // write outside it.
      for (int32_t& v : out) v = kGuard;
      // Offset moves only the source, in steps of 8 bytes; a count of 0 must leave both guards
      // untouched.
      zelmor::TruncToInt32Run(values + offset, out + 1, count);
      EXPECT_EQ(out[0], kGuard);
      for (int32_t k = 0; k < count; ++k)
        EXPECT_EQ(out[1 + k], TruncToInt32(values[offset + k])) << offset << " " << k;
      EXPECT_EQ(out[1 + count], kGuard) << offset << " " << count;
    }
  }
}
