#include "spectrum/fft_internal.h"

#include "crt_math.h"
#include "host_contract.h"
#include "zelmor.h"

namespace zelmor::fft {

void MakeStageConstants(int log2Count, int32_t direction, StageConstants* out) {
  out->log2Count = log2Count;
  // The sine's sign comes from the direction as a real number, so a direction
  // of 0 gives rotations without a sine and any other value scales it.
  const double sign = static_cast<double>(direction) * -1.0;
  for (int s = 0; s < log2Count; ++s) {
    const uint32_t half = (1u << (log2Count - s)) / 2u;
    const double theta = host::kPi / static_cast<double>(half);
    out->cosine[s] = CrtCos(theta);
    out->sine[s] = CrtSin(theta) * sign;
  }
}

bool KernelAvailable(Kernel kernel) {
  switch (kernel) {
    case Kernel::kSse2:
      return true;
    case Kernel::kAvx2:
#if defined(__x86_64__) || defined(__i386__)
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

Kernel PreferredKernel() { return KernelAvailable(Kernel::kAvx2) ? Kernel::kAvx2 : Kernel::kSse2; }

void RunKernel(Kernel kernel, double* realPart, double* imagPart, const StageConstants& constants) {
  if (kernel == Kernel::kAvx2) TransformAvx2(realPart, imagPart, constants);
  else TransformSse2(realPart, imagPart, constants);
}

}  // namespace zelmor::fft

// RealPart, ImagPart: PointCount entries each, read and overwritten in place;
// neither is touched when the count is refused.
ZELMOR_EXPORT(int32_t) FFT(double* RealPart, double* ImagPart, int32_t PointCount,
                           int32_t Direction) {
  using namespace zelmor::fft;
  if (!IsPowerOfTwo(PointCount)) return zelmor::host::fft::kRefusedCount;
  StageConstants constants;
  MakeStageConstants(__builtin_ctz(static_cast<uint32_t>(PointCount)), Direction, &constants);
  RunKernel(PreferredKernel(), RealPart, ImagPart, constants);
  return 0;
}
