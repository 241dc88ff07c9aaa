// Calibration as people say it, through analyze: a full scale with its unit and a probe ratio, per channel or from the config file, beside --calib.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/cli/cli_driver.h"

namespace zelmor::clitest {
namespace {

using nlohmann::json;
constexpr double kPi = 3.14159265358979323846;

// Two channels, a 50 Hz sine of 0.5 and 0.25 of the file's full scale.
void WriteTwoSines(const std::string& path) {
  std::vector<float> s(2 * 8000);
  for (int n = 0; n < 8000; ++n) {
    s[2 * n] = static_cast<float>(0.5 * std::sin(2 * kPi * 50.0 * n / 8000));
    s[2 * n + 1] = static_cast<float>(0.25 * std::sin(2 * kPi * 50.0 * n / 8000));
  }
  WriteWav(path, 2, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, s);
}

TEST(Calibration, FullScaleAndProbeGiveTheQuantityInItsUnit) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* config;  // the config file's text, or null
    double amplitude[2];
    const char* unit[2];
  };
  const Case cases[] = {
      // The file's 1.0 is 10 V at the instrument, through a 1:100 probe.
      {"probe", {"--full-scale", "10V", "--probe", "100"}, nullptr, {500.0, 250.0}, {"V", "V"}},
      {"per_channel", {"--full-scale", "10V,2.5 mV"}, nullptr, {5.0, 0.625}, {"V", "mV"}},
      {"units_win", {"--full-scale", "10V", "--units", "kV"}, nullptr, {5.0, 2.5}, {"kV", "kV"}},
      {"config_keys", {}, R"({"channels": [{"full_scale": "2bar", "probe": 3}, {"full_scale": 4}]})",
       {3.0, 1.0}, {"bar", "cal"}},
      {"options_over_config", {"--calib", "100"}, R"({"channels": [{"full_scale": "2bar"}, {}]})",
       {5.0, 2.5}, {"cal", "cal"}},
      // A calibration without a unit name is never read as sample units.
      {"calib_unnamed", {"--calib", "250:0"}, nullptr, {2.0, 1.0}, {"cal", "cal"}},
      {"none", {}, nullptr, {500.0, 250.0}, {"su", "su"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box("calib");
    WriteTwoSines(box.Path("t.wav"));
    std::vector<std::string> args = {"analyze", box.Path("t.wav"), "--json", "--orders", "2"};
    if (c.config) {
      WriteFile(box.Path("c.json"), c.config);
      args.insert(args.end(), {"--config", box.Path("c.json")});
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = box.Zelmor(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const json j = json::parse(run.out);
    for (int ch = 0; ch < 2; ++ch) {
      const json& r = j["channels"][ch]["readings"];
      EXPECT_NEAR(r["amplitude"].get<double>(), c.amplitude[ch], c.amplitude[ch] * 1e-6) << ch;
      EXPECT_EQ(r["unit"], c.unit[ch]) << ch;
      // dBFS stays the file's, whatever the unit.
      EXPECT_NEAR(r["amplitude_dbfs"].get<double>(), 20 * std::log10(ch == 0 ? 0.5 : 0.25), 1e-5) << ch;
    }
  }
}

TEST(Calibration, RefusalsNameTheOption) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--full-scale", "10V", "--calib", "2"}, "give one or the other"},
      {{"--probe", "10V"}, "--probe"},
      {{"--full-scale", "volts"}, "--full-scale"},
      {{"--full-scale", "-1V"}, "--full-scale"},
      {{"--full-scale", "1V,2V,3V"}, "3 values for 2 channels"},
      {{"--full-scale", "1V", "--types", "5,12"}, "never calibrated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    Sandbox box("calib-bad");
    WriteTwoSines(box.Path("t.wav"));
    std::vector<std::string> args = {"analyze", box.Path("t.wav")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = box.Zelmor(args);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace zelmor::clitest
