// The single waveforms: sine phases, and the run boundaries of the meander
// and the saw, on host arrays guarded by sentinels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "generator/synthesis.h"
#include "library/crt_math.h"
#include "library/numeric.h"
#include "tests/support/testing.h"

namespace zelmor::generator {
namespace {

using testing::GuardedArray;
using testing::SameBits;

constexpr double kSentinel = -12345.678;

WaveSettings Wave(double f, double a, double s, double p) { return WaveSettings{f, a, s, p}; }

// Entries [from, to] (inclusive) hold `value` bit for bit.
struct Run {
  int32_t from;
  int32_t to;
  double value;
};

void ExpectRuns(const GuardedArray<double>& buffer, const std::vector<Run>& runs, const char* what) {
  std::vector<bool> covered(buffer.size(), false);
  for (const Run& r : runs) {
    for (int32_t i = r.from; i <= r.to; ++i) {
      covered[i] = true;
      ASSERT_TRUE(SameBits(buffer[i], r.value)) << what << ": sample " << i << " is " << buffer[i];
    }
  }
  for (size_t i = 0; i < buffer.size(); ++i)
    if (!covered[i]) {
      ASSERT_TRUE(SameBits(buffer[i], kSentinel)) << what << ": sample " << i << " written";
    }
  EXPECT_TRUE(buffer.GuardsIntact()) << what;
}

TEST(Sine, OnePeriodAtTheFundamental) {
  GuardedArray<double> buffer(20000, kSentinel);
  SynthesizeSine(20000, 50.0, Wave(50, 1.0, 0, 0), buffer.data());
  EXPECT_EQ(buffer[0], 0.0);
  EXPECT_NEAR(buffer[5000], 1.0, 1e-12);
  EXPECT_NEAR(buffer[10000], 0.0, 1e-10);
  EXPECT_NEAR(buffer[15000], -1.0, 1e-12);
  // Each phase is computed from its index, so the last sample carries no
  // accumulated rounding.
  const double step = ((6.28318530716 / 20000.0) * 50.0) / 50.0;
  EXPECT_TRUE(SameBits(buffer[19999], CrtSin(19999.0 * step + 0.0) * 1.0 + 0.0));
  EXPECT_TRUE(buffer.GuardsIntact());
}

TEST(Sine, PhaseAmplitudeOffsetAndHarmonicFrequency) {
  GuardedArray<double> buffer(20000, kSentinel);
  SynthesizeSine(20000, 50.0, Wave(50, 1.0, 0, 90), buffer.data());
  EXPECT_TRUE(SameBits(buffer[0], 1.0));  // 90 degrees of the host's 2π is 1.0 exactly

  SynthesizeSine(20000, 50.0, Wave(100, 0.25, 0.5, 0), buffer.data());
  EXPECT_NEAR(buffer[2500], 0.75, 1e-12);   // two cycles: a quarter of one is 2500 samples
  EXPECT_NEAR(buffer[7500], 0.25, 1e-12);
  EXPECT_NEAR(buffer[12500], 0.75, 1e-12);
  for (int n = 0; n < 20000; ++n) ASSERT_NEAR(buffer[n], buffer[(n + 10000) % 20000], 1e-9);
  EXPECT_TRUE(buffer.GuardsIntact());
}

// The steps of the meander, transcribed plainly (every period walked, every
// run written in full), for comparison with the kernel.
void ReferenceMeander(int32_t length, double fundamental, const WaveSettings& w, double* out) {
  const double high = w.offset + w.amplitude;
  const double low = w.offset - w.amplitude;
  auto put = [&](int64_t i, double v) { if (i >= 0 && i < length) out[i] = v; };
  if (w.share == 0.0) { for (int i = 0; i < length; ++i) out[i] = low; return; }
  if (w.share == 360.0) { for (int i = 0; i < length; ++i) out[i] = high; return; }
  const double L = (static_cast<double>(length) / w.frequency) * fundamental;
  const int32_t H = TruncToInt32(w.share * L) / 360;
  double t = 0.0;
  do {
    const int64_t i0 = TruncToInt32(t);
    const int64_t i1 = TruncToInt32(H + t);
    int64_t next;
    if (i0 <= i1) {
      for (int64_t i = i0; i <= i1; ++i) put(i, high);
      next = i1 + 1;
    } else {
      next = i0;
    }
    t = t + L;
    const int64_t i2 = TruncToInt32(t);
    for (int64_t i = next; i < i2; ++i) put(i, low);
  } while (length > t);
}

struct RunCase {
  const char* what;
  int32_t length;
  double fundamental;
  WaveSettings wave;
  std::vector<Run> runs;
};

TEST(Meander, RunBoundaries) {
  const double hi = 1.0, lo = -1.0;
  const RunCase cases[] = {
      {"half share: H + 1 high samples", 1000, 50, Wave(50, 1, 0, 180), {{0, 500, hi}, {501, 999, lo}}},
      {"share 0: all low", 1000, 50, Wave(50, 1, 0, 0), {{0, 999, lo}}},
      {"share 360: all high", 1000, 50, Wave(50, 1, 0, 360), {{0, 999, hi}}},
      {"share 0 ignores a frequency of 0", 10, 50, Wave(0, 1, 0.5, 0), {{0, 9, -0.5}}},
      {"two periods", 1000, 50, Wave(100, 1, 0, 180),
       {{0, 250, hi}, {251, 499, lo}, {500, 750, hi}, {751, 999, lo}}},
      {"offset moves both levels", 4, 1, Wave(1, 0.25, 2, 90), {{0, 1, 2.25}, {2, 3, 1.75}}},
      {"a non-whole period spreads its fractions", 1000, 1, Wave(3, 1, 0, 90),
       {{0, 83, hi}, {84, 332, lo}, {333, 416, hi}, {417, 665, lo}, {666, 749, hi}, {750, 999, lo}}},
      // Six periods of 1000/6 add up to just below 1000: a seventh period
      // starts at the last sample and makes it high.
      {"accumulated periods end short of the buffer", 1000, 1, Wave(6, 1, 0, 180),
       {{0, 83, hi}, {84, 165, lo}, {166, 249, hi}, {250, 332, lo}, {333, 416, hi}, {417, 499, lo},
        {500, 583, hi}, {584, 665, lo}, {666, 749, hi}, {750, 832, lo}, {833, 916, hi},
        {917, 998, lo}, {999, 999, hi}}},
      {"a tiny share still gives one high sample", 10, 1, Wave(1, 1, 0, 1), {{0, 0, hi}, {1, 9, lo}}},
      {"a negative share: no high run", 10, 1, Wave(1, 1, 0, -90), {{0, 9, lo}}},
      {"a share above 360: high throughout", 1000, 1, Wave(2, 1, 0, 720), {{0, 999, hi}}},
      {"a period longer than the buffer: one cut run", 100, 1, Wave(0.5, 1, 0, 180),
       {{0, 99, hi}}},
      {"frequency 0: infinite period, no run", 100, 50, Wave(0, 1, 0, 180), {}},
      {"negative frequency: no drawable period", 100, 50, Wave(-50, 1, 0, 180), {}},
      {"fundamental 0: no drawable period", 100, 0, Wave(50, 1, 0, 180), {}},
      {"frequency and fundamental 0", 100, 0, Wave(0, 1, 0, 180), {}},
      // Periods shorter than one sample start one in every sample; the last
      // one starting there decides it.
      {"a period under one sample: all high", 100, 1, Wave(1000, 1, 0, 180), {{0, 99, hi}}},
      {"a frequency four times the fundamental in two samples", 2, 50, Wave(200, 1, 0, 180),
       {{0, 1, hi}}},
      {"a period under one sample, share above 360", 10, 1, Wave(20, 1, 0, 1e6), {{0, 9, hi}}},
      {"a period under one sample, H = -1: only sample 0 high", 10, 1, Wave(20, 1, 0, -1000),
       {{0, 0, hi}, {1, 9, lo}}},
      {"a period under one sample, H = -2: all low", 10, 1, Wave(20, 1, 0, -1500), {{0, 9, lo}}},
      {"a period under one sample, NaN share: all low", 10, 1,
       Wave(20, 1, 0, std::numeric_limits<double>::quiet_NaN()), {{0, 9, lo}}},
      {"a NaN frequency: no period", 10, 1, Wave(std::numeric_limits<double>::quiet_NaN(), 1, 0, 180),
       {}},
      {"negative frequency and fundamental: a positive period", 10, -1, Wave(-2, 1, 0, 180),
       {{0, 2, hi}, {3, 4, lo}, {5, 7, hi}, {8, 9, lo}}},
  };
  for (const RunCase& c : cases) {
    GuardedArray<double> buffer(c.length, kSentinel);
    SynthesizeMeander(c.length, c.fundamental, c.wave, buffer.data());
    ExpectRuns(buffer, c.runs, c.what);
  }
}

// The steps of the saw, transcribed plainly.
void ReferenceSaw(int32_t length, double fundamental, const WaveSettings& w, double* out) {
  const double a = w.amplitude, s = w.offset;
  auto put = [&](int64_t i, double v) { if (i >= 0 && i < length) out[i] = v; };
  if (w.share == 0.0 || w.share == 360.0) {
    const bool falling = w.share == 0.0;
    double v = falling ? s + a : s - a;
    out[0] = v;
    for (int n = 1; n < length; ++n) {
      v = falling ? v - (2 * a) / length : v + (2 * a) / length;
      out[n] = v;
    }
    return;
  }
  const double L = (static_cast<double>(length) / w.frequency) * fundamental;
  const int32_t U = TruncToInt32(w.share * L) / 360;
  const double rise = (2 * a) / U;
  const double fall = (2 * a) / (L - U);
  double t = 0.0;
  do {
    int64_t i = TruncToInt32(t);
    int64_t e = TruncToInt32(U + t);
    double v = s - a;
    while (i < e) { put(i, v); i = i + 1; v = v + rise; }
    t = t + L;
    e = TruncToInt32(t);
    while (i < e) { put(i, v); i = i + 1; v = v - fall; }
  } while (length > t);
}

TEST(Saw, HalfShareRisesThenFalls) {
  GuardedArray<double> buffer(1000, kSentinel);
  SynthesizeSaw(1000, 50, Wave(50, 1, 0, 180), buffer.data());
  EXPECT_TRUE(SameBits(buffer[0], -1.0));
  double v = -1.0;
  for (int i = 1; i < 500; ++i) {
    v = v + 2.0 / 500;
    ASSERT_TRUE(SameBits(buffer[i], v)) << i;
  }
  EXPECT_NEAR(buffer[500], 1.0, 1e-12);  // the value after 500 rises starts the fall
  for (int i = 501; i < 1000; ++i) ASSERT_NEAR(buffer[i - 1] - buffer[i], 2.0 / 500, 1e-12) << i;
  EXPECT_NEAR(buffer[999], -1.0 + 2.0 / 500, 1e-12);
  EXPECT_TRUE(buffer.GuardsIntact());
}

TEST(Saw, WholeBufferRampsIgnoreTheFrequency) {
  for (double share : {0.0, 360.0}) {
    for (double f : {100.0, 0.0, -5.0}) {  // F = 2M would make two ramps if it counted
      GuardedArray<double> buffer(1000, kSentinel);
      SynthesizeSaw(1000, 50, Wave(f, 1, 0.5, share), buffer.data());
      const bool falling = share == 0.0;
      double v = falling ? 1.5 : -0.5;
      ASSERT_TRUE(SameBits(buffer[0], v));
      for (int i = 1; i < 1000; ++i) {
        v = falling ? v - 2.0 / 1000 : v + 2.0 / 1000;
        ASSERT_TRUE(SameBits(buffer[i], v)) << share << " " << i;
      }
      EXPECT_TRUE(buffer.GuardsIntact());
    }
  }
}

TEST(Saw, EdgePeriods) {
  {
    // A rising share below one sample: the fall starts at S - A.
    GuardedArray<double> buffer(1000, kSentinel);
    SynthesizeSaw(1000, 50, Wave(50, 1, 0, 0.1), buffer.data());
    EXPECT_TRUE(SameBits(buffer[0], -1.0));
    EXPECT_TRUE(SameBits(buffer[1], -1.0 - 2.0 / 1000));
  }
  // No period with a meaning: nothing written at all.
  const struct { double f, m; } none[] = {
      {0, 50}, {-50, 50}, {50, 0}, {std::numeric_limits<double>::quiet_NaN(), 1}};
  for (auto c : none) {
    GuardedArray<double> buffer(100, kSentinel);
    SynthesizeSaw(100, c.m, Wave(c.f, 1, 0, 180), buffer.data());
    ExpectRuns(buffer, {}, "no period");
  }
  // A period under one sample: a period restarts at S - A in every sample,
  // whatever the rising share (U of 0, above 0 from a share beyond 360,
  // negative, or the indefinite value from NaN).
  const struct { double f, p; } sub[] = {
      {1e6, 180}, {200, 180}, {200, 0.1}, {200, 1e6}, {200, -1000},
      {200, std::numeric_limits<double>::quiet_NaN()}};
  for (auto c : sub) {
    GuardedArray<double> buffer(100, kSentinel);
    SynthesizeSaw(100, 1, Wave(c.f, 1, 0.25, c.p), buffer.data());
    ExpectRuns(buffer, {{0, 99, -0.75}}, "a period under one sample");
  }
}

// The kernels stop long runs at the next period's start where that period
// redraws them; every result must equal the plain transcription, including
// shares outside 0 to 360 and periods that do not divide the buffer.
TEST(MeanderAndSaw, AgreeWithThePlainSteps) {
  std::mt19937 random(777);
  std::uniform_int_distribution<int32_t> length(1, 3000);
  std::uniform_real_distribution<double> frequency(0.05, 400.0);
  std::uniform_real_distribution<double> share(-400.0, 1500.0);
  std::uniform_int_distribution<int> rounding(0, 2);
  // Every fourth trial has a period under one sample (down to a hundredth),
  // with shares wide enough to give high runs of -1 and below.
  std::uniform_real_distribution<double> subSample(0.01, 1.0);
  std::uniform_real_distribution<double> wideShare(-3000.0, 3000.0);
  for (int trial = 0; trial < 2000; ++trial) {
    const int32_t n = length(random);
    WaveSettings w = Wave(frequency(random), 0.75, -0.125, share(random));
    if (rounding(random) == 0) w.frequency = std::floor(w.frequency) + 1;
    if (rounding(random) == 0) w.share = std::floor(w.share);
    const double m = 1.0 + (trial % 3);
    if (trial % 4 == 3) {
      w.frequency = (static_cast<double>(n) * m) / subSample(random);
      w.share = wideShare(random);
    }
    const double L = (static_cast<double>(n) / w.frequency) * m;
    if (!(L > 0.0)) continue;
    for (int kind = 0; kind < 2; ++kind) {
      GuardedArray<double> got(n, kSentinel);
      std::vector<double> expected(n, kSentinel);
      if (kind == 0) {
        SynthesizeMeander(n, m, w, got.data());
        ReferenceMeander(n, m, w, expected.data());
      } else {
        SynthesizeSaw(n, m, w, got.data());
        ReferenceSaw(n, m, w, expected.data());
      }
      for (int32_t i = 0; i < n; ++i)
        ASSERT_TRUE(SameBits(got[i], expected[i]))
            << (kind ? "saw" : "meander") << " trial " << trial << " n " << n << " f " << w.frequency
            << " p " << w.share << " sample " << i;
      ASSERT_TRUE(got.GuardsIntact());
    }
  }
}

// A share of millions of degrees with a short period makes every period's run
// span the whole buffer; the work must stay linear in the buffer.
TEST(MeanderAndSaw, HugeShareStaysLinear) {
  const int32_t n = 1000000;
  GuardedArray<double> buffer(n, kSentinel);
  SynthesizeMeander(n, 1.0, Wave(n, 1, 0, 2e9), buffer.data());  // L = 1, H = 5555555
  for (int32_t i = 0; i < n; ++i) ASSERT_EQ(buffer[i], 1.0) << i;
  SynthesizeSaw(n, 1.0, Wave(n / 2, 1, 0, 1e9), buffer.data());   // L = 2, U = 5555555
  const double rise = 2.0 / 5555555;
  for (int32_t i = 0; i < n; i += 2) {
    ASSERT_TRUE(SameBits(buffer[i], -1.0)) << i;
    ASSERT_TRUE(SameBits(buffer[i + 1], -1.0 + rise)) << i;
  }
  EXPECT_TRUE(buffer.GuardsIntact());
}

// Periods of a millionth of a sample would take 10^12 steps of the walk, and
// one of 1e-300 samples would never leave t = 0 (adding L to t no longer
// changes it once t is about 1e-284); both are filled in one pass.
TEST(MeanderAndSaw, PeriodsFarUnderOneSampleStayLinear) {
  const int32_t n = 1000000;
  GuardedArray<double> buffer(n, kSentinel);
  for (double f : {1e12, 1e306}) {
    SynthesizeMeander(n, 1.0, Wave(f, 1, 0, 180), buffer.data());
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(buffer[i], 1.0) << f << " " << i;
    SynthesizeSaw(n, 1.0, Wave(f, 1, 0.5, 180), buffer.data());
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(buffer[i], -0.5) << f << " " << i;
  }
  EXPECT_TRUE(buffer.GuardsIntact());
}

TEST(Kernels, NonPositiveLengthWritesNothing) {
  HarmonicSettings harmonics[kHarmonicCount] = {};
  harmonics[0] = HarmonicSettings{1, 1.0, 50.0, 0.0, 0.0};
  for (int32_t length : {0, -1, -1000, std::numeric_limits<int32_t>::min()}) {
    GuardedArray<double> buffer(4, kSentinel);
    const WaveSettings w = Wave(50, 1, 0, 0);
    SynthesizeSine(length, 50, w, buffer.data());
    SynthesizeMeander(length, 50, w, buffer.data());
    SynthesizeSaw(length, 50, w, buffer.data());
    SynthesizeNoise(length, w, buffer.data());
    SynthesizeHarmonicSum(length, 50, harmonics, buffer.data());
    ExpectRuns(buffer, {}, "non-positive length");
  }
}

}  // namespace
}  // namespace zelmor::generator
