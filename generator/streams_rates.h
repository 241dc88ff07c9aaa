// The sample counts that the output streams are built from: output rate, fade
// span and period length. Each is read from the settings afresh by whoever
// needs it; nothing is kept between calls.
#pragma once

#include <stdint.h>

namespace zelmor::generator {

// Longest period buffer a host can hold: 2^28 float64 samples are 2 GiB, the
// whole user address space of the 32-bit host. A longer period (a fundamental
// so low that OutputRate / fundamental exceeds it) cannot be built.
inline constexpr int32_t kMaxPeriodLength = 268435456;

// "FreqRef" / "out_freq_div" in integer division. A divider of 0 gives 0, an
// output rate that PrepareBuffers refuses like any other rate <= 0.
int32_t OutputRateOf(int32_t freqRef, int32_t divider);

// ("TimeUpDown" * rate) / 1000. The product is an int32; one that does not fit
// is held at the nearer int32 limit, so the span never exceeds
// 2147483647 / 1000 samples and the repeated buffer stays within what the host
// can size for.
int32_t FadeSpanOf(int32_t timeUpDown, int32_t outputRate);

// OutputRate / fundamental in float64, truncated. It is 0 or negative (the
// x86 indefinite value included) for a fundamental of 0, below 0, NaN or one
// so small that the quotient leaves the int32 range.
int32_t PeriodLengthOf(int32_t outputRate, double fundamental);

// Only such a period length can be synthesised into a host buffer.
inline bool PeriodLengthUsable(int32_t periodLength) {
  return periodLength >= 1 && periodLength <= kMaxPeriodLength;
}

// The same quantities from the stored settings ("FreqRef" from the ADC key,
// "out_freq_div" and "TimeUpDown" from the DAC key), read on every call.
int32_t OutputRate();
int32_t FadeSpan();

}  // namespace zelmor::generator
