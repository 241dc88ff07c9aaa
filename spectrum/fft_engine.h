// The fast transform, written once over a vector width and compiled by each
// kernel file (fft_kernel_*.cpp) for its own instruction set.
//
// Exactness. A value of the result depends only on which butterflies produced
// it, on their twiddles and on the order of the operations inside each
// butterfly. So the butterflies of one stage may run in any order, and two
// stages may be interleaved wherever the later butterfly's inputs are already
// final. The twiddles are the stage-by-stage loop's own recurrence values
// (fft_twiddles.h); no FMA: every product is rounded before it is added.
//
// Speed. The stage-by-stage loop visits, for each twiddle, every block of the
// array with a power-of-two stride, so from 2^14 points on nearly every access
// misses the cache. Here:
//   - the first stage runs in twiddle order, the only order its single long
//     recurrence allows, and in the shadow of that recurrence's latency a
//     second recurrence fills the twiddle tables of the small stages and
//     records the starting states needed by the middle passes; from 2^14
//     points on, the head's last half also runs stage 1 on the rows it has
//     just finished, with that stage's recurrence beside its own; from 512
//     to 4096 points its last quarter runs stage 1, and at 1024 points its
//     last eighth stage 2 as well, with twiddles from the tables the shadow
//     has just filled (Passes::SmallHead);
//   - the middle stages (spans above kLeafSpan) go up to three at a time, over
//     tiles of 2^k rows by kColumnChunk columns copied into a contiguous stack
//     buffer (which keeps power-of-two strides from evicting each other);
//   - blocks of kLeafSpan points are then finished one by one from the tables,
//     two stages per sweep (on 64-bit builds three in the last sweep, where
//     two would leave one stage alone; at 4096 points, six stages in two
//     sweeps of three), depth first once a block fits in the L1 cache
//     (fft_passes.h);
//   - the bit reversal exchanges 16 x 16 tiles through a stack buffer, and
//     runs the last four stages on the way (fft_tail.h), on at most four
//     lanes: its rows are 16 points, taken in groups of four.
// Past the head the work is bound by how many vector operations issue, so
// the widest kernel (eight lanes, fft_kernel_avx512.cpp) is the fastest; on
// eight lanes the blocks go three stages per sweep wherever the stages left
// come in threes.
// The stack scratch is bounded (about 90 KiB); nothing is allocated.
#pragma once

#include <stdint.h>

#include "spectrum/fft_internal.h"
#include "spectrum/fft_passes.h"
#include "spectrum/fft_tail.h"
#include "spectrum/fft_twiddles.h"

namespace zelmor::fft {
// Internal linkage on purpose: every kernel file compiles these templates with
// its own instruction set, and the linker must never merge those copies.
namespace {

template <int W>
void Transform(double* re, double* im, const StageConstants& constants) {
  if (constants.log2Count == 0) return;
  if constexpr (W > 4) {
    // Eight lanes need rows of at least eight points, which the leaves' last
    // stages have only when the tail takes them; the tail itself works on
    // four-point groups of its 16-point rows.
    if (constants.log2Count < 2 * kSwapBits) {
      Transform<4>(re, im, constants);
      return;
    }
  }
  Scratch scratch;
  Work work(re, im, constants, scratch);
  Passes<W> passes(work);
  passes.Head();
  for (int p = 0; p < work.plan.passCount; ++p)
    passes.MiddlePass(work.plan.passFirst[p], work.plan.passStages[p]);
  // From 256 points on, the last four stages run inside the bit reversal.
  const bool tiledTail = work.log2n >= 2 * kSwapBits;
  if (work.log2n > 1) {
    const uint32_t span = work.n >> work.plan.FirstLeafStage();
    for (uint32_t b = 0; b < work.n; b += span)
      passes.Leaf(re + b, im + b, span, tiledTail ? kSwapSide : 1);
  }
  Tail<(W > 4 ? 4 : W)> tail(work);
  if (tiledTail) tail.TailAndBitReverse();
  else tail.BitReverse();
}

}  // namespace
}  // namespace zelmor::fft
