// Integer conversions and flag readings shared by every routine.
//
// The host runs this library on x86, where converting a real to int32 with
// truncation yields 0x80000000 for NaN and for anything outside the int32
// range. Several results depend on that value (a meander of frequency 0 writes
// no run because +inf truncates to -2147483648), so every truncation goes
// through TruncToInt32 and no conversion is left undefined.
#pragma once

#include <stdint.h>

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
