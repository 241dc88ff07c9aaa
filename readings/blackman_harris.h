// The one home of the analysis window's coefficients, shared by the spectrum's
// blocks and the fit's locating transform.
#pragma once

namespace zelmor::readings {

// The four-term Blackman-Harris coefficients a0 to a3, as positive numbers:
// the cosine terms alternate in sign. Every window of the layer is built from
// these, the fit's and the spectrum's alike.
inline constexpr double kBlackmanHarris[4] = {0.35875, 0.48829, 0.14128, 0.01168};

// The window's value at a frame whose cos(2 pi n / L) is `c`: cos 2x and cos
// 3x from cos x, so that a long window costs one cosine per frame.
inline double BlackmanHarrisFromCos(double c) {
  return kBlackmanHarris[0] - kBlackmanHarris[1] * c + kBlackmanHarris[2] * (2.0 * c * c - 1.0) -
         kBlackmanHarris[3] * ((4.0 * c * c - 3.0) * c);
}

}  // namespace zelmor::readings
