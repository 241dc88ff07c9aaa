// The tone readings' pieced transform and median held against one plain transform and a plain selection.
#include "readings/tones_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "library/zelmor.h"

namespace zelmor::readings::kernels {
namespace {

TEST(ToneKernels, RealPowerSpectrumMatchesOneComplexTransform) {
  // Sizes on both sides of the one-transform limit, odd and even counts, a
  // count filling every point and one leaving most of them zero.
  struct Case {
    int64_t count, points;
  };
  for (const Case c : {Case{16, 16}, Case{1001, 2048}, Case{40000, 65536}, Case{262144, 262144},
                       Case{600001, 1 << 21}}) {
    SCOPED_TRACE(std::to_string(c.count) + " in " + std::to_string(c.points));
    std::mt19937 gen(static_cast<unsigned>(c.count));
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> x(static_cast<size_t>(c.count));
    for (int64_t n = 0; n < c.count; ++n) x[n] = std::sin(0.3 * static_cast<double>(n)) + 0.1 * noise(gen);
    std::vector<double> re(static_cast<size_t>(c.points), 0.0), im(static_cast<size_t>(c.points), 0.0);
    std::copy(x.begin(), x.end(), re.begin());
    FFT(re.data(), im.data(), static_cast<int32_t>(c.points), 1);
    SpectrumArrays arrays;
    std::vector<double> power(3, -1.0);
    RealPowerSpectrum(x.data(), c.count, c.points, &arrays, &power);
    ASSERT_EQ(power.size(), static_cast<size_t>(c.points / 2 + 1));
    double top = 0.0;
    for (int64_t k = 0; k <= c.points / 2; ++k) top = std::max(top, re[k] * re[k] + im[k] * im[k]);
    double worst = 0.0;
    for (int64_t k = 0; k <= c.points / 2; ++k)
      worst = std::max(worst, std::fabs(power[k] - (re[k] * re[k] + im[k] * im[k])));
    // Both round differently (the plain one on a shortened π): far below any line that matters.
    EXPECT_LT(worst, 1e-9 * top);
  }
}

TEST(ToneKernels, RankedValueIsWhatNthElementGives) {
  // Noise powers (many values per top-bits bucket), ties, and a zero run.
  std::mt19937 gen(3);
  std::exponential_distribution<double> power(1.0);
  for (int64_t n : {int64_t{5}, int64_t{4096}, int64_t{4097}, int64_t{65536}, int64_t{1} << 20, int64_t{2500001}}) {
    std::vector<double> v(static_cast<size_t>(n));
    for (double& e : v) e = power(gen);
    for (int64_t i = 0; i < n / 3; i += 7) v[i] = 0.0;
    for (int64_t i = 1; i < n / 2; i += 11) v[i] = 0.5;
    for (int64_t rank : {int64_t{0}, n / 2, n - 1}) {
      std::vector<double> copy = v;
      std::nth_element(copy.begin(), copy.begin() + rank, copy.end());
      EXPECT_EQ(RankedValue(v.data(), n, rank), copy[rank]) << n << " rank " << rank;
    }
  }
}

TEST(ToneKernels, RankedValueOverFewAndManyBinades) {
  // The counts span only the binades between the least and greatest value:
  // all values alike (one bucket), zeros beside huge values (every bucket
  // between), and one value apart from a run of equal ones at either end.
  struct Case {
    const char* what;
    std::vector<double> v;
  };
  const int64_t n = (int64_t{1} << 20) + 3;
  std::vector<Case> cases = {{"all alike", std::vector<double>(static_cast<size_t>(n), 0.25)},
                             {"zeros and huge", std::vector<double>(static_cast<size_t>(n), 0.0)},
                             {"one low", std::vector<double>(static_cast<size_t>(n), 7.0)},
                             {"one high", std::vector<double>(5000, 7.0)}};
  for (int64_t i = 0; i < n; i += 3) cases[1].v[i] = 1e300 / static_cast<double>(i + 1);
  cases[2].v[n - 1] = 1e-200;
  cases[3].v[0] = 1e200;
  for (const Case& c : cases) {
    const int64_t size = static_cast<int64_t>(c.v.size());
    for (int64_t rank : {int64_t{0}, int64_t{1}, size / 2, size - 1}) {
      std::vector<double> copy = c.v;
      std::nth_element(copy.begin(), copy.begin() + rank, copy.end());
      EXPECT_EQ(RankedValue(c.v.data(), size, rank), copy[rank]) << c.what << " rank " << rank;
    }
  }
}

}  // namespace
}  // namespace zelmor::readings::kernels
