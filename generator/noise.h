// The standard pseudo-random generator behind the noise waveform.
#pragma once

#include <stdint.h>

namespace zelmor::generator {

// The next draw, 0 to 32767. On Windows the C runtime's rand; elsewhere the
// same generator (the Microsoft C runtime's linear congruential one), so both
// builds make the same noise. Never seeded: the sequence starts where the
// runtime starts it and runs on from call to call, one position per thread.
int32_t NoiseDraw();

}  // namespace zelmor::generator
