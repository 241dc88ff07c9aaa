// The transform on four-lane AVX2 vectors, chosen at run time.
//
// The whole file is compiled for AVX2 (never FMA: a fused multiply-add rounds
// once where the transform rounds twice). It includes nothing but the engine,
// whose templates have internal linkage, so no AVX2 code can stand in for a
// function that the rest of the library calls on an older processor.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif

#include "spectrum/fft_engine.h"

namespace zelmor::fft {

void TransformAvx2(double* realPart, double* imagPart, const StageConstants& constants) {
  Transform<4>(realPart, imagPart, constants);
}

}  // namespace zelmor::fft

#if defined(__clang__)
#pragma clang attribute pop
#endif
