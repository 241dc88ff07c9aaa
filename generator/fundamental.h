// The common fundamental of everything the two output channels play.
#pragma once

#include <stdint.h>

namespace zelmor::generator {

// Slots 0-9 hold channel 1's frequencies, 10-19 channel 2's; 0 is empty.
inline constexpr int kFrequencySlots = 20;

// The candidate M is accepted when every frequency in the table is an exact
// multiple of it; otherwise the largest whole number from M downward of which
// every frequency is a multiple, or 0.1 when there is none.
// slots: reads all kFrequencySlots entries.
double CommonFundamental(const double* slots, double candidate);

// The whole computation from the stored settings (what Fmin_Account returns).
double ReadFundamental();

}  // namespace zelmor::generator
