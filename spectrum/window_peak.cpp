#include "spectrum/window_peak.h"

namespace zelmor {

int32_t FindWindowPeak(int32_t expectedLine, int32_t halfWidth, int32_t lineCount,
                       const double* amplitudeSpectrum, float* cell) {
  // The bounds are taken in 64 bits: a half width from an out-of-range
  // quotient is INT32_MIN, and E - W - 1 must not wrap into a wide window.
  int64_t lo = static_cast<int64_t>(expectedLine) - halfWidth - 1;
  int64_t hi = static_cast<int64_t>(expectedLine) + halfWidth;
  if (lo < 0) lo = 0;
  if (hi > lineCount) hi = lineCount;
  int32_t line = expectedLine;
  for (int64_t j = lo; j < hi; ++j) {
    // Compared against the narrowed value: a line that exceeds only the
    // float32 rounding of an earlier one still replaces it.
    if (amplitudeSpectrum[j] > static_cast<double>(*cell)) {
      *cell = static_cast<float>(amplitudeSpectrum[j]);
      line = static_cast<int32_t>(j);
    }
  }
  return line;
}

}  // namespace zelmor
