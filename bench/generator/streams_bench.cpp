// One second of steady playback at the default 1 000 000 samples per second
// (fundamental 50 Hz, period 20000, no request), side by side with a plain
// memcpy of the same bytes: two float64 streams and one int32 stream.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "generator/streams_play.h"
#include "library/numeric.h"
#include "library/zelmor.h"

namespace {

// Measures how fast one second of output is filled by a bare copy, the PrepareBuffers export,
// PlayStreams alone and a sample-by-sample loop, all reporting throughput over the same 20 bytes
// per sample. Host owns the cells and buffers that the playback calls reach through pointers, and
// its positions carry over from one iteration to the next. UseEmptyRegistry has to run before the
// first PrepareBuffers call, whose rate depends on the settings.
constexpr int32_t kRate = 1000000;
// This and kAuxLength both divide kRate, giving 50 passes of the period and 1000 of the auxiliary
// table per iteration, so each iteration does the same amount of wrapping.
constexpr int32_t kPeriod = 20000;
constexpr int32_t kAuxLength = 1000;

// Defaults only: an empty private stand-in registry, so nothing the
// machine's own settings hold changes the rate or the fundamental.
void UseEmptyRegistry() {
  // The benchmark library may enter a benchmark function several times while it settles the
  // iteration count; the path is set up just once.
  static bool done = false;
  if (done) return;
  done = true;
  std::string path = "/tmp/zelmor-streams-bench-" + std::to_string(getpid()) + ".reg";
  // A file left over under the same process number would bring its settings along.
  unlink(path.c_str());
  setenv("ZELMOR_REGISTRY_FILE", path.c_str(), 1);
}

struct Host {
  int32_t request[2] = {0, 0}, fadedOut[2] = {0, 0}, fadedIn[2] = {0, 0}, restored[2] = {0, 0};
  int32_t length[2] = {kPeriod, kPeriod}, position[2] = {0, 0};
  int32_t produced = 0, auxPosition = 0;
  // The explicit vector on the right sets a size; braces such as {kRate} would make a vector of
  // one element holding 1000000.
  std::vector<double> out1 = std::vector<double>(kRate), out2 = std::vector<double>(kRate);
  std::vector<int32_t> auxOut = std::vector<int32_t>(kRate);
  std::vector<double> period1 = std::vector<double>(kPeriod), period2 = std::vector<double>(kPeriod);
  std::vector<double> saved1 = std::vector<double>(kPeriod), saved2 = std::vector<double>(kPeriod);
  std::vector<double> auxTable = std::vector<double>(kAuxLength);
  Host() {
    for (int32_t k = 0; k < kPeriod; ++k) {
      period1[k] = k * 0.25;
      period2[k] = -k * 0.5;
    }
    // Entries run from -700.25 to 798.25 and none is whole, so the conversion to int32 has a
    // fraction to drop on both signs: -698.75 becomes -698 and 0.25 becomes 0.
    for (int32_t k = 0; k < kAuxLength; ++k) auxTable[k] = k * 1.5 - 700.25;
  }
};

void BM_Memcpy(benchmark::State& state) {
  // Filling the vectors here touches their memory before the timing begins.
  std::vector<double> src1(kRate, 1.0), src2(kRate, 2.0), dst1(kRate), dst2(kRate);
  std::vector<int32_t> src3(kRate, 3), dst3(kRate);
  for (auto _ : state) {
    memcpy(dst1.data(), src1.data(), kRate * sizeof(double));
    memcpy(dst2.data(), src2.data(), kRate * sizeof(double));
    memcpy(dst3.data(), src3.data(), kRate * sizeof(int32_t));
    benchmark::DoNotOptimize(dst1.data());
    benchmark::DoNotOptimize(dst2.data());
    benchmark::DoNotOptimize(dst3.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kRate * (2 * sizeof(double) + sizeof(int32_t)));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

void BM_PrepareBuffers(benchmark::State& state) {
  UseEmptyRegistry();
  Host h;
  for (auto _ : state) {
    double f = PrepareBuffers(&h.request[0], &h.request[1], &h.produced, 0, &h.fadedOut[0],
                              &h.fadedOut[1], &h.fadedIn[0], &h.fadedIn[1], &h.restored[0],
                              &h.restored[1], &h.length[0], &h.length[1], kAuxLength,
                              &h.position[0], &h.position[1], &h.auxPosition, h.out1.data(),
                              h.out2.data(), h.auxOut.data(), h.period1.data(), h.period2.data(),
                              h.auxTable.data(), h.saved1.data(), h.saved2.data(), 0);
    benchmark::DoNotOptimize(f);
    benchmark::ClobberMemory();
  }
  // produced starts at 0, so this passes only if PrepareBuffers set it to one full second; any
  // other rate or period would make the byte count below wrong.
  if (h.produced != kRate || h.length[0] != kPeriod) state.SkipWithError("not the default rate");
  state.SetBytesProcessed(state.iterations() * kRate * (2 * sizeof(double) + sizeof(int32_t)));
}
BENCHMARK(BM_PrepareBuffers)->Unit(benchmark::kMicrosecond);

// The playback loop alone, without the settings reads and Fmin_Account.
void BM_PlayStreams(benchmark::State& state) {
  using namespace zelmor::generator;
  Host h;
  // The cells point into h, so the positions advance in place and h must outlive both channels'
  // cells.
  ChannelCells ch1{&h.request[0], &h.fadedOut[0], &h.fadedIn[0], &h.restored[0], &h.length[0],
                   &h.position[0], h.period1.data(), h.saved1.data(), BuildSignalModelCh1};
  ChannelCells ch2{&h.request[1], &h.fadedOut[1], &h.fadedIn[1], &h.restored[1], &h.length[1],
                   &h.position[1], h.period2.data(), h.saved2.data(), BuildSignalModelCh2};
  AuxCells aux{kAuxLength, &h.auxPosition, h.auxTable.data()};
  // PrepareBuffers is not called here, so the sample count is set by hand.
  h.produced = kRate;
  for (auto _ : state) {
    PlayStreams(&h.produced, 0, kPeriod, ch1, h.out1.data(), ch2, h.out2.data(), aux,
                h.auxOut.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kRate * (2 * sizeof(double) + sizeof(int32_t)));
}
BENCHMARK(BM_PlayStreams)->Unit(benchmark::kMicrosecond);

// The plain per-sample loop with the same results, for comparison.
void BM_PerSampleLoop(benchmark::State& state) {
  Host h;
  for (auto _ : state) {
    for (int32_t i = 0; i < kRate; ++i) {
      // The check comes before the read, so a position may rest at the length between samples:
      // after reading entry 19999 it is 20000, and the next sample, even in a new iteration, wraps
      // it to 0.
      if (h.position[0] >= h.length[0]) h.position[0] = 0;
      h.out1[i] = h.period1[h.position[0]++];
      if (h.position[1] >= h.length[1]) h.position[1] = 0;
      h.out2[i] = h.period2[h.position[1]++];
      if (h.auxPosition >= kAuxLength) h.auxPosition = 0;
      h.auxOut[i] = zelmor::TruncToInt32(h.auxTable[h.auxPosition++]);
    }
    benchmark::DoNotOptimize(h.out1.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kRate * (2 * sizeof(double) + sizeof(int32_t)));
}
BENCHMARK(BM_PerSampleLoop)->Unit(benchmark::kMicrosecond);

}  // namespace
