// The transform on two-lane SSE2 vectors: the DLL's kernel, and the fallback
// of the native build on processors without AVX2.
#include "spectrum/fft_engine.h"

namespace zelmor::fft {

void TransformSse2(double* realPart, double* imagPart, const StageConstants& constants) {
  Transform<2>(realPart, imagPart, constants);
}

}  // namespace zelmor::fft
