// The rotating-machinery measurements through the command: a revolution
// marker channel (type 3) and an impeller pulse channel (type 12).
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "tests/cli/cli_driver.h"

namespace zelmor::clitest {
namespace {

TEST(CliRates, MarkerAndImpellerChannels) {
  Sandbox box("rates");
  // 10000 frames per second for 2 s. Channel 1: one 3-frame mark every 200
  // frames (50 revolutions per second, 3000 per minute). Channel 2: impeller
  // pulses, 20 frames high in every 400 (25 pulses per second). Channel 3: a
  // sine, so the ordinary columns sit beside the special ones.
  const int rate = 10000, frames = 2 * rate;
  std::vector<float> s(3 * frames);
  for (int f = 0; f < frames; ++f) {
    s[3 * f] = (f % 200) < 3 ? 0.8f : 0.0f;
    s[3 * f + 1] = (f % 400) >= 380 ? 0.9f : 0.1f;
    s[3 * f + 2] = static_cast<float>(0.5 * std::sin(2 * M_PI * 100 * f / rate));
  }
  WriteWav(box.Path("machine.wav"), 3, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, s);
  const RunResult run = box.Zelmor({"analyze", box.Path("machine.wav"), "--types", "3,12,5",
                              "--impeller", "1,0.2:0.05,1", "--nominal-rate", "2400", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json j = nlohmann::json::parse(run.out);

  const auto& m = j["marker"];
  EXPECT_EQ(m["status"], 0);
  EXPECT_EQ(m["channel"], 1);
  // The mark at frame 0 may be the end of one that began before the file;
  // the scan starts where the signal first rests, at frame 3.
  EXPECT_EQ(m["mark_count"], 99);
  EXPECT_EQ(m["scan_start_frame"], 3);
  EXPECT_EQ(m["threshold"], 400);  // half the 0 to 800 swing
  EXPECT_TRUE(m["rising"].get<bool>());
  EXPECT_DOUBLE_EQ(m["first_rate"].get<double>(), 3000.0);
  EXPECT_DOUBLE_EQ(m["last_rate"].get<double>(), 3000.0);
  EXPECT_EQ(m["first_percent"], 125);  // against the nominal 2400
  EXPECT_EQ(m["interval_rates"].size(), 98u);

  const auto& imp = j["channels"][1]["impeller"];
  EXPECT_EQ(imp["crossings"], 49);  // 50 rising edges; the first starts the count
  EXPECT_NEAR(imp["pulse_rate"].get<double>(), 1500.0, 1e-3);
  EXPECT_NEAR(imp["value"].get<double>(), 25 * 0.2 + 0.05, 1e-5);
  // Neither special channel is probed for harmonics; the sine is.
  EXPECT_TRUE(j["channels"][0]["harmonics"].is_null());
  EXPECT_TRUE(j["channels"][1]["harmonics"].is_null());
  EXPECT_NEAR(j["channels"][2]["harmonics"]["fundamental"].get<double>(), 100.0, 1.0);

  // Two marker channels are one too many: refused before any reading.
  const RunResult two = box.Zelmor({"analyze", box.Path("machine.wav"), "--types", "3,3,5"});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err, "zelmor: --types: channels 1 and 2 are both revolution markers (type 3); the marker count takes one\n");
}

}  // namespace
}  // namespace zelmor::clitest
