// The analysis window (a four-term Blackman-Harris cosine sum), its exact
// transform at any frequency, and how a long analysis window is cut into
// blocks that one transform each can hold.
#pragma once

#include <stdint.h>

#include <complex>
#include <memory>
#include <vector>

#include "readings/blackman_harris.h"
#include "readings/buffers.h"

namespace zelmor::readings {

// w[n] = a0 - a1 cos(2 pi n / L) + a2 cos(4 pi n / L) - a3 cos(6 pi n / L),
// n = 0 to L - 1: the periodic form, whose sum is exactly a0 L.
std::vector<double> AnalysisWindow(int64_t length);

// The same window, shared: made once while anyone holds it, and short ones
// (up to a million frames) kept for later callers too, since --every and the
// monitor read thousands of intervals of one length. The spectrum and the
// tone fit of one block window it alike and take the one copy.
std::shared_ptr<const Doubles> SharedAnalysisWindow(int64_t length);

// Sum of w[n] e^(-2 pi i f n) over the window of `length`, with f in cycles
// per sample: what a pure tone leaves in a line f away from it.
std::complex<double> WindowTransform(int64_t length, double f);

// Sum of the window's coefficients (its coherent gain times its length).
double WindowSum(int64_t length);

struct BlockSpan {
  int64_t first = 0;   // frame within the analysed window
  int64_t frames = 0;
};

// Cuts `frames` into the fewest blocks of at most `max_frames`, of lengths
// that differ by at most one frame, covering every frame once, in order.
std::vector<BlockSpan> PlanBlocks(int64_t frames, int64_t max_frames);

// Smallest power of two at or above n (n at least 1).
int32_t PowerOfTwoAtLeast(int64_t n);

}  // namespace zelmor::readings
