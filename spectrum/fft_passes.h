// The fast transform's passes over the arrays, written once over a vector
// width W: the first stage, the middle passes over tiles, and the blocks that
// are finished from the twiddle tables.
//
// Each butterfly performs the stage-by-stage loop's operations in its order;
// no FMA, every product is rounded before it is added.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "spectrum/fft_twiddles.h"

namespace zelmor::fft {
namespace {

template <int W> struct Lanes;
template <> struct Lanes<2> { typedef double V __attribute__((vector_size(16))); };
template <> struct Lanes<4> { typedef double V __attribute__((vector_size(32))); };
template <> struct Lanes<8> { typedef double V __attribute__((vector_size(64))); };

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

// The row kernels on vectors of W lanes, shared by the passes and the tail.
template <int W>
struct Rows {
  using V = typename Lanes<W>::V;

  static V Load(const double* p) {
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  }
  static void Store(double* p, V v) { __builtin_memcpy(p, &v, sizeof v); }
  static V Splat(double x) {
    if constexpr (W == 2) return V{x, x};
    else if constexpr (W == 4) return V{x, x, x, x};
    else return V{x, x, x, x, x, x, x, x};
  }

  // Rows at one spacing, the index layout of every tile: row k starts at
  // re + k * stride and im + k * stride. Radix4Rows works on rows 0 to 3.
  struct Strided {
    double* re;
    double* im;
    uint32_t stride;
    double* Re(uint32_t row) const { return re + row * stride; }
    double* Im(uint32_t row) const { return im + row * stride; }
    // Rows first, first + step, first + 2 step, ... of these.
    Strided Every(uint32_t first, uint32_t step) const {
      return Strided{Re(first), Im(first), step * stride};
    }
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

  // Butterflies between two rows of `len` points with one twiddle per column,
  // in place; the columns past the last whole vector one by one.
  static void ButterflyRows(double* xr, double* xi, double* yr, double* yi, const double* wr,
                            const double* wi, uint32_t len) {
    const uint32_t whole = len / W * W;
    TwoRows(xr, xi, yr, yi, xr, xi, yr, yi, wr, wi, whole);
    for (uint32_t u = whole; u < len; ++u) Butterfly(xr[u], xi[u], yr[u], yi[u], wr[u], wi[u]);
  }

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
  static void Radix4Rows(const Strided from, const Strided to, A a, B b, C c, uint32_t len) {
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

  // One stage between rows x and y, read at one place and written at another
  // (or the same); `len` a multiple of W.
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
};

// Every stage but those the tail runs, over the host's arrays.
template <int W>
class Passes {
  using R = Rows<W>;
  using V = typename R::V;
  using Strided = typename R::Strided;
  using PerColumn = typename R::PerColumn;

 public:
  explicit Passes(Work& work) : w_(work) {}

  // The first stage (span N) in twiddle order, with the other recurrences in
  // its shadow: the tables of every stage with h <= kTableHalf, and the
  // cursor starts of the middle passes; and stage 1 when the plan gives it
  // to the head (PairedColumns, or for the small sizes SmallHead, with stage
  // 2 too at 1024 points).
  [[gnu::noinline]] void Head() {
    const StagePlan& plan = w_.plan;
    ShadowChains shadow;
    for (int s = plan.leafStage; s < w_.log2n; ++s) {
      const uint32_t half = w_.n >> (s + 1);
      shadow.Add(w_.k.cosine[s], w_.k.sine[s], half, 1, w_.sc.tableRe + half, w_.sc.tableIm + half);
    }
    for (int p = 0; p < plan.passCount; ++p) {
      const int first = plan.passFirst[p];
      const int rows = 1 << plan.passStages[p];
      const uint32_t columns = (w_.n >> first) >> plan.passStages[p];
      for (int t = 0; t < plan.passStages[p]; ++t) {
        const uint32_t cursors = static_cast<uint32_t>(rows >> (t + 1));
        shadow.Add(w_.k.cosine[first + t], w_.k.sine[first + t],
                   (cursors - 1) * columns + columns / 2 + 1, columns / 2, w_.sc.startRe[first + t],
                   w_.sc.startIm[first + t]);
      }
    }

    if (plan.smallHead != 0) {
      SmallHead(shadow, plan.smallHead);
      shadow.Finish();
      return;
    }
    const uint32_t half = w_.n / 2;
    const double c = w_.k.cosine[0], s = w_.k.sine[0];
    double wr = 1.0, wi = 0.0;
    // With stage 1 in the head, stage 0's first N/4 twiddle indices run it
    // alone, beside the other recurrences, and the last N/4 run both stages.
    const uint32_t alone = plan.pairedHead ? half / 2 : half;
    for (uint32_t i0 = 0; i0 < alone; i0 += kHeadChunk) {
      const uint32_t len = alone - i0 < kHeadChunk ? alone - i0 : kHeadChunk;
      shadow.RunBeside(len, w_.sc.headRe, w_.sc.headIm, wr, wi, c, s);
      R::ButterflyRows(w_.re + i0, w_.im + i0, w_.re + i0 + half, w_.im + i0 + half, w_.sc.headRe,
                       w_.sc.headIm, len);
    }
    if (plan.pairedHead) {
      const double c1 = w_.k.cosine[1], s1 = w_.k.sine[1];
      double vr = 1.0, vi = 0.0;
      for (uint32_t i0 = alone; i0 < half; i0 += kHeadChunk) {
        TwoBursts(kHeadChunk, w_.sc.headRe, w_.sc.headIm, wr, wi, c, s, w_.sc.pairRe, w_.sc.pairIm,
                  vr, vi, c1, s1);
        PairedColumns(i0 - alone, alone);
      }
    }
    shadow.Finish();
  }

  // Twiddle indices j .. j + kHeadChunk - 1 of stage 1, on the rows
  // x[j] (A), x[j + quarter] (B), x[j + 2 quarter] (C), x[j + 3 quarter] (D):
  // stage 0 on B and D (twiddle index quarter + j, the current burst of the
  // head) finishes them, A and C have been final since index j, so stage 1
  // follows at once on (A, B) and (C, D).
  void PairedColumns(uint32_t j, uint32_t quarter) {
    double* re = w_.re + j;
    double* im = w_.im + j;
    const size_t q = quarter;
    for (uint32_t u = 0; u < kHeadChunk; u += W) {
      V br = R::Load(re + q + u), bi = R::Load(im + q + u);
      V dr = R::Load(re + 3 * q + u), di = R::Load(im + 3 * q + u);
      Butterfly(br, bi, dr, di, R::Load(w_.sc.headRe + u), R::Load(w_.sc.headIm + u));
      V ar = R::Load(re + u), ai = R::Load(im + u);
      V cr = R::Load(re + 2 * q + u), ci = R::Load(im + 2 * q + u);
      const V vr = R::Load(w_.sc.pairRe + u), vi = R::Load(w_.sc.pairIm + u);
      Butterfly(ar, ai, br, bi, vr, vi);
      Butterfly(cr, ci, dr, di, vr, vi);
      R::Store(re + u, ar); R::Store(re + q + u, br);
      R::Store(re + 2 * q + u, cr); R::Store(re + 3 * q + u, dr);
      R::Store(im + u, ai); R::Store(im + q + u, bi);
      R::Store(im + 2 * q + u, ci); R::Store(im + 3 * q + u, di);
    }
  }

  // Stage 0 with stage 1, and stage 2 when `stages` is 3, run on each column
  // as soon as its inputs are final. Seen as eight rows of e = N / 8 points
  // (row k at k e), stage 0 pairs rows (k, k + 4) at twiddle index k e + j for
  // column j, so at index 2 e + j rows 0, 2, 4 and 6 of the column are final
  // and stage 1 pairs (0, 2) and (4, 6) (twiddle j); at 3 e + j the rest are,
  // and stage 1 pairs (1, 3) and (5, 7) (twiddle e + j), then stage 2 every
  // two rows (twiddle j). With stage 1 alone, columns j >= e are the latter
  // four rows' pairs (0, 2) and (4, 6). Both stages' twiddles come from the
  // tables, which the shadow recurrences, run stage by stage from stage 1 on,
  // have filled before their first use.
  // The chain is latency bound and the butterflies are throughput work beside
  // it; the multipliers they share set the pace in the last quarter, hence
  // the chains in the lanes of one vector.
  void SmallHead(ShadowChains& shadow, int stages) {
    const uint32_t e = w_.n / 8;
    const uint32_t alone = 2 * e;
    const uint32_t paired = stages == 3 ? 3 * e : 4 * e;
    const double c = w_.k.cosine[0], s = w_.k.sine[0];
    double wr = 1.0, wi = 0.0;
    const double* hr = w_.sc.headRe;
    const double* hi = w_.sc.headIm;
    for (uint32_t i0 = 0; i0 < 4 * e; i0 += kHeadChunk) {
      shadow.RunBesideInLanes(kHeadChunk, w_.sc.headRe, w_.sc.headIm, wr, wi, c, s);
      if (i0 < alone) {
        R::ButterflyRows(w_.re + i0, w_.im + i0, w_.re + i0 + 4 * e, w_.im + i0 + 4 * e, hr, hi,
                         kHeadChunk);
      } else if (i0 < paired) {
        StagesZeroOne(i0 - alone, e, hr, hi);
      } else {
        StagesZeroOneTwo(i0 - paired, e, hr, hi);
      }
    }
  }

  // Columns j .. j + kHeadChunk - 1 at twiddle index 2 e + j of stage 0.
  void StagesZeroOne(uint32_t j, uint32_t e, const double* hr, const double* hi) {
    double* re = w_.re + j;
    double* im = w_.im + j;
    const size_t q = e;
    const double* t1r = w_.TableRe(2 * e) + j;
    const double* t1i = w_.TableIm(2 * e) + j;
    for (uint32_t u = 0; u < kHeadChunk; u += W) {
      V x2r = R::Load(re + 2 * q + u), x2i = R::Load(im + 2 * q + u);
      V x6r = R::Load(re + 6 * q + u), x6i = R::Load(im + 6 * q + u);
      Butterfly(x2r, x2i, x6r, x6i, R::Load(hr + u), R::Load(hi + u));
      const V vr = R::Load(t1r + u), vi = R::Load(t1i + u);
      V x0r = R::Load(re + u), x0i = R::Load(im + u);
      Butterfly(x0r, x0i, x2r, x2i, vr, vi);
      R::Store(re + u, x0r); R::Store(im + u, x0i);
      R::Store(re + 2 * q + u, x2r); R::Store(im + 2 * q + u, x2i);
      V x4r = R::Load(re + 4 * q + u), x4i = R::Load(im + 4 * q + u);
      Butterfly(x4r, x4i, x6r, x6i, vr, vi);
      R::Store(re + 4 * q + u, x4r); R::Store(im + 4 * q + u, x4i);
      R::Store(re + 6 * q + u, x6r); R::Store(im + 6 * q + u, x6i);
    }
  }

  // Columns j .. j + kHeadChunk - 1 at twiddle index 3 e + j of stage 0. The
  // upper four rows are finished before the lower four are loaded, so that
  // no more than about fourteen vectors are live at once.
  void StagesZeroOneTwo(uint32_t j, uint32_t e, const double* hr, const double* hi) {
    double* re = w_.re + j;
    double* im = w_.im + j;
    const size_t q = e;
    const double* t1r = w_.TableRe(2 * e) + e + j;
    const double* t1i = w_.TableIm(2 * e) + e + j;
    const double* t2r = w_.TableRe(e) + j;
    const double* t2i = w_.TableIm(e) + j;
    for (uint32_t u = 0; u < kHeadChunk; u += W) {
      V x3r = R::Load(re + 3 * q + u), x3i = R::Load(im + 3 * q + u);
      V x7r = R::Load(re + 7 * q + u), x7i = R::Load(im + 7 * q + u);
      Butterfly(x3r, x3i, x7r, x7i, R::Load(hr + u), R::Load(hi + u));
      const V vr = R::Load(t1r + u), vi = R::Load(t1i + u);
      const V zr = R::Load(t2r + u), zi = R::Load(t2i + u);
      {
        V x1r = R::Load(re + q + u), x1i = R::Load(im + q + u);
        Butterfly(x1r, x1i, x3r, x3i, vr, vi);
        V x0r = R::Load(re + u), x0i = R::Load(im + u);
        Butterfly(x0r, x0i, x1r, x1i, zr, zi);
        R::Store(re + u, x0r); R::Store(im + u, x0i);
        R::Store(re + q + u, x1r); R::Store(im + q + u, x1i);
        V x2r = R::Load(re + 2 * q + u), x2i = R::Load(im + 2 * q + u);
        Butterfly(x2r, x2i, x3r, x3i, zr, zi);
        R::Store(re + 2 * q + u, x2r); R::Store(im + 2 * q + u, x2i);
        R::Store(re + 3 * q + u, x3r); R::Store(im + 3 * q + u, x3i);
      }
      V x5r = R::Load(re + 5 * q + u), x5i = R::Load(im + 5 * q + u);
      Butterfly(x5r, x5i, x7r, x7i, vr, vi);
      V x4r = R::Load(re + 4 * q + u), x4i = R::Load(im + 4 * q + u);
      Butterfly(x4r, x4i, x5r, x5i, zr, zi);
      R::Store(re + 4 * q + u, x4r); R::Store(im + 4 * q + u, x4i);
      R::Store(re + 5 * q + u, x5r); R::Store(im + 5 * q + u, x5i);
      V x6r = R::Load(re + 6 * q + u), x6i = R::Load(im + 6 * q + u);
      Butterfly(x6r, x6i, x7r, x7i, zr, zi);
      R::Store(re + 6 * q + u, x6r); R::Store(im + 6 * q + u, x6i);
      R::Store(re + 7 * q + u, x7r); R::Store(im + 7 * q + u, x7i);
    }
  }

  // Stages first .. first + stages - 1 over the whole array, tile by tile.
  // A block of `span` points is seen as 2^stages rows of L = span >> stages
  // points (the spacing, `stride`); a tile is kColumnChunk columns of them:
  //
  //                  column i0            i0 + 63
  //   row 0          base + i0      ...   base + i0 + 63
  //   row 1          base + L + i0  ...
  //     ...
  //   row 2^k - 1    base + (2^k - 1) L + i0 ...
  //
  // Stage t (half-span 2^(k-1-t) rows, `half`) pairs rows m and m + half
  // (bit `half` of m clear); their twiddle index is column + (m mod 2 half) L,
  // which cursor (t, m mod 2 half) provides for the tile's 64 columns.
  // Two stages at a time run in registers; the first step reads the rows
  // where they lie, the last writes them back, and a step between goes
  // through the contiguous tile buffer (rows kColumnChunk apart), so no row
  // is stored more often than needed (stores are what such passes run out of
  // first).
  void MiddlePass(int first, int stages) {
    static_assert(kMaxPassStages >= 2 && kMaxPassStages <= 4, "passes of 1 to 4 stages");
    switch (stages) {
      case 1: MiddlePassOf<1>(first); break;
      case 2: MiddlePassOf<2>(first); break;
      case 3: MiddlePassOf<3>(first); break;
      default: MiddlePassOf<kMaxPassStages>(first); break;
    }
  }

  // Runs the stages of spans `span` down to `stop` * 2 on a block whose
  // remaining stages are all tabled (stop 1: to the end).
  void Leaf(double* r, double* i, uint32_t span, uint32_t stop) {
    if (span <= stop) return;
    if (!kWideRadix8 && kRadix8 && w_.plan.eightfoldLeaves && span == 64 * stop) {
      // Six stages in two sweeps; a 1024-point block (16 KiB) stays in the L1
      // cache, and its rows, 1 KiB apart, spread over the sets. (Eight lanes
      // take their blocks in threes wherever they can, below.)
      Radix8(r, i, span);
      for (uint32_t b = 0; b < span; b += span / 8) Radix8(r + b, i + b, span / 8);
      return;
    }
    if (span > kBlockL1Span) {
      Radix4(r, i, span);
      const uint32_t q = span / 4;
      for (uint32_t g = 0; g < 4; ++g) Leaf(r + g * q, i + g * q, q, stop);
      return;
    }
    uint32_t c = span;
    if (stop > 1) {
      if (kWideRadix8 && __builtin_ctz(c / stop) % 3 == 0) {
        for (; c > stop; c /= 8)
          for (uint32_t b = 0; b < span; b += c) Radix8(r + b, i + b, c);
        return;
      }
      // An odd number of stages left ends in three at once rather than in a
      // sweep of one stage alone.
      for (; c >= 4 * stop; c /= 4) {
        if (kRadix8 && c == 8 * stop) {
          for (uint32_t b = 0; b < span; b += c) Radix8(r + b, i + b, c);
          return;
        }
        for (uint32_t b = 0; b < span; b += c) Radix4(r + b, i + b, c);
      }
      if (c > stop) Radix2(r, i, span, c);
      return;
    }
    for (; c >= 16; c /= 4)
      for (uint32_t b = 0; b < span; b += c) Radix4(r + b, i + b, c);
    if (c == 8) {
      Radix2(r, i, span, 8);
      c = 4;
    }
    if (c == 4) Final4(r, i, span);
    else if (c == 2) Final2(r, i, span);
  }

 private:
  template <int kStages>
  [[gnu::noinline]] void MiddlePassOf(int first) {
    constexpr uint32_t kRows = 1u << kStages;
    constexpr int kCursors = static_cast<int>(kRows) - 1;
    const uint32_t span = w_.n >> first;
    const uint32_t stride = span >> kStages;
    CursorSet cursors(w_.sc, w_.k, first, kStages);
    auto& pass = w_.sc.pass;
    int h = 0;  // the half of the columns the tile lies in
    auto tw = [&](int t, uint32_t r) -> const double* {
      return pass.twRe[h][CursorSet::CursorOffset(kStages, t) + static_cast<int>(r)];
    };
    auto twi = [&](int t, uint32_t r) -> const double* {
      return pass.twIm[h][CursorSet::CursorOffset(kStages, t) + static_cast<int>(r)];
    };
    constexpr uint32_t K = kColumnChunk;
    const Strided copy{pass.tileRe, pass.tileIm, K};
    // Two-stage passes run the two halves of their columns side by side
    // (CursorSet); the stride is at least kLeafSpan, so a half is whole tiles.
    constexpr int kHalves = kStages == 2 ? 2 : 1;
    const uint32_t part = stride / kHalves;
    for (uint32_t j0 = 0; j0 < part; j0 += K) {
      cursors.template Generate<kCursors, kHalves, V, W>(pass.twRe, pass.twIm);
      for (h = 0; h < kHalves; ++h) {
        const uint32_t i0 = j0 + static_cast<uint32_t>(h) * part;
        for (uint32_t base = i0; base < w_.n; base += span) {
          const Strided rows{w_.re + base, w_.im + base, stride};
          if constexpr (kStages == 1) {
            R::TwoRows(rows.Re(0), rows.Im(0), rows.Re(1), rows.Im(1), rows.Re(0), rows.Im(0),
                       rows.Re(1), rows.Im(1), tw(0, 0), twi(0, 0), K);
          } else if constexpr (kStages == 2) {
            R::Radix4Rows(rows, rows, PerColumn{tw(0, 0), twi(0, 0)},
                          PerColumn{tw(0, 1), twi(0, 1)}, PerColumn{tw(1, 0), twi(1, 0)}, K);
          } else {
            // Stages 0 and 1 of the pass on rows m, m + d, m + 2 d, m + 3 d.
            constexpr uint32_t d = kRows / 4;
            for (uint32_t m = 0; m < d; ++m) {
              R::Radix4Rows(rows.Every(m, d), copy.Every(m, d), PerColumn{tw(0, m), twi(0, m)},
                            PerColumn{tw(0, m + d), twi(0, m + d)}, PerColumn{tw(1, m), twi(1, m)},
                            K);
            }
            if constexpr (kStages == 3) {
              // Stage 2 on rows g, g + 1.
              for (uint32_t g = 0; g < kRows; g += 2) {
                R::TwoRows(copy.Re(g), copy.Im(g), copy.Re(g + 1), copy.Im(g + 1), rows.Re(g),
                           rows.Im(g), rows.Re(g + 1), rows.Im(g + 1), tw(2, 0), twi(2, 0), K);
              }
            } else {
              // Stages 2 and 3 on rows g .. g + 3.
              for (uint32_t g = 0; g < kRows; g += 4) {
                R::Radix4Rows(copy.Every(g, 1), rows.Every(g, 1), PerColumn{tw(2, 0), twi(2, 0)},
                              PerColumn{tw(2, 1), twi(2, 1)}, PerColumn{tw(3, 0), twi(3, 0)}, K);
              }
            }
          }
        }
      }
    }
  }

  // The stage of span c on every block of the span.
  void Radix2(double* r, double* i, uint32_t span, uint32_t c) {
    const uint32_t h = c / 2;
    for (uint32_t b = 0; b < span; b += c)
      R::ButterflyRows(r + b, i + b, r + b + h, i + b + h, w_.TableRe(h), w_.TableIm(h), h);
  }

  // The stages of spans c and c / 2 on one block of span c (c >= 4 W).
  void Radix4(double* r, double* i, uint32_t c) {
    const uint32_t q = c / 4;
    const Strided x{r, i, q};
    R::Radix4Rows(x, x, PerColumn{w_.TableRe(2 * q), w_.TableIm(2 * q)},
                  PerColumn{w_.TableRe(2 * q) + q, w_.TableIm(2 * q) + q},
                  PerColumn{w_.TableRe(q), w_.TableIm(q)}, q);
  }

  // Three stages hold eight rows of two vectors each in registers: sixteen
  // of them, which only the 64-bit register file has room for; with eight,
  // the spills would cost what the saved sweep gains.
  static constexpr bool kRadix8 = sizeof(void*) == 8;
  // Eight lanes have 32 registers: their blocks go
  // three stages per sweep wherever the stages left come in threes, and
  // from blocks of 1024 points (16 KiB, still well inside the L1 cache), so
  // that the eight stages of a leaf block take three sweeps rather than four
  // (measured 20 % faster on the blocks at 2^16 and 2^18 points).
  static constexpr bool kWideRadix8 = W == 8;
  static constexpr uint32_t kBlockL1Span = W == 8 ? 2 * kL1Span : kL1Span;

  // The stages of spans c, c / 2 and c / 4 on one block of span c (c >= 8 W),
  // all three in registers: eight rows of q = c / 8 points, (m, m + 4) with
  // twiddle m q + u, then each half as Radix4 pairs its rows.
  [[gnu::noinline]] void Radix8(double* r, double* i, uint32_t c) {
    const uint32_t q = c / 8;
    const double* ar = w_.TableRe(4 * q);
    const double* ai = w_.TableIm(4 * q);
    const double* br = w_.TableRe(2 * q);
    const double* bi = w_.TableIm(2 * q);
    const double* cr = w_.TableRe(q);
    const double* ci = w_.TableIm(q);
    const size_t s = q;
    for (uint32_t u = 0; u < q; u += W) {
      V xr0 = R::Load(r + u), xr4 = R::Load(r + 4 * s + u);
      V xi0 = R::Load(i + u), xi4 = R::Load(i + 4 * s + u);
      Butterfly(xr0, xi0, xr4, xi4, R::Load(ar + u), R::Load(ai + u));
      V xr1 = R::Load(r + s + u), xr5 = R::Load(r + 5 * s + u);
      V xi1 = R::Load(i + s + u), xi5 = R::Load(i + 5 * s + u);
      Butterfly(xr1, xi1, xr5, xi5, R::Load(ar + s + u), R::Load(ai + s + u));
      V xr2 = R::Load(r + 2 * s + u), xr6 = R::Load(r + 6 * s + u);
      V xi2 = R::Load(i + 2 * s + u), xi6 = R::Load(i + 6 * s + u);
      Butterfly(xr2, xi2, xr6, xi6, R::Load(ar + 2 * s + u), R::Load(ai + 2 * s + u));
      V xr3 = R::Load(r + 3 * s + u), xr7 = R::Load(r + 7 * s + u);
      V xi3 = R::Load(i + 3 * s + u), xi7 = R::Load(i + 7 * s + u);
      Butterfly(xr3, xi3, xr7, xi7, R::Load(ar + 3 * s + u), R::Load(ai + 3 * s + u));
      const V b0r = R::Load(br + u), b0i = R::Load(bi + u);
      const V b1r = R::Load(br + s + u), b1i = R::Load(bi + s + u);
      const V c0r = R::Load(cr + u), c0i = R::Load(ci + u);
      R::Radix4Step(xr0, xi0, xr1, xi1, xr2, xi2, xr3, xi3, b0r, b0i, b1r, b1i, c0r, c0i);
      R::Store(r + u, xr0); R::Store(r + s + u, xr1);
      R::Store(r + 2 * s + u, xr2); R::Store(r + 3 * s + u, xr3);
      R::Store(i + u, xi0); R::Store(i + s + u, xi1);
      R::Store(i + 2 * s + u, xi2); R::Store(i + 3 * s + u, xi3);
      R::Radix4Step(xr4, xi4, xr5, xi5, xr6, xi6, xr7, xi7, b0r, b0i, b1r, b1i, c0r, c0i);
      R::Store(r + 4 * s + u, xr4); R::Store(r + 5 * s + u, xr5);
      R::Store(r + 6 * s + u, xr6); R::Store(r + 7 * s + u, xr7);
      R::Store(i + 4 * s + u, xi4); R::Store(i + 5 * s + u, xi5);
      R::Store(i + 6 * s + u, xi6); R::Store(i + 7 * s + u, xi7);
    }
  }

  // The last two stages (spans 4 and 2) on every 4-point block of the span.
  [[gnu::noinline]] void Final4(double* r, double* i, uint32_t span) {
    const double t2r0 = w_.TableRe(2)[0], t2i0 = w_.TableIm(2)[0];
    const double t2r1 = w_.TableRe(2)[1], t2i1 = w_.TableIm(2)[1];
    const double t1r = w_.TableRe(1)[0], t1i = w_.TableIm(1)[0];
    uint32_t b = 0;
    // W four-point blocks at a time, each vector holding the k-th points of W
    // blocks. Eight lanes run only sizes whose last stages the tail runs.
    if constexpr (W <= 4) {
      constexpr uint32_t kStep = 4 * W;
      const V a0r = R::Splat(t2r0), a0i = R::Splat(t2i0), a1r = R::Splat(t2r1),
              a1i = R::Splat(t2i1);
      const V br = R::Splat(t1r), bi = R::Splat(t1i);
      for (; b + kStep <= span; b += kStep) {
        V xr0, xr1, xr2, xr3, xi0, xi1, xi2, xi3;
        R::TransposeBlocks(r + b, xr0, xr1, xr2, xr3);
        R::TransposeBlocks(i + b, xi0, xi1, xi2, xi3);
        Butterfly(xr0, xi0, xr2, xi2, a0r, a0i);
        Butterfly(xr1, xi1, xr3, xi3, a1r, a1i);
        Butterfly(xr0, xi0, xr1, xi1, br, bi);
        Butterfly(xr2, xi2, xr3, xi3, br, bi);
        R::UntransposeBlocks(r + b, xr0, xr1, xr2, xr3);
        R::UntransposeBlocks(i + b, xi0, xi1, xi2, xi3);
      }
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
    const double t1r = w_.TableRe(1)[0], t1i = w_.TableIm(1)[0];
    for (uint32_t b = 0; b < span; b += 2) Butterfly(r[b], i[b], r[b + 1], i[b + 1], t1r, t1i);
  }

  Work& w_;
};

}  // namespace
}  // namespace zelmor::fft
