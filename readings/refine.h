// Reading a tone that lies between lines: from the strongest line of the tone
// and its two neighbours in the spectrum of a windowed block, the tone's
// position, amplitude and phase, fitted to the window's exact transform.
#pragma once

#include <stdint.h>

#include <optional>

namespace zelmor::readings {

// The spectrum of one block as the library left it: amplitudes (lines 1 to
// line_count - 1) and the transform's real and imaginary parts, of a block of
// `block_frames` windowed frames padded with zeros to `points`.
struct WindowedSpectrum {
  const double* amplitude;
  const double* re;
  const double* im;
  int32_t line_count;
  int64_t block_frames;
  int32_t points;
};

struct LineReading {
  double line = 0.0;       // position in lines; times the line step it is the frequency
  double amplitude = 0.0;  // in the spectrum's own units
  double phase = 0.0;      // degrees 0 to 360 of a sine, from the block's first frame
};

// Walks from line k up the slope to the nearest local maximum (bounded by
// the lines that have amplitudes).
int32_t ClimbToPeak(const WindowedSpectrum& s, int32_t k);

// The tone around local maximum k; none when k has no neighbour on one side.
std::optional<LineReading> RefineLine(const WindowedSpectrum& s, int32_t k);

// A phase in degrees as whole degrees 0 to 359, rounded.
int32_t WholeDegrees(double degrees);

}  // namespace zelmor::readings
