// Time to read the tones of one minute of a 48 kHz four-channel recording, one call per channel and 1 s block or per channel whole, one by one or all at once on several threads, beside sox's statistics pass over the same file (x_sox: the time over sox's, timed first in the same run).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/spawn.h"
#include <sndfile.h>

#include "readings/tones.h"

extern char** environ;

namespace {

constexpr int kRate = 48000, kChannels = 4, kSeconds = 60;
constexpr double kPi = 3.14159265358979323846;

// A distorted tone, a tone beside a stronger one, a slow sweep, and a tone in
// noise: each channel exercises another part of the reading.
const std::string& Recording() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() /
                           ("zelmor-readings-bench-" + std::to_string(getpid()) + ".wav")).string();
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = kChannels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0.0, 0.05);
    std::vector<float> frames(static_cast<size_t>(kRate) * kChannels);
    for (int s = 0; s < kSeconds; ++s) {
      for (int i = 0; i < kRate; ++i) {
        const double t = s + static_cast<double>(i) / kRate;
        float* fr = &frames[static_cast<size_t>(i) * kChannels];
        fr[0] = static_cast<float>(0.8 * std::sin(2 * kPi * 1000 * t) + 0.008 * std::sin(2 * kPi * 3000 * t));
        fr[1] = static_cast<float>(0.2 * std::sin(2 * kPi * 50 * t) + 0.6 * std::sin(2 * kPi * 60 * t + 1));
        fr[2] = static_cast<float>(0.5 * std::sin(2 * kPi * (440 * t + 0.05 * t * t)));
        fr[3] = static_cast<float>(0.3 * std::sin(2 * kPi * 123.4 * t) + noise(gen));
      }
      sf_writef_float(f, frames.data(), kRate);
    }
    sf_close(f);
    return p;
  }();
  return path;
}

// sox's statistics pass over the recording, in seconds: the best of three.
double SoxSeconds() {
  static const double seconds = zelmor::bench::BestSeconds({"sox", Recording(), "-n", "stat"}, 3);
  return seconds;
}

// Sets x_sox: the mean time per iteration since `start` over sox's time.
void CompareWithSox(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  const double per = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                     static_cast<double>(state.iterations());
  if (SoxSeconds() > 0.0) state.counters["x_sox"] = per / SoxSeconds();
}

// The file's channels as doubles, read once.
const std::vector<std::vector<double>>& Channels() {
  static const std::vector<std::vector<double>> channels = [] {
    SF_INFO info{};
    SNDFILE* f = sf_open(Recording().c_str(), SFM_READ, &info);
    std::vector<double> frames(static_cast<size_t>(info.frames) * info.channels);
    sf_readf_double(f, frames.data(), info.frames);
    sf_close(f);
    std::vector<std::vector<double>> c(info.channels, std::vector<double>(static_cast<size_t>(info.frames)));
    for (sf_count_t i = 0; i < info.frames; ++i)
      for (int ch = 0; ch < info.channels; ++ch) c[ch][i] = frames[static_cast<size_t>(i) * info.channels + ch];
    return c;
  }();
  return channels;
}

void ReadAll(benchmark::State& state, int64_t block) {
  const auto& channels = Channels();
  zelmor::readings::ToneOptions options;
  options.full_scale = 1.0;
  int64_t calls = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int ch = 0; ch < kChannels; ++ch) {
      const std::vector<double>& x = channels[ch];
      for (int64_t first = 0; first + block <= static_cast<int64_t>(x.size()); first += block) {
        // The second channel's 50 Hz sits under a stronger 60 Hz: given.
        options.fundamental = ch == 1 ? std::optional<double>(50.0) : std::nullopt;
        zelmor::readings::ToneReading r;
        if (zelmor::readings::ReadTones(x.data() + first, block, kRate, options, &r) !=
            zelmor::readings::Status::kOk)
          state.SkipWithError("not read");
        benchmark::DoNotOptimize(r);
        ++calls;
      }
    }
  }
  CompareWithSox(state, start);
  state.counters["calls"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
  state.counters["minutes"] = kSeconds / 60.0;
}

// The same blocks handed over at once, read on every hardware thread.
void ReadAllAtOnce(benchmark::State& state, int64_t block) {
  const auto& channels = Channels();
  std::vector<zelmor::readings::ToneBlock> blocks;
  for (int ch = 0; ch < kChannels; ++ch) {
    const std::vector<double>& x = channels[ch];
    for (int64_t first = 0; first + block <= static_cast<int64_t>(x.size()); first += block) {
      zelmor::readings::ToneBlock b;
      b.samples = x.data() + first;
      b.count = block;
      b.rate = kRate;
      b.options.full_scale = 1.0;
      if (ch == 1) b.options.fundamental = 50.0;
      blocks.push_back(b);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto readings = zelmor::readings::ReadTonesMany(blocks, static_cast<int>(state.range(0)));
    for (const auto& r : readings)
      if (r.status != zelmor::readings::Status::kOk) state.SkipWithError("not read");
    benchmark::DoNotOptimize(readings);
  }
  CompareWithSox(state, start);
  state.counters["calls"] = static_cast<double>(blocks.size());
  state.counters["minutes"] = kSeconds / 60.0;
}

void BM_ReadOneSecondBlocks(benchmark::State& state) { ReadAll(state, kRate); }
void BM_ReadWholeMinute(benchmark::State& state) { ReadAll(state, int64_t{kRate} * kSeconds); }
// Each whole channel read on the calling thread alone: what the threads give.
void BM_ReadWholeMinuteOneThread(benchmark::State& state) {
  zelmor::readings::SetReadingThreads(1);
  ReadAll(state, int64_t{kRate} * kSeconds);
  zelmor::readings::SetReadingThreads(0);
}
// Argument: the thread count, 0 for one per hardware thread.
void BM_ReadOneSecondBlocksAtOnce(benchmark::State& state) { ReadAllAtOnce(state, kRate); }
void BM_ReadWholeMinuteAtOnce(benchmark::State& state) { ReadAllAtOnce(state, int64_t{kRate} * kSeconds); }

void BM_SoxStat(benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!zelmor::bench::SpawnQuiet({"sox", Recording(), "-n", "stat"}).ok) {
      state.SkipWithError("sox failed");
      break;
    }
  }
  CompareWithSox(state, start);
  state.counters["minutes"] = kSeconds / 60.0;
}

BENCHMARK(BM_ReadOneSecondBlocks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReadWholeMinute)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReadWholeMinuteOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReadOneSecondBlocksAtOnce)->Arg(1)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReadWholeMinuteAtOnce)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SoxStat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SoxSeconds();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(Recording());
  return 0;
}
