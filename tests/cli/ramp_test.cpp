// A setting changed part way through a run: with --ramp the old signal fades
// out over "TimeUpDown", the new one fades in and then plays unfaded; without
// it the new signal replaces the old at one period boundary.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/cli/cli_driver.h"

namespace zelmor::clitest {
namespace {

constexpr size_t kRate = 51200;
constexpr size_t kPeriod = 1024;  // one 50 Hz period of the demo settings

// Peak magnitude of each whole period of one channel, in thousandths.
std::vector<double> Envelope(const Wav& w, int channel) {
  std::vector<double> env(w.frames() / kPeriod);
  for (size_t p = 0; p < env.size(); ++p) {
    float peak = 0;
    for (size_t i = 0; i < kPeriod; ++i) peak = std::max(peak, std::fabs(w.at(p * kPeriod + i, channel)));
    env[p] = peak * 1000.0;
  }
  return env;
}

struct RampCase {
  const char* name;
  bool ramp;
  double fade_out_step;  // fall of the envelope per period while fading out
  double fade_in_step;   // rise per period while fading in
};

// Test names show the case name, not its bytes.
void PrintTo(const RampCase& c, std::ostream* os) { *os << c.name; }

class RampChange : public ::testing::TestWithParam<RampCase> {};

TEST_P(RampChange, ShowsTheTransitionInTheSamples) {
  const RampCase& c = GetParam();
  Sandbox box("ramp");
  box.UseDemoSettings();
  std::vector<std::string> args = {"generate", "--seconds", "4", "--out", box.Path("r.wav"),
                                   "--change-at", "2", "SignalA1=500"};
  if (c.ramp) args.push_back("--ramp");
  const RunResult run = box.Zelmor(args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("at 2 s: stored DAC\\SignalA1=500; changed: channel 1"), std::string::npos) << run.out;

  const Wav w = ReadWav(box.Path("r.wav"));
  const std::vector<double> env = Envelope(w, 0);
  const size_t change = 2 * kRate / kPeriod;  // the period in which the request is made
  // Steady before the change, steady at the new amplitude in the last second.
  for (size_t p = kRate / kPeriod; p < change; ++p) ASSERT_NEAR(env[p], 1000.0, 0.01) << p;
  for (size_t p = 3 * kRate / kPeriod; p < env.size(); ++p) ASSERT_NEAR(env[p], 500.0, 0.01) << p;

  // The quietest period after the request is where the old signal ended.
  size_t low = change;
  for (size_t p = change; p < 3 * kRate / kPeriod; ++p) {
    if (env[p] < env[low]) low = p;
  }
  std::vector<double> falls, rises;
  for (size_t p = low; p > change && env[p - 1] > env[p] + 1.0; --p) falls.push_back(env[p - 1] - env[p]);
  for (size_t p = low; p + 1 < env.size() && env[p + 1] > env[p] + 1.0; ++p) rises.push_back(env[p + 1] - env[p]);
  if (!c.ramp) {
    // The new period simply follows the old one at the boundary.
    EXPECT_TRUE(falls.empty());
    EXPECT_TRUE(rises.empty());
    EXPECT_NEAR(env[change - 1], 1000.0, 0.01);
    EXPECT_NEAR(env[change], 500.0, 0.01);
  } else {
    // Linear fades: the same step from period to period, over about ten
    // periods down and sixteen up; the ends of each run may hold a part period.
    EXPECT_NEAR(static_cast<double>(falls.size()), 10.0, 1.0);
    EXPECT_NEAR(static_cast<double>(rises.size()), 16.0, 1.0);
    // (A period's peak of a sine times a falling factor comes a little before
    // the sine's own peak, hence the percent of slack.)
    for (size_t k = 1; k + 1 < falls.size(); ++k) EXPECT_NEAR(falls[k], c.fade_out_step, c.fade_out_step * 0.015) << k;
    for (size_t k = 1; k + 1 < rises.size(); ++k) EXPECT_NEAR(rises[k], c.fade_in_step, c.fade_in_step * 0.015) << k;
    // Close to silence where the two fades meet.
    EXPECT_LT(env[low], c.fade_in_step * 1.5);
  }

  // Channel 2's settings did not change: no fade, no rebuild.
  const std::vector<double> env2 = Envelope(w, 1);
  for (size_t p = kRate / kPeriod; p < env2.size(); ++p) ASSERT_NEAR(env2[p], env2.back(), 0.01) << p;
}

// TimeUpDown 200 ms at 51200 samples per second fades the old signal out over
// 10240 samples: 1000 * 1024 / 10240 = 100 per period. The new buffer,
// repeated to 16384 samples, fades in over all of them: 500 * 1024 / 16384.
INSTANTIATE_TEST_SUITE_P(Cli, RampChange,
                         ::testing::Values(RampCase{"ramp", true, 100.0, 31.25},
                                           RampCase{"immediate", false, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelmor::clitest
