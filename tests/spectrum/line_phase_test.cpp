#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "spectrum/line_phase.h"

using zelmor::LinePhase;

namespace {

// The transform line of sin(wn + phi) points at phi - 90 degrees.
void LineOfSine(double phaseDegrees, double magnitude, double* re, double* im) {
  const double angle = (phaseDegrees - 90.0) * std::acos(-1.0) / 180.0;
  *re = magnitude * std::cos(angle);
  *im = magnitude * std::sin(angle);
}

}  // namespace

TEST(LinePhase, ReadsTheLineAsTheSineItCameFrom) {
  struct Case { double re, im; int32_t phase; };
  for (Case c : {Case{0.0, -1.0, 0},    // sine
                 Case{1.0, 0.0, 90},    // cosine
                 Case{1.0, -0.0, 90},   // -0 counts as not negative
                 Case{0.0, 1.0, 180},   // inverted sine
                 Case{-1.0, 0.0, 270},  // sine a quarter period late
                 Case{-1.0, -1e-300, 270}}) {
    EXPECT_EQ(LinePhase(c.re, c.im), c.phase) << c.re << " " << c.im;
  }
}

TEST(LinePhase, TruncatesTheAngleNotThePhase) {
  // The whole degrees come from the angle from the real axis, 0 to 180, so a
  // line in the lower half rounds its phase up and one in the upper half down.
  struct Case { double phi; int32_t phase; };
  for (Case c : {Case{10.5, 11}, Case{100.5, 100}, Case{200.5, 200}, Case{300.5, 301},
                 Case{359.5, 0}, Case{89.5, 90}}) {
    for (double magnitude : {1e-3, 1.0, 12345.0, 1e12}) {
      double re, im;
      LineOfSine(c.phi, magnitude, &re, &im);
      EXPECT_EQ(LinePhase(re, im), c.phase) << c.phi << " at " << magnitude;
    }
  }
}

TEST(LinePhase, LineWithoutAnAngleGivesZero) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Case { double re, im; };
  for (Case c : {Case{0.0, 0.0}, Case{-0.0, -0.0}, Case{inf, 1.0}, Case{-inf, inf},
                 Case{nan, 1.0}, Case{1.0, nan}}) {
    EXPECT_EQ(LinePhase(c.re, c.im), 0) << c.re << " " << c.im;
  }
  // An infinite imaginary part alone still has an angle: straight up.
  EXPECT_EQ(LinePhase(1.0, inf), 180);
}
