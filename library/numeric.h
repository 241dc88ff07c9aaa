// Integer conversions and flag readings shared by every routine.
//
// The host runs this library on x86, where converting a real to int32 with
// truncation yields 0x80000000 for NaN and for anything outside the int32
// range. Several results depend on that value (a meander of frequency 0 writes
// no run because +inf truncates to -2147483648), so every truncation goes
// through TruncToInt32 and no conversion is left undefined.
#pragma once

#include <stdint.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelmor {

constexpr int32_t kIntegerIndefinite = INT32_MIN;

// Truncation toward zero with the x86 cvttsd2si result for NaN and overflow.
inline int32_t TruncToInt32(double value) {
  // The comparisons are false for NaN, which therefore takes the indefinite value.
  if (value > -2147483649.0 && value < 2147483648.0) return static_cast<int32_t>(value);
  return kIntegerIndefinite;
}

// float widens exactly to double, so one rule serves both.
inline int32_t TruncToInt32(float value) { return TruncToInt32(static_cast<double>(value)); }

// TruncToInt32 over a run of values. cvttpd2dq is the packed form of the
// instruction TruncToInt32 models, so it gives the indefinite value for NaN
// and overflow by itself; the range tests the scalar form needs to stay
// defined in C++ would only cost time in the streams that play a table.
inline void TruncToInt32Run(const double* __restrict in, int32_t* __restrict out, int32_t count) {
  int32_t k = 0;
#if defined(__SSE2__)
  for (; count - k >= 4; k += 4) {
    const __m128i lo = _mm_cvttpd_epi32(_mm_loadu_pd(in + k));
    const __m128i hi = _mm_cvttpd_epi32(_mm_loadu_pd(in + k + 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_unpacklo_epi64(lo, hi));
  }
#endif
  for (; k < count; ++k) out[k] = TruncToInt32(in[k]);
}

// Two's-complement wrap-around, done in unsigned arithmetic so it is defined.
inline int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t WrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t WrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// x86 idiv faults on INT32_MIN / -1 and on a zero divisor; callers decide what
// a zero divisor means, this only keeps INT32_MIN / -1 defined (it wraps).
inline int32_t DivTrunc(int32_t a, int32_t b) {
  if (b == -1) return WrapSub(0, a);
  return a / b;
}

// The acquisition exports read a by-value flag from its lowest byte only, as
// the host's Byte-typed declarations did: 257 is set, -1 is clear.
inline bool LowByteFlag(int32_t flag) { return (static_cast<uint32_t>(flag) & 0xFFu) == 1u; }

// Cells and PrepareBuffers' RampMode count only a whole 1 as set.
inline bool WholeFlag(int32_t flag) { return flag == 1; }

}  // namespace zelmor
