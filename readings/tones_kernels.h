// Helpers that let one tone reading of a long block use every core: a shared pool of threads and the power spectrum of a real sequence.
//
// Whatever the number of threads, the work is cut into the same pieces and
// every sum is taken in the same order, so a reading gives the same bits on
// one thread as on all of them.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "readings/buffers.h"

namespace zelmor::readings::kernels {

// Runs task(i) for every i in [0, count), each exactly once, on the calling
// thread and the pool's threads (up to the calling thread's share). Returns
// when all have run. A call from a pool thread, or while the pool serves
// another caller, runs every task on the calling thread.
void ParallelFor(int64_t count, const std::function<void(int64_t)>& task);

// Threads the calling thread's ParallelFor calls may use, itself included:
// 0 for one per hardware thread, 1 for none beside itself. Returns the
// setting it replaces.
int SetCallerThreads(int threads);
int CallerThreads();

// power[k] = |Σ x[n]·e^(-2πi·k·n/points)|² for k = 0 .. points/2, x taken
// as 0 from `count` up to `points` (a power of two ≥ 16 and ≥ count). The
// two arrays are resized to points/2 (re one more), power to points/2 + 1.
struct SpectrumArrays {
  Doubles re, im;
  // The turns that part each line in two, kept for the last size of transform.
  Doubles turn_cos, turn_sin;
  int64_t turn_points = 0;
};
void RealPowerSpectrum(const double* x, int64_t count, int64_t points, SpectrumArrays* arrays,
                       std::vector<double>* power);
// The same powers in arrays->re (sized points/2 + 1), which is returned: they
// last until the arrays' next use.
const double* RealPowerSpectrumInPlace(const double* x, int64_t count, int64_t points, SpectrumArrays* arrays);

// The value nth_element would put at v[rank] (0 ≤ rank < n), v unchanged.
// The values are powers: finite and not negative.
double RankedValue(const double* v, int64_t n, int64_t rank);

}  // namespace zelmor::readings::kernels
