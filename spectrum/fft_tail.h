// The fast transform's tail: the bit reversal, and from 256 points on the last
// four stages run inside it, tile by tile.
//
// The bit reversal exchanges 16 x 16 tiles through a stack buffer, which is
// the same set of swaps as the plain loop's in another order.
#pragma once

#include <stdint.h>

#include "spectrum/fft_passes.h"

namespace zelmor::fft {
namespace {

inline uint32_t ReverseBits(uint32_t v, int bits) {
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
  v = ((v >> 8) & 0x00FF00FFu) | ((v & 0x00FF00FFu) << 8);
  v = (v >> 16) | (v << 16);
  return bits == 0 ? 0 : v >> (32 - bits);
}

template <int W>
class Tail {
  using R = Rows<W>;
  using V = typename R::V;
  using Constant = typename R::Constant;
  using Strided = typename R::Strided;

 public:
  explicit Tail(Work& work) : w_(work) {}

  // The last four stages and the bit reversal, tile by tile. A point's index
  // and its bit-reversed partner are
  //
  //   | hi (4 bits) | mid | lo (4 bits) |   and   | rev lo | rev mid | rev hi |
  //
  // so the tile of a middle value (TileOf: rows hi, columns lo) trades places,
  // transposed, with the tile of the reversed middle, which is the same set of
  // swaps as the plain loop's. The last four stages pair points within a
  // 16-point block, that is within a row of lo; once transposed, the same
  // pairs are whole rows of the destination tile, so each stage runs as
  // contiguous vectors across a row. Row rho holds block point rev(rho): the
  // stage of half-span h pairs rows rho and rho + 8 / h (the bit 8 / h of rho
  // clear) with twiddle rev(rho) mod 2h, as the block's own loop would.
  [[gnu::noinline]] void TailAndBitReverse() {
    const int midBits = w_.log2n - 2 * kSwapBits;
    const uint32_t mids = 1u << midBits;
    auto& sw = w_.sc.swap;
    for (uint32_t m = 0; m < mids; ++m) {
      const uint32_t mr = ReverseBits(m, midBits);
      if (mr < m) continue;
      LoadTile(sw.aRe, sw.aIm, TileOf(m));
      if (m == mr) {
        FinishTile(sw.aRe, sw.aIm, TileOf(m));
      } else {
        LoadTile(sw.bRe, sw.bIm, TileOf(mr));
        FinishTwoTiles(sw.bRe, sw.bIm, TileOf(m), sw.aRe, sw.aIm, TileOf(mr));
      }
    }
  }

  // Below 256 points: every point with the one at its bit-reversed index,
  // each pair once.
  void BitReverse() {
    for (uint32_t a = 1; a + 1 < w_.n; ++a) {
      const uint32_t b = ReverseBits(a, w_.log2n);
      if (a < b) {
        Swap(w_.re[a], w_.re[b]);
        Swap(w_.im[a], w_.im[b]);
      }
    }
  }

 private:
  // Copies a tile into the buffer, running on the way the first two of the
  // last four stages (half-spans 8 and 4) on each of its rows, a 16-point
  // block in natural order: columns c and c + 8 with twiddle c, then c and
  // c + 4 within each half with twiddle c mod 4, four columns per vector.
  void LoadTile(double* tileRe, double* tileIm, const Strided tile) const {
    const double* t8r = w_.TableRe(8);
    const double* t8i = w_.TableIm(8);
    const double* t4r = w_.TableRe(4);
    const double* t4i = w_.TableIm(4);
    // The twiddles in locals: read through the tables, they would be read
    // again for every row, since the stores into the tile might change them.
    constexpr uint32_t kVectors = 4 / W;
    V ar[kVectors], ai[kVectors], br[kVectors], bi[kVectors], cr[kVectors], ci[kVectors];
    for (uint32_t k = 0; k < kVectors; ++k) {
      ar[k] = R::Load(t8r + k * W);
      ai[k] = R::Load(t8i + k * W);
      br[k] = R::Load(t8r + 4 + k * W);
      bi[k] = R::Load(t8i + 4 + k * W);
      cr[k] = R::Load(t4r + k * W);
      ci[k] = R::Load(t4i + k * W);
    }
    for (uint32_t row = 0; row < kSwapSide; ++row) {
      const double* fr = tile.Re(row);
      const double* fi = tile.Im(row);
      double* tr = tileRe + row * kSwapSide;
      double* ti = tileIm + row * kSwapSide;
#pragma GCC unroll 2
      for (uint32_t k = 0; k < kVectors; ++k) {
        const uint32_t u = k * W;
        V xr0 = R::Load(fr + u), xr1 = R::Load(fr + 4 + u), xr2 = R::Load(fr + 8 + u),
          xr3 = R::Load(fr + 12 + u);
        V xi0 = R::Load(fi + u), xi1 = R::Load(fi + 4 + u), xi2 = R::Load(fi + 8 + u),
          xi3 = R::Load(fi + 12 + u);
        R::Radix4Step(xr0, xi0, xr1, xi1, xr2, xi2, xr3, xi3, ar[k], ai[k], br[k], bi[k], cr[k],
                      ci[k]);
        R::Store(tr + u, xr0); R::Store(tr + 4 + u, xr1);
        R::Store(tr + 8 + u, xr2); R::Store(tr + 12 + u, xr3);
        R::Store(ti + u, xi0); R::Store(ti + 4 + u, xi1);
        R::Store(ti + 8 + u, xi2); R::Store(ti + 12 + u, xi3);
      }
    }
  }

  // Writes the transposed tile `from` at `tile` after the last two stages
  // (half-spans 2 and 1). Row rho of the result is column rev(rho) of `from`
  // in bit-reversed order; columns f .. f + 3 become rows g, g + 8, g + 4,
  // g + 12 with g = rev(f), which are the rows those two stages pair, so each
  // group is transposed in registers and finished there.
  void FinishTile(const double* fromRe, const double* fromIm, const Strided tile) const {
    const Constant a = Twiddle(2, 0), b = Twiddle(2, 1), c = Twiddle(1, 0);
    for (uint32_t f = 0; f < kSwapSide; f += 4) FinishGroup(fromRe, fromIm, tile, f, a, b, c);
  }

  // Two tiles finished group by group in alternation. The rows of one tile
  // share two cache sets, and when ImagPart lies a multiple of 4 KiB after
  // RealPart its rows share them too: written one tile after the other,
  // more lines of one set wait in the store queue than the set holds, and
  // they evict each other before their stores complete. Alternating halves
  // the lines per set in flight; the stores themselves are the same.
  void FinishTwoTiles(const double* fromRe0, const double* fromIm0, const Strided tile0,
                      const double* fromRe1, const double* fromIm1, const Strided tile1) const {
    const Constant a = Twiddle(2, 0), b = Twiddle(2, 1), c = Twiddle(1, 0);
    for (uint32_t f = 0; f < kSwapSide; f += 4) {
      FinishGroup(fromRe0, fromIm0, tile0, f, a, b, c);
      FinishGroup(fromRe1, fromIm1, tile1, f, a, b, c);
    }
  }

  // Columns f .. f + 3 of `from`, finished into their four rows of `tile`.
  static void FinishGroup(const double* fromRe, const double* fromIm, const Strided tile,
                          uint32_t f, const Constant a, const Constant b, const Constant c) {
    constexpr uint32_t S = kSwapSide;
    const uint32_t g = kRev4[f];
    double* r0 = tile.Re(g);
    double* r1 = tile.Re(g + 8);
    double* r2 = tile.Re(g + 4);
    double* r3 = tile.Re(g + 12);
    double* i0 = tile.Im(g);
    double* i1 = tile.Im(g + 8);
    double* i2 = tile.Im(g + 4);
    double* i3 = tile.Im(g + 12);
#pragma GCC unroll 4
    for (uint32_t col = 0; col < S; col += W) {
      V xr0, xr1, xr2, xr3, xi0, xi1, xi2, xi3;
      Columns(fromRe, col, f, xr0, xr1, xr2, xr3);
      Columns(fromIm, col, f, xi0, xi1, xi2, xi3);
      R::Radix4Step(xr0, xi0, xr1, xi1, xr2, xi2, xr3, xi3, a.re, a.im, b.re, b.im, c.re, c.im);
      R::Store(r0 + col, xr0); R::Store(r1 + col, xr1);
      R::Store(r2 + col, xr2); R::Store(r3 + col, xr3);
      R::Store(i0 + col, xi0); R::Store(i1 + col, xi1);
      R::Store(i2 + col, xi2); R::Store(i3 + col, xi3);
    }
  }

  // The tile of middle value `mid` where it lies: rows hi, n / 16 apart, each
  // of the 16 columns lo.
  Strided TileOf(uint32_t mid) const {
    return Strided{w_.re + (mid << kSwapBits), w_.im + (mid << kSwapBits), w_.n >> kSwapBits};
  }

  Constant Twiddle(uint32_t half, uint32_t index) const {
    return Constant{R::Splat(w_.TableRe(half)[index]), R::Splat(w_.TableIm(half)[index])};
  }

  // Columns f .. f + 3 of the tile rows rev(col) .. rev(col + W - 1), each as
  // a vector across those rows.
  static void Columns(const double* from, uint32_t col, uint32_t f, V& x0, V& x1, V& x2, V& x3) {
    if constexpr (W == 2) {
      const double* p = from + kRev4[col] * kSwapSide + f;
      const double* q = from + kRev4[col + 1] * kSwapSide + f;
      R::TransposeLanes(R::Load(p), R::Load(p + 2), R::Load(q), R::Load(q + 2), x0, x1, x2, x3);
    } else {
      R::TransposeLanes(R::Load(from + kRev4[col] * kSwapSide + f),
                        R::Load(from + kRev4[col + 1] * kSwapSide + f),
                        R::Load(from + kRev4[col + 2] * kSwapSide + f),
                        R::Load(from + kRev4[col + 3] * kSwapSide + f), x0, x1, x2, x3);
    }
  }

  static void Swap(double& a, double& b) {
    const double t = a;
    a = b;
    b = t;
  }

  static constexpr uint8_t kRev4[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

  Work& w_;
};

}  // namespace
}  // namespace zelmor::fft
