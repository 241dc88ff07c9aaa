// The strongest line in a window of lines around an expected one.
#pragma once

#include <stdint.h>

namespace zelmor {

// Searches lines expectedLine - halfWidth - 1 to expectedLine + halfWidth - 1,
// clipped to 0 and lineCount - 1, in increasing order. A line replaces the
// current best when it is strictly greater than the value in *cell (float32,
// widened), and is then stored in *cell narrowed to float32, so ties go to the
// lowest line. Returns the last line that replaced it, or expectedLine when
// none did (the cell is then unchanged).
// amplitudeSpectrum: reads only entries of the clipped window.
int32_t FindWindowPeak(int32_t expectedLine, int32_t halfWidth, int32_t lineCount,
                       const double* amplitudeSpectrum, float* cell);

}  // namespace zelmor
