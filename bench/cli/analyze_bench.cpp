// Time and peak memory to analyse one minute of a 48 kHz four-channel recording with `zelmor analyze`, beside sox's own statistics pass over the same file.
//
// Two recordings: sox's own minute of four sines in 16-bit PCM (made by sox,
// so both programs read the same bytes), and a float minute with a
// harmonic, a three-tone sum, a pulse train and noise. Each run is one
// process, timed from start to exit; per benchmark the counters give the
// fastest run (min_ms), the spread up to the slowest (range_ms), the fastest
// over sox's fastest on the same file (x_sox) and the largest peak resident
// size of a run (peak_rss_mib, what /usr/bin/time -f %M reports, in MiB).
//
// ZELMOR_BENCH_CLI names another zelmor to time in place of this tree's (a
// build from before a change, for the figures before and after).
// ZELMOR_BENCH_BEFORE names one to time beside it in the same iterations,
// with sox: the *SideBySide benchmarks (side_by_side.h).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/cli/side_by_side.h"
#include "bench/support/spawn.h"
#include <sndfile.h>

// Runs each analyser as a child process on one generated WAV file and times it from spawn to exit,
// so program start-up and file reading count too. Recording() writes the file on its first call,
// which happens while an argument list is built, before Run's timed loop; later calls return the
// same path. main removes the file after the benchmarks have run.
extern char** environ;

namespace {

constexpr int kRate = 48000, kChannels = 4, kSeconds = 60;
constexpr double kPi = 3.14159265358979323846;

std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("zelmor-analyze-bench-" + std::to_string(getpid()) + "-" + name))
      .string();
}

using Run = zelmor::bench::SpawnRun;
Run Spawn(std::vector<std::string> args) { return zelmor::bench::SpawnQuiet(std::move(args)); }

// sox's minute of four sines, exactly as sox synthesises it.
const std::string& SoxMinute() {
  static const std::string path = [] {
    const std::string p = TempPath("sines.wav");
    const Run made = Spawn({"sox", "-n", "-r", "48000", "-b", "16", "-c", "4", p, "synth", "60", "sine", "1000", "sine",
                            "440", "sine", "50", "sine", "3000", "gain", "-3"});
    return made.ok ? p : std::string();
  }();
  return path;
}

// A tone with a third harmonic, a three-tone sum, a pulse train and noise.
const std::string& FloatMinute() {
  static const std::string path = [] {
    const std::string p = TempPath("mixed.wav");
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = kChannels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    std::vector<float> frames(static_cast<size_t>(kRate) * kChannels);
    for (int s = 0; s < kSeconds; ++s) {
      for (int i = 0; i < kRate; ++i) {
        const double t = s + static_cast<double>(i) / kRate;
        float* fr = &frames[static_cast<size_t>(i) * kChannels];
        fr[0] = static_cast<float>(0.8 * std::sin(2 * kPi * 1000 * t) + 0.08 * std::sin(2 * kPi * 3000 * t));
        fr[1] = static_cast<float>(0.5 * std::sin(2 * kPi * 50 * t) + 0.3 * std::sin(2 * kPi * 150 * t + 1) +
                                   0.1 * std::sin(2 * kPi * 250 * t + 2));
        fr[2] = (i % 480) < 24 ? 0.9f : 0.0f;
        fr[3] = noise(gen);
      }
      sf_writef_float(f, frames.data(), kRate);
    }
    sf_close(f);
    return p;
  }();
  return path;
}

const char* Cli() {
  const char* other = getenv("ZELMOR_BENCH_CLI");
  return other && *other ? other : ZELMOR_CLI;
}

// sox's pass over a file, in seconds: the best of five, taken once per file
// before the benchmarks that compare with it.
double SoxSeconds(const std::string& file) {
  static std::map<std::string, double> best;
  if (auto it = best.find(file); it != best.end()) return it->second;
  double fastest = 0.0;
  for (int i = 0; i < 5; ++i) {
    const Run r = Spawn({"sox", file, "-n", "stat"});
    if (!r.ok) return best[file] = 0.0;
    fastest = i == 0 ? r.seconds : std::min(fastest, r.seconds);
  }
  return best[file] = fastest;
}

void Measure(benchmark::State& state, const std::string& file, std::vector<std::string> args) {
  if (file.empty()) {
    state.SkipWithError("sox could not make the recording");
    return;
  }
  std::vector<double> times;
  long peak = 0;
  for (auto _ : state) {
    const Run r = Spawn(args);
    if (!r.ok) {
      state.SkipWithError((args[0] + " failed").c_str());
      return;
    }
    state.SetIterationTime(r.seconds);
    times.push_back(r.seconds);
    peak = std::max(peak, r.peak_kib);
  }
  if (times.empty()) return;
  const auto [lo, hi] = std::minmax_element(times.begin(), times.end());
  state.counters["min_ms"] = *lo * 1e3;
  state.counters["range_ms"] = (*hi - *lo) * 1e3;
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
  if (SoxSeconds(file) > 0.0) state.counters["x_sox"] = *lo / SoxSeconds(file);
}

void BM_SinesAnalyze(benchmark::State& state) { Measure(state, SoxMinute(), {Cli(), "analyze", SoxMinute()}); }
void BM_SinesAnalyzeHost(benchmark::State& state) {
  Measure(state, SoxMinute(), {Cli(), "analyze", SoxMinute(), "--host"});
}
void BM_SinesSoxStat(benchmark::State& state) { Measure(state, SoxMinute(), {"sox", SoxMinute(), "-n", "stat"}); }

void BM_MixedAnalyze(benchmark::State& state) {
  Measure(state, FloatMinute(), {Cli(), "analyze", FloatMinute(), "--types", "5,5,12,5", "--json"});
}
void BM_MixedAnalyzeHost(benchmark::State& state) {
  Measure(state, FloatMinute(), {Cli(), "analyze", FloatMinute(), "--types", "5,5,12,5", "--json", "--host"});
}
void BM_MixedSoxStat(benchmark::State& state) { Measure(state, FloatMinute(), {"sox", FloatMinute(), "-n", "stat"}); }

void BM_SinesSideBySide(benchmark::State& state) {
  if (SoxMinute().empty()) return state.SkipWithError("sox could not make the recording");
  zelmor::bench::SideBySide(state, {"sox", SoxMinute(), "-n", "stat"}, {"analyze", SoxMinute()}, Cli());
}
void BM_MixedSideBySide(benchmark::State& state) {
  zelmor::bench::SideBySide(state, {"sox", FloatMinute(), "-n", "stat"},
                            {"analyze", FloatMinute(), "--types", "5,5,12,5", "--json"}, Cli());
}

BENCHMARK(BM_SinesAnalyze)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_SinesAnalyzeHost)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_SinesSoxStat)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_MixedAnalyze)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_MixedAnalyzeHost)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_MixedSoxStat)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_SinesSideBySide)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_MixedSideBySide)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // sox's best first, on a machine not yet busy with the others' runs.
  if (!SoxMinute().empty()) SoxSeconds(SoxMinute());
  SoxSeconds(FloatMinute());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!SoxMinute().empty()) std::filesystem::remove(SoxMinute());
  std::filesystem::remove(FloatMinute());
  return 0;
}
