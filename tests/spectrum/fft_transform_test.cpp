// FFT: refusals, the small cases worked by hand, agreement with a direct DFT,
// and bit-for-bit agreement of every kernel with the plain stage-by-stage loop.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "spectrum/fft_internal.h"
#include "tests/support/fft_plain.h"
#include "tests/support/testing.h"
#include "library/zelmor.h"

namespace {

using zelmor::testing::GuardedArray;
using zelmor::testing::SameBits;
namespace fft = zelmor::fft;

constexpr double kSentinel = -7.25e300;

double Sin(double x) { return sin(x); }
double Cos(double x) { return cos(x); }

int32_t Plain(std::vector<double>& re, std::vector<double>& im, int32_t count, int32_t direction) {
  return fft::PlainTransform(re.data(), im.data(), count, direction, Sin, Cos);
}

// The count test reads as "is the base-2 logarithm a whole number".
bool LogarithmIsWhole(int32_t count) {
  const double l = log2(static_cast<double>(count));
  return !isnan(l) && !isinf(l) && l == trunc(l);
}

struct Pair {
  GuardedArray<double> re, im;
  Pair(size_t n, const std::vector<double>& r, const std::vector<double>& i)
      : re(n, kSentinel), im(n, kSentinel) {
    for (size_t k = 0; k < n; ++k) {
      re[k] = r[k];
      im[k] = i[k];
    }
  }
};

// The first index where the transform and the plain loop differ, or -1.
long FirstDifference(const Pair& got, const std::vector<double>& re, const std::vector<double>& im) {
  for (size_t k = 0; k < re.size(); ++k)
    if (!SameBits(got.re[k], re[k]) || !SameBits(got.im[k], im[k])) return static_cast<long>(k);
  return -1;
}

std::vector<fft::Kernel> AvailableKernels() {
  std::vector<fft::Kernel> kernels;
  for (fft::Kernel k : {fft::Kernel::kSse2, fft::Kernel::kAvx2, fft::Kernel::kAvx512})
    if (fft::KernelAvailable(k)) kernels.push_back(k);
  return kernels;
}

void RandomFill(std::mt19937_64& rng, std::vector<double>& v) {
  std::uniform_real_distribution<double> dist(-1000.0, 1000.0);
  for (double& x : v) x = dist(rng);
}

TEST(Fft, RefusedCountsLeaveBothArraysUntouched) {
  for (int32_t count : {0, -1, -8, 3, 6, 1000, 1023, 1025, (1 << 30) + 1, INT32_MAX, INT32_MIN,
                        -(1 << 30)}) {
    GuardedArray<double> re(64, kSentinel), im(64, kSentinel);
    re.Fill(1.5);
    im.Fill(-2.5);
    EXPECT_EQ(FFT(re.data(), im.data(), count, 1), -1) << count;
    for (size_t k = 0; k < 64; ++k) {
      ASSERT_TRUE(SameBits(re[k], 1.5)) << count;
      ASSERT_TRUE(SameBits(im[k], -2.5)) << count;
    }
    EXPECT_TRUE(re.GuardsIntact() && im.GuardsIntact()) << count;
  }
}

TEST(Fft, PowerOfTwoTestMatchesTheLogarithmReading) {
  std::vector<int32_t> counts = {0, 1, 2, -1, -2, INT32_MIN, INT32_MAX, INT32_MIN + 1};
  for (int k = 0; k <= 30; ++k) {
    const int64_t p = int64_t{1} << k;
    for (int64_t c : {p - 1, p, p + 1, -p}) counts.push_back(static_cast<int32_t>(c));
  }
  std::mt19937 rng(5);
  for (int k = 0; k < 10000; ++k) counts.push_back(static_cast<int32_t>(rng()));
  for (int32_t c : counts) EXPECT_EQ(fft::IsPowerOfTwo(c), LogarithmIsWhole(c)) << c;
}

TEST(Fft, OnePointIsLeftAsItIs) {
  for (int32_t direction : {1, -1, 0}) {
    GuardedArray<double> re(1, kSentinel), im(1, kSentinel);
    re[0] = -0.0;
    im[0] = 3.75;
    EXPECT_EQ(FFT(re.data(), im.data(), 1, direction), 0);
    EXPECT_TRUE(SameBits(re[0], -0.0));
    EXPECT_TRUE(SameBits(im[0], 3.75));
    EXPECT_TRUE(re.GuardsIntact() && im.GuardsIntact());
  }
}

TEST(Fft, TwoPointsGiveSumAndDifference) {
  GuardedArray<double> re(2, kSentinel), im(2, kSentinel);
  re[0] = 3.0; re[1] = 1.25;
  im[0] = -2.0; im[1] = 0.5;
  EXPECT_EQ(FFT(re.data(), im.data(), 2, 1), 0);
  EXPECT_EQ(re[0], 4.25);
  EXPECT_EQ(re[1], 1.75);
  EXPECT_EQ(im[0], -1.5);
  EXPECT_EQ(im[1], -2.5);
  EXPECT_TRUE(re.GuardsIntact() && im.GuardsIntact());
}

TEST(Fft, ImpulseAndConstant) {
  for (int32_t n : {4, 64, 4096}) {
    std::vector<double> re(n, 0.0), im(n, 0.0);
    re[0] = 1.0;
    ASSERT_EQ(FFT(re.data(), im.data(), n, 1), 0);
    for (int32_t k = 0; k < n; ++k) {
      ASSERT_EQ(re[k], 1.0) << n << " " << k;
      ASSERT_EQ(im[k], 0.0) << n << " " << k;
    }
    std::fill(re.begin(), re.end(), 1.0);
    std::fill(im.begin(), im.end(), 0.0);
    ASSERT_EQ(FFT(re.data(), im.data(), n, 1), 0);
    EXPECT_EQ(re[0], n);
    EXPECT_EQ(im[0], 0.0);
    for (int32_t k = 1; k < n; ++k) {
      ASSERT_LT(fabs(re[k]), 1e-9 * n) << n << " " << k;
      ASSERT_LT(fabs(im[k]), 1e-9 * n) << n << " " << k;
    }
  }
}

// A direct DFT in long double with the full-precision pi: the transform
// differs only by the effect of its 11-digit pi.
TEST(Fft, AgreesWithADirectTransform) {
  std::mt19937_64 rng(11);
  for (int32_t n : {8, 128, 1024}) {
    std::vector<double> re(n), im(n);
    RandomFill(rng, re);
    RandomFill(rng, im);
    for (int32_t direction : {1, -1}) {
      std::vector<double> fr = re, fi = im;
      ASSERT_EQ(FFT(fr.data(), fi.data(), n, direction), 0);
      double scale = 0.0;
      for (int32_t k = 0; k < n; ++k) scale += fabs(re[k]) + fabs(im[k]);
      const long double pi = 3.141592653589793238462643383279502884L;
      double worst = 0.0;
      for (int32_t k = 0; k < n; ++k) {
        long double sr = 0.0L, si = 0.0L;
        for (int32_t j = 0; j < n; ++j) {
          const long double a = -direction * 2.0L * pi * ((static_cast<int64_t>(j) * k) % n) / n;
          sr += re[j] * cosl(a) - im[j] * sinl(a);
          si += re[j] * sinl(a) + im[j] * cosl(a);
        }
        worst = fmax(worst, fabs(static_cast<double>(sr - fr[k])));
        worst = fmax(worst, fabs(static_cast<double>(si - fi[k])));
      }
      EXPECT_LT(worst / scale, 1e-10) << n << " direction " << direction;
    }
  }
}

TEST(Fft, ForwardThenInverseGivesNTimesTheInput) {
  std::mt19937_64 rng(12);
  const int32_t n = 1 << 14;
  std::vector<double> re(n), im(n);
  RandomFill(rng, re);
  RandomFill(rng, im);
  std::vector<double> fr = re, fi = im;
  ASSERT_EQ(FFT(fr.data(), fi.data(), n, 1), 0);
  ASSERT_EQ(FFT(fr.data(), fi.data(), n, -1), 0);
  for (int32_t k = 0; k < n; ++k) {
    ASSERT_NEAR(fr[k], n * re[k], 1e-6 * n) << k;
    ASSERT_NEAR(fi[k], n * im[k], 1e-6 * n) << k;
  }
}

// Every size from 1 to 2^20, through the export and through every kernel this
// processor runs, against the plain loop, bit for bit; nothing is written
// outside the two arrays.
TEST(Fft, EveryKernelMatchesThePlainLoopBitForBit) {
  std::mt19937_64 rng(1);
  const std::vector<fft::Kernel> kernels = AvailableKernels();
  for (int log2n = 0; log2n <= 20; ++log2n) {
    const int32_t n = 1 << log2n;
    std::vector<double> re(n), im(n);
    RandomFill(rng, re);
    RandomFill(rng, im);
    // Direction 0 drops the sine, other values scale it; both stay exact.
    std::vector<int32_t> directions = {1, -1, 0};
    if (log2n <= 12) directions.insert(directions.end(), {3, -2, INT32_MIN});
    for (int32_t direction : directions) {
      std::vector<double> pr = re, pi = im;
      ASSERT_EQ(Plain(pr, pi, n, direction), 0);
      Pair viaExport(n, re, im);
      ASSERT_EQ(FFT(viaExport.re.data(), viaExport.im.data(), n, direction), 0);
      EXPECT_EQ(FirstDifference(viaExport, pr, pi), -1) << "2^" << log2n << " dir " << direction;
      EXPECT_TRUE(viaExport.re.GuardsIntact() && viaExport.im.GuardsIntact());
      fft::StageConstants constants;
      fft::MakeStageConstants(log2n, direction, &constants);
      for (fft::Kernel kernel : kernels) {
        Pair got(n, re, im);
        fft::RunKernel(kernel, got.re.data(), got.im.data(), constants);
        EXPECT_EQ(FirstDifference(got, pr, pi), -1)
            << "2^" << log2n << " dir " << direction << " kernel " << static_cast<int>(kernel);
        EXPECT_TRUE(got.re.GuardsIntact() && got.im.GuardsIntact());
      }
    }
  }
}

// The host's usual layout: both arrays in one block, ImagPart right after
// RealPart or a little further on, with guard cells around and between them.
// From 512 points on the head runs later stages beside its recurrence, in a
// pattern that depends on how far apart the rows lie in the cache, so the
// sizes around 4 KiB row spacings are taken in both layouts; none of it may
// change a bit or touch a cell outside the two arrays.
TEST(Fft, ArraysInOneBlockMatchThePlainLoopBitForBit) {
  std::mt19937_64 rng(3);
  const std::vector<fft::Kernel> kernels = AvailableKernels();
  for (int log2n : {8, 9, 10, 11, 12, 13, 14}) {
    const int32_t n = 1 << log2n;
    std::vector<double> re(n), im(n);
    RandomFill(rng, re);
    RandomFill(rng, im);
    std::vector<double> pr = re, pi = im;
    ASSERT_EQ(Plain(pr, pi, n, 1), 0);
    fft::StageConstants constants;
    fft::MakeStageConstants(log2n, 1, &constants);
    for (size_t gap : {size_t{0}, size_t{72}}) {
      for (fft::Kernel kernel : kernels) {
        GuardedArray<double> block(2 * n + gap, kSentinel);
        double* gotRe = block.data();
        double* gotIm = block.data() + n + gap;
        std::copy(re.begin(), re.end(), gotRe);
        std::copy(im.begin(), im.end(), gotIm);
        fft::RunKernel(kernel, gotRe, gotIm, constants);
        long first = -1;
        for (int32_t k = 0; k < n && first < 0; ++k)
          if (!SameBits(gotRe[k], pr[k]) || !SameBits(gotIm[k], pi[k])) first = k;
        EXPECT_EQ(first, -1) << "2^" << log2n << " gap " << gap << " kernel "
                             << static_cast<int>(kernel);
        bool gapIntact = true;
        for (size_t k = 0; k < gap; ++k) gapIntact = gapIntact && SameBits(gotRe[n + k], kSentinel);
        EXPECT_TRUE(gapIntact && block.GuardsIntact()) << "2^" << log2n << " gap " << gap;
      }
    }
  }
}

// The large sizes on four lanes and on eight, each transform called
// directly, from 2^13 points (the last size without middle passes) to 2^20,
// both layouts of the benchmark (ImagPart right after RealPart, or 576 bytes
// further), guards on both ends.
TEST(Fft, BothLaneWidthsOfTheLargeSizesMatchThePlainLoop) {
  if (!fft::KernelAvailable(fft::Kernel::kAvx2)) GTEST_SKIP() << "no AVX2";
  struct Form {
    const char* name;
    void (*transform)(double*, double*, const fft::StageConstants&);
  };
  std::vector<Form> forms = {{"four lanes", fft::TransformAvx2}};
  if (fft::KernelAvailable(fft::Kernel::kAvx512))
    forms.push_back({"eight lanes", fft::TransformAvx512});
  std::mt19937_64 rng(7);
  for (int log2n = 13; log2n <= 20; ++log2n) {
    const size_t n = size_t{1} << log2n;
    std::vector<double> re(n), im(n);
    RandomFill(rng, re);
    RandomFill(rng, im);
    for (int32_t direction : {1, -1}) {
      std::vector<double> pr = re, pi = im;
      ASSERT_EQ(Plain(pr, pi, static_cast<int32_t>(n), direction), 0);
      fft::StageConstants constants;
      fft::MakeStageConstants(log2n, direction, &constants);
      for (const Form& form : forms) {
        for (size_t gap : {size_t{0}, size_t{72}}) {
          // One block: guard, RealPart, gap, ImagPart, guard.
          std::vector<double> block(2 * n + gap + 2, kSentinel);
          double* r = block.data() + 1;
          double* i = r + n + gap;
          std::copy(re.begin(), re.end(), r);
          std::copy(im.begin(), im.end(), i);
          form.transform(r, i, constants);
          long first = -1;
          for (size_t k = 0; k < n && first < 0; ++k)
            if (!SameBits(r[k], pr[k]) || !SameBits(i[k], pi[k])) first = static_cast<long>(k);
          EXPECT_EQ(first, -1) << "2^" << log2n << " dir " << direction << " " << form.name
                               << " gap " << gap;
          EXPECT_TRUE(SameBits(block.front(), kSentinel) && SameBits(block.back(), kSentinel));
          for (size_t k = 0; k < gap; ++k) ASSERT_TRUE(SameBits(r[n + k], kSentinel));
        }
      }
    }
  }
}

// The kernel variable names a kernel only where the processor runs it; any
// other text, and no variable at all, leave the preferred one.
TEST(Fft, KernelVariableNamesOnlyAKernelTheProcessorRuns) {
  const fft::Kernel preferred = fft::PreferredKernel();
  const fft::Kernel avx2 = fft::KernelAvailable(fft::Kernel::kAvx2) ? fft::Kernel::kAvx2 : preferred;
  const struct {
    const char* request;
    fft::Kernel expected;
  } cases[] = {{nullptr, preferred},         {"", preferred},
               {"sse2", fft::Kernel::kSse2}, {"avx2", avx2},
               {"SSE2", preferred},          {"sse2 ", preferred},
               {"sse", preferred},           {"avx512", preferred}};
  for (const auto& c : cases)
    EXPECT_EQ(fft::KernelFor(c.request), c.expected) << (c.request ? c.request : "(unset)");
}

// Infinities and signed zeros go through the same operations, so every
// number agrees bit for bit and a NaN appears exactly where the plain loop has
// one. Which NaN payload survives x + y when both are NaN depends on the
// operand order the compiler picks for a commutative operation, which no
// source order fixes, so payloads are not compared.
long FirstDifferenceBesidesNanPayload(const Pair& got, const std::vector<double>& re,
                                      const std::vector<double>& im) {
  auto same = [](double a, double b) { return SameBits(a, b) || (isnan(a) && isnan(b)); };
  for (size_t k = 0; k < re.size(); ++k)
    if (!same(got.re[k], re[k]) || !same(got.im[k], im[k])) return static_cast<long>(k);
  return -1;
}

TEST(Fft, NonFiniteInputsPropagateAsInThePlainLoop) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nanA = std::numeric_limits<double>::quiet_NaN();
  const double nanB = -std::nan("0x5a5a");
  for (int log2n : {3, 6, 8, 10, 11, 12, 13, 17}) {
    const int32_t n = 1 << log2n;
    std::mt19937_64 rng(log2n);
    std::vector<double> re(n), im(n);
    RandomFill(rng, re);
    RandomFill(rng, im);
    const double specials[] = {inf, -inf, nanA, nanB, -0.0, 0.0};
    for (int k = 0; k < 24; ++k) {
      re[rng() % n] = specials[rng() % 6];
      im[rng() % n] = specials[rng() % 6];
    }
    std::vector<double> pr = re, pi = im;
    ASSERT_EQ(Plain(pr, pi, n, 1), 0);
    fft::StageConstants constants;
    fft::MakeStageConstants(log2n, 1, &constants);
    for (fft::Kernel kernel : AvailableKernels()) {
      Pair got(n, re, im);
      fft::RunKernel(kernel, got.re.data(), got.im.data(), constants);
      EXPECT_EQ(FirstDifferenceBesidesNanPayload(got, pr, pi), -1)
          << "2^" << log2n << " kernel " << static_cast<int>(kernel);
    }
  }
}

// The stage constants are the plain loop's: theta = 3.14159265358 / h.
TEST(Fft, StageConstantsUseTheElevenDigitPi) {
  fft::StageConstants constants;
  fft::MakeStageConstants(3, -1, &constants);
  EXPECT_EQ(constants.log2Count, 3);
  const double halves[] = {4.0, 2.0, 1.0};
  for (int s = 0; s < 3; ++s) {
    EXPECT_TRUE(SameBits(constants.cosine[s], cos(3.14159265358 / halves[s])));
    EXPECT_TRUE(SameBits(constants.sine[s], sin(3.14159265358 / halves[s]) * (-1.0 * -1.0)));
  }
  fft::MakeStageConstants(1, 0, &constants);
  EXPECT_TRUE(SameBits(constants.sine[0], sin(3.14159265358) * -0.0));
}

}  // namespace
