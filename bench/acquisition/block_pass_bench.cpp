// One channel's pass over a block of 32 channels x 65536 frames: the
// statistics and the plot trace against a loop that only sums the same
// channel's samples with the same stride (the cost of reading them).
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <array>
#include <vector>

#include "library/zelmor.h"

namespace {

// Times one channel's stride through an interleaved block: a bare float sum, the statistics export
// and the trace export all read the same lazily built Fixture. Each benchmark fetches it before
// its timed loop, so building the samples is not measured, and ends in SetFrameCounter, which
// makes the results comparable per frame. The block is shared, so no benchmark may alter it.
constexpr int32_t kChannels = 32;
constexpr int32_t kFrames = 65536;
constexpr int32_t kChannel = 17;

struct Fixture {
  std::vector<float> samples;
  std::array<int32_t, 32> on, type, range;
  std::array<float, 32> scale, offset, dc;
  Fixture() : samples(static_cast<size_t>(kChannels) * kFrames) {
    uint32_t state = 12345;
    for (float& s : samples) {
      state = state * 1664525u + 1013904223u;
      // The top 16 bits less 32768 run from -32768 to 32767, so samples lie between -8192 and
      // 8191.75 in steps of 0.25, all exact in float32.
      s = static_cast<float>(static_cast<int32_t>(state >> 16) - 32768) * 0.25f;
    }
    // Signal_Build_Account refuses a channel whose entry is not 1 and would then time only its
    // flat-line fill.
    on.fill(1);
    type.fill(0);
    range.fill(1);
    scale.fill(3.5f);
    offset.fill(0.5f);
    dc.fill(1.25f);
  }
};

Fixture& Block() {
  static Fixture f;
  return f;
}

void SetFrameCounter(benchmark::State& state) {
  // Shown as time per frame (for example "2.1ns").
  state.counters["per_frame"] = benchmark::Counter(
      kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ReadChannelOnly(benchmark::State& state) {
  const Fixture& b = Block();
  for (auto _ : state) {
    const float* p = b.samples.data() + kChannel;
    float sum = 0.0f;
    for (int32_t f = 0; f < kFrames; ++f) sum = sum + p[static_cast<size_t>(f) * kChannels];
    benchmark::DoNotOptimize(sum);
  }
  SetFrameCounter(state);
}

void BM_AccountSignalValues(benchmark::State& state) {
  Fixture& b = Block();
  const int32_t ring = static_cast<int32_t>(state.range(0));
  std::array<float, 32> first{}, last{}, max{}, peak{}, min{}, dc{}, mean{}, rms{};
  uint8_t overload = 0;
  for (auto _ : state) {
    // With the ring on, the start is 32 * 1000 = 32000, a whole number of frames, so channel 17
    // keeps its place within the frame across the wrap.
    int32_t status = Account_Signal_Values(
        kChannel, kChannels * kFrames, b.samples.data(), kChannels, b.on.data(), b.type.data(),
        b.range.data(), b.scale.data(), b.offset.data(), 1, ring, ring ? kChannels * 1000 : 0,
        0.0, 100.0, first.data(), last.data(), max.data(), peak.data(), min.data(), dc.data(),
        mean.data(), rms.data(), &overload);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(rms);
  }
  SetFrameCounter(state);
}

void BM_SignalBuildAccount(benchmark::State& state) {
  Fixture& b = Block();
  const int32_t columns = static_cast<int32_t>(state.range(0));
  std::vector<int32_t> points(2 * static_cast<size_t>(columns));
  int32_t frameCount = 0;
  for (auto _ : state) {
    int32_t status = Signal_Build_Account(
        &frameCount, columns, 300, 0.01, kChannel, kChannels * kFrames, b.on.data(),
        points.data(), kChannels, 0.0, 100.0, 0, 0, b.samples.data(), b.dc.data(),
        b.offset.data(), b.scale.data(), b.type.data());
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(points.data());
  }
  SetFrameCounter(state);
}

}  // namespace

BENCHMARK(BM_ReadChannelOnly);
BENCHMARK(BM_AccountSignalValues)->ArgName("ring")->Arg(0)->Arg(1);
// Over a window of 65536 frames, 1024 columns fold 64 frames each (ratio 1/64), while 65536
// columns give a ratio of exactly 1.0, which still takes the FrameFolder path.
BENCHMARK(BM_SignalBuildAccount)->ArgName("columns")->Arg(1024)->Arg(65536);
