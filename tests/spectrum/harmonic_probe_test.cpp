#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/support/testing.h"
#include "library/zelmor.h"

using zelmor::testing::GuardedArray;

namespace {

constexpr float kFloatSentinel = -555.0f;
constexpr int32_t kIntSentinel = -555;

// A probe of channel `channel` with n rows over a spectrum of `room` lines
// (LineCount may be smaller, to show what lies beyond it is never used).
// Every output is sentinel-filled; the transform parts are exactly `room`
// long, so a read past them is caught under AddressSanitizer.
struct Probe {
  Probe(int32_t n, int32_t channel, size_t room)
      : n(n), channel(channel), spectrum(room, 0.0), re(room, 0.0), im(room, 0.0),
        amplitudes(n + 1 > 0 ? n + 1 : 1, kFloatSentinel),
        phases(n + 1 > 0 ? n + 1 : 1, kIntSentinel),
        expected(32 * (n + 1 > 0 ? n + 1 : 1)),
        found(33 * (n + 1 > 0 ? n + 1 : 1), kFloatSentinel),
        types(32, 5) {
    // Each channel's rows hold values that name them, so a seed read from
    // the wrong position shows.
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = 1000.0f + static_cast<float>(i);
  }
  void Expect(int32_t row, float frequency) { expected[channel + 32 * row] = frequency; }
  int32_t Run(int32_t lineCount, double fundamental, double step) {
    return AccountProbe(n, channel, lineCount, amplitudes.data(), phases.data(), expected.data(),
                        found.data(), types.data(), 12345, fundamental, step, spectrum.data(),
                        re.data(), im.data());
  }
  float Found(int32_t row) const { return found[channel + 33 * row]; }
  // Everything of `found` except the channel's own cells still holds the sentinel.
  bool OtherFoundCellsUntouched() const {
    for (size_t i = 0; i < found.size(); ++i) {
      const bool own = static_cast<int64_t>(i) >= channel && (i - channel) % 33 == 0;
      if (!own && found[i] != kFloatSentinel) return false;
    }
    return found.GuardsIntact();
  }
  void Line(size_t k, double amplitude, double re_, double im_) {
    spectrum[k] = amplitude;
    re[k] = re_;
    im[k] = im_;
  }

  int32_t n, channel;
  std::vector<double> spectrum, re, im;
  GuardedArray<float> amplitudes;
  GuardedArray<int32_t> phases;
  std::vector<float> expected;
  GuardedArray<float> found;
  std::vector<int32_t> types;
};

}  // namespace

TEST(AccountProbe, FundamentalAndRowsWithMarkersAndClippedWindows) {
  Probe p(3, 3, 260);
  // Fundamental 50 on a 1 Hz grid: W = 25, window lines 24 to 74.
  p.Line(51, 10.0, 0.0, -1.0);  // a sine
  p.Line(23, 20.0, 1.0, 0.0);   // just outside, on either side
  p.Line(75, 20.0, 1.0, 0.0);
  // Row 0 at 110: its window (84 to 134) holds only weaker lines, so the
  // shared cell keeps the fundamental's 10 and row 0 reports its own line.
  p.Line(98, 4.0, 0.0, -1.0);
  p.Line(110, 0.5, 1.0, 0.0);   // a cosine
  p.Expect(0, 110.0f);
  p.Expect(1, -1.0f);           // no harmonic in row 1
  // Row 2 at 180.7: window 154 to 204, clipped below LineCount 200.
  p.Expect(2, 180.7f);
  p.Line(199, 3.0, -1.0, 0.0);  // a sine a quarter period late
  p.Line(200, 50.0, 1.0, 0.0);  // beyond LineCount
  p.Expect(3, 77.0f);           // row 3 is only cleared and seeded

  EXPECT_EQ(p.Run(200, 50.0, 1.0), 0);
  EXPECT_EQ(p.amplitudes[0], 10.0f);
  EXPECT_EQ(p.phases[0], 90);  // row 0's phase replaced the fundamental's 0
  EXPECT_EQ(p.Found(0), 110.0f);
  EXPECT_EQ(p.amplitudes[1], 0.0f);
  EXPECT_EQ(p.phases[1], 0);
  EXPECT_EQ(p.Found(1), -1.0f);
  EXPECT_EQ(p.amplitudes[2], 3.0f);
  EXPECT_EQ(p.phases[2], 270);
  EXPECT_EQ(p.Found(2), 199.0f);
  EXPECT_EQ(p.amplitudes[3], 0.0f);
  EXPECT_EQ(p.phases[3], 0);
  EXPECT_EQ(p.Found(3), 77.0f);
  EXPECT_TRUE(p.amplitudes.GuardsIntact());
  EXPECT_TRUE(p.phases.GuardsIntact());
  EXPECT_TRUE(p.OtherFoundCellsUntouched());
}

TEST(AccountProbe, RowsSeedTheirFoundCellWithTheirOwnExpectedFrequency) {
  // Rows that find nothing above 1, rows skipped for -1 or G <= 0, and the
  // extra entry n all keep the expected value of their own row (32 per row),
  // while their amplitude holds whatever the window gave.
  Probe p(6, 31, 64);
  p.Expect(0, 20.0f);
  p.Line(20, 0.75, 1.0, 0.0);
  p.Expect(1, 0.5f);                      // G = 0
  p.Expect(2, -3.0f);                     // G < 0
  p.Expect(3, std::nanf(""));             // G indefinite
  p.Expect(4, 1e20f);                     // beyond int32: indefinite
  p.Expect(5, -1.0f);
  p.Expect(6, 42.0f);
  p.Run(64, 4.0, 1.0);  // fundamental window lines 1 to 5: all zero
  EXPECT_EQ(p.amplitudes[0], 0.75f);
  for (int32_t k = 0; k <= 6; ++k) {
    EXPECT_EQ(p.phases[k], 0) << k;
    EXPECT_TRUE(p.Found(k) == p.expected[31 + 32 * k] ||
                (std::isnan(p.Found(k)) && std::isnan(p.expected[31 + 32 * k])))
        << k;
    if (k > 0) {
      EXPECT_EQ(p.amplitudes[k], 0.0f) << k;
    }
  }
  EXPECT_TRUE(p.OtherFoundCellsUntouched());
}

TEST(AccountProbe, SmallFundamentalsShrinkEveryWindow) {
  // W = 0 below twice the step: the window is the single line below the
  // expected one. Below one step F = 0 and only the rows are probed.
  struct Case { double fundamental; float amplitude0; };
  for (Case c : {Case{1.5, 3.0f}, Case{0.9, 3.0f}}) {
    Probe p(1, 0, 32);
    p.Line(0, 9.0, 1.0, 0.0);  // the fundamental's one-line window (line 0) at 1.5
    p.Line(9, 3.0, 0.0, -1.0);
    p.Line(10, 5.0, 1.0, 0.0);
    p.Expect(0, 10.0f);
    p.Run(32, c.fundamental, 1.0);
    EXPECT_EQ(p.amplitudes[0], c.fundamental >= 1.0 ? 9.0f : 3.0f) << c.fundamental;
    EXPECT_EQ(p.Found(0), c.fundamental >= 1.0 ? 10.0f : 9.0f);
  }
}

TEST(AccountProbe, OnlyProbedTypesAreMeasured) {
  struct Case { int32_t type; bool probed; };
  for (Case c : {Case{0, true}, Case{1, true}, Case{5, true}, Case{14, true}, Case{15, true},
                 Case{2, false}, Case{3, false}, Case{6, false}, Case{12, false},
                 Case{-1, false}}) {
    Probe p(1, 7, 64);
    p.types[7] = c.type;
    p.Line(10, 6.0, 0.0, 1.0);
    p.Line(20, 4.0, 0.0, 1.0);
    p.Expect(0, 20.0f);
    p.Expect(1, 33.0f);
    p.Run(64, 10.0, 1.0);
    EXPECT_EQ(p.amplitudes[0], c.probed ? 6.0f : 0.0f) << c.type;
    EXPECT_EQ(p.phases[0], c.probed ? 180 : 0) << c.type;
    EXPECT_EQ(p.Found(0), 20.0f);  // seeded either way; row 0 stays below 6
    EXPECT_EQ(p.amplitudes[1], 0.0f);
    EXPECT_EQ(p.Found(1), 33.0f);
  }
}

TEST(AccountProbe, AnAmplitudeOfExactlyOneIsNotMeasured) {
  // Only a line stronger than 1 gives a phase and a found frequency; 1 itself
  // is still the level of an empty window.
  struct Case { double amplitude; bool measured; };
  for (Case c : {Case{1.0, false}, Case{std::nextafter(1.0f, 2.0f), true}}) {
    Probe p(2, 4, 64);
    p.Line(10, c.amplitude, 0.0, 1.0);  // the fundamental: 180
    p.Line(30, c.amplitude, 1.0, 0.0);  // row 1, a cosine: 90
    p.Expect(0, -1.0f);
    p.Expect(1, 29.0f);
    p.Run(64, 10.0, 1.0);
    EXPECT_EQ(p.amplitudes[0], static_cast<float>(c.amplitude)) << c.amplitude;
    EXPECT_EQ(p.phases[0], c.measured ? 180 : 0) << c.amplitude;
    EXPECT_EQ(p.amplitudes[1], static_cast<float>(c.amplitude)) << c.amplitude;
    EXPECT_EQ(p.phases[1], c.measured ? 90 : 0) << c.amplitude;
    EXPECT_EQ(p.Found(1), c.measured ? 30.0f : 29.0f) << c.amplitude;
    EXPECT_TRUE(p.amplitudes.GuardsIntact());
    EXPECT_TRUE(p.phases.GuardsIntact());
    EXPECT_TRUE(p.OtherFoundCellsUntouched());
  }
}

TEST(AccountProbe, RowZeroBeyondTheUsableLinesKeepsTheFundamental) {
  // Row 0's window lies wholly past LineCount, so its line would be its own
  // expected line 150, beyond the 60-line transform: the row keeps its seed
  // and entry 0 the fundamental's amplitude and phase.
  Probe p(1, 2, 60);
  p.Line(51, 10.0, 0.0, 1.0);  // inverted sine: 180
  p.Expect(0, 150.0f);
  p.Run(60, 50.0, 1.0);
  EXPECT_EQ(p.amplitudes[0], 10.0f);
  EXPECT_EQ(p.phases[0], 180);
  EXPECT_EQ(p.Found(0), 150.0f);
}

TEST(AccountProbe, ZeroStepOrNoRowsOrNegativeCount) {
  {  // FrequencyStep 0: every quotient is infinite or NaN, nothing probed.
    Probe p(2, 4, 64);
    p.Line(10, 6.0, 1.0, 0.0);
    p.Expect(0, 10.0f);
    p.Run(64, 10.0, 0.0);
    for (int k = 0; k <= 2; ++k) EXPECT_EQ(p.amplitudes[k], 0.0f);
    EXPECT_EQ(p.Found(0), 10.0f);
    EXPECT_TRUE(p.OtherFoundCellsUntouched());
  }
  {  // HarmonicCount 0: entry 0 cleared and the fundamental probed, no row.
    Probe p(0, 4, 64);
    p.Line(10, 6.0, 1.0, 0.0);
    p.Run(64, 10.0, 1.0);
    EXPECT_EQ(p.amplitudes[0], 6.0f);
    EXPECT_EQ(p.phases[0], 90);
    EXPECT_EQ(p.Found(0), p.expected[4]);
    EXPECT_TRUE(p.amplitudes.GuardsIntact());
    EXPECT_TRUE(p.OtherFoundCellsUntouched());
  }
  for (int32_t n : {-1, INT32_MIN}) {  // no entry exists: nothing is written
    Probe p(n, 4, 64);
    p.Line(10, 6.0, 1.0, 0.0);
    p.Run(64, 10.0, 1.0);
    EXPECT_EQ(p.amplitudes[0], kFloatSentinel);
    EXPECT_EQ(p.phases[0], kIntSentinel);
    EXPECT_EQ(p.found[4], kFloatSentinel);
  }
}

TEST(AccountProbe, ChannelOutsideTheArraysOnlyClearsTheRows) {
  for (int32_t channel : {-1, 32, INT32_MIN, INT32_MAX}) {
    Probe p(2, 0, 64);
    p.channel = channel;
    p.Line(10, 6.0, 1.0, 0.0);
    p.Run(64, 10.0, 1.0);
    for (int k = 0; k <= 2; ++k) {
      EXPECT_EQ(p.amplitudes[k], 0.0f);
      EXPECT_EQ(p.phases[k], 0);
    }
    for (size_t i = 0; i < p.found.size(); ++i) ASSERT_EQ(p.found[i], kFloatSentinel);
    EXPECT_TRUE(p.found.GuardsIntact());
  }
}
