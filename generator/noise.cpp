// NoiseDraw and the noise waveform.
#include "generator/noise.h"

#include "generator/synthesis.h"
#include "library/crt_math.h"

namespace zelmor::generator {

#if defined(_WIN32)
int32_t NoiseDraw() { return ZelmorCrtRand(); }
#else
namespace {
// Constant-initialised, so no constructor runs at load or at thread start.
thread_local uint32_t g_randState = 1;
}  // namespace

int32_t NoiseDraw() {
  g_randState = g_randState * 214013u + 2531011u;
  return static_cast<int32_t>((g_randState >> 16) & 0x7fffu);
}
#endif

// samples: writes entries 0 to periodLength - 1, one draw per sample in order.
void SynthesizeNoise(int32_t periodLength, const WaveSettings& wave, double* samples) {
  const double swing = 2.0 * wave.amplitude;
  for (int32_t n = 0; n < periodLength; ++n) {
    const double r = static_cast<double>(NoiseDraw());
    samples[n] = (r / 32767.0) * swing - wave.amplitude + wave.offset;
  }
}

}  // namespace zelmor::generator
