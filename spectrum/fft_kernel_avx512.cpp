// The transform on eight-lane AVX-512 vectors, chosen at run time on 64-bit
// builds where the processor has AVX-512F, for every size from 256 points.
//
// Past the head's recurrence the transform is bound by how many vector
// additions and multiplications the processor issues, and from 2^14 points
// by the instructions of the passes over memory: twice the lanes per
// instruction speed up both. Below 256 points the leaves' last rows are
// shorter than eight, and Transform runs its four-lane form. The whole file is
// compiled for AVX-512F, which has fused multiply-adds of its own: the
// library is built with -ffp-contract=off, so that none is formed (one
// rounds once where the transform rounds twice). It includes nothing but the
// engine, whose templates have internal linkage, so no AVX-512 code can
// stand in for a function that the rest of the library calls on an older
// processor. The 32-bit DLL does not have it: with eight vector registers it
// would spill what the wider lanes gain.
#if defined(__x86_64__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC target("avx512f")
#endif

#include "spectrum/fft_engine.h"

namespace zelmor::fft {

void TransformAvx512(double* realPart, double* imagPart, const StageConstants& constants) {
  Transform<8>(realPart, imagPart, constants);
}

}  // namespace zelmor::fft

#if defined(__clang__)
#pragma clang attribute pop
#endif
#else
#include "spectrum/fft_internal.h"

namespace zelmor::fft {

// Never chosen here (KernelAvailable says no); defined so that every build
// links the same dispatch.
void TransformAvx512(double* realPart, double* imagPart, const StageConstants& constants) {
  TransformAvx2(realPart, imagPart, constants);
}

}  // namespace zelmor::fft
#endif
