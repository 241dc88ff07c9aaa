// The buffer operations of a rebuild in ramp mode: copy, fade out the tail,
// fade in the head, repeat to the fade span.
//
// The routines without a span argument read OutputRate and FadeSpan from the
// settings each time they run, so a rebuild always fades by the settings of
// the moment; the ...Over forms take the span and are what they run.
#pragma once

#include <stdint.h>

namespace zelmor::generator {

// destination[0 .. n-1] := source[0 .. n-1]; nothing when n <= 0.
// source: reads n entries; destination: writes n entries.
void CopySamples(const double* source, double* destination, int32_t n);

// Linear fade-out of the last FadeSpan samples of buffer[0 .. n-1] (the whole
// buffer when n <= FadeSpan), from factor 1 down to 1/span.
// buffer: reads and writes entries max(0, n - FadeSpan) .. n-1.
void FadeOutTail(double* buffer, int32_t n);
void FadeOutTailOver(double* buffer, int32_t n, int32_t fadeSpan);

// Linear fade-in of the first OutputRate samples of buffer[0 .. n-1] (the
// whole buffer when n <= OutputRate), from factor 0 up to (span-1)/span.
// buffer: reads and writes entries 0 .. min(n, OutputRate)-1.
void FadeInHead(double* buffer, int32_t n);
void FadeInHeadOver(double* buffer, int32_t n, int32_t outputRate);

// Doubles the buffer's content until *length reaches FadeSpan, writing each
// new length back. A length of 0 or less cannot grow and is left as it is.
// buffer: reads entries 0 .. L-1 and writes L .. final-1, where L is the
// starting *length and final < 2 * FadeSpan whenever it grows.
void RepeatToSpan(double* buffer, int32_t* length);
void RepeatToSpanOver(double* buffer, int32_t* length, int32_t fadeSpan);

}  // namespace zelmor::generator
