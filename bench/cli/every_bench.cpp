// Time for zelmor analyze --every 1 over an hour of a 48 kHz eight-channel recording, on all cores and on one, beside sox's statistics pass over the same file in the same run (x_sox: the time over sox's).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/cli/side_by_side.h"
#include "bench/support/spawn.h"

extern char** environ;

namespace {

constexpr int kChannels = 8, kSeconds = 3600;

// Runs the command with its output thrown away; the seconds it took, or a
// negative number when it failed.
double Spawn(std::vector<std::string> args) {
  const zelmor::bench::SpawnRun run = zelmor::bench::SpawnQuiet(std::move(args));
  return run.ok ? run.seconds : -1.0;
}

// The hour, 16-bit, one tone per channel, in a folder of its own: 2.8 GB.
const std::string& Folder() {
  static const std::string dir = [] {
    const std::filesystem::path d =
        std::filesystem::temp_directory_path() / ("zelmor-every-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

const std::string& Recording() {
  static const std::string path = [] {
    const std::string p = Folder() + "/hour.wav";
    std::vector<std::string> args = {"sox", "-n", "-r", "48000", "-c", std::to_string(kChannels), "-b", "16",
                                     "-e", "signed-integer", p, "synth", std::to_string(kSeconds)};
    for (const char* f : {"1000", "50", "440", "123.4", "200", "300", "777", "1234"})
      args.insert(args.end(), {"sine", f});
    args.insert(args.end(), {"gain", "-6"});
    if (Spawn(args) < 0.0) fprintf(stderr, "sox could not make the recording\n");
    return p;
  }();
  return path;
}

double SoxSeconds() {
  static const double seconds = Spawn({"sox", Recording(), "-n", "stat"});
  return seconds;
}

void Run(benchmark::State& state, const std::vector<std::string>& args) {
  double total = 0.0;
  for (auto _ : state) {
    const double s = Spawn(args);
    if (s < 0.0) {
      state.SkipWithError((args[0] + " failed").c_str());
      break;
    }
    total += s;
  }
  if (SoxSeconds() > 0.0 && state.iterations() > 0)
    state.counters["x_sox"] = total / static_cast<double>(state.iterations()) / SoxSeconds();
  state.counters["hours"] = kSeconds / 3600.0;
}

void BM_EverySecondAllCores(benchmark::State& state) {
  Run(state, {ZELMOR_CLI, "analyze", Recording(), "--every", "1", "--csv"});
}
void BM_EverySecondOneJob(benchmark::State& state) {
  Run(state, {ZELMOR_CLI, "analyze", Recording(), "--every", "1", "--csv", "--jobs", "1"});
}
void BM_SoxStat(benchmark::State& state) { Run(state, {"sox", Recording(), "-n", "stat"}); }
// With ZELMOR_BENCH_BEFORE naming an older build: sox, that build and this
// tree's in turn in each iteration (side_by_side.h).
void BM_EverySecondSideBySide(benchmark::State& state) {
  zelmor::bench::SideBySide(state, {"sox", Recording(), "-n", "stat"},
                            {"analyze", Recording(), "--every", "1", "--csv"}, ZELMOR_CLI);
}

BENCHMARK(BM_EverySecondAllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_EverySecondOneJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SoxStat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_EverySecondSideBySide)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SoxSeconds();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(Folder());
  return 0;
}
