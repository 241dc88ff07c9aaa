// One second of steady playback at the default 1 000 000 samples per second
// (fundamental 50 Hz, period 20000, no request), side by side with its honest
// floor: the same bytes written from period-long runs and the auxiliary table
// truncated by plain packed conversions, checked byte-identical to the export.
#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "generator/streams_play.h"
#include "generator/streams_rates.h"
#include "library/numeric.h"
#include "library/zelmor.h"
#include "settings/store.h"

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

// A private stand-in registry, so nothing the machine's own settings hold
// changes the rate or the fundamental: empty (the defaults) or the demo's
// signals at 1 MHz, whose fundamental takes the settings reads a host pays.
std::string RegistryPath(const char* kind) {
  return "/tmp/zelmor-streams-bench-" + std::to_string(getpid()) + "-" + kind + ".reg";
}
void UseEmptyRegistry() {
  const std::string path = RegistryPath("empty");
  unlink(path.c_str());
  setenv("ZELMOR_REGISTRY_FILE", path.c_str(), 1);
}
void UseDemoLikeRegistry() {
  const std::string path = RegistryPath("demo");
  std::ofstream(path, std::ios::trunc)
      << "Windows Registry Editor Version 5.00\r\n\r\n"
         "[HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings\\Zelmor\\Set\\ADC]\r\n"
         "\"FreqRef\"=\"2000000\"\r\n\r\n"
         "[HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings\\Zelmor\\Set\\DAC]\r\n"
         "\"out_freq_div\"=\"2\"\r\n\"SignalType1\"=\"0\"\r\n\"SignalF1\"=\"50\"\r\n"
         "\"SignalA1\"=\"1000\"\r\n\"SignalType2\"=\"4\"\r\n\r\n"
         "[HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings\\Zelmor\\Set\\DAC\\Garmonics]\r\n"
         "\"Ch2On01\"=\"1\"\r\n\"Ch2A01\"=\"1000\"\r\n\"Ch2F01\"=\"50\"\r\n"
         "\"Ch2On02\"=\"1\"\r\n\"Ch2A02\"=\"300\"\r\n\"Ch2F02\"=\"150\"\r\n"
         "\"Ch2On03\"=\"1\"\r\n\"Ch2A03\"=\"100\"\r\n\"Ch2F03\"=\"250\"\r\n";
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

double CallPrepareBuffers(Host& h) {
  return PrepareBuffers(&h.request[0], &h.request[1], &h.produced, 0, &h.fadedOut[0],
                        &h.fadedOut[1], &h.fadedIn[0], &h.fadedIn[1], &h.restored[0],
                        &h.restored[1], &h.length[0], &h.length[1], kAuxLength, &h.position[0],
                        &h.position[1], &h.auxPosition, h.out1.data(), h.out2.data(),
                        h.auxOut.data(), h.period1.data(), h.period2.data(), h.auxTable.data(),
                        h.saved1.data(), h.saved2.data(), 0);
}

// What any player must do: the two channels copied from their periods run by
// run, and the auxiliary table truncated by plain cvttpd2dq. The periods and
// the table stay in cache, as the export's do, so this writes the 20 MB once.
void HonestFloor(const Host& h, double* out1, double* out2, int32_t* aux) {
  const double* table = h.auxTable.data();
  for (int32_t i = 0; i < kRate; i += kPeriod) {
    memcpy(out1 + i, h.period1.data(), kPeriod * sizeof(double));
    memcpy(out2 + i, h.period2.data(), kPeriod * sizeof(double));
    for (int32_t j = i; j < i + kPeriod; j += kAuxLength)
      for (int32_t k = 0; k < kAuxLength; k += 4) {
        const __m128i lo = _mm_cvttpd_epi32(_mm_loadu_pd(table + k));
        const __m128i hi = _mm_cvttpd_epi32(_mm_loadu_pd(table + k + 2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(aux + j + k), _mm_unpacklo_epi64(lo, hi));
      }
  }
}

void BM_HonestFloor(benchmark::State& state) {
  Host h;
  std::vector<double> out1(kRate), out2(kRate);
  std::vector<int32_t> aux(kRate);
  for (auto _ : state) {
    HonestFloor(h, out1.data(), out2.data(), aux.data());
    benchmark::DoNotOptimize(out1.data());
    benchmark::DoNotOptimize(out2.data());
    benchmark::DoNotOptimize(aux.data());
    benchmark::ClobberMemory();
  }
  // The floor counts only if it writes what the export writes.
  UseEmptyRegistry();
  Host e;
  CallPrepareBuffers(e);
  if (memcmp(e.out1.data(), out1.data(), kRate * sizeof(double)) != 0 ||
      memcmp(e.out2.data(), out2.data(), kRate * sizeof(double)) != 0 ||
      memcmp(e.auxOut.data(), aux.data(), kRate * sizeof(int32_t)) != 0)
    state.SkipWithError("the floor does not write the export's bytes");
  state.SetBytesProcessed(state.iterations() * kRate * (2 * sizeof(double) + sizeof(int32_t)));
}
BENCHMARK(BM_HonestFloor)->Unit(benchmark::kMicrosecond);

void BM_PrepareBuffers(benchmark::State& state) {
  if (state.range(0) == 0)
    UseEmptyRegistry();
  else
    UseDemoLikeRegistry();
  Host h;
  for (auto _ : state) {
    double f = CallPrepareBuffers(h);
    benchmark::DoNotOptimize(f);
    benchmark::ClobberMemory();
  }
  if (h.produced != kRate || h.length[0] != kPeriod) state.SkipWithError("not the default rate");
  state.SetBytesProcessed(state.iterations() * kRate * (2 * sizeof(double) + sizeof(int32_t)));
}
// 0: the defaults; 1: the demo's signals at 1 MHz.
BENCHMARK(BM_PrepareBuffers)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The settings reads of one call alone: the rate and the fundamental, in one
// read scope as the export takes them, and each read proving the file's
// version on its own as reads outside an export call do.
void BM_CallReads(benchmark::State& state) {
  if (state.range(0) == 0)
    UseEmptyRegistry();
  else
    UseDemoLikeRegistry();
  const bool scoped = state.range(1) != 0;
  for (auto _ : state) {
    if (scoped) {
      const zelmor::settings::ReadScope scope;
      benchmark::DoNotOptimize(zelmor::generator::OutputRate());
      benchmark::DoNotOptimize(Fmin_Account());
    } else {
      benchmark::DoNotOptimize(zelmor::generator::OutputRate());
      benchmark::DoNotOptimize(Fmin_Account());
    }
  }
}
// {0: the defaults, 1: the demo's signals} x {0: unscoped, 1: one scope}.
BENCHMARK(BM_CallReads)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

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
