// The pure rules of the output stream's sample counts. They depend on their
// arguments only, so the zelmor command links them too and sizes its host
// arrays by the library's own arithmetic.
#include "generator/streams_rates.h"

#include "library/numeric.h"

namespace zelmor::generator {

int32_t OutputRateOf(int32_t freqRef, int32_t divider) {
  if (divider == 0) return 0;
  return DivTrunc(freqRef, divider);
}

int32_t FadeSpanOf(int32_t timeUpDown, int32_t outputRate) {
  int64_t product = static_cast<int64_t>(timeUpDown) * outputRate;
  if (product > INT32_MAX) product = INT32_MAX;
  if (product < INT32_MIN) product = INT32_MIN;
  return static_cast<int32_t>(product) / 1000;
}

int32_t PeriodLengthOf(int32_t outputRate, double fundamental) {
  return TruncToInt32(static_cast<double>(outputRate) / fundamental);
}

}  // namespace zelmor::generator
