// Tone readings under white noise, held against a plain four-parameter sine fit on the same samples and against THD's true value.
#include "readings/tones.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/readings/tone_fixture.h"

namespace zelmor::readings {
namespace {

using testing::MakeSignal;
using testing::Partial;
using testing::PhaseError;

constexpr double kRate = 48000.0;
constexpr int64_t kCount = 4800;  // 0.1 s: about 100 cycles
constexpr int kSeeds = 40;

double NoiseFor(double amplitude, double snr_db) {
  return amplitude / std::sqrt(2.0) * std::pow(10.0, -snr_db / 20.0);
}

TEST(ToneReadingsUnderNoise, AsCloseAsAPlainSineFit) {
  const Partial tone{1001.3, 1.0, 40.0};
  struct Case {
    int64_t count;
    double snr;
  };
  // The short block (10 cycles) at low SNR: the harmonic rows there are mostly
  // noise, and must neither slow the fit down nor raise a flag.
  for (Case c : {Case{kCount, 40.0}, Case{kCount, 20.0}, Case{kCount, 10.0}, Case{480, 10.0}, Case{480, 0.0}}) {
    SCOPED_TRACE(::testing::Message() << c.count << " samples, SNR " << c.snr);
    const int64_t count = c.count;
    const double snr = c.snr;
    const double sigma = NoiseFor(tone.amplitude, snr);
    double ours[3] = {}, plain[3] = {};  // squared errors: amplitude, frequency, phase
    int flagged = 0;
    for (int seed = 1; seed <= kSeeds; ++seed) {
      const std::vector<double> x = MakeSignal(count, kRate, 0.0, {tone}, sigma, static_cast<uint32_t>(seed));
      ToneReading r;
      ASSERT_EQ(ReadTones(x.data(), count, kRate, {}, &r), Status::kOk);
      ASSERT_TRUE(r.amplitude.valid && r.frequency.valid && r.phase.valid) << seed;
      flagged += r.flags.close_tones || r.flags.frequency_changing || !r.other_tones.empty() || !r.converged;
      const testing::PlainFit p = testing::PlainSineFit(x, kRate, tone.frequency);
      ours[0] += std::pow(r.amplitude.value - tone.amplitude, 2);
      ours[1] += std::pow(r.frequency.value - tone.frequency, 2);
      ours[2] += std::pow(PhaseError(r.phase.value, tone.phase_deg), 2);
      plain[0] += std::pow(p.amplitude - tone.amplitude, 2);
      plain[1] += std::pow(p.frequency - tone.frequency, 2);
      plain[2] += std::pow(PhaseError(p.phase_deg, tone.phase_deg), 2);
    }
    EXPECT_EQ(flagged, 0);
    for (int i = 0; i < 3; ++i) EXPECT_LE(std::sqrt(ours[i]), 1.2 * std::sqrt(plain[i])) << i;
    // The amplitude's floor: σ √(2/N).
    EXPECT_NEAR(std::sqrt(ours[0] / kSeeds), sigma * std::sqrt(2.0 / count),
                0.35 * sigma * std::sqrt(2.0 / count));
  }
}

TEST(ToneReadingsUnderNoise, ThdIsNotRaisedByNoise) {
  // 1 % THD at SNR 20 dB: each of the nine rows picks up noise power that a
  // plain sum of squares would add to THD (about +0.17 pp at this length).
  const std::vector<Partial> p = {{750.0, 1.0, 0.0}, {1500.0, 0.008, 70.0}, {2250.0, 0.006, 200.0}};
  const double sigma = NoiseFor(1.0, 20.0);
  double sum = 0.0, snr = 0.0;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    const std::vector<double> x = MakeSignal(kCount, kRate, 0.0, p, sigma, static_cast<uint32_t>(100 + seed));
    ToneReading r;
    ASSERT_EQ(ReadTones(x.data(), kCount, kRate, {}, &r), Status::kOk);
    ASSERT_TRUE(r.thd_percent.valid);
    sum += r.thd_percent.value;
    snr += r.snr_db.value;
  }
  EXPECT_NEAR(sum / kSeeds, 1.0, 0.05);
  EXPECT_NEAR(snr / kSeeds, 20.0, 0.2);
}

}  // namespace
}  // namespace zelmor::readings
