// Seconds through the host loop's C entry on the demo settings: what a caller
// such as the Python Generator pays per second, steady and with a rebuild.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "hostloop/zelmor_hostloop.h"

namespace {

// A private copy of the demo settings, removed at the end of the run.
class Settings {
 public:
  Settings() {
    char dir[] = "/tmp/zelmor-hostloop-bench-XXXXXX";
    if (!mkdtemp(dir)) abort();
    dir_ = dir;
    std::ifstream in(std::string(ZELMOR_SOURCE_DIR) + "/cli/examples/demo.reg", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::ofstream(path(), std::ios::binary) << bytes.str();
  }
  ~Settings() {
    for (const char* name : {"/registry.reg", "/registry.reg.lock"}) unlink((dir_ + name).c_str());
    rmdir(dir_.c_str());
  }
  std::string path() const { return dir_ + "/registry.reg"; }

 private:
  std::string dir_;
};

void Second(benchmark::State& state, bool rebuild) {
  Settings settings;
  const double table = 0.0;
  char note[512];
  zelmor_generator* g = zelmor_generator_open(settings.path().c_str(), 0, &table, 1, note, sizeof note);
  if (!g) {
    state.SkipWithError(note);
    return;
  }
  const int32_t rate = zelmor_generator_rate(g);
  std::vector<double> ch1(rate), ch2(rate);
  std::vector<int32_t> aux(rate);
  const char* names[] = {"SignalF1"};
  const char* values[2][1] = {{"100"}, {"50"}};
  int32_t changed[2];
  int64_t n = 0;
  for (auto _ : state) {
    if (rebuild) zelmor_generator_change(g, names, values[n++ % 2], 1, changed, note, sizeof note);
    const int32_t got = zelmor_generator_next_second(g, ch1.data(), ch2.data(), aux.data(), rate, nullptr, note,
                                                     sizeof note);
    if (got != rate) {
      state.SkipWithError(note);
      break;
    }
    benchmark::DoNotOptimize(ch1.data());
  }
  state.SetItemsProcessed(state.iterations() * rate);
  zelmor_generator_close(g);
}

void BM_SteadySecond(benchmark::State& state) { Second(state, false); }
void BM_ChangeAndRebuild(benchmark::State& state) { Second(state, true); }
BENCHMARK(BM_SteadySecond)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChangeAndRebuild)->Unit(benchmark::kMicrosecond);

}  // namespace
