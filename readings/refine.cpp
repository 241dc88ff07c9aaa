// The fit: a tone at position v (in lines) leaves in line j the window's
// transform at (j - v) / points, scaled by half its amplitude. The ratio of
// the two neighbours fixes v (it rises steadily with v inside the main lobe,
// which is four resolution widths to each side), then the three lines give the
// amplitude and line k the phase.
#include "readings/refine.h"

#include <cmath>
#include <complex>

#include "readings/window.h"

namespace zelmor::readings {
namespace {

constexpr double kPi = 3.14159265358979323846;

double Response(const WindowedSpectrum& s, double offset_lines) {
  return std::abs(WindowTransform(s.block_frames, offset_lines / s.points));
}

}  // namespace

int32_t ClimbToPeak(const WindowedSpectrum& s, int32_t k) {
  if (k < 1 || k >= s.line_count) return k;
  while (k + 1 < s.line_count && s.amplitude[k + 1] > s.amplitude[k]) ++k;
  while (k - 1 >= 1 && s.amplitude[k - 1] > s.amplitude[k]) --k;
  return k;
}

std::optional<LineReading> RefineLine(const WindowedSpectrum& s, int32_t k) {
  if (k < 2 || k + 1 >= s.line_count) return std::nullopt;
  const double below = s.amplitude[k - 1], above = s.amplitude[k + 1];
  // Zero where the neighbours stand as the window's response says they would
  // for a tone at v; increasing in v.
  auto mismatch = [&](double v) { return below * Response(s, k + 1 - v) - above * Response(s, k - 1 - v); };
  double lo = k - 1.0, hi = k + 1.0;
  if (mismatch(lo) >= 0.0) {
    hi = lo;
  } else if (mismatch(hi) <= 0.0) {
    lo = hi;
  }
  for (int i = 0; i < 60 && hi - lo > 1e-13; ++i) {
    const double mid = 0.5 * (lo + hi);
    (mismatch(mid) < 0.0 ? lo : hi) = mid;
  }
  LineReading r;
  r.line = 0.5 * (lo + hi);
  const double peak = WindowSum(s.block_frames);
  double measured = 0.0, model = 0.0;
  for (int32_t j = k - 1; j <= k + 1; ++j) {
    const double g = Response(s, j - r.line) / peak;
    measured += s.amplitude[j] * s.amplitude[j];
    model += g * g;
  }
  r.amplitude = std::sqrt(measured / model);
  // Line k holds (A / 2i) e^(i phase) W((k - v) / points).
  const std::complex<double> x(s.re[k], s.im[k]);
  const std::complex<double> w = WindowTransform(s.block_frames, (k - r.line) / s.points);
  double phase = (std::arg(x) - std::arg(w)) * 180.0 / kPi + 90.0;
  phase = std::fmod(phase, 360.0);
  if (phase < 0.0) phase += 360.0;
  r.phase = phase;
  return r;
}

int32_t WholeDegrees(double degrees) {
  const long whole = std::lround(degrees);
  return static_cast<int32_t>(((whole % 360) + 360) % 360);
}

}  // namespace zelmor::readings
