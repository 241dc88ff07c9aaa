#include "spectrum/fft_internal.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <stdlib.h>
#endif
#include <string.h>

#include <atomic>

#include "library/crt_math.h"
#include "library/host_contract.h"
#include "library/zelmor.h"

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
    case Kernel::kAvx512:
#if defined(__x86_64__)
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f");
#else
      return false;
#endif
  }
  return false;
}

Kernel PreferredKernel() {
  if (KernelAvailable(Kernel::kAvx512)) return Kernel::kAvx512;
  return KernelAvailable(Kernel::kAvx2) ? Kernel::kAvx2 : Kernel::kSse2;
}

Kernel KernelFor(const char* request) {
  if (request) {
    for (const auto& entry : kKernelNames)
      if (strcmp(request, entry.name) == 0 && KernelAvailable(entry.kernel)) return entry.kernel;
  }
  return PreferredKernel();
}

namespace {

// The kernel in use as 1 + its enumerator, 0 until the first call. The DLL
// keeps it in a section of its own, so that a test host can read from the
// loaded image which kernel ran, without an export. Threads that race on the
// first call all store the same value.
#if defined(_WIN32)
__attribute__((section(".zfftk"), used))
#endif
std::atomic<int32_t> g_kernelInUse{0};

Kernel ReadKernelVariable() {
#if defined(_WIN32)
  // The process environment itself: the C runtime's copy is taken when the
  // runtime starts and would miss a variable the host sets afterwards.
  char text[16];
  const DWORD length = GetEnvironmentVariableA(kKernelVariable, text, sizeof text);
  return KernelFor(length > 0 && length < sizeof text ? text : nullptr);
#else
  return KernelFor(getenv(kKernelVariable));
#endif
}

}  // namespace

Kernel ChosenKernel() {
  const int32_t known = g_kernelInUse.load(std::memory_order_relaxed);
  if (known != 0) return static_cast<Kernel>(known - 1);
  const Kernel kernel = ReadKernelVariable();
  g_kernelInUse.store(static_cast<int32_t>(kernel) + 1, std::memory_order_relaxed);
  return kernel;
}

void RunKernel(Kernel kernel, double* realPart, double* imagPart, const StageConstants& constants) {
  if (kernel == Kernel::kAvx512) TransformAvx512(realPart, imagPart, constants);
  else if (kernel == Kernel::kAvx2) TransformAvx2(realPart, imagPart, constants);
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
  RunKernel(ChosenKernel(), RealPart, ImagPart, constants);
  return 0;
}
