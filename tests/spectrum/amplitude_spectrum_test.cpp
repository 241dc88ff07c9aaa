#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/testing.h"
#include "library/zelmor.h"

using zelmor::testing::GuardedArray;
using zelmor::testing::SameBits;

namespace {

constexpr double kSentinel = -777.0;
constexpr float kFloatSentinel = -777.0f;
constexpr int32_t kIntSentinel = -777;

// One call with every output sentinel-filled; the spectrum has room for
// `room` entries so a test can see where the writes stop.
struct Call {
  explicit Call(size_t room) : spectrum(room, kSentinel) {}
  GuardedArray<double> spectrum;
  GuardedArray<double> maximum{1, kSentinel};
  GuardedArray<float> peakFrequency{1, kFloatSentinel};
  GuardedArray<int32_t> peakPhase{1, kIntSentinel};
  GuardedArray<double> dc{1, kSentinel};

  int32_t Run(const std::vector<double>& re, const std::vector<double>& im, int32_t points,
              float divisor, int32_t type, int32_t samples, double step) {
    return AccountSpectr(re.data(), im.data(), spectrum.data(), points, divisor, type,
                         maximum.data(), peakFrequency.data(), peakPhase.data(), samples,
                         dc.data(), step);
  }
  bool GuardsIntact() const {
    return spectrum.GuardsIntact() && maximum.GuardsIntact() && peakFrequency.GuardsIntact() &&
           peakPhase.GuardsIntact() && dc.GuardsIntact();
  }
};

// The transform of 3 sin(2 pi 2n / 8) + 0.5: line 2 holds -12i, its mirror
// +12i, line 0 the sum 4.
struct EightPointSine {
  std::vector<double> re{4.0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<double> im{0, 0, -12.0, 0, 0, 0, 12.0, 0};
};

}  // namespace

TEST(AccountSpectr, EightPointSineScaledPerTypeCode) {
  struct Case { int32_t type; double amplitude; };
  for (Case c : {Case{5, 3.0}, Case{2, 3.0}, Case{15, 3.0}, Case{0, 6.0}, Case{1, 6.0},
                 Case{14, 12.0 * (0.25 * 0.707)}}) {
    EightPointSine t;
    Call call(8);
    EXPECT_EQ(call.Run(t.re, t.im, 8, 1.0f, c.type, 8, 0.1), 0);
    // H = 4: lines 1 to 3 written, line 0 zeroed, the rest untouched.
    EXPECT_EQ(call.spectrum[0], 0.0);
    EXPECT_EQ(call.spectrum[1], 0.0);
    EXPECT_TRUE(SameBits(call.spectrum[2], c.amplitude)) << c.type << ": " << call.spectrum[2];
    EXPECT_EQ(call.spectrum[3], 0.0);
    for (size_t k = 4; k < 8; ++k) EXPECT_EQ(call.spectrum[k], kSentinel) << k;
    EXPECT_TRUE(SameBits(call.maximum[0], c.amplitude));
    EXPECT_TRUE(SameBits(call.peakFrequency[0], static_cast<float>(2 * 0.1)));
    EXPECT_EQ(call.peakPhase[0], 0);
    EXPECT_EQ(call.dc[0], 0.5);  // whatever the type code and divisor
    EXPECT_TRUE(call.GuardsIntact());
  }
  EXPECT_NEAR(12.0 * (0.25 * 0.707), 2.121, 1e-15);
}

TEST(AccountSpectr, PeakPhaseOfCosineAndDelayedSine) {
  struct Case { double re2, im2; int32_t phase; };
  for (Case c : {Case{12.0, 0.0, 90}, Case{-12.0, 0.0, 270}, Case{0.0, 12.0, 180}}) {
    std::vector<double> re{0, 0, c.re2, 0, 0, 0, c.re2, 0}, im{0, 0, c.im2, 0, 0, 0, -c.im2, 0};
    Call call(4);
    call.Run(re, im, 8, 1.0f, 5, 8, 1.0);
    EXPECT_EQ(call.spectrum[2], 3.0);
    EXPECT_EQ(call.peakPhase[0], c.phase);
  }
}

TEST(AccountSpectr, PeakIsTheLowestLineHoldingTheMaximum) {
  // Lines 3 and 5 tie; a NaN line (line 2) neither becomes nor hides the peak.
  const double nan = std::nan("");
  std::vector<double> re(16, 0.0), im(16, 0.0);
  re[2] = nan;
  im[3] = -40.0;  // a sine: phase 0
  re[5] = 40.0;   // a cosine, as strong: loses the tie
  re[6] = 39.0;
  Call call(8);
  call.Run(re, im, 16, 1.0f, 5, 16, 2.5);
  EXPECT_TRUE(std::isnan(call.spectrum[2]));
  EXPECT_EQ(call.spectrum[3], 5.0);
  EXPECT_EQ(call.spectrum[5], 5.0);
  EXPECT_EQ(call.maximum[0], 5.0);
  EXPECT_EQ(call.peakFrequency[0], 7.5f);
  EXPECT_EQ(call.peakPhase[0], 0);
}

TEST(AccountSpectr, ScaleTakesTheIntegerQuotientOfSamplesByLines) {
  // 1024 points over 1500 samples: H = 512, q = 2, scale 2/1500 (not 2/1024).
  std::vector<double> re(1024, 0.0), im(1024, 0.0);
  im[100] = -750.0;
  Call call(1024);
  call.Run(re, im, 1024, 0.3f, 5, 1500, 1.0);
  const double scale = 2.0 / 1500.0 / static_cast<double>(0.3f);
  EXPECT_TRUE(SameBits(call.spectrum[100], 750.0 * scale));
  EXPECT_NEAR(call.spectrum[100], 1.0 / 0.3, 1e-6);
  for (size_t k = 1; k < 512; ++k) ASSERT_NE(call.spectrum[k], kSentinel) << k;
  for (size_t k = 512; k < 1024; ++k) ASSERT_EQ(call.spectrum[k], kSentinel) << k;

  // Fewer samples than points: H = 500, a stronger line at 600 is never seen.
  im[600] = -5000.0;
  Call fewer(1024);
  fewer.Run(re, im, 1024, 1.0f, 5, 1000, 1.0);
  EXPECT_EQ(fewer.peakFrequency[0], 100.0f);
  EXPECT_EQ(fewer.spectrum[499], 0.0);
  EXPECT_EQ(fewer.spectrum[500], kSentinel);
  EXPECT_TRUE(fewer.GuardsIntact());

  // A quotient other than 2, so a scale that ignored it would show: 256
  // points over 1500 samples, H = 128, q = 11.
  std::vector<double> re256(256, 0.0), im256(256, 0.0);
  im256[40] = -750.0;
  Call eleven(256);
  eleven.Run(re256, im256, 256, 1.0f, 5, 1500, 1.0);
  EXPECT_TRUE(SameBits(eleven.spectrum[40], 750.0 * (11.0 / 1500.0 / 1.0)));
  EXPECT_EQ(eleven.spectrum[128], kSentinel);
  EXPECT_TRUE(eleven.GuardsIntact());
}

TEST(AccountSpectr, WeakPeakLineHasPhaseZero) {
  // The phase is withheld below magnitude 1 in transform units, however large
  // the scaled amplitude.
  struct Case { double re2; int32_t phase; };
  for (Case c : {Case{0.999, 0}, Case{1.0, 90}, Case{-1.5, 270}}) {
    std::vector<double> re{0, 0, c.re2, 0, 0, 0, 0, 0}, im(8, 0.0);
    Call call(4);
    call.Run(re, im, 8, 1e-6f, 5, 8, 1.0);
    EXPECT_GT(call.maximum[0], 1000.0);
    EXPECT_EQ(call.peakPhase[0], c.phase) << c.re2;
  }
}

TEST(AccountSpectr, FewerThanTwoLinesWritesOnlyZeroAndTheDcLevel) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case { int32_t points, samples; double dc; };
  for (Case c : {Case{3, 8, 5.0 / 8}, Case{8, 3, 5.0 / 3}, Case{1, 1, 5.0},
                 Case{-8, 8, 5.0 / 8}, Case{8, 0, inf}, Case{8, -4, 5.0 / -4}}) {
    std::vector<double> re(8, 5.0), im(8, 1.0);
    Call call(4);
    EXPECT_EQ(call.Run(re, im, c.points, 1.0f, 5, c.samples, 1.0), 0);
    EXPECT_EQ(call.spectrum[0], 0.0);
    for (size_t k = 1; k < 4; ++k) EXPECT_EQ(call.spectrum[k], kSentinel);
    EXPECT_EQ(call.maximum[0], 0.0);
    EXPECT_EQ(call.dc[0], c.dc) << c.points << " " << c.samples;
    EXPECT_EQ(call.peakFrequency[0], kFloatSentinel);
    EXPECT_EQ(call.peakPhase[0], kIntSentinel);
    EXPECT_TRUE(call.GuardsIntact());
  }
}

TEST(AccountSpectr, DivisorOutsideThePositiveNumbers) {
  // Negative: the maximum stays 0 and the first zero line is the peak; with
  // no zero line there is no peak and the peak cells keep their contents.
  std::vector<double> re{0, 3.0, 0.0, 4.0, 0, 0, 0, 0}, im(8, 0.0);
  Call negative(4);
  negative.Run(re, im, 8, -1.0f, 5, 8, 1.0);
  EXPECT_EQ(negative.spectrum[1], -0.75);
  EXPECT_EQ(negative.maximum[0], 0.0);
  EXPECT_EQ(negative.peakFrequency[0], 2.0f);
  EXPECT_EQ(negative.peakPhase[0], 0);

  re[2] = 1.0;
  Call noZero(4);
  noZero.Run(re, im, 8, -1.0f, 5, 8, 1.0);
  EXPECT_EQ(noZero.maximum[0], 0.0);
  EXPECT_EQ(noZero.peakFrequency[0], kFloatSentinel);
  EXPECT_EQ(noZero.peakPhase[0], kIntSentinel);

  // Zero: amplitudes are infinite (NaN for a zero line) and the first
  // infinite line is the peak.
  re[2] = 0.0;
  Call zero(4);
  zero.Run(re, im, 8, 0.0f, 5, 8, 1.0);
  EXPECT_TRUE(std::isinf(zero.spectrum[1]));
  EXPECT_TRUE(std::isnan(zero.spectrum[2]));
  EXPECT_TRUE(std::isinf(zero.maximum[0]));
  EXPECT_EQ(zero.peakFrequency[0], 1.0f);
  EXPECT_EQ(zero.peakPhase[0], 90);
}
