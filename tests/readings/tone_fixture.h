// Signals built from their parts for the tone readings' tests, and a plain least-squares sine fit to hold the readings against.
#pragma once

#include <stdint.h>

#include <cmath>
#include <random>
#include <vector>

namespace zelmor::readings::testing {

inline constexpr double kPi = 3.14159265358979323846;

struct Partial {
  double frequency;  // Hz
  double amplitude;
  double phase_deg;  // of a sine at sample 0
};

// dc + Σ A sin(2π f n / rate + φ) + white Gaussian noise of rms `noise`.
inline std::vector<double> MakeSignal(int64_t count, double rate, double dc,
                                      const std::vector<Partial>& partials, double noise = 0.0,
                                      uint32_t seed = 1) {
  std::vector<double> x(static_cast<size_t>(count), dc);
  for (const Partial& p : partials)
    for (int64_t n = 0; n < count; ++n)
      x[n] += p.amplitude * std::sin(2.0 * kPi * p.frequency * static_cast<double>(n) / rate +
                                     p.phase_deg * kPi / 180.0);
  if (noise > 0.0) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> g(0.0, noise);
    for (double& v : x) v += g(gen);
  }
  return x;
}

// Difference of two phases in degrees, folded to [-180, 180).
inline double PhaseError(double a, double b) {
  double d = std::fmod(a - b, 360.0);
  if (d < -180.0) d += 360.0;
  if (d >= 180.0) d -= 360.0;
  return d;
}

struct PlainFit {
  double frequency = 0.0;
  double amplitude = 0.0;
  double phase_deg = 0.0;
};

// The four-parameter sine fit in its plainest form: C + a cos(ωn) + b sin(ωn),
// the basis evaluated directly at every sample, 4×4 normal equations solved by
// Gaussian elimination, Gauss-Newton on ω from `start_hz`.
inline PlainFit PlainSineFit(const std::vector<double>& x, double rate, double start_hz) {
  const int64_t count = static_cast<int64_t>(x.size());
  double w = 2.0 * kPi * start_hz / rate;
  double a = 0.0, b = 0.0;
  for (int it = 0; it < 12; ++it) {
    const int p = it == 0 ? 3 : 4;
    double g[4][5] = {};
    for (int64_t n = 0; n < count; ++n) {
      const double t = static_cast<double>(n);
      const double c = std::cos(w * t), s = std::sin(w * t);
      const double row[4] = {1.0, c, s, t * (b * c - a * s)};
      for (int i = 0; i < p; ++i) {
        for (int j = 0; j < p; ++j) g[i][j] += row[i] * row[j];
        g[i][4] += row[i] * x[n];
      }
    }
    for (int i = 0; i < p; ++i) g[i][p] = g[i][4];
    for (int i = 0; i < p; ++i)
      for (int r = i + 1; r < p; ++r) {
        const double f = g[r][i] / g[i][i];
        for (int j = i; j <= p; ++j) g[r][j] -= f * g[i][j];
      }
    double beta[4] = {};
    for (int i = p - 1; i >= 0; --i) {
      double v = g[i][p];
      for (int j = i + 1; j < p; ++j) v -= g[i][j] * beta[j];
      beta[i] = v / g[i][i];
    }
    a = beta[1];
    b = beta[2];
    if (p == 4) w += beta[3];
  }
  PlainFit f;
  f.frequency = w * rate / (2.0 * kPi);
  f.amplitude = std::hypot(a, b);
  f.phase_deg = std::atan2(a, b) * 180.0 / kPi;
  return f;
}

}  // namespace zelmor::readings::testing
