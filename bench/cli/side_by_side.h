// Runs of sox, an older zelmor and this tree's, taken in turn within each iteration so that all three meet the same load.
//
// On a machine that other builds share the load moves from one second to
// the next: runs of one program after another's would compare the loads as
// much as the programs. ZELMOR_BENCH_BEFORE names the older build (one from
// before a change); without it the benchmark is skipped.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/spawn.h"

namespace zelmor::bench {

// sox's command, then the zelmor arguments after the program's name.
inline void SideBySide(benchmark::State& state, const std::vector<std::string>& sox,
                       const std::vector<std::string>& zelmor_args, const std::string& this_tree) {
  const char* before = getenv("ZELMOR_BENCH_BEFORE");
  if (before == nullptr || *before == '\0') {
    state.SkipWithError("ZELMOR_BENCH_BEFORE names no build to compare with");
    return;
  }
  struct Series {
    const char* name;
    std::vector<std::string> args;
    std::vector<double> seconds;
    long peak_kib = 0;
  };
  std::vector<Series> series = {{"sox", sox, {}, 0}, {"before", {before}, {}, 0}, {"after", {this_tree}, {}, 0}};
  for (size_t i = 1; i < series.size(); ++i)
    series[i].args.insert(series[i].args.end(), zelmor_args.begin(), zelmor_args.end());
  for (auto _ : state) {
    for (Series& s : series) {
      const SpawnRun run = SpawnQuiet(s.args);
      if (!run.ok) {
        state.SkipWithError((std::string(s.name) + " failed").c_str());
        return;
      }
      s.seconds.push_back(run.seconds);
      s.peak_kib = std::max(s.peak_kib, run.peak_kib);
    }
    state.SetIterationTime(series.back().seconds.back());
  }
  if (series[0].seconds.empty()) return;
  const double sox_best = *std::min_element(series[0].seconds.begin(), series[0].seconds.end());
  for (const Series& s : series) {
    const auto [lo, hi] = std::minmax_element(s.seconds.begin(), s.seconds.end());
    const std::string n = s.name;
    state.counters[n + "_min_ms"] = *lo * 1e3;
    state.counters[n + "_range_ms"] = (*hi - *lo) * 1e3;
    if (n != "sox") {
      state.counters[n + "_rss_mib"] = static_cast<double>(s.peak_kib) / 1024.0;
      state.counters[n + "_x_sox"] = *lo / sox_best;
    }
  }
}

}  // namespace zelmor::bench
