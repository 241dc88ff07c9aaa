// FFT of Zelmor_Dll.dll under Wine beside the plain stage-by-stage loop built
// the same way (i686, SSE2, the C runtime DLL's sine and cosine), and beside
// the SSE2 kernel called by name (what the DLL runs on a processor without
// AVX2). Times come from QueryPerformanceCounter: the median of interleaved
// repetitions, the input restored before each call outside the timed region,
// with the two arrays a multiple of 4 KiB apart (layout 0) and 576 bytes off
// that (layout 1). ZELMOR_FFT_KERNEL=sse2 in the environment makes the DLL run
// its own SSE2 kernel.
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "library/crt_math.h"
#include "spectrum/fft_internal.h"
#include "tests/support/fft_plain.h"

namespace {

typedef int32_t(__stdcall* FftFn)(double*, double*, int32_t, int32_t);

double Seconds(LARGE_INTEGER a, LARGE_INTEGER b, LARGE_INTEGER f) {
  return static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Sin(double x) { return zelmor::CrtSin(x); }
double Cos(double x) { return zelmor::CrtCos(x); }

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? atoi(argv[1]) : 15;
  HMODULE dll = LoadLibraryA("Zelmor_Dll.dll");
  FftFn dllFft =
      dll ? reinterpret_cast<FftFn>(reinterpret_cast<void*>(GetProcAddress(dll, "FFT"))) : nullptr;
  if (!dllFft) {
    printf("cannot load FFT from Zelmor_Dll.dll\n");
    return 2;
  }
  LARGE_INTEGER freq;
  QueryPerformanceFrequency(&freq);
  printf("DLL kernel on this processor: %s\n",
         zelmor::fft::ChosenKernel() == zelmor::fft::Kernel::kAvx2 ? "AVX2" : "SSE2");
  printf("%7s %6s %12s %12s %12s %10s %10s\n", "points", "layout", "plain us", "DLL us", "SSE2 us",
         "plain/DLL", "plain/SSE2");
  for (int log2n = 10; log2n <= 20; log2n += 2) {
    const int32_t n = 1 << log2n;
    for (int layout = 0; layout < 2; ++layout) {
      const size_t gap = layout == 0 ? 0 : 72;
      std::vector<double> memory(2 * static_cast<size_t>(n) + gap + 1024);
      double* base = reinterpret_cast<double*>(
          (reinterpret_cast<uintptr_t>(memory.data()) + 4095) & ~static_cast<uintptr_t>(4095));
      double* re = base;
      double* im = base + n + gap;
      std::vector<double> inRe(n), inIm(n), outRe(n), outIm(n);
      for (int32_t k = 0; k < n; ++k) {
        inRe[k] = static_cast<double>((static_cast<int64_t>(k) * 7919) % 1000 - 500) / 64.0;
        inIm[k] = static_cast<double>((static_cast<int64_t>(k) * 104729) % 997 - 498) / 32.0;
      }
      auto restore = [&] {
        memcpy(re, inRe.data(), n * sizeof(double));
        memcpy(im, inIm.data(), n * sizeof(double));
      };
      zelmor::fft::StageConstants constants;
      zelmor::fft::MakeStageConstants(log2n, 1, &constants);
      // The three must agree before their times mean anything.
      restore();
      zelmor::fft::PlainTransform(re, im, n, 1, Sin, Cos);
      memcpy(outRe.data(), re, n * sizeof(double));
      memcpy(outIm.data(), im, n * sizeof(double));
      restore();
      dllFft(re, im, n, 1);
      bool same = memcmp(outRe.data(), re, n * sizeof(double)) == 0 &&
                  memcmp(outIm.data(), im, n * sizeof(double)) == 0;
      restore();
      zelmor::fft::RunKernel(zelmor::fft::Kernel::kSse2, re, im, constants);
      same = same && memcmp(outRe.data(), re, n * sizeof(double)) == 0 &&
             memcmp(outIm.data(), im, n * sizeof(double)) == 0;
      if (!same) {
        printf("results differ at %d points\n", n);
        return 1;
      }
      std::vector<double> plain, viaDll, sse2;
      const int reps = log2n >= 18 ? (repetitions + 2) / 3 : repetitions;
      const int inner = log2n <= 12 ? 64 : 1;  // small sizes: calls per sample
      for (int r = 0; r < reps; ++r) {
        for (int which = 0; which < 3; ++which) {
          double total = 0.0;
          for (int k = 0; k < inner; ++k) {
            restore();
            LARGE_INTEGER a, b;
            QueryPerformanceCounter(&a);
            if (which == 0) zelmor::fft::PlainTransform(re, im, n, 1, Sin, Cos);
            else if (which == 1) dllFft(re, im, n, 1);
            else zelmor::fft::RunKernel(zelmor::fft::Kernel::kSse2, re, im, constants);
            QueryPerformanceCounter(&b);
            total += Seconds(a, b, freq);
          }
          (which == 0 ? plain : which == 1 ? viaDll : sse2).push_back(total / inner * 1e6);
        }
      }
      const double p = Median(plain), d = Median(viaDll), s = Median(sse2);
      printf("%7d %6d %12.1f %12.1f %12.1f %10.2f %10.2f\n", n, layout, p, d, s, p / d, p / s);
      fflush(stdout);
    }
  }
  FreeLibrary(dll);
  return 0;
}
