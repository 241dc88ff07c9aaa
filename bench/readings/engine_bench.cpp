// The engine over ten seconds of four channels at 48 kHz (two tones, a marker, an impeller) in memory: the host's view against the default, channels one after another or side by side.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <cmath>
#include <vector>

#include "readings/channel_threads.h"
#include "readings/engine.h"

namespace {

using zelmor::readings::AnalysisConfig;
using zelmor::readings::Method;
using zelmor::readings::SampleBlock;

constexpr int64_t kFrames = 10 * 48000;
constexpr int kChannels = 4;

const SampleBlock& Block() {
  static const SampleBlock b = [] {
    SampleBlock s;
    s.info.channels = kChannels;
    s.info.rate = 48000;
    s.info.frames = kFrames;
    s.info.format = "PCM 16-bit";
    s.frames = kFrames;
    s.samples.resize(static_cast<size_t>(kFrames) * kChannels);
    for (int64_t n = 0; n < kFrames; ++n) {
      const double t = static_cast<double>(n) / 48000.0;
      float* f = &s.samples[static_cast<size_t>(n) * kChannels];
      f[0] = static_cast<float>(500.0 * std::sin(2 * M_PI * 50.3 * t) + 50.0 * std::sin(2 * M_PI * 150.9 * t));
      f[1] = static_cast<float>(300.0 * std::sin(2 * M_PI * 997.0 * t));
      f[2] = std::fmod(static_cast<double>(n), 1920.0) < 192 ? 800.0f : 0.0f;
      f[3] = std::fmod(static_cast<double>(n), 1200.0) < 600 ? 400.0f : -400.0f;
    }
    return s;
  }();
  return b;
}

// Arguments: 0 the default (fit, counter, windowed blocks), 1 --host; then
// the channel threads (1: one after another; 0: the default).
void BM_Analyze(benchmark::State& state) {
  AnalysisConfig cfg;
  cfg.channels.resize(kChannels);
  cfg.channels[2].type = 3;
  cfg.channels[3].type = 12;
  cfg.keep_spectrum = false;
  if (state.range(0) == 1) cfg.method = Method::kHost, cfg.library_levels = true;
  zelmor::readings::SetChannelThreads(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto r = zelmor::readings::Analyze(Block(), cfg);
    benchmark::DoNotOptimize(r);
  }
  zelmor::readings::SetChannelThreads(0);
}
BENCHMARK(BM_Analyze)->Args({0, 1})->Args({0, 0})->Args({1, 1})->Args({1, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
