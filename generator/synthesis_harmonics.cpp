// Harmonic sum: up to ten sines, each with its own amplitude, frequency,
// offset and phase, summed sample by sample.
#include <math.h>

#include "generator/synthesis.h"
#include "library/crt_math.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelmor::generator {
namespace {

// Samples per block: the block and its phases stay in the first-level cache
// while each harmonic in turn adds into the block.
constexpr int32_t kBlock = 512;

bool TakesPart(const HarmonicSettings& h) { return h.amplitude != 0.0 && h.on == 1; }

// x ÷ M and x × (1/M) are the same correctly rounded value of the same real
// number exactly when 1/M is representable, that is when M is a power of two
// whose reciprocal is within range. The usual fundamental of 1 Hz, the one
// that makes million-sample periods, is such a case.
bool ExactReciprocal(double m, double* reciprocal) {
  if (!isfinite(m) || m == 0.0) return false;
  int exponent = 0;
  const double mantissa = frexp(m, &exponent);
  if (mantissa != 0.5 && mantissa != -0.5) return false;
  const double r = 1.0 / m;
  if (!isfinite(r) || r == 0.0) return false;
  if (frexp(r, &exponent) != mantissa) return false;  // not rounded: still a power of two
  *reciprocal = r;
  return true;
}

// phases[i] := ((perSample × n) × F) ÷ M + P0 for n = base + i, i < count:
// the phase exactly as the sum defines it. Two lanes at a time where SSE2 is
// there; each lane performs the same IEEE operations in the same order.
// phases: writes entries 0 to count - 1.
void BlockPhases(int32_t base, int32_t count, double perSample, double f, double m,
                 double reciprocal, bool useReciprocal, double p, double* phases) {
  int32_t i = 0;
#if defined(__SSE2__)
  const __m128d vPerSample = _mm_set1_pd(perSample);
  const __m128d vF = _mm_set1_pd(f);
  const __m128d vM = _mm_set1_pd(m);
  const __m128d vR = _mm_set1_pd(reciprocal);
  const __m128d vP = _mm_set1_pd(p);
  for (; i + 1 < count; i += 2) {
    // base + i + 1 <= periodLength - 1, so the indices fit in int32.
    const __m128d n = _mm_cvtepi32_pd(_mm_set_epi32(0, 0, base + i + 1, base + i));
    const __m128d x = _mm_mul_pd(_mm_mul_pd(vPerSample, n), vF);
    const __m128d q = useReciprocal ? _mm_mul_pd(x, vR) : _mm_div_pd(x, vM);
    _mm_storeu_pd(phases + i, _mm_add_pd(q, vP));
  }
#endif
  for (; i < count; ++i) {
    const double x = (perSample * static_cast<double>(base + i)) * f;
    phases[i] = (useReciprocal ? x * reciprocal : x / m) + p;
  }
}

}  // namespace

// samples: writes entries 0 to periodLength - 1; harmonics: reads 10 entries.
//
// Each sample is y := (sine(phase) × A + y) + S over the harmonics in order,
// from y = 0.0. Running the harmonics as the outer loop over a block keeps
// exactly those operations in that order for every sample, and lets the sine
// calls of neighbouring samples overlap instead of waiting on one running
// sum; the phases of a block are formed first, so the sine loop waits on no
// division.
void SynthesizeHarmonicSum(int32_t periodLength, double fundamental,
                           const HarmonicSettings* harmonics, double* samples) {
  if (periodLength <= 0) return;
  const double perSample = kTwoPi / static_cast<double>(periodLength);
  double reciprocal = 0.0;
  const bool useReciprocal = ExactReciprocal(fundamental, &reciprocal);
  double phase0[kHarmonicCount];
  for (int k = 0; k < kHarmonicCount; ++k) phase0[k] = (harmonics[k].phase * kTwoPi) / kFullCircle;

  double phases[kBlock];
  for (int32_t base = 0;; base += kBlock) {
    const int32_t count = periodLength - base > kBlock ? kBlock : periodLength - base;
    double* block = samples + base;
    for (int32_t i = 0; i < count; ++i) block[i] = 0.0;
    for (int k = 0; k < kHarmonicCount; ++k) {
      const HarmonicSettings& h = harmonics[k];
      if (!TakesPart(h)) continue;
      BlockPhases(base, count, perSample, h.frequency, fundamental, reciprocal, useReciprocal,
                  phase0[k], phases);
      const double a = h.amplitude;
      const double s = h.offset;
      for (int32_t i = 0; i < count; ++i) block[i] = (CrtSin(phases[i]) * a + block[i]) + s;
    }
    if (periodLength - base <= kBlock) break;
  }
}

}  // namespace zelmor::generator
