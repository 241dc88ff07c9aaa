// Phase of one spectrum line, shared by the amplitude spectrum and the
// harmonic probe.
#pragma once

#include <stdint.h>

namespace zelmor {

// The line's phase taken as that of a sine, in whole degrees 0 to 359: a sine
// that starts at zero and rises gives 0, a cosine 90. A line whose angle is
// undefined (both parts 0, or a part that is not finite) gives 0.
int32_t LinePhase(double re, double im);

}  // namespace zelmor
