// The anchor of the Python package's FFT benchmark: the FFT export of the
// shared library, called from C the way the package calls it, at 2^10 and 2^16
// points, with the input restored before each call outside the timed region.
//
// Where the two arrays lie relative to each other changes the transform's time
// by a quarter at 2^16, so both sides place them alike: in one 4 KiB-aligned
// block, im right after re (layout 0, a multiple of 4 KiB apart) or 576 bytes
// further on (layout 1), as bench/python/fft_overhead.py does in numpy.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "library/zelmor.h"

namespace {

constexpr size_t kGap[] = {0, 72};  // doubles between the end of re and im

void BM_FftExport(benchmark::State& state) {
  const size_t n = size_t{1} << state.range(0);
  const size_t gap = kGap[state.range(1)];
  double* block = static_cast<double*>(aligned_alloc(4096, ((2 * n + gap) * sizeof(double) + 4095) / 4096 * 4096));
  double* re = block;
  double* im = block + n + gap;
  std::vector<double> input(n);
  std::mt19937_64 rng(n);
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  for (double& v : input) v = dist(rng);
  for (auto _ : state) {
    std::memcpy(re, input.data(), n * sizeof(double));
    std::memset(im, 0, n * sizeof(double));
    const auto start = std::chrono::steady_clock::now();
    FFT(re, im, static_cast<int32_t>(n), 1);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(re[0]);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  free(block);
}

BENCHMARK(BM_FftExport)->ArgsProduct({{10, 16}, {0, 1}})->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
