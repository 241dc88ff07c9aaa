// Sine: the phase of each sample is computed afresh from its index, never
// accumulated, so the last sample carries no summed rounding.
#include "generator/synthesis.h"
#include "library/crt_math.h"

namespace zelmor::generator {

// samples: writes entries 0 to periodLength - 1.
void SynthesizeSine(int32_t periodLength, double fundamental, const WaveSettings& wave,
                    double* samples) {
  const double step = ((kTwoPi / static_cast<double>(periodLength)) * wave.frequency) / fundamental;
  const double phase0 = (wave.share * kTwoPi) / kFullCircle;
  for (int32_t n = 0; n < periodLength; ++n) {
    samples[n] = CrtSin(static_cast<double>(n) * step + phase0) * wave.amplitude + wave.offset;
  }
}

}  // namespace zelmor::generator
