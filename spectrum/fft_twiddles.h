// The fast transform's twiddles and scratch: how the stages are split into
// passes, the stack buffer every pass works in, and the recurrences that fill
// its twiddle tables and tile twiddles.
//
// Each twiddle is the same value of its stage's recurrence that the
// stage-by-stage loop uses: a stage's rotation is always run from (1, 0) (or
// resumed from a state recorded on an earlier run of the same recurrence), one
// step per twiddle index, never recomputed from a sine or cosine.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "spectrum/fft_internal.h"

namespace zelmor::fft {
// Internal linkage on purpose: every kernel file compiles these with its own
// instruction set, and the linker must never merge those copies.
namespace {

// Stages whose half-span is at most this have a full twiddle table. 2048
// puts 2^14 points in blocks the leaves finish, so no middle pass (and no
// recurrence of its own) is left at that size; their 4095 values still fill
// in the shadow of the head's stage 0 alone.
constexpr uint32_t kTableHalf = 2048;
// Blocks of this span are finished from the tables alone.
constexpr uint32_t kLeafSpan = 2 * kTableHalf;
// A block of this span (8 KiB of data) stays in the L1 cache with its tables.
constexpr uint32_t kL1Span = 512;
// Twiddles of the first stage produced per burst. A burst's butterflies
// overlap the next burst's recurrence only as far as the processor looks
// ahead; 16 measured 1-3 % faster than 32 (and 8 no better than 16).
constexpr uint32_t kHeadChunk = 16;
// Columns of a middle-pass tile.
constexpr uint32_t kColumnChunk = 64;
// Stages per middle pass, at most. A tile of 2^3 rows keeps the lines it
// touches in one cache set within the set's ways even when ImagPart aliases
// RealPart; four stages per pass save a sweep over the arrays but measured
// slower from 2^16 points on. The passes take 2 to 4.
constexpr int kMaxPassStages = 3;
constexpr int kMaxPassRows = 1 << kMaxPassStages;
constexpr int kMaxCursors = kMaxPassRows - 1;
// Side of a bit-reversal tile: 16 x 16 points.
constexpr int kSwapBits = 4;
constexpr uint32_t kSwapSide = 1u << kSwapBits;

// One step of a stage's recurrence: (wr, wi) times (c, s), in this order.
// The four products are named before either sum: written as two expressions,
// GCC copies wr into another register before one product, which adds a cycle
// to every step of the chain (the head's running time is that chain).
// T is double, or a vector of lanes stepping one recurrence each.
template <class T>
inline void Rotate(T& wr, T& wi, T c, T s) {
  const T cr = c * wr, si = s * wi, ic = wi * c, sr = s * wr;
  wr = cr - si;
  wi = ic + sr;
}

// Which stage runs where, for 2^log2n points: stage 0 in the head, and stage
// 1 too once it is not a leaf stage (pairedHead); the stages after those and
// before leafStage (spans above kLeafSpan) in middle passes of at most
// kMaxPassStages stages, as even as possible; the rest block by block from
// the tables.
struct StagePlan {
  int leafStage = 1;
  bool pairedHead = false;
  // Without middle passes, from 512 to 4096 points, the head runs stage 1
  // too (Passes::SmallHead; 0: it does not), at 1024 points stage 2 as well,
  // and the leaves start after them. The choice leaves the leaves' stages in
  // sweeps of three where it can: 3 (512 points), 3 (1024), 2 + 3 (2048),
  // 3 + 3 (4096, eightfoldLeaves: a 1024-point block stays in the L1 cache).
  // Stage 2 in the head's last eighth, bound by what it issues beside the
  // chain, costs more than the sweep it saves at 512 and 2048 points; at 4096
  // its eight rows lie 4 KiB apart and, with ImagPart right after RealPart,
  // sixteen lines in one cache set measured 30 % slower.
  int smallHead = 0;
  bool eightfoldLeaves = false;
  int passCount = 0;
  int passFirst[kMaxLog2] = {};
  int passStages[kMaxLog2] = {};

  explicit StagePlan(uint32_t n) {
    while ((n >> leafStage) > kLeafSpan) ++leafStage;
    pairedHead = leafStage >= 2;
    if (leafStage == 1 && n >= 512 && n <= 4096) smallHead = n == 1024 ? 3 : 2;
    eightfoldLeaves = n == 4096 && smallHead == 2;
    const int start = pairedHead ? 2 : 1;
    const int middle = leafStage - start;
    passCount = (middle + kMaxPassStages - 1) / kMaxPassStages;
    int first = start;
    for (int p = 0; p < passCount; ++p) {
      const int stages = (middle - (first - start) + (passCount - p) - 1) / (passCount - p);
      passFirst[p] = first;
      passStages[p] = stages;
      first += stages;
    }
  }

  // The stage at which the leaves take over the blocks.
  int FirstLeafStage() const { return smallHead != 0 ? smallHead : leafStage; }
};

// Two recurrences in the two lanes of one vector: each lane performs the
// scalar step's operations, and one instruction serves both. The head is
// bound by how many instructions it issues per step as much as by latency.
typedef double Pair __attribute__((vector_size(16)));

// The next `len` values of two recurrences side by side, so that their
// latencies overlap: (hr, hi) with rotation (hc, hs) to headRe/headIm, and
// (vr, vi) with (vc, vs) to pairRe/pairIm. Both run in locals.
inline void TwoBursts(uint32_t len, double* headRe, double* headIm, double& hr, double& hi,
                      double hc, double hs, double* pairRe, double* pairIm, double& vr, double& vi,
                      double vc, double vs) {
  Pair wr = {hr, vr}, wi = {hi, vi};
  const Pair c = {hc, vc}, s = {hs, vs};
  for (uint32_t u = 0; u < len; ++u) {
    headRe[u] = wr[0];
    headIm[u] = wi[0];
    pairRe[u] = wr[1];
    pairIm[u] = wi[1];
    Rotate(wr, wi, c, s);
  }
  hr = wr[0];
  hi = wi[0];
  vr = wr[1];
  vi = wi[1];
}

// A run of one stage's recurrence done in the shadow of the first stage:
// values 0 .. steps - 1, of which every `every`-th is stored at out[k].
struct ChainJob {
  double c, s;
  uint32_t steps;
  uint32_t every;
  double* outRe;
  double* outIm;
};

constexpr int kMaxJobs = 2 * kMaxLog2 + 2;

// Works through a list of ChainJobs, one recurrence step at a time, optionally
// in lock step with the first stage's recurrence (whose values go to a burst
// buffer), so the two independent chains overlap their latencies.
class ShadowChains {
 public:
  void Add(double c, double s, uint32_t steps, uint32_t every, double* outRe, double* outIm) {
    jobs_[count_++] = ChainJob{c, s, steps, every, outRe, outIm};
  }

  // Produces `len` values of the head recurrence (headWr, headWi; rotation
  // hc, hs) into headRe/headIm while advancing the jobs by as many steps.
  // Both chains live in locals: a store through a double* could otherwise
  // alias them and put a reload into the recurrence's latency.
  void RunBeside(uint32_t len, double* headRe, double* headIm, double& headWr, double& headWi,
                 double hc, double hs) {
    double hr = headWr, hi = headWi;
    double wr = wr_, wi = wi_;
    uint32_t t = 0;
    while (t < len) {
      if (current_ >= count_) {
        for (; t < len; ++t) {
          headRe[t] = hr;
          headIm[t] = hi;
          Rotate(hr, hi, hc, hs);
        }
        break;
      }
      const ChainJob& job = jobs_[current_];
      const double c = job.c, s = job.s;
      uint32_t m;
      if (job.every == 1) {
        m = Min(len - t, job.steps - index_);
        double* outRe = job.outRe + index_;
        double* outIm = job.outIm + index_;
        for (uint32_t u = 0; u < m; ++u) {
          headRe[t + u] = hr;
          headIm[t + u] = hi;
          Rotate(hr, hi, hc, hs);
          outRe[u] = wr;
          outIm[u] = wi;
          Rotate(wr, wi, c, s);
        }
      } else {
        m = SparseSegment(job, len - t, wr, wi);
        for (uint32_t u = 0; u < m; ++u) {
          headRe[t + u] = hr;
          headIm[t + u] = hi;
          Rotate(hr, hi, hc, hs);
          Rotate(wr, wi, c, s);
        }
      }
      t += m;
      index_ += m;
      NextJobIfDone(wr, wi);
    }
    headWr = hr;
    headWi = hi;
    wr_ = wr;
    wi_ = wi;
  }

  // RunBeside with the two chains in the two lanes of one vector: half the
  // multiplications, which the small sizes' head needs for the butterflies
  // it runs beside the chains (the multipliers, not the chain's latency, set
  // its pace otherwise).
  void RunBesideInLanes(uint32_t len, double* headRe, double* headIm, double& headWr,
                        double& headWi, double hc, double hs) {
    Pair wr = {headWr, wr_}, wi = {headWi, wi_};
    uint32_t t = 0;
    while (t < len) {
      if (current_ >= count_) {
        double hr = wr[0], hi = wi[0];
        for (; t < len; ++t) {
          headRe[t] = hr;
          headIm[t] = hi;
          Rotate(hr, hi, hc, hs);
        }
        wr[0] = hr;
        wi[0] = hi;
        break;
      }
      const ChainJob& job = jobs_[current_];
      const Pair c = {hc, job.c}, s = {hs, job.s};
      uint32_t m;
      if (job.every == 1) {
        m = Min(len - t, job.steps - index_);
        double* outRe = job.outRe + index_;
        double* outIm = job.outIm + index_;
        for (uint32_t u = 0; u < m; ++u) {
          headRe[t + u] = wr[0];
          headIm[t + u] = wi[0];
          outRe[u] = wr[1];
          outIm[u] = wi[1];
          Rotate(wr, wi, c, s);
        }
      } else {
        m = SparseSegment(job, len - t, wr[1], wi[1]);
        for (uint32_t u = 0; u < m; ++u) {
          headRe[t + u] = wr[0];
          headIm[t + u] = wi[0];
          Rotate(wr, wi, c, s);
        }
      }
      t += m;
      index_ += m;
      double vr = wr[1], vi = wi[1];
      NextJobIfDone(vr, vi);
      wr[1] = vr;
      wi[1] = vi;
    }
    headWr = wr[0];
    headWi = wi[0];
    wr_ = wr[1];
    wi_ = wi[1];
  }

  // Finishes whatever the head did not cover.
  void Finish() {
    double wr = wr_, wi = wi_;
    while (current_ < count_) {
      const ChainJob& job = jobs_[current_];
      const double c = job.c, s = job.s;
      if (job.every == 1) {
        for (; index_ < job.steps; ++index_) {
          job.outRe[index_] = wr;
          job.outIm[index_] = wi;
          Rotate(wr, wi, c, s);
        }
      } else {
        const uint32_t m = SparseSegment(job, job.steps - index_, wr, wi);
        for (uint32_t u = 0; u < m; ++u) Rotate(wr, wi, c, s);
        index_ += m;
      }
      NextJobIfDone(wr, wi);
    }
    wr_ = wr;
    wi_ = wi;
  }

 private:
  static uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

  // Records the value at a multiple of `every`, and returns how many steps may
  // follow before the next multiple (or the end of the job), at most `limit`.
  uint32_t SparseSegment(const ChainJob& job, uint32_t limit, double wr, double wi) const {
    if (index_ % job.every == 0) {
      job.outRe[index_ / job.every] = wr;
      job.outIm[index_ / job.every] = wi;
    }
    uint32_t next = (index_ / job.every + 1) * job.every;
    if (next > job.steps) next = job.steps;
    return Min(limit, next - index_);
  }

  void NextJobIfDone(double& wr, double& wi) {
    if (current_ < count_ && index_ >= jobs_[current_].steps) {
      ++current_;
      index_ = 0;
      wr = 1.0;
      wi = 0.0;
    }
  }

  ChainJob jobs_[kMaxJobs];
  int count_ = 0;
  int current_ = 0;
  uint32_t index_ = 0;
  double wr_ = 1.0, wi_ = 0.0;
};

// The stack scratch of one transform (about 90 KiB); nothing is allocated.
struct alignas(64) Scratch {
  // Twiddles of the stage with half-span h at [h, 2h), for h <= kTableHalf.
  double tableRe[2 * kTableHalf];
  double tableIm[2 * kTableHalf];
  double headRe[kHeadChunk];
  double headIm[kHeadChunk];
  // Stage 1's twiddles, burst by burst, when the head runs that stage too.
  double pairRe[kHeadChunk];
  double pairIm[kHeadChunk];
  // Recorded cursor starts: stage s, entry k resumes at twiddle index
  // k * L / 2 (cursor k / 2, in the half of the columns k % 2).
  double startRe[kMaxLog2][kMaxPassRows];
  double startIm[kMaxLog2][kMaxPassRows];
  union {
    struct {
      // The cursors' values for a tile in each half of the columns.
      double twRe[2][kMaxCursors][kColumnChunk];
      double twIm[2][kMaxCursors][kColumnChunk];
      double tileRe[kMaxPassRows * kColumnChunk];
      double tileIm[kMaxPassRows * kColumnChunk];
    } pass;
    struct {
      double aRe[kSwapSide * kSwapSide];
      double aIm[kSwapSide * kSwapSide];
      double bRe[kSwapSide * kSwapSide];
      double bIm[kSwapSide * kSwapSide];
    } swap;
  };
};

// One transform in progress: the host's two arrays, what every pass reads
// about them, and the scratch they share.
struct Work {
  double* re;
  double* im;
  const StageConstants& k;
  Scratch& sc;
  int log2n;
  uint32_t n;
  StagePlan plan;

  Work(double* r, double* i, const StageConstants& constants, Scratch& scratch)
      : re(r), im(i), k(constants), sc(scratch), log2n(constants.log2Count),
        n(1u << constants.log2Count), plan(n) {}

  const double* TableRe(uint32_t half) const { return sc.tableRe + half; }
  const double* TableIm(uint32_t half) const { return sc.tableIm + half; }
};

// The recurrences of one middle pass: for each of its stages, one cursor per
// row pair, each resumed from its recorded state and advanced one step per
// column, for a pass of two stages twice over: once from the first column,
// once from the middle one, so that the pass visits the two halves of its
// columns side by side (the three cursors of one half alone would be short
// of independent steps; passes of more stages have enough of them). The
// states are copied into locals for each burst, so that the compiler can
// keep them in registers: stored through the twiddle pointers they would
// have to be reloaded, which would put a store-to-load round trip into every
// step of every recurrence. A burst's few cursors would otherwise be one
// short chain of steps after another: run in the lanes of vectors, the
// halves' cursors at once, they take one vector step per column.
class CursorSet {
 public:
  CursorSet(const Scratch& sc, const StageConstants& k, int first, int stages) {
    int q = 0;
    for (int t = 0; t < stages; ++t) {
      const int cursors = (1 << stages) >> (t + 1);
      for (int r = 0; r < cursors; ++r, ++q) {
        for (int h = 0; h < 2; ++h) {
          wr_[h][q] = sc.startRe[first + t][2 * r + h];
          wi_[h][q] = sc.startIm[first + t][2 * r + h];
        }
        c_[q] = k.cosine[first + t];
        s_[q] = k.sine[first + t];
      }
    }
  }

  // The next kColumnChunk values of the first `Count` cursors of the first
  // `Halves` halves, on vectors V of L lanes.
  template <int Count, int Halves, class V, int L>
  void Generate(double (*outRe)[kMaxCursors][kColumnChunk],
                double (*outIm)[kMaxCursors][kColumnChunk]) {
    constexpr int kChains = Halves * Count;
    constexpr int kVectors = (kChains + L - 1) / L;
    // Lane l of vector v runs chain v * L + l: half chain / Count, cursor
    // chain % Count. Lanes past the last chain turn (1, 0) by (1, 0).
    double lanes[4][kVectors * L];
    for (int k = 0; k < kVectors * L; ++k) {
      const bool real = k < kChains;
      const int h = real ? k / Count : 0, q = real ? k % Count : 0;
      lanes[0][k] = real ? wr_[h][q] : 1.0;
      lanes[1][k] = real ? wi_[h][q] : 0.0;
      lanes[2][k] = real ? c_[q] : 1.0;
      lanes[3][k] = real ? s_[q] : 0.0;
    }
    V wr[kVectors], wi[kVectors], c[kVectors], s[kVectors];
    __builtin_memcpy(wr, lanes[0], sizeof wr);
    __builtin_memcpy(wi, lanes[1], sizeof wi);
    __builtin_memcpy(c, lanes[2], sizeof c);
    __builtin_memcpy(s, lanes[3], sizeof s);
    for (uint32_t u = 0; u < kColumnChunk; ++u) {
#pragma GCC unroll 32
      for (int k = 0; k < kChains; ++k) {
        outRe[k / Count][k % Count][u] = wr[k / L][k % L];
        outIm[k / Count][k % Count][u] = wi[k / L][k % L];
      }
#pragma GCC unroll 8
      for (int v = 0; v < kVectors; ++v) Rotate(wr[v], wi[v], c[v], s[v]);
    }
#pragma GCC unroll 32
    for (int k = 0; k < kChains; ++k) {
      wr_[k / Count][k % Count] = wr[k / L][k % L];
      wi_[k / Count][k % Count] = wi[k / L][k % L];
    }
  }

  // Where cursor (t, r) of a pass of `stages` stages sits: index
  // CursorOffset(stages, t) + r, stage by stage.
  static constexpr int CursorOffset(int stages, int t) {
    int offset = 0;
    for (int u = 0; u < t; ++u) offset += (1 << stages) >> (u + 1);
    return offset;
  }

 private:
  double wr_[2][kMaxCursors], wi_[2][kMaxCursors], c_[kMaxCursors], s_[kMaxCursors];
};

}  // namespace
}  // namespace zelmor::fft
