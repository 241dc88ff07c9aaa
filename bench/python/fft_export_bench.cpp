// The anchor of the Python package's FFT benchmark: the FFT export of the
// shared library, called from C the way the package calls it (the same
// libZelmor_Dll.so, two separately allocated arrays, the input restored before
// each call outside the timed region), at 2^10 and 2^16 points.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "zelmor.h"

namespace {

void BM_FftExport(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(int64_t{1} << state.range(0));
  std::vector<double> inputRe(n), inputIm(n, 0.0), re(n), im(n);
  std::mt19937_64 rng(static_cast<uint64_t>(n));
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  for (double& v : inputRe) v = dist(rng);
  for (auto _ : state) {
    re = inputRe;
    im = inputIm;
    const auto start = std::chrono::steady_clock::now();
    FFT(re.data(), im.data(), n, 1);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(re[0]);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

BENCHMARK(BM_FftExport)->Arg(10)->Arg(16)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
