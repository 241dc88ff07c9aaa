// Ten seconds of four interleaved channels at 48 kHz (three tones, one marker) read as one block, its channels one after another or side by side, and the JSON written from it.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <cmath>
#include <vector>

#include "readings/analysis.h"
#include "readings/channel_threads.h"

namespace {

constexpr int64_t kFrames = 10 * 48000;
constexpr int kChannels = 4;

const std::vector<float>& Block() {
  static const std::vector<float> x = [] {
    std::vector<float> v(static_cast<size_t>(kFrames) * kChannels);
    uint32_t state = 12345;
    for (int64_t n = 0; n < kFrames; ++n) {
      const double t = static_cast<double>(n) / 48000.0;
      for (int c = 0; c < 3; ++c) {
        state = state * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 2.0;
        const double f = 50.0 * (c + 1) + 0.37;
        v[n * kChannels + c] = static_cast<float>(800.0 * std::sin(2 * M_PI * f * t) +
                                                  40.0 * std::sin(2 * M_PI * 3 * f * t) + noise);
      }
      v[n * kChannels + 3] = std::fmod(static_cast<double>(n), 960.0) < 48 ? 1000.0f : 0.0f;
    }
    return v;
  }();
  return x;
}

std::vector<zelmor::readings::ChannelSetup> Setups() {
  std::vector<zelmor::readings::ChannelSetup> s(kChannels);
  s[3].type = 3;
  return s;
}

// Argument: the channel threads (1: one after another; 0: the default).
void BM_ReadBlock(benchmark::State& state) {
  const std::vector<float>& x = Block();
  const auto setups = Setups();
  zelmor::readings::SetChannelThreads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = zelmor::readings::ReadBlock(x.data(), kFrames, 48000.0, setups, {});
    benchmark::DoNotOptimize(r);
  }
  zelmor::readings::SetChannelThreads(0);
}
BENCHMARK(BM_ReadBlock)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadingsJson(benchmark::State& state) {
  const auto r = zelmor::readings::ReadBlock(Block().data(), kFrames, 48000.0, Setups(), {});
  for (auto _ : state) {
    std::string text = zelmor::readings::ReadingsJson(r).dump(2);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ReadingsJson)->Unit(benchmark::kMicrosecond);

}  // namespace
