// The host's road for one block: FFT, then AccountSpectr, AccountProbe and
// AccountDataBuildSpectr on what the previous step wrote.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "tests/support/testing.h"
#include "tests/spectrum/reference_block.h"
#include "library/zelmor.h"

using zelmor::testing::GuardedArray;

namespace {

const double kTwoPi = 2.0 * std::acos(-1.0);

// A transformed block and what AccountSpectr made of it.
struct Spectrum {
  std::vector<double> re, im, amplitudes;
  double maximum = -1.0, dc = -1.0;
  float peakFrequency = -1.0f;
  int32_t peakPhase = -1;
  int32_t Peak(double step) const { return static_cast<int32_t>(peakFrequency / step + 0.5); }
};

// samples: the block; points: the transform length (zero-padded or cut).
Spectrum Analyse(const std::vector<double>& samples, int32_t points, int32_t sampleCount,
                 int32_t type = 5, float divisor = 1.0f, double step = 1.0) {
  Spectrum s;
  s.re.assign(points, 0.0);
  s.im.assign(points, 0.0);
  for (size_t n = 0; n < samples.size() && n < static_cast<size_t>(points); ++n)
    s.re[n] = samples[n];
  EXPECT_EQ(FFT(s.re.data(), s.im.data(), points, 1), 0);
  s.amplitudes.assign(points / 2, -1.0);
  AccountSpectr(s.re.data(), s.im.data(), s.amplitudes.data(), points, divisor, type,
                &s.maximum, &s.peakFrequency, &s.peakPhase, sampleCount, &s.dc, step);
  return s;
}

// amplitude * sin(2 pi cycles n / count + phase)
std::vector<double> Tone(int32_t count, double amplitude, double cycles, double phase = 0.0) {
  std::vector<double> x(count);
  for (int32_t n = 0; n < count; ++n)
    x[n] = amplitude * std::sin(kTwoPi * cycles * n / count + phase);
  return x;
}

}  // namespace

TEST(SpectrumChain, TonesOnALineGiveTheirAmplitudeAndPhase) {
  // Tones as the instrument's generator makes them, with its 2 pi of
  // 6.28318530716: a sine reads 0, a cosine 90, a sine a quarter period late
  // 270. A sine of full-precision pi lies a hair (1e-11 rad) short of the
  // transform's own angle, which is also short; the degrees truncate to 89,
  // so it reads 1, however large the block.
  const double generatorTwoPi = 6.28318530716;
  struct Case { double twoPi, phase; int32_t degrees; };
  for (Case c : {Case{generatorTwoPi, 0.0, 0}, Case{generatorTwoPi, generatorTwoPi / 4, 90},
                 Case{generatorTwoPi, -generatorTwoPi / 4, 270}, Case{kTwoPi, 0.0, 1},
                 Case{kTwoPi, kTwoPi / 4, 90}, Case{kTwoPi, -kTwoPi / 4, 270}}) {
    std::vector<double> tone(1024);
    for (int32_t n = 0; n < 1024; ++n) tone[n] = 5.0 * std::sin(c.twoPi * 37.0 * n / 1024 + c.phase);
    const Spectrum s = Analyse(tone, 1024, 1024, 5, 1.0f, 0.25);
    EXPECT_NEAR(s.amplitudes[37], 5.0, 1e-9);
    EXPECT_NEAR(s.maximum, 5.0, 1e-9);
    EXPECT_EQ(s.peakFrequency, 37 * 0.25f);
    EXPECT_EQ(s.peakPhase, c.degrees) << c.twoPi << " " << c.phase;
    EXPECT_NEAR(s.amplitudes[36], 0.0, 1e-6);
    EXPECT_NEAR(s.dc, 0.0, 1e-9);
  }
}

TEST(SpectrumChain, TonesBetweenLinesLeakIntoTheNearestOnes) {
  // A quarter line above line 37: the line keeps sinc(1/4) of the amplitude,
  // and its angle has turned by a quarter of half a turn (45 degrees).
  const Spectrum quarter = Analyse(Tone(1024, 5.0, 37.25), 1024, 1024);
  EXPECT_EQ(quarter.Peak(1.0), 37);
  const double sincQuarter = std::sin(kTwoPi / 8) / (kTwoPi / 8);
  EXPECT_NEAR(quarter.maximum, 5.0 * sincQuarter, 5.0 * 0.005);
  EXPECT_NEAR(quarter.peakPhase, 45, 1);
  EXPECT_NEAR(quarter.amplitudes[38], 5.0 * std::sin(kTwoPi / 8) / (3 * kTwoPi / 8), 0.03);

  // Half way: both neighbours hold 2/pi of it, a cosine-like line below and
  // its opposite above.
  const Spectrum half = Analyse(Tone(1024, 5.0, 37.5), 1024, 1024);
  EXPECT_NEAR(half.amplitudes[37], 5.0 * 2.0 / (kTwoPi / 2), 0.03);
  EXPECT_NEAR(half.amplitudes[38], 5.0 * 2.0 / (kTwoPi / 2), 0.03);
  const int32_t peak = half.Peak(1.0);
  EXPECT_TRUE(peak == 37 || peak == 38) << peak;
  EXPECT_NEAR(half.peakPhase, peak == 37 ? 90 : 270, 1);
}

TEST(SpectrumChain, TypeCodesScaleTheEightPointSine) {
  struct Case { int32_t type; double amplitude; };
  for (Case c : {Case{5, 3.0}, Case{0, 6.0}, Case{1, 6.0}, Case{14, 2.121}}) {
    const Spectrum s = Analyse(Tone(8, 3.0, 2.0), 8, 8, c.type, 1.0f, 10.0);
    EXPECT_NEAR(s.amplitudes[2], c.amplitude, 1e-12) << c.type;
    EXPECT_NEAR(s.maximum, c.amplitude, 1e-12);
    EXPECT_EQ(s.peakFrequency, 20.0f);
    EXPECT_EQ(s.peakPhase, 0);
  }
}

TEST(SpectrumChain, AnImpulseTiesEveryLineAndTheLowestWins) {
  // The transform of a unit impulse is exactly 1 on every line.
  std::vector<double> impulse(16, 0.0);
  impulse[0] = 1.0;
  const Spectrum s = Analyse(impulse, 16, 16);
  for (int k = 1; k < 8; ++k) EXPECT_EQ(s.amplitudes[k], 2.0 / 16.0) << k;
  EXPECT_EQ(s.peakFrequency, 1.0f);
  EXPECT_EQ(s.peakPhase, 90);  // magnitude 1, angle 0: a cosine
  EXPECT_EQ(s.dc, 1.0 / 16.0);
}

TEST(SpectrumChain, TransformShorterThanTheBlockScalesByTheIntegerQuotient) {
  // 1500 samples cut to a 1024-point transform: the scale is 2/1500, so a
  // tone on line 100 reads 1024/1500 of its amplitude.
  const Spectrum s = Analyse(Tone(1500, 3.0, 100.0 * 1500 / 1024), 1024, 1500);
  EXPECT_EQ(s.Peak(1.0), 100);
  EXPECT_NEAR(s.maximum, 3.0 * 1024.0 / 1500.0, 1e-9);
}

TEST(SpectrumChain, ProbeFindsTheHarmonicsOfTheReferenceBlock) {
  using namespace spectrum_reference;
  std::vector<double> re(kPoints), im(kPoints);
  BuildBlock(re.data(), im.data());
  ASSERT_EQ(FFT(re.data(), im.data(), kPoints, 1), 0);
  std::vector<double> amplitudes(kPoints / 2);  // exactly the LineCount lines
  double maximum, dc;
  float peakFrequency;
  int32_t peakPhase;
  AccountSpectr(re.data(), im.data(), amplitudes.data(), kPoints, 1.0f, 5, &maximum,
                &peakFrequency, &peakPhase, kPoints, &dc, kFrequencyStep);
  EXPECT_NEAR(maximum, 8.0, 1e-9);
  EXPECT_EQ(peakFrequency, 8.0f);
  EXPECT_EQ(peakPhase, 1);  // a full-precision sine: see the tones above
  EXPECT_NEAR(dc, 0.25, 1e-15);

  // Channel 5, fundamental 8 Hz: W = 8 lines. Row 0 at 16 Hz finds only the
  // weaker 3 in a cell already holding the fundamental's 8, so it reports its
  // own line 32 and that line's phase; row 1 at 32 Hz finds line 64; row 2 is
  // empty; row 3 at 62 Hz has its window clipped at line 127.
  const int32_t channel = 5, rows = 4;
  GuardedArray<float> amps(rows + 1, -1.0f), found(33 * (rows + 1), -1.0f);
  GuardedArray<int32_t> phases(rows + 1, -1);
  std::vector<float> expected(32 * (rows + 1), 999.0f);
  expected[channel + 0] = 16.0f;
  expected[channel + 32] = 32.0f;
  expected[channel + 64] = -1.0f;
  expected[channel + 96] = 62.0f;
  std::vector<int32_t> types(32, 2);
  types[channel] = 15;
  EXPECT_EQ(AccountProbe(rows, channel, kPoints / 2, amps.data(), phases.data(), expected.data(),
                         found.data(), types.data(), 0, 8.0, kFrequencyStep, amplitudes.data(),
                         re.data(), im.data()),
            0);
  EXPECT_EQ(amps[0], 8.0f);
  EXPECT_EQ(phases[0], 90);
  EXPECT_EQ(found[channel], 16.0f);
  EXPECT_EQ(amps[1], 2.0f);
  EXPECT_EQ(phases[1], 270);
  EXPECT_EQ(found[channel + 33], 32.0f);
  EXPECT_EQ(amps[2], 0.0f);
  EXPECT_EQ(found[channel + 66], -1.0f);
  EXPECT_LT(amps[3], 1e-9f);  // leakage only
  EXPECT_EQ(phases[3], 0);
  EXPECT_EQ(found[channel + 99], 62.0f);
  EXPECT_EQ(amps[4], 0.0f);
  EXPECT_TRUE(amps.GuardsIntact() && phases.GuardsIntact() && found.GuardsIntact());
}

TEST(SpectrumChain, PlotOfTheReferenceBlock) {
  using namespace spectrum_reference;
  std::vector<double> re(kPoints), im(kPoints), amplitudes(kPoints / 2);
  BuildBlock(re.data(), im.data());
  FFT(re.data(), im.data(), kPoints, 1);
  double maximum, dc;
  float peakFrequency;
  int32_t peakPhase;
  AccountSpectr(re.data(), im.data(), amplitudes.data(), kPoints, 1.0f, 5, &maximum,
                &peakFrequency, &peakPhase, kPoints, &dc, kFrequencyStep);

  // 0.07 per pixel: 8 -> row 87, 3 -> 159, 2 -> 173. LastLine 127 ends the
  // plot in decade 2 (at 63.5 Hz); decades 3 and 4 plot nothing.
  GuardedArray<int32_t> rows(400, -1);
  GuardedArray<double> steps(4, -1.0);
  EXPECT_EQ(AccountDataBuildSpectr(400, rows.data(), 200, 400, 37, 9, 9, 9, 9, kFrequencyStep,
                                   kPoints / 2 - 1, amplitudes.data(), 0.07, &steps[0],
                                   &steps[1], &steps[2], &steps[3]),
            0);
  std::set<int32_t> raised;
  for (int32_t x = 0; x < 400; ++x)
    if (rows[x] < 199) raised.insert(x);
  EXPECT_EQ(raised.size(), 3u);
  const double t = 9.0 * 400.0 / 37.0 + 1.0;
  EXPECT_EQ(rows[static_cast<int32_t>(16 * t * kFrequencyStep / 10.0)], 87);  // 8 Hz
  std::vector<int32_t> values;
  for (int32_t x : raised) values.push_back(rows[x]);
  EXPECT_EQ(values, (std::vector<int32_t>{87, 159, 173}));
  EXPECT_TRUE(std::isinf(steps[3]));
  EXPECT_TRUE(rows.GuardsIntact() && steps.GuardsIntact());
}

TEST(SpectrumChain, ReferenceRoadGivesTheRecordedBits) {
  // The same constants are checked in the real DLL under Wine: both builds
  // (glibc's and msvcrt's trigonometry) must give these bits.
  using namespace spectrum_reference;
  static Road r;
  PrepareRoad(&r);
  ASSERT_EQ(FFT(r.re, r.im, kPoints, 1), 0);
  AccountSpectr(r.re, r.im, r.amplitudes, kPoints, 1.0f, 5, &r.maximum, &r.peakFrequency,
                &r.peakPhase, kPoints, &r.dc, kFrequencyStep);
  AccountProbe(Road::kRows, Road::kChannel, kPoints / 2, r.harmonicAmplitudes, r.harmonicPhases,
               r.expected, r.found, r.types, 0, 8.0, kFrequencyStep, r.amplitudes, r.re, r.im);
  EXPECT_EQ(AccountDataBuildSpectr(400, r.columnRows, 200, 400, 37, 9, 9, 9, 9, kFrequencyStep,
                                   kPoints / 2 - 1, r.amplitudes, 0.07, &r.steps[0], &r.steps[1],
                                   &r.steps[2], &r.steps[3]),
            0);
  EXPECT_EQ(Fingerprint(r.re, sizeof r.re), kTransformRe) << std::hex << Fingerprint(r.re, sizeof r.re);
  EXPECT_EQ(Fingerprint(r.im, sizeof r.im), kTransformIm) << std::hex << Fingerprint(r.im, sizeof r.im);
  EXPECT_EQ(Fingerprint(r.amplitudes, sizeof r.amplitudes), kAmplitudes)
      << std::hex << Fingerprint(r.amplitudes, sizeof r.amplitudes);
  EXPECT_EQ(Bits(r.maximum), kMaximum) << std::hex << Bits(r.maximum);
  EXPECT_EQ(Bits(r.dc), kDc) << std::hex << Bits(r.dc);
  EXPECT_EQ(r.peakFrequency, 8.0f);
  EXPECT_EQ(r.peakPhase, 1);
  EXPECT_EQ(Fingerprint(r.harmonicAmplitudes, sizeof r.harmonicAmplitudes), kHarmonicAmplitudes)
      << std::hex << Fingerprint(r.harmonicAmplitudes, sizeof r.harmonicAmplitudes);
  EXPECT_EQ(r.harmonicPhases[0], 90);
  EXPECT_EQ(r.harmonicPhases[1], 270);
  EXPECT_EQ(Fingerprint(r.found, sizeof r.found), kFound) << std::hex << Fingerprint(r.found, sizeof r.found);
  EXPECT_EQ(Fingerprint(r.columnRows, sizeof r.columnRows), kColumnRows)
      << std::hex << Fingerprint(r.columnRows, sizeof r.columnRows);
  EXPECT_EQ(Fingerprint(r.steps, sizeof r.steps), kSteps) << std::hex << Fingerprint(r.steps, sizeof r.steps);
}
