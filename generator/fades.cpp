#include "generator/fades.h"

#include <string.h>

#include "generator/streams_rates.h"

namespace zelmor::generator {

void CopySamples(const double* source, double* destination, int32_t n) {
  for (int32_t k = 0; k < n; ++k) destination[k] = source[k];
}

// Every factor is the quotient of two integers, each widened to float64 first,
// then multiplied into the sample: (a / b) * x, never a * x / b.
static inline double Factor(int32_t numerator, int32_t denominator) {
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

void FadeOutTailOver(double* buffer, int32_t n, int32_t fadeSpan) {
  if (n <= 0) return;
  if (n > fadeSpan) {
    if (fadeSpan <= 0) return;
    for (int32_t k = n - fadeSpan; k < n; ++k) buffer[k] = Factor(n - k, fadeSpan) * buffer[k];
  } else {
    for (int32_t k = 0; k < n; ++k) buffer[k] = Factor(n - k, n) * buffer[k];
  }
}

void FadeInHeadOver(double* buffer, int32_t n, int32_t outputRate) {
  if (n <= 0) return;
  if (n > outputRate) {
    if (outputRate <= 0) return;
    for (int32_t k = 0; k < outputRate; ++k) buffer[k] = Factor(k, outputRate) * buffer[k];
  } else {
    for (int32_t k = 0; k < n; ++k) buffer[k] = Factor(k, n) * buffer[k];
  }
}

void RepeatToSpanOver(double* buffer, int32_t* length, int32_t fadeSpan) {
  int32_t current = *length;
  // A non-positive length never reaches a positive span; doubling it would
  // loop for ever.
  if (current <= 0) return;
  while (current < fadeSpan) {
    // current < fadeSpan <= INT32_MAX / 1000 after the span's clamp, but the
    // routine may be handed any span: stop before the doubled length overflows.
    if (current > INT32_MAX / 2) return;
    memcpy(buffer + current, buffer, static_cast<size_t>(current) * sizeof(double));
    current *= 2;
    *length = current;
  }
}

void FadeOutTail(double* buffer, int32_t n) { FadeOutTailOver(buffer, n, FadeSpan()); }

void FadeInHead(double* buffer, int32_t n) { FadeInHeadOver(buffer, n, OutputRate()); }

void RepeatToSpan(double* buffer, int32_t* length) {
  RepeatToSpanOver(buffer, length, FadeSpan());
}

}  // namespace zelmor::generator
