// Time to analyse one minute of a 48 kHz four-channel recording: the
// refined default, the host's method, and sox's own statistics pass over the
// same file in the same run, for scale (x_sox: the time over sox's).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sndfile.h>

extern char** environ;

namespace {

constexpr int kRate = 48000, kChannels = 4, kSeconds = 60;
constexpr double kPi = 3.14159265358979323846;

// A tone with a third harmonic, a three-tone sum, a pulse train and noise.
const std::string& Recording() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() /
                           ("zelmor-analyze-bench-" + std::to_string(getpid()) + ".wav")).string();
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

double SoxSeconds();

void Run(benchmark::State& state, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError(("cannot start " + args[0]).c_str());
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError((args[0] + " failed").c_str());
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  const double per = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                     static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  if (SoxSeconds() > 0.0) state.counters["x_sox"] = per / SoxSeconds();
  state.counters["minutes"] = kSeconds / 60.0;
}

// sox's pass over the recording, timed before the benchmarks: the best of three.
double SoxSeconds() {
  static double seconds = -1.0;
  if (seconds >= 0.0) return seconds;
  seconds = 0.0;
  double best = 0.0;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> args = {"sox", Recording(), "-n", "stat"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = 0;
    const bool ok = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    if (ok) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return seconds = 0.0;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = i == 0 ? s : std::min(best, s);
  }
  return seconds = best;
}

void BM_AnalyzeRefined(benchmark::State& state) {
  Run(state, {ZELMOR_CLI, "analyze", Recording(), "--types", "5,5,12,5", "--json"});
}
void BM_AnalyzeHost(benchmark::State& state) {
  Run(state, {ZELMOR_CLI, "analyze", Recording(), "--types", "5,5,12,5", "--json", "--host"});
}
void BM_SoxStat(benchmark::State& state) { Run(state, {"sox", Recording(), "-n", "stat"}); }

BENCHMARK(BM_AnalyzeRefined)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_AnalyzeHost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SoxStat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SoxSeconds();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(Recording());
  return 0;
}
