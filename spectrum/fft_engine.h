// The fast transform, written once over a vector width and compiled by each
// kernel file (fft_kernel_*.cpp) for its own instruction set.
//
// Exactness. A value of the result depends only on which butterflies produced
// it, on their twiddles and on the order of the operations inside each
// butterfly. So the butterflies of one stage may run in any order, and two
// stages may be interleaved wherever the later butterfly's inputs are already
// final. Each twiddle is the same value of its stage's recurrence that the
// stage-by-stage loop uses: a stage's rotation is always run from (1, 0) (or
// resumed from a state recorded on an earlier run of the same recurrence), one
// step per twiddle index, never recomputed from a sine or cosine. No FMA: every
// product is rounded before it is added.
//
// Speed. The stage-by-stage loop visits, for each twiddle, every block of the
// array with a power-of-two stride, so from 2^14 points on nearly every access
// misses the cache. Here:
//   - the first stage runs in twiddle order, the only order its single long
//     recurrence allows, and in the shadow of that recurrence's latency a
//     second recurrence fills the twiddle tables of the small stages and
//     records the starting states needed by the middle passes;
//   - the middle stages (spans above kLeafSpan) go up to four at a time, over
//     tiles of 2^k rows by kColumnChunk columns copied into a contiguous stack
//     buffer (which keeps power-of-two strides from evicting each other);
//   - blocks of kLeafSpan points are then finished one by one from the tables,
//     two stages per sweep, depth first once a block fits in the L1 cache;
//   - the bit reversal exchanges 16 x 16 tiles through a stack buffer, which
//     is the same set of swaps in another order.
// The stack scratch is bounded (about 65 KiB); nothing is allocated.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "spectrum/fft_internal.h"

namespace zelmor::fft {
// Internal linkage on purpose: every kernel file compiles these templates with
// its own instruction set, and the linker must never merge those copies.
namespace {

// Stages whose half-span is at most this have a full twiddle table.
constexpr uint32_t kTableHalf = 1024;
// Blocks of this span are finished from the tables alone.
constexpr uint32_t kLeafSpan = 2 * kTableHalf;
// A block of this span (8 KiB of data) stays in the L1 cache with its tables.
constexpr uint32_t kL1Span = 512;
// Twiddles of the first stage produced per burst.
constexpr uint32_t kHeadChunk = 32;
// Columns of a middle-pass tile.
constexpr uint32_t kColumnChunk = 64;
constexpr int kMaxPassStages = 4;
constexpr int kMaxPassRows = 1 << kMaxPassStages;
constexpr int kMaxCursors = kMaxPassRows - 1;
// Side of a bit-reversal tile: 16 x 16 points.
constexpr int kSwapBits = 4;
constexpr uint32_t kSwapSide = 1u << kSwapBits;

template <int W> struct Lanes;
template <> struct Lanes<2> { typedef double V __attribute__((vector_size(16))); };
template <> struct Lanes<4> { typedef double V __attribute__((vector_size(32))); };

// One step of a stage's recurrence: (wr, wi) times (c, s), in this order.
inline void Rotate(double& wr, double& wi, double c, double s) {
  const double nr = c * wr - s * wi;
  wi = wi * c + s * wr;
  wr = nr;
}

// The butterfly on (x, y) with twiddle w; T is double or a vector of lanes.
template <class T>
inline void Butterfly(T& xr, T& xi, T& yr, T& yi, T wr, T wi) {
  const T dr = xr - yr;
  const T di = xi - yi;
  xr = xr + yr;
  xi = xi + yi;
  yr = dr * wr - di * wi;
  yi = dr * wi + di * wr;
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


struct alignas(64) Scratch {
  // Twiddles of the stage with half-span h at [h, 2h), for h <= kTableHalf.
  double tableRe[2 * kTableHalf];
  double tableIm[2 * kTableHalf];
  double headRe[kHeadChunk];
  double headIm[kHeadChunk];
  // Recorded cursor starts: stage s, cursor r resumes at twiddle index r * L.
  double startRe[kMaxLog2][kMaxPassRows / 2];
  double startIm[kMaxLog2][kMaxPassRows / 2];
  union {
    struct {
      double twRe[kMaxCursors][kColumnChunk];
      double twIm[kMaxCursors][kColumnChunk];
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

inline uint32_t ReverseBits(uint32_t v, int bits) {
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
  v = ((v >> 8) & 0x00FF00FFu) | ((v & 0x00FF00FFu) << 8);
  v = (v >> 16) | (v << 16);
  return bits == 0 ? 0 : v >> (32 - bits);
}

// The recurrences of one middle pass: for each of its stages, one cursor per
// row pair, each resumed from its recorded state and advanced one step per
// column. The states are copied into locals for each burst, so that the
// compiler can keep them in registers: stored through the twiddle pointers
// they would have to be reloaded, which would put a store-to-load round trip
// into every step of every recurrence.
class CursorSet {
 public:
  CursorSet(const Scratch& sc, const StageConstants& k, int first, int stages) {
    int q = 0;
    for (int t = 0; t < stages; ++t) {
      const int cursors = (1 << stages) >> (t + 1);
      for (int r = 0; r < cursors; ++r, ++q) {
        wr_[q] = sc.startRe[first + t][r];
        wi_[q] = sc.startIm[first + t][r];
        c_[q] = k.cosine[first + t];
        s_[q] = k.sine[first + t];
      }
    }
  }

  // The next kColumnChunk values of the first `Count` cursors.
  template <int Count>
  void Generate(double (*outRe)[kColumnChunk], double (*outIm)[kColumnChunk]) {
    double wr[Count], wi[Count], c[Count], s[Count];
    for (int q = 0; q < Count; ++q) {
      wr[q] = wr_[q];
      wi[q] = wi_[q];
      c[q] = c_[q];
      s[q] = s_[q];
    }
    for (uint32_t u = 0; u < kColumnChunk; ++u) {
#pragma GCC unroll 16
      for (int q = 0; q < Count; ++q) {
        outRe[q][u] = wr[q];
        outIm[q][u] = wi[q];
        Rotate(wr[q], wi[q], c[q], s[q]);
      }
    }
    for (int q = 0; q < Count; ++q) {
      wr_[q] = wr[q];
      wi_[q] = wi[q];
    }
  }

 private:
  double wr_[kMaxCursors], wi_[kMaxCursors], c_[kMaxCursors], s_[kMaxCursors];
};

template <int W>
class Engine {
  using V = typename Lanes<W>::V;

 public:
  Engine(double* re, double* im, const StageConstants& k, Scratch& scratch)
      : re_(re), im_(im), k_(k), sc_(scratch), log2n_(k.log2Count), n_(1u << k.log2Count) {}

  void Run() {
    if (log2n_ == 0) return;
    PlanMiddle();
    Head();
    for (int p = 0; p < passCount_; ++p) MiddlePass(passFirst_[p], passStages_[p]);
    // From 256 points on, the last four stages run inside the bit reversal.
    const bool tiledTail = log2n_ >= 2 * kSwapBits;
    if (log2n_ > 1) {
      const uint32_t span = n_ >> leafStage_;
      for (uint32_t b = 0; b < n_; b += span) Leaf(re_ + b, im_ + b, span, tiledTail ? kSwapSide : 1);
    }
    if (tiledTail) TailAndBitReverse();
    else BitReverse();
  }

 private:
  static V Load(const double* p) {
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  }
  static void Store(double* p, V v) { __builtin_memcpy(p, &v, sizeof v); }
  static V Splat(double x) {
    if constexpr (W == 2) return V{x, x};
    else return V{x, x, x, x};
  }

  const double* TableRe(uint32_t half) const { return sc_.tableRe + half; }
  const double* TableIm(uint32_t half) const { return sc_.tableIm + half; }

  // Stages 1 .. leafStage_ - 1 (spans above kLeafSpan) go to middle passes of
  // at most four stages, as even as possible.
  void PlanMiddle() {
    leafStage_ = 1;
    while ((n_ >> leafStage_) > kLeafSpan) ++leafStage_;
    const int middle = leafStage_ - 1;
    passCount_ = (middle + kMaxPassStages - 1) / kMaxPassStages;
    int first = 1;
    for (int p = 0; p < passCount_; ++p) {
      const int stages = (middle - (first - 1) + (passCount_ - p) - 1) / (passCount_ - p);
      passFirst_[p] = first;
      passStages_[p] = stages;
      first += stages;
    }
  }

  // The first stage (span N) in twiddle order, with the other recurrences in
  // its shadow: the tables of every stage with h <= kTableHalf, and the
  // cursor starts of the middle passes.
  [[gnu::noinline]] void Head() {
    ShadowChains shadow;
    for (int s = leafStage_; s < log2n_; ++s) {
      const uint32_t half = n_ >> (s + 1);
      shadow.Add(k_.cosine[s], k_.sine[s], half, 1, sc_.tableRe + half, sc_.tableIm + half);
    }
    for (int p = 0; p < passCount_; ++p) {
      const int first = passFirst_[p];
      const int rows = 1 << passStages_[p];
      const uint32_t columns = (n_ >> first) >> passStages_[p];
      for (int t = 0; t < passStages_[p]; ++t) {
        const uint32_t cursors = static_cast<uint32_t>(rows >> (t + 1));
        shadow.Add(k_.cosine[first + t], k_.sine[first + t], (cursors - 1) * columns + 1, columns,
                   sc_.startRe[first + t], sc_.startIm[first + t]);
      }
    }

    const uint32_t half = n_ / 2;
    const double c = k_.cosine[0], s = k_.sine[0];
    double wr = 1.0, wi = 0.0;
    for (uint32_t i0 = 0; i0 < half; i0 += kHeadChunk) {
      const uint32_t len = half - i0 < kHeadChunk ? half - i0 : kHeadChunk;
      shadow.RunBeside(len, sc_.headRe, sc_.headIm, wr, wi, c, s);
      ButterflyRows(re_ + i0, im_ + i0, re_ + i0 + half, im_ + i0 + half, sc_.headRe, sc_.headIm,
                    len);
    }
    shadow.Finish();
  }

  // Butterflies between two rows of `len` points with one twiddle per column.
  static void ButterflyRows(double* xr, double* xi, double* yr, double* yi, const double* wr,
                            const double* wi, uint32_t len) {
    uint32_t u = 0;
    for (; u + W <= len; u += W) {
      V ar = Load(xr + u), ai = Load(xi + u), br = Load(yr + u), bi = Load(yi + u);
      Butterfly(ar, ai, br, bi, Load(wr + u), Load(wi + u));
      Store(xr + u, ar);
      Store(xi + u, ai);
      Store(yr + u, br);
      Store(yi + u, bi);
    }
    for (; u < len; ++u) Butterfly(xr[u], xi[u], yr[u], yi[u], wr[u], wi[u]);
  }

  // Stages first .. first + stages - 1 over the whole array. A tile is the
  // 2^stages rows (stride L = span >> stages) of kColumnChunk columns of one
  // block; within it, stage t pairs rows m and m + half whose twiddle index is
  // column + (m mod 2 half) * L, which cursor (t, m mod 2 half) provides.
  // Two stages at a time run in registers; the first step reads the rows
  // where they lie, the last writes them back, and a step between goes
  // through the contiguous tile buffer, so no row is stored more often than
  // needed (stores are what such passes run out of first).
  void MiddlePass(int first, int stages) {
    switch (stages) {
      case 1: MiddlePassOf<1>(first); break;
      case 2: MiddlePassOf<2>(first); break;
      case 3: MiddlePassOf<3>(first); break;
      default: MiddlePassOf<4>(first); break;
    }
  }

  template <int kStages>
  [[gnu::noinline]] void MiddlePassOf(int first) {
    constexpr uint32_t R = 1u << kStages;
    constexpr int kCursors = static_cast<int>(R) - 1;
    const uint32_t span = n_ >> first;
    const uint32_t stride = span >> kStages;
    CursorSet cursors(sc_, k_, first, kStages);
    auto& pass = sc_.pass;
    // Cursor (t, r) is twRe[Offset(t) + r].
    auto tw = [&](int t, uint32_t r) -> const double* {
      return pass.twRe[CursorOffset(kStages, t) + static_cast<int>(r)];
    };
    auto twi = [&](int t, uint32_t r) -> const double* {
      return pass.twIm[CursorOffset(kStages, t) + static_cast<int>(r)];
    };
    for (uint32_t i0 = 0; i0 < stride; i0 += kColumnChunk) {
      cursors.template Generate<kCursors>(pass.twRe, pass.twIm);
      for (uint32_t base = i0; base < n_; base += span) {
        double* r = re_ + base;
        double* i = im_ + base;
        if constexpr (kStages == 1) {
          ButterflyRows(r, i, r + stride, i + stride, tw(0, 0), twi(0, 0), kColumnChunk);
        } else if constexpr (kStages == 2) {
          const Rows4 x{r, i, stride};
          Radix4Rows(x, x, PerColumn{tw(0, 0), twi(0, 0)}, PerColumn{tw(0, 1), twi(0, 1)},
                     PerColumn{tw(1, 0), twi(1, 0)}, kColumnChunk);
        } else {
          constexpr uint32_t d = R / 4;
          double* tr = pass.tileRe;
          double* ti = pass.tileIm;
          constexpr uint32_t K = kColumnChunk;
          for (uint32_t m = 0; m < d; ++m) {
            const Rows4 from{r + m * stride, i + m * stride, d * stride};
            const Rows4 to{tr + m * K, ti + m * K, d * K};
            Radix4Rows(from, to, PerColumn{tw(0, m), twi(0, m)},
                       PerColumn{tw(0, m + d), twi(0, m + d)}, PerColumn{tw(1, m), twi(1, m)}, K);
          }
          if constexpr (kStages == 3) {
            for (uint32_t g = 0; g < R; g += 2) {
              TwoRows(tr + g * K, ti + g * K, tr + (g + 1) * K, ti + (g + 1) * K,
                      r + g * stride, i + g * stride, r + (g + 1) * stride, i + (g + 1) * stride,
                      tw(2, 0), twi(2, 0), K);
            }
          } else {
            for (uint32_t g = 0; g < R; g += 4) {
              const Rows4 from{tr + g * K, ti + g * K, K};
              const Rows4 to{r + g * stride, i + g * stride, stride};
              Radix4Rows(from, to, PerColumn{tw(2, 0), twi(2, 0)}, PerColumn{tw(2, 1), twi(2, 1)},
                         PerColumn{tw(3, 0), twi(3, 0)}, K);
            }
          }
        }
      }
    }
  }

  static constexpr int CursorOffset(int stages, int t) {
    int offset = 0;
    for (int u = 0; u < t; ++u) offset += (1 << stages) >> (u + 1);
    return offset;
  }

  // Four rows at one spacing: row k at re + k * stride and im + k * stride.
  struct Rows4 {
    double* re;
    double* im;
    uint32_t stride;
  };
  // A twiddle per column, or one twiddle for the whole row.
  struct PerColumn {
    const double* re;
    const double* im;
    V Re(uint32_t u) const { return Load(re + u); }
    V Im(uint32_t u) const { return Load(im + u); }
  };
  struct Constant {
    V re, im;
    V Re(uint32_t) const { return re; }
    V Im(uint32_t) const { return im; }
  };

  // Two stages on x0..x3 in registers: (x0, x2) with a and (x1, x3) with b,
  // then (x0, x1) and (x2, x3) with c.
  static void Radix4Step(V& xr0, V& xi0, V& xr1, V& xi1, V& xr2, V& xi2, V& xr3, V& xi3, V ar,
                         V ai, V br, V bi, V cr, V ci) {
    Butterfly(xr0, xi0, xr2, xi2, ar, ai);
    Butterfly(xr1, xi1, xr3, xi3, br, bi);
    Butterfly(xr0, xi0, xr1, xi1, cr, ci);
    Butterfly(xr2, xi2, xr3, xi3, cr, ci);
  }

  // Two stages on rows x0..x3 of the spacing, as Radix4Step pairs them.
  // `from` and `to` may be the same rows. Rows are addressed from one base and
  // a spacing rather than through sixteen pointers, which would not fit in
  // registers and would be reloaded on every column.
  template <class A, class B, class C>
  static void Radix4Rows(const Rows4 from, const Rows4 to, A a, B b, C c, uint32_t len) {
    const double* fr = from.re;
    const double* fi = from.im;
    double* tr = to.re;
    double* ti = to.im;
    const size_t fs = from.stride, ts = to.stride;
    for (uint32_t u = 0; u < len; u += W) {
      V xr0 = Load(fr + u), xr1 = Load(fr + fs + u);
      V xr2 = Load(fr + 2 * fs + u), xr3 = Load(fr + 3 * fs + u);
      V xi0 = Load(fi + u), xi1 = Load(fi + fs + u);
      V xi2 = Load(fi + 2 * fs + u), xi3 = Load(fi + 3 * fs + u);
      Radix4Step(xr0, xi0, xr1, xi1, xr2, xi2, xr3, xi3, a.Re(u), a.Im(u), b.Re(u), b.Im(u),
                 c.Re(u), c.Im(u));
      Store(tr + u, xr0); Store(tr + ts + u, xr1);
      Store(tr + 2 * ts + u, xr2); Store(tr + 3 * ts + u, xr3);
      Store(ti + u, xi0); Store(ti + ts + u, xi1);
      Store(ti + 2 * ts + u, xi2); Store(ti + 3 * ts + u, xi3);
    }
  }

  // One stage between rows x and y, read at one place and written at another.
  static void TwoRows(const double* xr, const double* xi, const double* yr, const double* yi,
                      double* outXr, double* outXi, double* outYr, double* outYi,
                      const double* wr, const double* wi, uint32_t len) {
    for (uint32_t u = 0; u < len; u += W) {
      V ar = Load(xr + u), ai = Load(xi + u), br = Load(yr + u), bi = Load(yi + u);
      Butterfly(ar, ai, br, bi, Load(wr + u), Load(wi + u));
      Store(outXr + u, ar);
      Store(outXi + u, ai);
      Store(outYr + u, br);
      Store(outYi + u, bi);
    }
  }

  // Runs the stages of spans `span` down to `stop` * 2 on a block whose
  // remaining stages are all tabled (stop 1: to the end).
  void Leaf(double* r, double* i, uint32_t span, uint32_t stop) {
    if (span <= stop) return;
    if (span > kL1Span) {
      Radix4(r, i, span);
      const uint32_t q = span / 4;
      for (uint32_t g = 0; g < 4; ++g) Leaf(r + g * q, i + g * q, q, stop);
      return;
    }
    uint32_t c = span;
    const uint32_t least = stop > 4 ? 4 * stop : 16;
    for (; c >= least; c /= 4)
      for (uint32_t b = 0; b < span; b += c) Radix4(r + b, i + b, c);
    if (stop > 1) {
      if (c > stop) Radix2(r, i, span, c);
      return;
    }
    if (c == 8) {
      Radix2(r, i, span, 8);
      c = 4;
    }
    if (c == 4) Final4(r, i, span);
    else if (c == 2) Final2(r, i, span);
  }

  // The stage of span c on every block of the span.
  void Radix2(double* r, double* i, uint32_t span, uint32_t c) {
    const uint32_t h = c / 2;
    for (uint32_t b = 0; b < span; b += c)
      ButterflyRows(r + b, i + b, r + b + h, i + b + h, TableRe(h), TableIm(h), h);
  }

  // The stages of spans c and c / 2 on one block of span c (c >= 4 W).
  void Radix4(double* r, double* i, uint32_t c) {
    const uint32_t q = c / 4;
    const Rows4 x{r, i, q};
    Radix4Rows(x, x, PerColumn{TableRe(2 * q), TableIm(2 * q)},
               PerColumn{TableRe(2 * q) + q, TableIm(2 * q) + q}, PerColumn{TableRe(q), TableIm(q)}, q);
  }

  // The last two stages (spans 4 and 2) on every 4-point block of the span.
  [[gnu::noinline]] void Final4(double* r, double* i, uint32_t span) {
    const double t2r0 = TableRe(2)[0], t2i0 = TableIm(2)[0];
    const double t2r1 = TableRe(2)[1], t2i1 = TableIm(2)[1];
    const double t1r = TableRe(1)[0], t1i = TableIm(1)[0];
    uint32_t b = 0;
    // W four-point blocks at a time, each vector holding the k-th points of W blocks.
    constexpr uint32_t kStep = 4 * W;
    const V a0r = Splat(t2r0), a0i = Splat(t2i0), a1r = Splat(t2r1), a1i = Splat(t2i1);
    const V br = Splat(t1r), bi = Splat(t1i);
    for (; b + kStep <= span; b += kStep) {
      V xr0, xr1, xr2, xr3, xi0, xi1, xi2, xi3;
      TransposeBlocks(r + b, xr0, xr1, xr2, xr3);
      TransposeBlocks(i + b, xi0, xi1, xi2, xi3);
      Butterfly(xr0, xi0, xr2, xi2, a0r, a0i);
      Butterfly(xr1, xi1, xr3, xi3, a1r, a1i);
      Butterfly(xr0, xi0, xr1, xi1, br, bi);
      Butterfly(xr2, xi2, xr3, xi3, br, bi);
      UntransposeBlocks(r + b, xr0, xr1, xr2, xr3);
      UntransposeBlocks(i + b, xi0, xi1, xi2, xi3);
    }
    for (; b < span; b += 4) {
      Butterfly(r[b], i[b], r[b + 2], i[b + 2], t2r0, t2i0);
      Butterfly(r[b + 1], i[b + 1], r[b + 3], i[b + 3], t2r1, t2i1);
      Butterfly(r[b], i[b], r[b + 1], i[b + 1], t1r, t1i);
      Butterfly(r[b + 2], i[b + 2], r[b + 3], i[b + 3], t1r, t1i);
    }
  }

  // The last stage (span 2) on every pair of the span.
  void Final2(double* r, double* i, uint32_t span) {
    const double t1r = TableRe(1)[0], t1i = TableIm(1)[0];
    for (uint32_t b = 0; b < span; b += 2) Butterfly(r[b], i[b], r[b + 1], i[b + 1], t1r, t1i);
  }

  // Four vectors of W consecutive points each (W 4-point blocks laid out one
  // after another) turned into vectors of the blocks' k-th points.
  static void TransposeLanes(V a, V b, V c, V d, V& x0, V& x1, V& x2, V& x3) {
    if constexpr (W == 4) {
      const V t0 = __builtin_shufflevector(a, b, 0, 4, 2, 6);
      const V t1 = __builtin_shufflevector(a, b, 1, 5, 3, 7);
      const V t2 = __builtin_shufflevector(c, d, 0, 4, 2, 6);
      const V t3 = __builtin_shufflevector(c, d, 1, 5, 3, 7);
      x0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
      x1 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
      x2 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
      x3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    } else {
      x0 = __builtin_shufflevector(a, c, 0, 2);
      x1 = __builtin_shufflevector(a, c, 1, 3);
      x2 = __builtin_shufflevector(b, d, 0, 2);
      x3 = __builtin_shufflevector(b, d, 1, 3);
    }
  }
  // W 4-point blocks at p, as vectors of their k-th points (and back).
  static void TransposeBlocks(const double* p, V& x0, V& x1, V& x2, V& x3) {
    TransposeLanes(Load(p), Load(p + W), Load(p + 2 * W), Load(p + 3 * W), x0, x1, x2, x3);
  }
  static void UntransposeBlocks(double* p, V x0, V x1, V x2, V x3) {
    if constexpr (W == 4) {
      const V t0 = __builtin_shufflevector(x0, x2, 0, 1, 4, 5);
      const V t1 = __builtin_shufflevector(x1, x3, 0, 1, 4, 5);
      const V t2 = __builtin_shufflevector(x0, x2, 2, 3, 6, 7);
      const V t3 = __builtin_shufflevector(x1, x3, 2, 3, 6, 7);
      Store(p, __builtin_shufflevector(t0, t1, 0, 4, 2, 6));
      Store(p + 4, __builtin_shufflevector(t0, t1, 1, 5, 3, 7));
      Store(p + 8, __builtin_shufflevector(t2, t3, 0, 4, 2, 6));
      Store(p + 12, __builtin_shufflevector(t2, t3, 1, 5, 3, 7));
    } else {
      Store(p, __builtin_shufflevector(x0, x1, 0, 2));
      Store(p + 4, __builtin_shufflevector(x0, x1, 1, 3));
      Store(p + 2, __builtin_shufflevector(x2, x3, 0, 2));
      Store(p + 6, __builtin_shufflevector(x2, x3, 1, 3));
    }
  }



  // The last four stages and the bit reversal, tile by tile. An index is
  // (hi, mid, lo) with hi and lo of four bits, and its partner is (rev lo,
  // rev mid, rev hi): the 16 x 16 tile of a middle value trades places,
  // transposed, with the tile of the reversed middle, which is the same set of
  // swaps as the plain loop's. The last four stages pair points within a
  // 16-point block, that is within a row of lo; once transposed, the same
  // pairs are whole rows of the destination tile, so each stage runs as
  // contiguous vectors across a row. Row rho holds block point rev(rho): the
  // stage of half-span h pairs rows rho and rho + 8 / h (the bit 8 / h of rho
  // clear) with twiddle rev(rho) mod 2h, as the block's own loop would.
  [[gnu::noinline]] void TailAndBitReverse() {
    const int midBits = log2n_ - 2 * kSwapBits;
    const uint32_t rowStride = n_ >> kSwapBits;
    const uint32_t mids = 1u << midBits;
    auto& sw = sc_.swap;
    for (uint32_t m = 0; m < mids; ++m) {
      const uint32_t mr = ReverseBits(m, midBits);
      if (mr < m) continue;
      const uint32_t a = m << kSwapBits, b = mr << kSwapBits;
      LoadTile(sw.aRe, sw.aIm, re_ + a, im_ + a, rowStride);
      if (a == b) {
        FinishTile(sw.aRe, sw.aIm, re_ + a, im_ + a, rowStride);
      } else {
        LoadTile(sw.bRe, sw.bIm, re_ + b, im_ + b, rowStride);
        FinishTile(sw.bRe, sw.bIm, re_ + a, im_ + a, rowStride);
        FinishTile(sw.aRe, sw.aIm, re_ + b, im_ + b, rowStride);
      }
    }
  }

  // Copies a tile into the buffer, running on the way the first two of the
  // last four stages (half-spans 8 and 4) on each of its rows, a 16-point
  // block in natural order: columns c and c + 8 with twiddle c, then c and
  // c + 4 within each half with twiddle c mod 4, four columns per vector.
  void LoadTile(double* tileRe, double* tileIm, const double* r, const double* i,
                uint32_t stride) const {
    const double* t8r = TableRe(8);
    const double* t8i = TableIm(8);
    const double* t4r = TableRe(4);
    const double* t4i = TableIm(4);
    for (uint32_t row = 0; row < kSwapSide; ++row) {
      const double* fr = r + row * stride;
      const double* fi = i + row * stride;
      double* tr = tileRe + row * kSwapSide;
      double* ti = tileIm + row * kSwapSide;
      for (uint32_t u = 0; u < 4; u += W) {
        V xr0 = Load(fr + u), xr1 = Load(fr + 4 + u), xr2 = Load(fr + 8 + u), xr3 = Load(fr + 12 + u);
        V xi0 = Load(fi + u), xi1 = Load(fi + 4 + u), xi2 = Load(fi + 8 + u), xi3 = Load(fi + 12 + u);
        Radix4Step(xr0, xi0, xr1, xi1, xr2, xi2, xr3, xi3, Load(t8r + u), Load(t8i + u),
                   Load(t8r + 4 + u), Load(t8i + 4 + u), Load(t4r + u), Load(t4i + u));
        Store(tr + u, xr0); Store(tr + 4 + u, xr1); Store(tr + 8 + u, xr2); Store(tr + 12 + u, xr3);
        Store(ti + u, xi0); Store(ti + 4 + u, xi1); Store(ti + 8 + u, xi2); Store(ti + 12 + u, xi3);
      }
    }
  }

  // Writes the transposed tile `from` at (r, i) after the last two stages
  // (half-spans 2 and 1). Row rho of the result is column rev(rho) of `from`
  // in bit-reversed order; columns f .. f + 3 become rows g, g + 8, g + 4,
  // g + 12 with g = rev(f), which are the rows those two stages pair, so each
  // group is transposed in registers and finished there.
  void FinishTile(const double* fromRe, const double* fromIm, double* r, double* i,
                  uint32_t stride) const {
    constexpr uint32_t S = kSwapSide;
    const Constant a = Twiddle(2, 0), b = Twiddle(2, 1), c = Twiddle(1, 0);
    for (uint32_t f = 0; f < S; f += 4) {
      const uint32_t g = kRev4[f];
      double* r0 = r + g * stride;
      double* r1 = r + (g + 8) * stride;
      double* r2 = r + (g + 4) * stride;
      double* r3 = r + (g + 12) * stride;
      double* i0 = i + g * stride;
      double* i1 = i + (g + 8) * stride;
      double* i2 = i + (g + 4) * stride;
      double* i3 = i + (g + 12) * stride;
#pragma GCC unroll 4
      for (uint32_t col = 0; col < S; col += W) {
        V xr0, xr1, xr2, xr3, xi0, xi1, xi2, xi3;
        Columns(fromRe, col, f, xr0, xr1, xr2, xr3);
        Columns(fromIm, col, f, xi0, xi1, xi2, xi3);
        Radix4Step(xr0, xi0, xr1, xi1, xr2, xi2, xr3, xi3, a.re, a.im, b.re, b.im, c.re, c.im);
        Store(r0 + col, xr0); Store(r1 + col, xr1); Store(r2 + col, xr2); Store(r3 + col, xr3);
        Store(i0 + col, xi0); Store(i1 + col, xi1); Store(i2 + col, xi2); Store(i3 + col, xi3);
      }
    }
  }

  Constant Twiddle(uint32_t half, uint32_t index) const {
    return Constant{Splat(TableRe(half)[index]), Splat(TableIm(half)[index])};
  }

  // Columns f .. f + 3 of the tile rows rev(col) .. rev(col + W - 1), each as
  // a vector across those rows.
  static void Columns(const double* from, uint32_t col, uint32_t f, V& x0, V& x1, V& x2, V& x3) {
    if constexpr (W == 2) {
      const double* p = from + kRev4[col] * kSwapSide + f;
      const double* q = from + kRev4[col + 1] * kSwapSide + f;
      TransposeLanes(Load(p), Load(p + 2), Load(q), Load(q + 2), x0, x1, x2, x3);
    } else {
      TransposeLanes(Load(from + kRev4[col] * kSwapSide + f), Load(from + kRev4[col + 1] * kSwapSide + f),
                     Load(from + kRev4[col + 2] * kSwapSide + f),
                     Load(from + kRev4[col + 3] * kSwapSide + f), x0, x1, x2, x3);
    }
  }


  // Below 256 points: every point with the one at its bit-reversed index,
  // each pair once.
  void BitReverse() {
    for (uint32_t a = 1; a + 1 < n_; ++a) {
      const uint32_t b = ReverseBits(a, log2n_);
      if (a < b) {
        Swap(re_[a], re_[b]);
        Swap(im_[a], im_[b]);
      }
    }
  }

  static void Swap(double& a, double& b) {
    const double t = a;
    a = b;
    b = t;
  }

  static constexpr uint8_t kRev4[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

  double* re_;
  double* im_;
  const StageConstants& k_;
  Scratch& sc_;
  int log2n_;
  uint32_t n_;
  int leafStage_ = 1;
  int passCount_ = 0;
  int passFirst_[kMaxLog2] = {};
  int passStages_[kMaxLog2] = {};
};

template <int W>
void Transform(double* re, double* im, const StageConstants& constants) {
  Scratch scratch;
  Engine<W>(re, im, constants, scratch).Run();
}

}  // namespace
}  // namespace zelmor::fft
