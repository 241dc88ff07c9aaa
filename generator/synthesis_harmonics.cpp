// Harmonic sum: up to ten sines, each with its own amplitude, frequency,
// offset and phase, summed sample by sample.
#include "generator/synthesis.h"
#include "library/crt_math.h"

namespace zelmor::generator {
namespace {

// Samples per block: the block stays in the first-level cache while each
// harmonic in turn adds into it.
constexpr int32_t kBlock = 2048;

bool TakesPart(const HarmonicSettings& h) { return h.amplitude != 0.0 && h.on == 1; }

}  // namespace

// samples: writes entries 0 to periodLength - 1; harmonics: reads 10 entries.
//
// Each sample is y := (sine(phase) × A + y) + S over the harmonics in order,
// from y = 0.0. Running the harmonics as the outer loop over a block keeps
// exactly those operations in that order for every sample, but lets the sine
// calls of neighbouring samples overlap instead of waiting on one running sum.
void SynthesizeHarmonicSum(int32_t periodLength, double fundamental,
                           const HarmonicSettings* harmonics, double* samples) {
  if (periodLength <= 0) return;
  const double perSample = kTwoPi / static_cast<double>(periodLength);
  double phase0[kHarmonicCount];
  for (int k = 0; k < kHarmonicCount; ++k) phase0[k] = (harmonics[k].phase * kTwoPi) / kFullCircle;

  for (int32_t base = 0; base < periodLength; base += kBlock) {
    const int32_t stop = periodLength - base > kBlock ? base + kBlock : periodLength;
    for (int32_t n = base; n < stop; ++n) samples[n] = 0.0;
    for (int k = 0; k < kHarmonicCount; ++k) {
      const HarmonicSettings& h = harmonics[k];
      if (!TakesPart(h)) continue;
      const double f = h.frequency;
      const double a = h.amplitude;
      const double s = h.offset;
      const double p = phase0[k];
      for (int32_t n = base; n < stop; ++n) {
        const double phase = ((perSample * static_cast<double>(n)) * f) / fundamental + p;
        samples[n] = (CrtSin(phase) * a + samples[n]) + s;
      }
    }
    if (periodLength - base <= kBlock) break;
  }
}

}  // namespace zelmor::generator
