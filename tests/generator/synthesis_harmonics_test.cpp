// The harmonic sum: every sample must be bit for bit the plain per-sample sum
// over the harmonics in order.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "generator/synthesis.h"
#include "library/crt_math.h"
#include "tests/support/testing.h"

namespace zelmor::generator {
namespace {

using testing::GuardedArray;
using testing::SameBits;

constexpr double kSentinel = 9.75e300;

// The sum as written: sample by sample, harmonics in order inside.
void ReferenceSum(int32_t length, double m, const HarmonicSettings* h, double* out) {
  for (int32_t n = 0; n < length; ++n) {
    double y = 0.0;
    for (int k = 0; k < kHarmonicCount; ++k) {
      if (h[k].amplitude != 0.0 && h[k].on == 1) {
        const double phase =
            ((6.28318530716 / length) * n * h[k].frequency) / m + (h[k].phase * 6.28318530716) / 360;
        y = (CrtSin(phase) * h[k].amplitude + y) + h[k].offset;
      }
    }
    out[n] = y;
  }
}

void ExpectSameAsReference(int32_t length, double m, const HarmonicSettings* h) {
  GuardedArray<double> got(length, kSentinel);
  std::vector<double> expected(length);
  SynthesizeHarmonicSum(length, m, h, got.data());
  ReferenceSum(length, m, h, expected.data());
  for (int32_t n = 0; n < length; ++n)
    ASSERT_TRUE(SameBits(got[n], expected[n])) << "length " << length << " sample " << n;
  EXPECT_TRUE(got.GuardsIntact());
}

TEST(HarmonicSum, BitIdenticalToThePlainSum) {
  // Mixed harmonics: some left out by On or A, fractional frequencies,
  // negative phases and offsets, large and small amplitudes.
  const HarmonicSettings h[kHarmonicCount] = {
      {1, 1.0, 50.0, 0.0, 0.0},       {1, 0.5, 100.0, 0.25, 90.0},
      {0, 1.0, 150.0, 0.5, 0.0},      {1, 0.0, 200.0, 9.0, 0.0},
      {2, 1.0, 250.0, 1.0, 0.0},      {1, 1e-3, 333.3, -0.125, -45.5},
      {1, 123.456, 1e4, 1e-9, 359.9}, {1, -0.7, 25.0, 0.0, 720.0},
      {1, 0.3, 0.0, 0.3, 30.0},       {1, 1e-300, 1e9, -3.0, 1e6},
  };
  for (int32_t length : {1, 2, 7, 511, 512, 513, 1024, 1025, 5003, 20000})
    ExpectSameAsReference(length, 50.0, h);
  // Fundamentals with and without an exact reciprocal, of either sign and at
  // the ends of the exponent range.
  for (double m : {1.0, 2.0, 0.5, -4.0, 3.0, 0.1, -25.0, 0.0, std::ldexp(1.0, 1023),
                   std::ldexp(1.0, -1022), std::ldexp(1.0, -1074), 1e308})
    ExpectSameAsReference(1025, m, h);
}

TEST(HarmonicSum, NoHarmonicTakingPartWritesZeros) {
  HarmonicSettings h[kHarmonicCount] = {};
  h[0] = HarmonicSettings{0, 1.0, 50.0, 0.5, 0.0};    // off
  h[1] = HarmonicSettings{1, 0.0, 50.0, 0.5, 0.0};    // amplitude 0
  GuardedArray<double> buffer(3000, kSentinel);
  SynthesizeHarmonicSum(3000, 50.0, h, buffer.data());
  for (int n = 0; n < 3000; ++n) ASSERT_TRUE(SameBits(buffer[n], 0.0)) << n;
  EXPECT_TRUE(buffer.GuardsIntact());
}

// One harmonic at the fundamental is the sine of the same settings (to
// rounding: the two form their phases in different orders); its offset is
// added once per sample.
TEST(HarmonicSum, OneHarmonicIsASineAndItsOffsetAddsOnce) {
  HarmonicSettings h[kHarmonicCount] = {};
  h[0] = HarmonicSettings{1, 1.0, 50.0, 0.0, 0.0};
  h[1] = HarmonicSettings{0, 1.0, 75.0, 0.0, 0.0};
  GuardedArray<double> sum(20000, kSentinel), sine(20000, kSentinel);
  SynthesizeHarmonicSum(20000, 50.0, h, sum.data());
  SynthesizeSine(20000, 50.0, WaveSettings{50.0, 1.0, 0.0, 0.0}, sine.data());
  for (int n = 0; n < 20000; ++n) ASSERT_NEAR(sum[n], sine[n], 1e-12) << n;

  h[0].offset = 0.5;
  SynthesizeHarmonicSum(20000, 50.0, h, sum.data());
  for (int n = 0; n < 20000; ++n) ASSERT_NEAR(sum[n] - sine[n], 0.5, 1e-12) << n;
}

}  // namespace
}  // namespace zelmor::generator
