// One minute of a marker channel at 48 kHz through the counter: the whole
// reading (levels per stretch, count, intervals) against a loop that only
// reads the same samples.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <cmath>
#include <vector>

#include "readings/counting.h"

namespace {

constexpr int64_t kFrames = 60 * 48000;

// 50 revolutions a second with 2 % noise: a short mark, slow-ish edges.
const std::vector<float>& Minute() {
  static const std::vector<float> x = [] {
    std::vector<float> v(kFrames);
    uint32_t state = 12345;
    for (int64_t i = 0; i < kFrames; ++i) {
      const double tau = std::fmod(static_cast<double>(i) + 0.3, 960.0);
      const double s = tau < 20 ? tau / 20 : tau < 68 ? 1.0 : tau < 88 ? 1.0 - (tau - 68) / 20 : 0.0;
      state = state * 1664525u + 1013904223u;
      const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 40.0;
      v[i] = static_cast<float>(1000.0 * s + noise);
    }
    return v;
  }();
  return x;
}

void SetFrameCounter(benchmark::State& state) {
  state.counters["per_frame"] = benchmark::Counter(
      static_cast<double>(kFrames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ReadSamplesOnly(benchmark::State& state) {
  const std::vector<float>& x = Minute();
  for (auto _ : state) {
    float sum = 0.0f;
    for (float v : x) sum = sum + v;
    benchmark::DoNotOptimize(sum);
  }
  SetFrameCounter(state);
}

void BM_ReadMarkerMinute(benchmark::State& state) {
  const std::vector<float>& x = Minute();
  const zelmor::readings::ChannelView view{x.data(), kFrames, 1};
  for (auto _ : state) {
    const zelmor::readings::MarkerReading m = zelmor::readings::ReadMarker(view, 48000.0);
    benchmark::DoNotOptimize(m.rpm.mean);
    if (m.count.count != 3000) state.SkipWithError("miscounted");
  }
  SetFrameCounter(state);
}

BENCHMARK(BM_ReadSamplesOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMarkerMinute)->Unit(benchmark::kMillisecond);

}  // namespace
