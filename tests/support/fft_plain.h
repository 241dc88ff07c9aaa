// The transform exactly as its steps read: twiddle index outside, butterflies
// inside, the bit-reversal loop at the end. It is the one yardstick the fast
// kernels are compared with, bit for bit, in the tests, the fuzz oracle, the
// benchmarks and the Wine cases; it lives outside the library's folders so
// that nothing of the library can come to depend on it.
//
// SinFn/CosFn: the elementary functions to use, so a Windows test host can pass
// the C runtime DLL's own.
#pragma once

#include <math.h>
#include <stdint.h>

#include "library/host_contract.h"

namespace zelmor::fft {

template <class SinFn, class CosFn>
int32_t PlainTransform(double* RealPart, double* ImagPart, int32_t PointCount, int32_t Direction,
                       SinFn sinFn, CosFn cosFn) {
  double L = log2(static_cast<double>(PointCount));
  // A NaN or an infinite logarithm is refused as well: both comparisons fail.
  if (!(L >= 0.0 && L <= 31.0) || L != static_cast<double>(static_cast<int32_t>(L))) return zelmor::host::fft::kRefusedCount;
  const uint32_t N = static_cast<uint32_t>(PointCount);
  for (uint32_t c = N; c >= 2; c /= 2) {
    const uint32_t h = c / 2;
    const double theta = host::kPi / static_cast<double>(h);
    const double C = cosFn(theta);
    const double S = sinFn(theta) * (static_cast<double>(Direction) * -1.0);
    double wr = 1.0, wi = 0.0;
    for (uint32_t i = 0; i < h; ++i) {
      for (uint32_t j = i; j < N; j += c) {
        const double A = RealPart[j], B = RealPart[j + h];
        const double a = ImagPart[j], b = ImagPart[j + h];
        RealPart[j + h] = (A - B) * wr - (a - b) * wi;
        ImagPart[j + h] = (A - B) * wi + (a - b) * wr;
        RealPart[j] = A + B;
        ImagPart[j] = a + b;
      }
      const double nr = C * wr - S * wi;
      wi = wi * C + S * wr;
      wr = nr;
    }
  }
  uint32_t j = 0;
  for (uint32_t i = 0; i + 1 < N; ++i) {
    if (i > j) {
      double t = RealPart[i]; RealPart[i] = RealPart[j]; RealPart[j] = t;
      t = ImagPart[i]; ImagPart[i] = ImagPart[j]; ImagPart[j] = t;
    }
    uint32_t k = N / 2;
    while (k <= j) {
      j -= k;
      k /= 2;
    }
    j += k;
  }
  return 0;
}

}  // namespace zelmor::fft
