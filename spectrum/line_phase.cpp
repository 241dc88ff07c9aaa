#include "spectrum/line_phase.h"

#include <cmath>

#include "library/crt_math.h"
#include "library/host_contract.h"
#include "library/numeric.h"

namespace zelmor {

using host::kPi;

int32_t LinePhase(double re, double im) {
  const double m = CrtSqrt(re * re + im * im);
  const double x = re / m;  // cosine of the line's angle
  // The arc cosine built from the arc tangent, as the host's runtime had no
  // acos: for x = +-1 the quotient is an infinity and the sum is 0 or pi.
  const double a = CrtAtan(-x / CrtSqrt(1.0 - x * x)) + 2.0 * CrtAtan(1.0);
  // A zero line (0/0) or a non-finite part has no angle; its degrees would
  // come out of the indefinite integer, far outside 0 to 359. Such a line is
  // reported as 0, the value a line too weak to measure gets.
  if (std::isnan(a)) return 0;
  const int32_t d = TruncToInt32(a * 180.0 / kPi);  // 0 to 180
  // A NaN imaginary part fails the comparison and counts as negative.
  const int32_t v = im >= 0.0 ? 360 - d : d;
  int32_t p = 90 - v;
  if (p < 0) p = p + 360;
  return p;
}

}  // namespace zelmor
