// FFT: both arrays hold exactly PointCount values. A count that is not a
// power of two must be refused without touching them, so it gets arrays of no
// extent at all: any access is then a violation. A transform must give the
// bits of the plain reading of its steps (stages on natural order with the
// rotation recurrence, then the bit-reversal permutation), NaNs aside, and so
// must every kernel this processor can run, not only the one FFT picks.
#include <math.h>
#include <string.h>

#include <vector>

#include "library/crt_math.h"
#include "spectrum/fft_internal.h"
#include "tests/support/fft_plain.h"
#include "tests/fuzz/harness/target.h"

using namespace zelmor::fuzz;

namespace {

double Sin(double x) { return zelmor::CrtSin(x); }
double Cos(double x) { return zelmor::CrtCos(x); }

bool SameValue(double a, double b) {
  return memcmp(&a, &b, sizeof a) == 0 || (isnan(a) && isnan(b));
}

void ExpectPlain(const char* what, const double* re, const double* im, const std::vector<double>& plainRe,
                 const std::vector<double>& plainIm, int32_t points, int32_t direction) {
  for (size_t k = 0; k < plainRe.size(); ++k) {
    if (!SameValue(re[k], plainRe[k]) || !SameValue(im[k], plainIm[k])) {
      fprintf(stderr, "%s of %d points, direction %d: entry %zu is %a%+ai, the plain steps give %a%+ai\n",
              what, points, direction, k, re[k], im[k], plainRe[k], plainIm[k]);
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  int32_t points;
  uint8_t sel = in.Byte();
  if (sel < 160) points = 1 << (sel % 14);              // 1 to 8192
  else if (sel < 200) points = (1 << (sel % 14)) + in.IntIn(-2, 2);
  else points = in.Int32();
  const int32_t direction = (in.Byte() & 3) ? ((in.Byte() & 1) ? 1 : -1) : in.Int32();

  const bool power = points > 0 && (points & (points - 1)) == 0;
  size_t extent = 0;
  if (power && !Extent(points, 1 << 16, &extent)) return kSkip;

  HostMemory mem;
  // A refused call must leave the arrays as they were: mark them read-only.
  const Access access = power ? Access::kWrite : Access::kRead;
  double* re = mem.Array<double>("RealPart", extent, access);
  double* im = mem.Array<double>("ImagPart", extent, access);
  FillArray(in, re, extent);
  FillArray(in, im, extent);
  std::vector<double> plainRe(re, re + extent), plainIm(im, im + extent);
  // The same points for each kernel, in guarded arrays of their own.
  using zelmor::fft::Kernel;
  const Kernel kKernels[] = {Kernel::kSse2, Kernel::kAvx2};
  double* kernelRe[2];
  double* kernelIm[2];
  for (int k = 0; k < 2; ++k) {
    kernelRe[k] = mem.Array<double>(k ? "RealPart (AVX2)" : "RealPart (SSE2)", extent, Access::kWrite);
    kernelIm[k] = mem.Array<double>(k ? "ImagPart (AVX2)" : "ImagPart (SSE2)", extent, Access::kWrite);
    if (extent) {
      memcpy(kernelRe[k], plainRe.data(), extent * sizeof(double));
      memcpy(kernelIm[k], plainIm.data(), extent * sizeof(double));
    }
  }
  mem.Seal();

  const int32_t status = FFT(re, im, points, direction);
  mem.Verify("FFT");
  Expect(status == (power ? 0 : -1), "FFT", "status does not match the power-of-two test");
  if (power) {
    zelmor::fft::PlainTransform(plainRe.data(), plainIm.data(), points, direction, Sin, Cos);
    ExpectPlain("FFT", re, im, plainRe, plainIm, points, direction);
    zelmor::fft::StageConstants constants;
    zelmor::fft::MakeStageConstants(__builtin_ctz(static_cast<uint32_t>(points)), direction, &constants);
    for (int k = 0; k < 2; ++k) {
      if (!zelmor::fft::KernelAvailable(kKernels[k])) continue;
      zelmor::fft::RunKernel(kKernels[k], kernelRe[k], kernelIm[k], constants);
      mem.Verify(k ? "the AVX2 kernel" : "the SSE2 kernel");
      ExpectPlain(k ? "the AVX2 kernel" : "the SSE2 kernel", kernelRe[k], kernelIm[k], plainRe,
                  plainIm, points, direction);
    }
  }
  return kDone;
}
