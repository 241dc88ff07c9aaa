// One-sided amplitude spectrum of a transform, its strongest line and the
// block's DC level.
#include "library/crt_math.h"
#include "library/host_contract.h"
#include "library/numeric.h"
#include "spectrum/line_phase.h"
#include "library/zelmor.h"

namespace {

using zelmor::CrtSqrt;

// Channels of code 0 and 1 show doubled amplitudes, code 14 channels scaled by
// 0.707: that decimal exactly, not 1/sqrt 2, or the last bits would differ
// from the host's.
double ScaleForType(double scale, int32_t typeCode) {
  if (zelmor::host::DoublesSpectrum(typeCode)) return scale + scale;
  if (typeCode == zelmor::host::kTypeScaled) return scale * 0.707;
  return scale;
}

}  // namespace

// H = min(PointCount, SampleCount) / 2, the number of lines considered.
// RealPart: entry 0 always; entries 1 to H - 1 when H >= 2.
// ImagPart: entries 1 to H - 1 when H >= 2.
// AmplitudeSpectrum: entry 0 written always; entries 1 to H - 1 written and
//   read back for the peak search; nothing later.
// MaxAmplitude, DcLevel: written always. PeakFrequency, PeakPhase: written
//   only when a peak line is found.
ZELMOR_EXPORT(int32_t) AccountSpectr(
    const double* RealPart, const double* ImagPart, double* AmplitudeSpectrum,
    int32_t PointCount, float AmplitudeDivisor, int32_t TypeCode, double* MaxAmplitude,
    float* PeakFrequency, int32_t* PeakPhase, int32_t SampleCount, double* DcLevel,
    double FrequencyStep) {
  const int32_t lines = (PointCount < SampleCount ? PointCount : SampleCount) / 2;
  AmplitudeSpectrum[0] = 0.0;
  *MaxAmplitude = 0.0;
  // A zero SampleCount always lands here (lines <= 0), so the integer
  // quotient below never divides by zero; the DC level is then the float64
  // quotient by 0, an infinity or not a number.
  if (lines < 2) {
    *MaxAmplitude = 0.0;
    *DcLevel = RealPart[0] / static_cast<double>(SampleCount);
    return 0;
  }

  // The integer quotient makes a transform padded beyond the acquired samples
  // scale by whole multiples (1024 lines over 1500 samples: 2/1500).
  const int32_t q = SampleCount / lines;
  double scale = static_cast<double>(q) / static_cast<double>(SampleCount) /
                 static_cast<double>(AmplitudeDivisor);
  scale = ScaleForType(scale, TypeCode);

  double maximum = 0.0;
  for (int32_t k = 1; k < lines; ++k) {
    const double amplitude =
        CrtSqrt(ImagPart[k] * ImagPart[k] + RealPart[k] * RealPart[k]) * scale;
    AmplitudeSpectrum[k] = amplitude;
    if (amplitude > maximum) maximum = amplitude;  // a NaN never takes over
  }
  *MaxAmplitude = maximum;
  *DcLevel = RealPart[0] / static_cast<double>(SampleCount);

  // The lowest line holding the maximum wins a tie.
  int32_t peak = 0;
  for (int32_t k = 1; k < lines; ++k) {
    if (AmplitudeSpectrum[k] == maximum) {
      peak = k;
      break;
    }
  }
  if (peak == 0) return 0;  // no amplitude was a positive number or zero

  *PeakFrequency = static_cast<float>(static_cast<double>(peak) * FrequencyStep);
  const double magnitude =
      CrtSqrt(ImagPart[peak] * ImagPart[peak] + RealPart[peak] * RealPart[peak]);
  // A line weaker than 1 in transform units has no trustworthy angle.
  *PeakPhase = zelmor::TruncToInt32(magnitude) == 0
                   ? 0
                   : zelmor::LinePhase(RealPart[peak], ImagPart[peak]);
  return 0;
}
