// Fmin_Account under hostile settings: it has no arguments, so the settings
// are the whole input. Its answer is a candidate frequency, a whole number
// below it, or 0.1.
#include <math.h>

#include "hostile_settings.h"
#include "target.h"

using namespace zelmor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  if (!WriteHostileSettings(in)) return kSkip;
  if (!FundamentalSearchBounded()) return kSkip;
  const double f = Fmin_Account();
  Expect(f == Fmin_Account() || isnan(f), "Fmin_Account", "two calls on the same settings differ");
  return kDone;
}
