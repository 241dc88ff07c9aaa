// The pieces of FFT shared by the export, its kernels and the tests.
//
// The export computes each stage's rotation (one cosine and one sine per
// stage) and hands the transform to a kernel built for one instruction set.
// Every kernel performs the same floating-point operations on the same
// operands as the stage-by-stage reading of the algorithm, so all of them give
// the same bits; they differ only in the order in which independent
// butterflies are visited and in how many run side by side.
#pragma once

#include <stdint.h>

namespace zelmor::fft {

// The largest power of two an int32 can hold is 2^30.
constexpr int kMaxLog2 = 30;

// Stage s has span N >> s; its twiddle starts at (1, 0) and is advanced by
// (cosine[s], sine[s]) after each twiddle index.
struct StageConstants {
  int log2Count;
  double cosine[kMaxLog2];
  double sine[kMaxLog2];
};

// 1, 2, 4, ..., 2^30; nothing below 1. Equivalent, for every int32, to asking
// whether the base-2 logarithm of the count is a whole number.
inline bool IsPowerOfTwo(int32_t count) {
  return count >= 1 && (static_cast<uint32_t>(count) & (static_cast<uint32_t>(count) - 1u)) == 0;
}

// Fills the constants for 2^log2Count points; the only trigonometric calls.
void MakeStageConstants(int log2Count, int32_t direction, StageConstants* out);

// kAvx512 runs eight lanes (from 256 points; 64-bit builds only), kAvx2
// four at every size.
enum class Kernel { kSse2, kAvx2, kAvx512 };

// Whether this processor (and its operating system) can run the kernel.
bool KernelAvailable(Kernel kernel);

// The best kernel available here.
Kernel PreferredKernel();

// A test host may name the kernel FFT runs in this environment variable, so
// that every kernel of the real library can be held against the plain steps
// on one processor. Every kernel gives the same bits, so the variable changes
// nothing but speed. Its value is read on the first call after the library is
// loaded and kept until it is unloaded.
constexpr char kKernelVariable[] = "ZELMOR_FFT_KERNEL";

// The names the variable takes. The AVX-512 kernel has none: the 32-bit DLL
// does not have it, and the DLL and the native library answer the same
// names. Where it runs it is the preferred kernel, which an unset variable
// (or any other text) leaves in place.
constexpr struct {
  Kernel kernel;
  const char* name;
} kKernelNames[] = {{Kernel::kSse2, "sse2"}, {Kernel::kAvx2, "avx2"}};

// The kernel named by `request` (the variable's value, or null when it is
// not set) when this processor can run it; otherwise, and for any other
// text, the preferred kernel.
Kernel KernelFor(const char* request);

// The kernel FFT runs: KernelFor the variable, read once per load.
Kernel ChosenKernel();

// Transforms 2^constants.log2Count points in place with the given kernel
// (which must be available). RealPart/ImagPart: 2^log2Count entries each,
// read and written.
void RunKernel(Kernel kernel, double* realPart, double* imagPart, const StageConstants& constants);

// The kernels themselves, one per instruction set (fft_kernel_*.cpp).
void TransformSse2(double* realPart, double* imagPart, const StageConstants& constants);
void TransformAvx2(double* realPart, double* imagPart, const StageConstants& constants);
void TransformAvx512(double* realPart, double* imagPart, const StageConstants& constants);

}  // namespace zelmor::fft
