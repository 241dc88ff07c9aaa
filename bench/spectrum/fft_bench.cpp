// FFT beside FFTW (double precision, split real and imaginary arrays through
// the guru interface, FFTW_MEASURE and FFTW_PATIENT plans, execution time
// only) and beside the plain stage-by-stage loop, for 2^10 to 2^20 points.
//
// Arguments: log2 of the point count, and the layout of the two arrays:
// 0 is one block of 2 N doubles, ImagPart exactly PointCount doubles after
// RealPart (a plausible host layout and the worst one: the two arrays then
// alias in every cache set, as the rows of a power-of-two stride do); 1 places
// ImagPart 576 bytes further on. The input is restored before each call,
// outside the timed region.
//
// fft_ratios.py runs this program several times with interleaved repetitions
// and prints the ratios of the medians.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <math.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "spectrum/fft_internal.h"
#include "tests/support/fft_plain.h"
#include "library/zelmor.h"

namespace {

namespace fft = zelmor::fft;

// The two arrays in one 4 KiB-aligned allocation, with the input kept aside.
// Layout 0: ImagPart = RealPart + N; layout 1: 72 doubles (576 bytes) more.
class Workspace {
 public:
  Workspace(int log2n, int layout) : n_(size_t{1} << log2n) {
    const size_t gap = layout == 0 ? 0 : 72;  // doubles: 576 bytes
    memory_ = static_cast<double*>(fftw_malloc((2 * n_ + gap + 512) * sizeof(double)));
    double* base = reinterpret_cast<double*>((reinterpret_cast<uintptr_t>(memory_) + 4095) & ~uintptr_t{4095});
    re_ = base;
    im_ = base + n_ + gap;
    inputRe_.resize(n_);
    inputIm_.resize(n_);
    std::mt19937_64 rng(static_cast<uint64_t>(log2n));
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (size_t k = 0; k < n_; ++k) {
      inputRe_[k] = dist(rng);
      inputIm_[k] = dist(rng);
    }
    Restore();
  }
  ~Workspace() { fftw_free(memory_); }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  void Restore() {
    std::memcpy(re_, inputRe_.data(), n_ * sizeof(double));
    std::memcpy(im_, inputIm_.data(), n_ * sizeof(double));
  }
  double* re() { return re_; }
  double* im() { return im_; }
  size_t size() const { return n_; }

 private:
  size_t n_;
  double* memory_;
  double* re_;
  double* im_;
  std::vector<double> inputRe_, inputIm_;
};

// Times `call` alone, once per iteration, with the input restored before it.
template <class Call>
void TimeCalls(benchmark::State& state, Workspace& ws, Call call) {
  for (auto _ : state) {
    ws.Restore();
    const auto start = std::chrono::steady_clock::now();
    call();
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ws.re()[0]);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["points"] = static_cast<double>(ws.size());
}

void BM_Fft(benchmark::State& state) {
  Workspace ws(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const int32_t n = static_cast<int32_t>(ws.size());
  TimeCalls(state, ws, [&] { FFT(ws.re(), ws.im(), n, 1); });
}

// The SSE2 kernel, which is what the DLL runs, on this machine.
void BM_FftSse2(benchmark::State& state) {
  Workspace ws(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  fft::StageConstants constants;
  fft::MakeStageConstants(static_cast<int>(state.range(0)), 1, &constants);
  TimeCalls(state, ws, [&] { fft::RunKernel(fft::Kernel::kSse2, ws.re(), ws.im(), constants); });
}

void TimeFftw(benchmark::State& state, unsigned flags) {
  Workspace ws(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  fftw_iodim dim{static_cast<int>(ws.size()), 1, 1};
  // FFTW keeps the wisdom of its measurements, so repeated plans are quick.
  fftw_plan plan = fftw_plan_guru_split_dft(1, &dim, 0, nullptr, ws.re(), ws.im(), ws.re(), ws.im(),
                                            flags);
  if (!plan) {
    state.SkipWithError("no FFTW plan");
    return;
  }
  TimeCalls(state, ws, [&] { fftw_execute(plan); });
  fftw_destroy_plan(plan);
}

void BM_Fftw(benchmark::State& state) { TimeFftw(state, FFTW_MEASURE); }
void BM_FftwPatient(benchmark::State& state) { TimeFftw(state, FFTW_PATIENT); }

double Sin(double x) { return sin(x); }
double Cos(double x) { return cos(x); }

void BM_Plain(benchmark::State& state) {
  Workspace ws(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const int32_t n = static_cast<int32_t>(ws.size());
  TimeCalls(state, ws, [&] { fft::PlainTransform(ws.re(), ws.im(), n, 1, Sin, Cos); });
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"log2n", "layout"});
  b->ArgsProduct({{10, 12, 14, 16, 18, 20}, {0, 1}});
  b->UseManualTime();
  b->Unit(benchmark::kMicrosecond);
  b->MinTime(0.2);
}

BENCHMARK(BM_Fft)->Apply(Sizes);
BENCHMARK(BM_FftSse2)->Apply(Sizes);
BENCHMARK(BM_Fftw)->Apply(Sizes);
BENCHMARK(BM_FftwPatient)->Apply(Sizes);
BENCHMARK(BM_Plain)->Apply(Sizes);

}  // namespace
