// A block with known spectrum lines, built from exact sample values (square
// roots only, which round correctly everywhere) so the native build and the
// DLL's test host start from the same bits, and the results both must give.
#pragma once

#include <stdint.h>
#include <string.h>

namespace spectrum_reference {

constexpr int32_t kPoints = 256;
constexpr double kFrequencyStep = 0.5;  // line k is k / 2 Hz

// 0.25 + 8 sin(2 pi 16n/256) + 3 cos(2 pi 32n/256) - 2 cos(2 pi 64n/256):
// a sine on line 16 (8 Hz), a cosine on line 32 (16 Hz) and a sine a quarter
// period late on line 64 (32 Hz). ImagPart is zeroed.
inline void BuildBlock(double* re, double* im) {
  const double r2 = __builtin_sqrt(2.0);
  const double s16 = __builtin_sqrt(2.0 - r2) * 0.5;  // sin(pi/8)
  const double c16 = __builtin_sqrt(2.0 + r2) * 0.5;  // cos(pi/8)
  const double c8 = __builtin_sqrt(0.5);
  // One period of the 16-sample sine; the 8- and 4-sample cosines are
  // every second and fourth sample of the shifted table.
  const double sine16[16] = {0.0, s16, c8, c16, 1.0, c16, c8, s16,
                             0.0, -s16, -c8, -c16, -1.0, -c16, -c8, -s16};
  const double cosine8[8] = {1.0, c8, 0.0, -c8, -1.0, -c8, 0.0, c8};
  const double cosine4[4] = {1.0, 0.0, -1.0, 0.0};
  for (int32_t n = 0; n < kPoints; ++n) {
    re[n] = 0.25 + 8.0 * sine16[n % 16] + 3.0 * cosine8[n % 8] - 2.0 * cosine4[n % 4];
    im[n] = 0.0;
  }
}

// FNV-1a over the bit patterns: a compact bit-exact fingerprint of an array.
inline uint64_t Fingerprint(const void* data, size_t bytes) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

inline uint64_t Bits(double v) {
  uint64_t b;
  memcpy(&b, &v, sizeof b);
  return b;
}

}  // namespace spectrum_reference

namespace spectrum_reference {

// The whole road on the reference block, as both builds run it.
struct Road {
  double re[kPoints], im[kPoints];
  double amplitudes[kPoints / 2];
  double maximum, dc;
  float peakFrequency;
  int32_t peakPhase;
  // Channel 5 (type 15), fundamental 8 Hz, rows at 16 Hz, 32 Hz, none, 62 Hz.
  static constexpr int32_t kChannel = 5, kRows = 4;
  float harmonicAmplitudes[kRows + 1];
  int32_t harmonicPhases[kRows + 1];
  float expected[32 * (kRows + 1)];
  float found[33 * (kRows + 1)];
  int32_t types[32];
  // 400 x 200 pixels, nine divisions per decade, 37 in all, 0.07 per pixel.
  int32_t columnRows[400];
  double steps[4];
};

inline void PrepareRoad(Road* r) {
  BuildBlock(r->re, r->im);
  for (int i = 0; i < 32 * (Road::kRows + 1); ++i) r->expected[i] = 999.0f;
  r->expected[Road::kChannel + 0] = 16.0f;
  r->expected[Road::kChannel + 32] = 32.0f;
  r->expected[Road::kChannel + 64] = -1.0f;
  r->expected[Road::kChannel + 96] = 62.0f;
  for (int i = 0; i < 33 * (Road::kRows + 1); ++i) r->found[i] = -1.0f;
  for (int i = 0; i < 32; ++i) r->types[i] = 2;
  r->types[Road::kChannel] = 15;
}

// Bit patterns of the results on the reference block.
// Fingerprints of whole arrays; the two cells as their own bits (the maximum
// is 8.0000000000118, the DC level 0.2499999999999998).
constexpr uint64_t kTransformRe = 0x76667bc50aa880fdull;
constexpr uint64_t kTransformIm = 0x878094e93b07132cull;
constexpr uint64_t kAmplitudes = 0xe3c18c00427c7c2dull;
constexpr uint64_t kMaximum = 0x4020000000001a00ull;
constexpr uint64_t kDc = 0x3fcffffffffffffcull;
constexpr uint64_t kHarmonicAmplitudes = 0x642acabde49a7b80ull;
constexpr uint64_t kFound = 0xc7bb1b950313e6f8ull;
constexpr uint64_t kColumnRows = 0x0e6fc14df82943e1ull;
constexpr uint64_t kSteps = 0x6aa37049a6a8ebdcull;

}  // namespace spectrum_reference
