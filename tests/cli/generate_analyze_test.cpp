// The generator road and the acquisition road end to end: what the stored
// settings ask for is what the analysis of the generated file finds.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "tests/cli/cli_driver.h"

namespace zelmor::clitest {
namespace {

using nlohmann::json;

// Phases are whole degrees, truncated: a configured 60 may read 59.
int PhaseDistance(int a, int b) {
  const int d = std::abs(a - b) % 360;
  return std::min(d, 360 - d);
}

struct ExpectedLine {
  double frequency, amplitude;
  int phase;
};

class GenerateAnalyze : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.UseDemoSettings();
    const RunResult gen = box_.Zelmor({"generate", "--seconds", "3", "--out", box_.Path("demo.wav")});
    ASSERT_EQ(gen.status, 0) << gen.err;
    // Not a terminal: no progress bar, nothing on standard error.
    EXPECT_EQ(gen.err, "");
  }
  Sandbox box_{"road"};
};

TEST_F(GenerateAnalyze, WritesTwoFloatChannelsAtTheOutputRate) {
  const Wav w = ReadWav(box_.Path("demo.wav"));
  EXPECT_EQ(w.channels, 2);
  EXPECT_EQ(w.rate, 51200);  // FreqRef 102400 / out_freq_div 2
  EXPECT_EQ(w.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  EXPECT_EQ(w.frames(), 3u * 51200u);
  // Immediate rebuilds start the sine at its first sample: sin(2 pi n / 1024).
  for (size_t n : {0u, 1u, 256u, 700u, 100000u}) {
    EXPECT_NEAR(w.at(n, 0), std::sin(2 * M_PI * (n % 1024) / 1024.0), 1e-6) << n;
  }
}

// The first run left the snapshot in the settings, so the second finds no
// change: its channels must be built because it has no buffers yet, not
// because anything changed.
TEST_F(GenerateAnalyze, ASecondRunOnTheSameSettingsWritesTheSameSignal) {
  const RunResult again = box_.Zelmor({"generate", "--seconds", "3", "--out", box_.Path("again.wav")});
  ASSERT_EQ(again.status, 0) << again.err;
  const Wav first = ReadWav(box_.Path("demo.wav")), second = ReadWav(box_.Path("again.wav"));
  ASSERT_EQ(second.samples.size(), first.samples.size());
  EXPECT_TRUE(second.samples == first.samples);
  // Both channels carry a signal, not silence the comparison could share.
  for (int c = 0; c < 2; ++c) EXPECT_NE(second.at(256, c), 0.0f) << c;
}

// The auxiliary table is played cyclically and truncated toward zero, its
// position carried from one call (one second) to the next.
TEST(CliGenerate, AuxiliaryStreamGoesToItsOwnFile) {
  Sandbox box("aux");
  box.UseDemoSettings();
  const RunResult run = box.Zelmor({"generate", "--seconds", "2", "--out", box.Path("g.wav"), "--aux-out",
                                    box.Path("aux.wav"), "--aux-table", "1.9,-1.9,2.5,7"});
  ASSERT_EQ(run.status, 0) << run.err;
  SF_INFO info{};
  SNDFILE* f = sf_open(box.Path("aux.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.samplerate, 51200);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_32);
  ASSERT_EQ(info.frames, 2 * 51200);
  std::vector<int> aux(info.frames);
  sf_readf_int(f, aux.data(), info.frames);
  sf_close(f);
  const int cycle[] = {1, -1, 2, 7};
  for (size_t i = 0; i < aux.size(); ++i) ASSERT_EQ(aux[i], cycle[i % 4]) << i;
}

// The generated lines sit exactly on lines of the host's first block, so
// both methods read them; the refined one over the whole window, padded.
TEST_F(GenerateAnalyze, FindsTheConfiguredLinesAmplitudesAndPhases) {
  struct Method {
    const char* flag;
    int points;
    double frequency_tolerance;
  };
  for (const Method& m : {Method{"--host", 65536, 1e-9}, Method{nullptr, 131072, 1e-5}}) {
    SCOPED_TRACE(m.flag ? m.flag : "refined");
    std::vector<std::string> args = {"analyze", box_.Path("demo.wav"), "--window", "1", "3",
                                     "--harmonics", "50,150,250", "--json"};
    if (m.flag) args.push_back(m.flag);
    const RunResult run = box_.Zelmor(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const json j = json::parse(run.out);
    EXPECT_EQ(j["fft_points"], m.points);
    EXPECT_DOUBLE_EQ(j["frequency_step"].get<double>(), 51200.0 / m.points);

    const std::vector<std::vector<ExpectedLine>> expected = {
        {{50, 1000, 0}},                                   // channel 1: the 50 Hz sine
        {{50, 700, 0}, {150, 280, 60}, {250, 140, 120}},   // channel 2: three harmonics
    };
    ASSERT_EQ(j["channels"].size(), 2u);
    for (size_t c = 0; c < 2; ++c) {
      SCOPED_TRACE("channel " + std::to_string(c + 1));
      const json& ch = j["channels"][c];
      EXPECT_NEAR(ch["spectrum"]["peak_frequency"].get<double>(), 50.0, m.frequency_tolerance);
      EXPECT_NEAR(ch["spectrum"]["max_amplitude"].get<double>(), expected[c][0].amplitude, 0.01);
      EXPECT_LE(PhaseDistance(ch["spectrum"]["peak_phase"].get<int>(), 0), 1);
      EXPECT_FALSE(ch["statistics"]["overload"].get<bool>());
      const json& rows = ch["harmonics"]["rows"];
      // Rows the channel does not play hold no line above 1.
      for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE("row " + std::to_string(k + 1));
        if (k < expected[c].size()) {
          const ExpectedLine& e = expected[c][k];
          EXPECT_NEAR(rows[k]["found"].get<double>(), e.frequency, 1e-3);
          EXPECT_NEAR(rows[k]["amplitude"].get<double>(), e.amplitude, 0.01);
          EXPECT_LE(PhaseDistance(rows[k]["phase"].get<int>(), e.phase), 1);
        } else {
          // The host's nearest line is no line below 1; the fit reads what
          // float rounding leaves there, which it may find above its noise.
          if (m.flag) {
            EXPECT_TRUE(rows[k]["found"].is_null());
          }
          EXPECT_LT(rows[k]["amplitude"].get<double>(), m.flag ? 1.0 : 1e-3);
        }
      }
    }
    // RMS of a sine of peak 1000 (its mean is 0, so both rms columns agree);
    // THD from the probed amplitudes.
    EXPECT_NEAR(j["channels"][0]["statistics"]["rms_minus_dc"].get<double>(), 1000 / std::sqrt(2.0), 0.05);
    EXPECT_NEAR(j["channels"][0]["statistics"]["ac_rms"].get<double>(), 1000 / std::sqrt(2.0), 0.05);
    EXPECT_NEAR(j["channels"][0]["harmonics"]["thd_percent"].get<double>(), 0.0, 1e-3);
    EXPECT_NEAR(j["channels"][1]["harmonics"]["thd_percent"].get<double>(),
                std::sqrt(280.0 * 280 + 140 * 140) / 700 * 100, 0.01);
  }
}

TEST_F(GenerateAnalyze, TableShowsTheSameLines) {
  const RunResult run = box_.Zelmor({"analyze", box_.Path("demo.wav"), "--window", "1", "3",
                               "--names", "sine,sum", "--orders", "5"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("1. sine"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("2. sum"), std::string::npos);
  EXPECT_NE(run.out.find("strongest line 50.000 Hz   amplitude 1000.000"), std::string::npos);
  EXPECT_NE(run.out.find("THD 44.72 %"), std::string::npos);
}

TEST_F(GenerateAnalyze, CalibrationAndTypeScaleTheResults) {
  // Type 1 shows twice the peak; a calibration scale of 2 halves everything
  // (channel 2's fundamental plays at 700 thousandths).
  const RunResult run = box_.Zelmor({"analyze", box_.Path("demo.wav"), "--window", "1", "3",
                               "--types", "1,5", "--calib", "1,2:0", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json j = json::parse(run.out);
  EXPECT_NEAR(j["channels"][0]["spectrum"]["max_amplitude"].get<double>(), 2000.0, 0.02);
  EXPECT_NEAR(j["channels"][1]["spectrum"]["max_amplitude"].get<double>(), 350.0, 0.01);
  // Statistics are calibrated too: the window's raw peak over the scale of 2.
  const Wav w = ReadWav(box_.Path("demo.wav"));
  float raw_peak = 0;
  for (size_t f = 51200; f < w.frames(); ++f) raw_peak = std::max(raw_peak, std::fabs(w.at(f, 1)));
  EXPECT_NEAR(j["channels"][1]["statistics"]["peak_minus_dc"].get<double>(), raw_peak * 1000 / 2, 0.01);
}

TEST_F(GenerateAnalyze, ConfigFileThenOptions) {
  WriteFile(box_.Path("config.json"),
            R"({"orders": 3, "window": [1, 3], "channels": [{"name": "a", "type": 1}, {"name": "b", "units": "V"}]})");
  RunResult run = box_.Zelmor({"analyze", box_.Path("demo.wav"), "--config", box_.Path("config.json"),
                               "--names", "left,right", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json j = json::parse(run.out);
  EXPECT_EQ(j["window"]["start_frame"], 51200);
  EXPECT_EQ(j["channels"][0]["name"], "left");  // the option wins over the file
  EXPECT_EQ(j["channels"][0]["type"], 1);       // the file wins over the default
  EXPECT_NEAR(j["channels"][0]["spectrum"]["max_amplitude"].get<double>(), 2000.0, 0.02);
  EXPECT_EQ(j["channels"][1]["harmonics"]["rows"].size(), 3u);
  EXPECT_EQ(j["channels"][1]["units"]["values"], "V");

  WriteFile(box_.Path("typo.json"), R"({"channels": [{"nmae": "a"}]})");
  run = box_.Zelmor({"analyze", box_.Path("demo.wav"), "--config", box_.Path("typo.json")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "zelmor: " + box_.Path("typo.json") + ": line 1: channel 1: unknown key \"nmae\"\n");
}

}  // namespace
}  // namespace zelmor::clitest
