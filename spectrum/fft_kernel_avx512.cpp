// The large sizes of the AVX2 kernel on eight-lane AVX-512 vectors, where the processor has them.
//
// Compiled for AVX-512F alone (never FMA: a fused multiply-add rounds once
// where the transform rounds twice). Only 64-bit builds carry it: with eight
// vector registers, a 32-bit build would spill what the wider lanes gain.
#if defined(__x86_64__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC target("avx512f")
#endif

#include "spectrum/fft_engine.h"

namespace zelmor::fft {

void TransformAvx512(double* realPart, double* imagPart, const StageConstants& constants) {
  // Smaller sizes have blocks too short for eight lanes.
  if (constants.log2Count < kWideLog2) return TransformAvx2(realPart, imagPart, constants);
  WideTransform<8>(realPart, imagPart, constants);
}

}  // namespace zelmor::fft

#if defined(__clang__)
#pragma clang attribute pop
#endif

#endif
