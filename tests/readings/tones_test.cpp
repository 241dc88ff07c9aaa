// Tone readings held against the signals' construction: levels, units, short and near-DC blocks, neighbours, flags, refusals.
#include "readings/tones.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include "tests/readings/tone_fixture.h"

namespace zelmor::readings {
namespace {

using testing::MakeSignal;
using testing::Partial;
using testing::PhaseError;

constexpr double kRate = 48000.0;

ToneReading Read(const std::vector<double>& x, const ToneOptions& o = {}, double rate = kRate) {
  ToneReading r;
  EXPECT_EQ(ReadTones(x.data(), static_cast<int64_t>(x.size()), rate, o, &r), Status::kOk);
  return r;
}

double Thd(const std::vector<Partial>& p) {
  double s = 0.0;
  for (size_t i = 1; i < p.size(); ++i) s += p[i].amplitude * p[i].amplitude;
  return 100.0 * std::sqrt(s) / p[0].amplitude;
}

// The goals on a tone of at least 3 cycles, at any level and unit.
void ExpectReads(const ToneReading& r, const std::vector<Partial>& p, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_TRUE(r.frequency.valid && r.amplitude.valid && r.phase.valid && r.thd_percent.valid);
  EXPECT_FALSE(r.flags.no_tone || r.flags.close_tones || r.flags.too_few_cycles ||
               r.flags.frequency_changing);
  EXPECT_NEAR(r.frequency.value / p[0].frequency, 1.0, 1e-4);
  EXPECT_NEAR(r.amplitude.value / p[0].amplitude, 1.0, 1e-3);
  EXPECT_NEAR(PhaseError(r.phase.value, p[0].phase_deg), 0.0, 1.0);
  EXPECT_NEAR(r.thd_percent.value, Thd(p), 0.1);
  for (size_t i = 1; i < p.size(); ++i) {
    const int order = static_cast<int>(std::lround(p[i].frequency / p[0].frequency));
    ASSERT_GE(order, 2);
    const HarmonicRow& h = r.harmonics[order - 2];
    ASSERT_EQ(h.order, order);
    EXPECT_TRUE(h.found);
    EXPECT_NEAR(h.amplitude.value / p[i].amplitude, 1.0, 1e-3);
    EXPECT_NEAR(PhaseError(h.phase.value, p[i].phase_deg), 0.0, 1.0);
  }
}

std::vector<Partial> Distorted(double f, double a) {
  return {{f, a, 30.0}, {2 * f, 0.01 * a, 200.0}, {3 * f, 0.005 * a, 95.0}};
}

TEST(ToneReadings, ScaleFreeFromMicroToMega) {
  const std::vector<Partial> unit = Distorted(997.3, 1.0);
  const ToneReading one = Read(MakeSignal(24000, kRate, 0.0, unit));
  ExpectReads(one, unit, "unit scale");
  for (double scale : {1e-6, 1e-3, 0.37, 1e3, 1e6}) {
    const std::vector<Partial> p = Distorted(997.3, scale);
    const ToneReading r = Read(MakeSignal(24000, kRate, 0.0, p));
    ExpectReads(r, p, "scaled");
    // Scaling the input scales the amplitudes and nothing else.
    EXPECT_NEAR(r.amplitude.value / (scale * one.amplitude.value), 1.0, 1e-9) << scale;
    EXPECT_NEAR(r.frequency.value / one.frequency.value, 1.0, 1e-11) << scale;
    EXPECT_NEAR(r.thd_percent.value, one.thd_percent.value, 1e-7) << scale;
    EXPECT_EQ(r.iterations, one.iterations) << scale;
  }
}

TEST(ToneReadings, DrawnTonesReadToTheirGoals) {
  // Lengths, cycle counts (3 to 1000), levels (1e-6 to 1e6), offsets and
  // harmonics drawn from a fixed seed: the goals hold everywhere, not only
  // at the cases above.
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int drawn = 0; drawn < 100; ++drawn) {
    const int64_t n = 256 + static_cast<int64_t>(u(gen) * 20000);
    const double cycles = 3.05 + std::pow(10.0, u(gen) * 3.0);
    const double f = cycles * kRate / static_cast<double>(n);
    if (2.0 * f >= 0.5 * kRate) continue;  // no harmonic row to read THD from
    const double a = std::pow(10.0, u(gen) * 12.0 - 6.0);
    std::vector<Partial> p = {{f, a, u(gen) * 360.0}};
    for (int k = 2; k <= 5; ++k)
      if (k * f < 23000.0 && u(gen) < 0.5) p.push_back({k * f, a * 0.03 * u(gen), u(gen) * 360.0});
    const double dc = a * (u(gen) - 0.5) * 100.0;
    ExpectReads(Read(MakeSignal(n, kRate, dc, p)), p, "drawn");
  }
}

TEST(ToneReadings, SixtyDecibelsBelowFullScale) {
  // A 16-bit channel in counts: full scale 32768, the tone at -60 dBFS with
  // the quantisation noise of the counts.
  const double fs = 32768.0;
  const std::vector<Partial> p = Distorted(1234.5, fs * 1e-3);
  std::vector<double> x = MakeSignal(48000, kRate, 0.0, p);
  ToneOptions o;
  o.full_scale = fs;
  const ToneReading r = Read(x, o);
  ExpectReads(r, p, "-60 dBFS");
  ASSERT_TRUE(r.amplitude_dbfs.valid);
  EXPECT_NEAR(r.amplitude_dbfs.value, -60.0, 0.01);
  EXPECT_EQ(r.clipped_count, 0);
  // Rounded to counts: the fundamental still reads to its goals (the
  // rounding's own distortion is what the harmonic rows then show).
  for (double& v : x) v = std::round(v);
  const ToneReading q = Read(x, o);
  ASSERT_TRUE(q.amplitude.valid && q.frequency.valid && q.phase.valid);
  EXPECT_NEAR(q.amplitude.value / p[0].amplitude, 1.0, 1e-3);
  EXPECT_NEAR(q.frequency.value / p[0].frequency, 1.0, 1e-4);
  EXPECT_NEAR(PhaseError(q.phase.value, p[0].phase_deg), 0.0, 1.0);
}

TEST(ToneReadings, LongBlocksKeepTheirPrecision) {
  // Ten seconds beside a large offset: sums of millions of products and a
  // phase carried over 480000 samples must not lose the last digits.
  const std::vector<Partial> p = Distorted(997.3, 0.5);
  const ToneReading r = Read(MakeSignal(480000, kRate, 1e3, p));
  ExpectReads(r, p, "ten seconds");
  EXPECT_NEAR(r.frequency.value / p[0].frequency, 1.0, 1e-11);
  EXPECT_NEAR(r.amplitude.value / p[0].amplitude, 1.0, 1e-9);
  EXPECT_NEAR(PhaseError(r.phase.value, p[0].phase_deg), 0.0, 1e-6);
  EXPECT_LT(r.noise_floor.value, 1e-9);
}

TEST(ToneReadings, ShortBlocksReadAPureToneWithoutDistortion) {
  // Non-whole cycle counts from 3 to 10: the window's skirt must not become THD.
  for (double cycles : {3.0, 3.4, 4.75, 6.2, 8.5, 10.0}) {
    const int64_t n = 4800;
    const double f = cycles * kRate / n;
    const std::vector<Partial> p = {{f, 0.8, 123.0}};
    const std::vector<double> x = MakeSignal(n, kRate, 0.25, p);
    const ToneReading r = Read(x);
    ExpectReads(r, p, "short");
    EXPECT_LT(r.thd_percent.value, 1e-3) << cycles;
    EXPECT_NEAR(r.cycles, cycles, 1e-3);
    ASSERT_TRUE(r.offset.valid);
    EXPECT_NEAR(r.offset.value, 0.25, 1e-9) << cycles;
    // The mean is the plain mean of the samples.
    double mean = 0.0;
    for (double v : x) mean += v;
    EXPECT_NEAR(r.dc, mean / n, 1e-12) << cycles;
  }
  for (double cycles : {1.2, 2.5, 2.9}) {
    const int64_t n = 4800;
    const ToneReading r = Read(MakeSignal(n, kRate, 0.0, {{cycles * kRate / n, 1.0, 10.0}}));
    EXPECT_TRUE(r.flags.too_few_cycles) << cycles;
    EXPECT_FALSE(r.frequency.valid || r.amplitude.valid || r.phase.valid || r.thd_percent.valid) << cycles;
  }
}

TEST(ToneReadings, DcIsNotTakenForATone) {
  // A large offset beside a small tone, and one with 1 % of the offset's size.
  for (double dc : {1e3, -5.0, 1e6}) {
    const std::vector<Partial> p = {{50.0, 1.0, 0.0}, {150.0, 0.02, 40.0}};
    const ToneReading r = Read(MakeSignal(48000, kRate, dc, p));
    ExpectReads(r, p, "offset");
    EXPECT_NEAR(r.offset.value / dc, 1.0, 1e-9);
    EXPECT_NEAR(r.dc / dc, 1.0, 1e-9);
  }
  // 0.7 Hz in 1 s: found by the fit below the window's lobe, and flagged.
  const ToneReading r = Read(MakeSignal(48000, kRate, 2.0, {{0.7, 1.0, 0.0}}));
  EXPECT_FALSE(r.flags.no_tone);
  EXPECT_TRUE(r.flags.too_few_cycles);
  EXPECT_FALSE(r.frequency.valid);
  EXPECT_NEAR(r.frequency.value, 0.7, 0.01);
  // Without DC removal a zero-mean tone reads as well, and an offset is part
  // of what the fit cannot explain.
  ToneOptions keep;
  keep.remove_dc = false;
  const std::vector<Partial> p = {{50.5, 1.0, 10.0}};
  ExpectReads(Read(MakeSignal(48000, kRate, 0.0, p), keep), p, "zero-mean, no DC term");
  const ToneReading k = Read(MakeSignal(48000, kRate, 0.5, {{50.0, 1.0, 0.0}}), keep);
  EXPECT_NEAR(k.frequency.value / 50.0, 1.0, 1e-4);
  EXPECT_NEAR(k.noise_floor.value, 0.5, 1e-3);
}

TEST(ToneReadings, GivenFundamentalBesideAStrongerNeighbour) {
  struct Case {
    double f, neighbour;
  };
  // Down to 5.5 bins apart, where the window's lobes just part.
  for (Case c : {Case{50.0, 60.0}, Case{50.3, 61.7}, Case{1000.0, 1012.0}, Case{1000.0, 1005.5},
                 Case{1000.0, 991.7}}) {
    const std::vector<Partial> p = {{c.f, 1.0, 20.0}};
    std::vector<Partial> all = p;
    all.push_back({c.neighbour, 3.0, 0.0});
    const std::vector<double> x = MakeSignal(48000, kRate, 0.0, all);
    ToneOptions o;
    o.fundamental = c.f;
    const ToneReading r = Read(x, o);
    ExpectReads(r, p, "given");
    ASSERT_FALSE(r.other_tones.empty());
    EXPECT_NEAR(r.other_tones[0].frequency, c.neighbour, 0.05);
    EXPECT_NEAR(r.other_tones[0].amplitude, 3.0, 3e-3);
    EXPECT_NEAR(r.sfdr_db.value, 20.0 * std::log10(1.0 / 3.0), 0.01);
    // Without a given fundamental the stronger tone is the reading.
    EXPECT_NEAR(Read(x).frequency.value / c.neighbour, 1.0, 1e-6);
  }
}

TEST(ToneReadings, GivenFundamentalFarFromAnyTone) {
  ToneOptions o;
  o.fundamental = 300.0;
  const ToneReading r = Read(MakeSignal(48000, kRate, 0.0, {{1000.0, 1.0, 0.0}}, 1e-4), o);
  EXPECT_TRUE(r.flags.no_tone && r.flags.no_tone_near_given);
  EXPECT_FALSE(r.frequency.valid || r.amplitude.valid || r.thd_percent.valid || r.snr_db.valid);
  ASSERT_FALSE(r.other_tones.empty());
  EXPECT_NEAR(r.other_tones[0].frequency, 1000.0, 0.05);
}

TEST(ToneReadings, NoiseAndSilenceAreNoTone) {
  const std::vector<double> silence(48000, 0.0);
  const std::vector<double> offset(48000, 3.5);
  const std::vector<double> noise = MakeSignal(48000, kRate, 0.0, {}, 0.1, 7);
  struct Case {
    const std::vector<double>* x;
    double floor;
  };
  for (Case c : {Case{&silence, 0.0}, Case{&offset, 0.0}, Case{&noise, 0.1}}) {
    const ToneReading r = Read(*c.x);
    EXPECT_TRUE(r.flags.no_tone);
    EXPECT_FALSE(r.flags.no_tone_near_given);
    EXPECT_FALSE(r.frequency.valid || r.amplitude.valid || r.phase.valid || r.thd_percent.valid ||
                 r.snr_db.valid || r.sinad_db.valid || r.enob_bits.valid || r.sfdr_db.valid);
    EXPECT_TRUE(r.noise_floor.valid);
    EXPECT_NEAR(r.noise_floor.value, c.floor, 0.01 * c.floor + 1e-12);
  }
  // Noise many seeds over: never a tone.
  for (uint32_t seed = 1; seed <= 20; ++seed)
    EXPECT_TRUE(Read(MakeSignal(4096, kRate, 0.0, {}, 1.0, seed)).flags.no_tone) << seed;
}

TEST(ToneReadings, ALinearSweepIsFlaggedWithItsRate) {
  struct Case {
    double rate_hz_s;
    bool changing;
  };
  for (Case c : {Case{0.0, false}, Case{0.5, true}, Case{-1.0, true}, Case{10.0, true}}) {
    // Phase of f0 + c t: 2π (f0 t + c t² / 2).
    const int64_t n = 48000;
    std::vector<double> x(n);
    for (int64_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / kRate;
      x[i] = std::sin(2.0 * testing::kPi * (1000.0 * t + 0.5 * c.rate_hz_s * t * t));
    }
    const ToneReading r = Read(x);
    EXPECT_EQ(r.flags.frequency_changing, c.changing) << c.rate_hz_s;
    EXPECT_EQ(r.frequency.valid, !c.changing);
    // Fast enough to move the phase by π over the block: flagged, and its
    // halves may not be read either.
    if (std::fabs(c.rate_hz_s) > 2.0) continue;
    ASSERT_TRUE(r.frequency_rate.valid);
    EXPECT_NEAR(r.frequency_rate.value, c.rate_hz_s, 0.02 * std::fabs(c.rate_hz_s) + 1e-6);
    EXPECT_NEAR(r.frequency.value, 1000.0 + 0.5 * c.rate_hz_s, 0.01);
  }
}

// Blocks of a few cycles were never split, and a sweep's own residual beside
// the tone read as a second tone there. A run-up over 3 to 12 cycles is a
// change, with its rate; a steady tone under noise in as few cycles is not.
TEST(ToneReadings, AShortBlockSweepIsAChangeNotCloseTones) {
  struct Case {
    double cycles;    // at the block's start frequency
    double relative;  // the frequency's growth over the block
  };
  const int64_t n = 4800;
  for (Case c : {Case{3.5, 0.2}, Case{5.0, 0.3}, Case{5.0, -0.2}, Case{12.0, 0.1}}) {
    SCOPED_TRACE(::testing::Message() << c.cycles << " cycles, " << c.relative);
    const double f0 = c.cycles * kRate / static_cast<double>(n), seconds = static_cast<double>(n) / kRate;
    const double rate = f0 * c.relative / seconds;  // Hz/s
    std::vector<double> x(n);
    for (int64_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / kRate;
      x[i] = std::sin(2.0 * testing::kPi * (f0 * t + 0.5 * rate * t * t) + 0.4);
    }
    const ToneReading r = Read(x);
    EXPECT_TRUE(r.flags.frequency_changing);
    EXPECT_FALSE(r.flags.close_tones);
    EXPECT_FALSE(r.flags.halves_unsettled);
    EXPECT_FALSE(r.frequency.valid || r.phase.valid);
    ASSERT_TRUE(r.frequency_rate.valid);
    EXPECT_NEAR(r.frequency_rate.value, rate, 0.05 * std::fabs(rate));
  }
  for (double cycles : {2.5, 3.5, 5.0}) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
      const double f = cycles * kRate / static_cast<double>(n);
      const ToneReading r = Read(MakeSignal(n, kRate, 0.0, {{f, 1.0, 10.0 * seed}}, 0.03, seed));
      EXPECT_FALSE(r.flags.frequency_changing || r.flags.halves_unsettled) << cycles << " cycles, seed " << seed;
    }
  }
}

// A half whose fit does not settle said "frequency changing"; where its
// halves lie close that is not known, and is named for what it is.
TEST(ToneReadings, HalvesThatDoNotSettleAreNamedApart) {
  struct Case {
    const char* what;
    int64_t n;
    double cycles;
    int64_t from, to;  // samples changed
    double value;      // added to them
    bool silence;      // or the tone stops there
  } const cases[] = {
      {"a click after the middle", 4800, 8.0, 2400, 2450, 5.0, false},
      {"the tone stops at three quarters", 4800, 40.0, 3600, 4800, 0.0, true},
      // Its second half's steps, unsettled, wandered bins away: that was
      // taken for a change.
      {"a long tone stops at three quarters", 480000, 10000.0, 360000, 480000, 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t n = c.n;
    std::vector<double> x = MakeSignal(n, kRate, 0.0, {{c.cycles * kRate / n, 1.0, 17.0}});
    for (int64_t i = c.from; i < c.to; ++i) x[i] = c.silence ? 0.0 : x[i] + c.value;
    const ToneReading r = Read(x);
    EXPECT_TRUE(r.flags.halves_unsettled);
    EXPECT_FALSE(r.flags.frequency_changing);
    EXPECT_FALSE(r.frequency.valid || r.phase.valid || r.frequency_rate.valid);
  }
}

TEST(ToneReadings, HarmonicsAboveNyquistAreNamed) {
  const std::vector<Partial> p = {{5000.0, 1.0, 0.0}, {10000.0, 0.01, 0.0}, {20000.0, 0.001, 0.0}};
  const ToneReading r = Read(MakeSignal(48000, kRate, 0.0, p));
  ExpectReads(r, p, "below Nyquist");
  EXPECT_TRUE(r.flags.harmonics_above_nyquist);
  EXPECT_EQ(r.orders_above_nyquist, (std::vector<int>{5, 6, 7, 8, 9, 10}));
  for (const HarmonicRow& h : r.harmonics) {
    EXPECT_EQ(h.above_nyquist, h.order >= 5) << h.order;
    if (h.above_nyquist) {
      EXPECT_FALSE(h.amplitude.valid || h.found || h.phase.valid) << h.order;
    }
  }
}

TEST(ToneReadings, ExplicitOrders) {
  const std::vector<Partial> p = {{440.0, 1.0, 0.0}, {440.0 * 7, 0.03, 10.0}};
  ToneOptions o;
  o.orders = {7, 3};
  const ToneReading r = Read(MakeSignal(48000, kRate, 0.0, p), o);
  ASSERT_EQ(r.harmonics.size(), 2u);
  EXPECT_EQ(r.harmonics[0].order, 7);
  EXPECT_TRUE(r.harmonics[0].found);
  EXPECT_NEAR(r.harmonics[0].amplitude.value, 0.03, 3e-5);
  EXPECT_EQ(r.harmonics[1].order, 3);
  EXPECT_FALSE(r.harmonics[1].found);
  EXPECT_NEAR(r.thd_percent.value, 3.0, 0.01);
}

TEST(ToneReadings, ClippedSamplesAreCountedAndTheLevelMarked) {
  std::vector<double> x = MakeSignal(48000, kRate, 0.0, {{1000.0, 1.2, 0.0}});
  int64_t expected = 0;
  for (double& v : x) {
    if (std::fabs(v) >= 1.0) ++expected;
    v = std::clamp(v, -1.0, 1.0);
  }
  ToneOptions o;
  o.full_scale = 1.0;
  const ToneReading r = Read(x, o);
  EXPECT_TRUE(r.flags.clipped);
  EXPECT_EQ(r.clipped_count, expected);
  EXPECT_GT(expected, 10000);
  EXPECT_FALSE(r.amplitude.valid || r.amplitude_dbfs.valid || r.thd_percent.valid || r.snr_db.valid);
  EXPECT_TRUE(r.frequency.valid && r.phase.valid);
  EXPECT_NEAR(r.frequency.value, 1000.0, 1e-6);
  // Without a full scale nothing is counted.
  EXPECT_EQ(Read(x).clipped_count, 0);
}

TEST(ToneReadings, NonFiniteSamplesAreCountedAndLeftOut) {
  const std::vector<Partial> p = Distorted(777.0, 2.0);
  std::vector<double> x = MakeSignal(48000, kRate, 0.1, p);
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (int i = 0; i < 30; ++i) x[static_cast<size_t>(i * 1597 + 3)] = bad[i % 3];
  const ToneReading r = Read(x);
  EXPECT_TRUE(r.flags.non_finite);
  EXPECT_EQ(r.non_finite_count, 30);
  ExpectReads(r, p, "gaps");
  EXPECT_NEAR(r.offset.value, 0.1, 1e-9);
  EXPECT_LT(r.noise_floor.value, 1e-9);
}

TEST(ToneReadings, ASecondToneInsideTheMainLobeIsFlagged) {
  struct Case {
    double gap_bins, amplitude;
  };
  for (Case c : {Case{1.5, 0.3}, Case{2.5, 0.3}, Case{3.0, 3.0}, Case{-4.5, 3.0}, Case{2.0, 0.01}}) {
    const ToneReading r =
        Read(MakeSignal(48000, kRate, 0.0, {{1000.0, 1.0, 0.0}, {1000.0 + c.gap_bins, c.amplitude, 0.0}}),
             [] {
               ToneOptions o;
               o.fundamental = 1000.0;
               return o;
             }());
    EXPECT_TRUE(r.flags.close_tones) << c.gap_bins;
    EXPECT_FALSE(r.amplitude.valid || r.frequency.valid || r.phase.valid || r.thd_percent.valid) << c.gap_bins;
  }
}

TEST(ToneReadings, PowerRatiosFollowTheirDefinitions) {
  const double sigma = 0.01;
  const std::vector<Partial> p = {{1000.0, 1.0, 0.0}, {2000.0, 0.05, 0.0}, {3000.0, 0.02, 0.0}};
  const ToneReading r = Read(MakeSignal(48000, kRate, 0.0, p, sigma, 3));
  const double signal = 0.5, harmonics = 0.5 * (0.05 * 0.05 + 0.02 * 0.02);
  EXPECT_NEAR(r.noise_floor.value / sigma, 1.0, 0.02);
  EXPECT_NEAR(r.snr_db.value, 10.0 * std::log10(signal / (sigma * sigma)), 0.1);
  EXPECT_NEAR(r.sinad_db.value, 10.0 * std::log10(signal / (sigma * sigma + harmonics)), 0.05);
  EXPECT_DOUBLE_EQ(r.enob_bits.value, (r.sinad_db.value - 1.76) / 6.02);
  EXPECT_NEAR(r.sfdr_db.value, 20.0 * std::log10(1.0 / 0.05), 0.05);
}

TEST(ToneReadings, BlockLengthSweepReadsToTheGoals) {
  // Lengths around powers of two and odd ones, from a few hundred samples to
  // two seconds, each at a few cycle counts: the transform's length and the
  // rotation's restarts fall everywhere in the block.
  for (int64_t n : {97, 256, 257, 1000, 4095, 4096, 4097, 12345, 48000, 65535, 65537, 96001}) {
    for (double cycles : {3.5, 11.25, 333.3}) {
      const double f = cycles * kRate / static_cast<double>(n);
      if (3.0 * f >= 0.5 * kRate) continue;
      const std::vector<Partial> p = Distorted(f, 0.7);
      const std::string what = std::to_string(n) + " samples, " + std::to_string(cycles) + " cycles";
      ExpectReads(Read(MakeSignal(n, kRate, 0.1, p)), p, what.c_str());
    }
  }
}

// Every number of two readings, bit for bit.
void ExpectSameBits(const ToneReading& a, const ToneReading& b, size_t block) {
  SCOPED_TRACE("block " + std::to_string(block));
  auto same = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
  auto value = [&](const Value& x, const Value& y, const char* name) {
    EXPECT_TRUE(same(x.value, y.value) && x.valid == y.valid) << name;
  };
  EXPECT_TRUE(same(a.dc, b.dc) && same(a.cycles, b.cycles));
  for (auto [x, y, name] : {std::tuple{&a.offset, &b.offset, "offset"}, {&a.frequency, &b.frequency, "frequency"},
                            {&a.amplitude, &b.amplitude, "amplitude"}, {&a.phase, &b.phase, "phase"},
                            {&a.amplitude_dbfs, &b.amplitude_dbfs, "dBFS"}, {&a.thd_percent, &b.thd_percent, "THD"},
                            {&a.noise_floor, &b.noise_floor, "noise"}, {&a.snr_db, &b.snr_db, "SNR"},
                            {&a.sinad_db, &b.sinad_db, "SINAD"}, {&a.enob_bits, &b.enob_bits, "ENOB"},
                            {&a.sfdr_db, &b.sfdr_db, "SFDR"}, {&a.frequency_rate, &b.frequency_rate, "rate"}})
    value(*x, *y, name);
  ASSERT_EQ(a.harmonics.size(), b.harmonics.size());
  for (size_t i = 0; i < a.harmonics.size(); ++i) {
    const HarmonicRow &x = a.harmonics[i], &y = b.harmonics[i];
    EXPECT_EQ(x.order, y.order);
    value(x.frequency, y.frequency, "harmonic frequency");
    value(x.amplitude, y.amplitude, "harmonic amplitude");
    value(x.phase, y.phase, "harmonic phase");
    EXPECT_EQ(x.found, y.found);
    EXPECT_EQ(x.above_nyquist, y.above_nyquist);
  }
  ASSERT_EQ(a.other_tones.size(), b.other_tones.size());
  for (size_t i = 0; i < a.other_tones.size(); ++i)
    EXPECT_TRUE(same(a.other_tones[i].frequency, b.other_tones[i].frequency) &&
                same(a.other_tones[i].amplitude, b.other_tones[i].amplitude));
  EXPECT_EQ(a.clipped_count, b.clipped_count);
  EXPECT_EQ(a.non_finite_count, b.non_finite_count);
  EXPECT_EQ(a.orders_above_nyquist, b.orders_above_nyquist);
  EXPECT_EQ(std::memcmp(&a.flags, &b.flags, sizeof a.flags), 0);
  EXPECT_EQ(a.iterations, b.iterations);
  EXPECT_EQ(a.converged, b.converged);
}

TEST(ToneReadings, ManyBlocksOnAnyThreadCountReadAsOneByOne) {
  // Channels of unlike content and length, cut into blocks of unlike length,
  // so that each thread's kept arrays hold another block's leftovers; one
  // block with a gap, one refused. Every thread count gives ReadTones' bits.
  std::vector<std::vector<double>> channels = {
      MakeSignal(96000, kRate, 0.0, Distorted(1000.0, 0.8), 1e-4, 3),
      MakeSignal(96000, kRate, 0.0, {{50.0, 0.2, 0.0}, {60.0, 0.6, 57.0}}, 0.0),
      MakeSignal(50000, kRate, 0.3, {{123.4, 0.3, 10.0}}, 0.05, 4),
      MakeSignal(30000, kRate, 0.0, {}, 0.01, 5)};
  channels[2][777] = std::numeric_limits<double>::quiet_NaN();
  std::vector<ToneBlock> blocks;
  for (size_t ch = 0; ch < channels.size(); ++ch) {
    const int64_t size = static_cast<int64_t>(channels[ch].size());
    for (int64_t first = 0, len = 4800; first + len <= size; first += len, len = len * 3 / 2 + 1) {
      ToneBlock b;
      b.samples = channels[ch].data() + first;
      b.count = len;
      b.rate = kRate;
      b.options.full_scale = 1.0;
      if (ch == 1) b.options.fundamental = 50.0;
      blocks.push_back(b);
    }
  }
  ToneBlock refused;
  refused.samples = channels[0].data();
  refused.count = 8;
  refused.rate = kRate;
  blocks.insert(blocks.begin() + 3, refused);

  std::vector<ToneBlockReading> one;
  for (const ToneBlock& b : blocks) {
    one.emplace_back();
    one.back().status = ReadTones(b.samples, b.count, b.rate, b.options, &one.back().reading);
  }
  ASSERT_EQ(one[3].status, Status::kTooFewSamples);
  for (int threads : {1, 2, 3, 7, 0}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const std::vector<ToneBlockReading> many = ReadTonesMany(blocks, threads);
    ASSERT_EQ(many.size(), blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(many[i].status, one[i].status);
      ExpectSameBits(many[i].reading, one[i].reading, i);
    }
  }
  EXPECT_TRUE(ReadTonesMany({}, 4).empty());
}

TEST(ToneReadings, LongBlockReadsTheSameOnAnyThreadCount) {
  // Long enough that the sums, the residual, the transforms and the median
  // are all cut into pieces; gaps in two pieces take their products off.
  std::vector<double> x = MakeSignal(700000, kRate, 0.01, Distorted(997.0, 0.7), 1e-3, 8);
  for (int64_t i : {5000, 5001, 400123}) x[i] = std::numeric_limits<double>::quiet_NaN();
  ToneOptions o;
  o.full_scale = 1.0;
  SetReadingThreads(1);
  const ToneReading alone = Read(x, o);
  ASSERT_TRUE(alone.frequency.valid);
  for (int threads : {2, 5, 0}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    SetReadingThreads(threads);
    ExpectSameBits(Read(x, o), alone, 0);
  }
  SetReadingThreads(0);
}

TEST(ToneReadings, ALongBlockReadsTheSameAfterAnotherLeftItsArrays) {
  // The long passes' arrays are not cleared between readings: a block read
  // on a thread that just read a louder, longer one (its arrays full of that
  // block's values) must give the bits it gives on a fresh thread, whose
  // arrays come zeroed from the system. Long enough for the pieced
  // transform; the second block with a gap, so that its residual holds one.
  const std::vector<double> loud = MakeSignal(900001, kRate, 3.0, Distorted(1234.5, 900.0), 10.0, 11);
  std::vector<double> x = MakeSignal(600000, kRate, 0.01, Distorted(997.0, 0.7), 1e-3, 12);
  x[300007] = std::numeric_limits<double>::quiet_NaN();
  ToneOptions o;
  o.full_scale = 1.0;
  ToneReading fresh, after;
  std::thread([&] { fresh = Read(x, o); }).join();
  std::thread([&] {
    Read(loud);
    after = Read(x, o);
  }).join();
  ASSERT_TRUE(fresh.frequency.valid);
  ExpectSameBits(after, fresh, 0);
}

TEST(ToneReadings, RefusesWhatItCannotRead) {
  const std::vector<double> x = MakeSignal(1000, kRate, 0.0, {{1000.0, 1.0, 0.0}});
  auto status = [&](const double* s, int64_t n, double rate, const ToneOptions& o) {
    ToneReading r;
    r.dc = -42.0;
    const Status st = ReadTones(s, n, rate, o, &r);
    EXPECT_EQ(r.dc, -42.0) << "written on a refusal";
    return st;
  };
  const ToneOptions ok;
  auto with = [](auto change) {
    ToneOptions o;
    change(o);
    return o;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(status(nullptr, 1000, kRate, ok), Status::kNullArgument);
  EXPECT_EQ(ReadTones(x.data(), 1000, kRate, ok, nullptr), Status::kNullArgument);
  EXPECT_EQ(status(x.data(), kMinSamples - 1, kRate, ok), Status::kTooFewSamples);
  EXPECT_EQ(status(x.data(), -5, kRate, ok), Status::kTooFewSamples);
  for (double rate : {0.0, -48000.0, nan, std::numeric_limits<double>::infinity()})
    EXPECT_EQ(status(x.data(), 1000, rate, ok), Status::kBadRate) << rate;
  const ToneOptions bad[] = {
      with([](ToneOptions& o) { o.tolerance = -0.1; }),
      with([](ToneOptions& o) { o.tolerance = 1.0; }),
      with([&](ToneOptions& o) { o.tolerance = nan; }),
      with([](ToneOptions& o) { o.fundamental = 0.0; }),
      with([&](ToneOptions& o) { o.fundamental = nan; }),
      with([](ToneOptions& o) { o.fundamental = kRate / 2; }),
      with([](ToneOptions& o) { o.fundamental = 1e300; }),
      with([](ToneOptions& o) { o.full_scale = -1.0; }),
      with([](ToneOptions& o) { o.orders = {1, 2}; }),
      with([](ToneOptions& o) { o.orders = {3, 3}; }),
      with([](ToneOptions& o) { o.orders = {kMaxOrder + 1}; }),
      with([](ToneOptions& o) { o.highest_order = 0; }),
      with([](ToneOptions& o) { o.highest_order = kMaxHarmonicRows + 2; }),
  };
  for (const ToneOptions& o : bad) EXPECT_EQ(status(x.data(), 1000, kRate, o), Status::kBadOptions);
  std::vector<double> mostly_nan(1000, nan);
  for (int i = 0; i < 10; ++i) mostly_nan[i * 7] = 1.0;
  EXPECT_EQ(status(mostly_nan.data(), 1000, kRate, ok), Status::kTooFewSamples);
  // highest_order 1: no harmonic rows, still a reading.
  ToneReading r;
  EXPECT_EQ(ReadTones(x.data(), 1000, kRate, with([](ToneOptions& o) { o.highest_order = 1; }), &r), Status::kOk);
  EXPECT_TRUE(r.harmonics.empty());
  EXPECT_FALSE(r.thd_percent.valid);
  EXPECT_STRNE(StatusText(Status::kBadOptions), StatusText(Status::kBadRate));
}

// A harmonic a hair below Nyquist has a sine column that is all but zero: its
// pair must not be fitted, or it swallows whatever the rest of the model
// leaves (here a filter's start-up and run-out) and unsettles the frequency.
TEST(ToneReadings, AHarmonicAtNyquistLeavesTheFundamentalSteady) {
  struct Case {
    double frequency, rate;  // the fundamental a whole fraction of the rate
    double edge;             // a decaying start and end, relative to the tone
    int nyquist_order;
  } const cases[] = {
      {1000.0, 8000.0, 0.0, 4},       {1000.0 * (1.0 - 3e-8), 8000.0, 0.0, 4},
      {1000.0, 8000.0, 0.08, 4},      {8000.0 * (1.0 - 3e-8), 48000.0, 0.08, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frequency);
    const int64_t count = static_cast<int64_t>(c.rate);
    std::vector<double> x = MakeSignal(count, c.rate, 0.0, {{c.frequency, 0.7, 0.0}});
    for (int64_t n = 0; n < 200; ++n) {
      const double e = c.edge * 0.7 * std::exp(-static_cast<double>(n) / 20.0) * std::cos(0.3 * n);
      x[n] += e;
      x[count - 1 - n] += e;
    }
    const ToneReading r = Read(x, {}, c.rate);
    EXPECT_FALSE(r.flags.frequency_changing);
    EXPECT_TRUE(r.converged);
    ASSERT_TRUE(r.frequency.valid && r.amplitude.valid && r.thd_percent.valid);
    EXPECT_NEAR(r.frequency.value / c.frequency, 1.0, 1e-6);
    EXPECT_LT(r.thd_percent.value, 0.1);
    // The order at Nyquist is named, not read.
    EXPECT_TRUE(r.harmonics[c.nyquist_order - 2].above_nyquist);
    EXPECT_FALSE(r.harmonics[c.nyquist_order - 2].amplitude.valid);
  }
}

}  // namespace
}  // namespace zelmor::readings
