// The harmonic sum of ten harmonics over a 1 000 000-sample period, against
// the sine calls alone on the same phases (the anchor), and the plain
// sample-by-sample loop for comparison. The argument is the fundamental: 1 Hz
// is the case that makes a million-sample period at 1 000 000 samples per
// second; 3 Hz shows the path where the fundamental has no exact reciprocal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "generator/synthesis.h"
#include "library/crt_math.h"

namespace zelmor::generator {
namespace {

constexpr int32_t kPeriod = 1000000;

// Harmonics 1 to 10 of the fundamental m, all taking part.
std::vector<HarmonicSettings> Harmonics(double m) {
  std::vector<HarmonicSettings> h;
  for (int k = 1; k <= kHarmonicCount; ++k)
    h.push_back(HarmonicSettings{1, 1.0 / k, k * m, k % 3 == 0 ? 0.01 : 0.0, 37.0 * k});
  return h;
}

double Phase(const HarmonicSettings& h, int32_t n, double m) {
  return ((kTwoPi / kPeriod) * static_cast<double>(n) * h.frequency) / m +
         (h.phase * kTwoPi) / kFullCircle;
}

void BM_HarmonicSum(benchmark::State& state) {
  const double m = static_cast<double>(state.range(0));
  const std::vector<HarmonicSettings> h = Harmonics(m);
  std::vector<double> buffer(kPeriod);
  for (auto _ : state) {
    SynthesizeHarmonicSum(kPeriod, m, h.data(), buffer.data());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kPeriod * kHarmonicCount);
}

// Every harmonic's phases over the period, harmonic by harmonic: what the
// sine-only anchor evaluates.
std::vector<double> PhaseTable(const std::vector<HarmonicSettings>& h, double m) {
  std::vector<double> phases;
  phases.reserve(static_cast<size_t>(kPeriod) * kHarmonicCount);
  for (int k = 0; k < kHarmonicCount; ++k)
    for (int32_t n = 0; n < kPeriod; ++n) phases.push_back(Phase(h[k], n, m));
  return phases;
}

// The anchor: the same ten million phases, computed beforehand, and nothing
// but the C runtime's sine on each.
void BM_SineCallsOnly(benchmark::State& state) {
  const double m = static_cast<double>(state.range(0));
  const std::vector<HarmonicSettings> h = Harmonics(m);
  const std::vector<double> phases = PhaseTable(h, m);
  for (auto _ : state) {
    double sum = 0.0;
    for (double p : phases) sum += CrtSin(p);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kPeriod * kHarmonicCount);
}

// The sum written sample by sample with the harmonics inside: the same
// results, one running sum per sample.
void SampleOuterSum(const std::vector<HarmonicSettings>& h, double m, double* buffer) {
  for (int32_t n = 0; n < kPeriod; ++n) {
    double y = 0.0;
    for (int k = 0; k < kHarmonicCount; ++k) {
      if (h[k].amplitude != 0.0 && h[k].on == 1)
        y = (CrtSin(Phase(h[k], n, m)) * h[k].amplitude + y) + h[k].offset;
    }
    buffer[n] = y;
  }
}

void BM_HarmonicSumSampleOuter(benchmark::State& state) {
  const double m = static_cast<double>(state.range(0));
  const std::vector<HarmonicSettings> h = Harmonics(m);
  std::vector<double> buffer(kPeriod);
  for (auto _ : state) {
    SampleOuterSum(h, m, buffer.data());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kPeriod * kHarmonicCount);
}

// The two side by side, alternating every iteration, with the best time of
// each kept: on a shared machine the ratio of the minima is what stays put.
// Counters: ratio (harmonic sum ÷ sine calls alone), plain_ratio (the
// sample-outer loop ÷ sine calls alone) and the best times.
void BM_RatioToSineCalls(benchmark::State& state) {
  const double m = static_cast<double>(state.range(0));
  const std::vector<HarmonicSettings> h = Harmonics(m);
  const std::vector<double> phases = PhaseTable(h, m);
  std::vector<double> buffer(kPeriod);
  using Clock = std::chrono::steady_clock;
  double bestSum = 1e30, bestSine = 1e30, bestPlain = 1e30;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    SynthesizeHarmonicSum(kPeriod, m, h.data(), buffer.data());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    double sum = 0.0;
    for (double p : phases) sum += CrtSin(p);
    benchmark::DoNotOptimize(sum);
    const auto t2 = Clock::now();
    SampleOuterSum(h, m, buffer.data());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
    const auto t3 = Clock::now();
    bestPlain = std::min(bestPlain, std::chrono::duration<double, std::milli>(t3 - t2).count());
    bestSum = std::min(bestSum, std::chrono::duration<double, std::milli>(t1 - t0).count());
    bestSine = std::min(bestSine, std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  state.counters["ratio"] = bestSum / bestSine;
  state.counters["plain_ratio"] = bestPlain / bestSine;
  state.counters["sum_ms"] = bestSum;
  state.counters["sine_ms"] = bestSine;
}

BENCHMARK(BM_SineCallsOnly)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HarmonicSum)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HarmonicSumSampleOuter)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RatioToSineCalls)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace zelmor::generator
