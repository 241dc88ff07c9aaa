// Sample kernels of the channel waveforms. Each fills one period buffer of the
// common fundamental from settings already read and scaled to output units.
//
// Every kernel writes only entries 0 to periodLength - 1 of `samples` and
// nothing at all when periodLength is 0 or negative.
#pragma once

#include <stdint.h>

#include "library/host_contract.h"

namespace zelmor::generator {

// 2π as the host's generator has always used it, not the full-precision value.
using host::kTwoPi;
inline constexpr double kFullCircle = 360.0;
// Stored amplitudes and offsets are thousandths of the output unit.
inline constexpr double kLevelDivisor = 1000.0;
using host::kHarmonicCount;

// A single waveform (sine, meander, saw, noise).
struct WaveSettings {
  double frequency;  // hertz
  double amplitude;  // output units
  double offset;     // output units
  double share;      // degrees: the sine's starting phase, the meander's high
                     // share or the saw's rising share of the period
};

// One harmonic of a harmonic sum.
struct HarmonicSettings {
  int32_t on;        // takes part only when exactly 1
  double amplitude;  // output units; 0 leaves the harmonic out
  double frequency;  // hertz
  double offset;     // output units, added once per sample
  double phase;      // degrees
};

// Waveform type codes of "SignalType1" / "SignalType2".
enum WaveType : int32_t { kSine = 0, kMeander = 1, kSaw = 2, kNoise = 3, kHarmonicSum = 4 };

void SynthesizeSine(int32_t periodLength, double fundamental, const WaveSettings& wave,
                    double* samples);
void SynthesizeMeander(int32_t periodLength, double fundamental, const WaveSettings& wave,
                       double* samples);
void SynthesizeSaw(int32_t periodLength, double fundamental, const WaveSettings& wave,
                   double* samples);
void SynthesizeNoise(int32_t periodLength, const WaveSettings& wave, double* samples);
// harmonics: reads kHarmonicCount entries.
void SynthesizeHarmonicSum(int32_t periodLength, double fundamental,
                           const HarmonicSettings* harmonics, double* samples);

// The length in samples of one period of `frequency` in a buffer of
// periodLength samples spanning one period of the fundamental.
inline double ChannelPeriod(int32_t periodLength, double frequency, double fundamental) {
  return (static_cast<double>(periodLength) / frequency) * fundamental;
}

// The meander and saw walk period by period when a period spans at least one
// sample. A positive period shorter than that (a frequency above the output
// rate) starts a period at every sample, which the kernels resolve without the
// walk: it would take periodLength / L steps, or never end once t + L rounds
// back to t. A period of 0, below 0 or NaN (a fundamental of 0, a frequency of
// the other sign than the fundamental) gives the samples no meaning: no run is
// written, as for a frequency of 0, whose infinite period the walk ends at once.
inline bool PeriodHasMeaning(double length) { return length > 0.0; }  // false for NaN
inline bool SubSamplePeriod(double length) { return length > 0.0 && length < 1.0; }

}  // namespace zelmor::generator
