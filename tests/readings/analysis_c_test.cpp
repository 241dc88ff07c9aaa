// The block readings' C entry through the shared library: both sample layouts agree, rows in Hz become orders, full scale is counted by format, refusals come back as JSON.
#include "readings/analysis_c.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
constexpr double kPi = 3.14159265358979323846;

json Call(char* text) {
  EXPECT_NE(text, nullptr);
  if (!text) return json();
  json j = json::parse(text);
  zelmor_free_json(text);
  return j;
}

// Two channels, frames interleaved: a 50 Hz tone with a 10 % third, and a
// 0/1 pulse train of 20 pulses a second.
std::vector<float> TwoChannels(int rate, int frames, double amplitude) {
  std::vector<float> s(2 * static_cast<size_t>(frames));
  for (int n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / rate;
    s[2 * n] = static_cast<float>(amplitude * (std::sin(2 * kPi * 50 * t) + 0.1 * std::sin(2 * kPi * 150 * t)));
    s[2 * n + 1] = (n % (rate / 20)) < rate / 200 ? 1000.0f : 0.0f;
  }
  return s;
}

TEST(ReadingsBlockC, InterleavedFloatAndPlanarDoubleAgree) {
  const int rate = 8000, frames = 8000;
  const std::vector<float> s = TwoChannels(rate, frames, 500.0);
  std::vector<double> planar(s.size());
  for (int n = 0; n < frames; ++n) planar[n] = s[2 * n], planar[frames + n] = s[2 * n + 1];
  const char* options = R"({"channels": [{"highest_order": 3}, {"type": 3}]})";
  const json a = Call(zelmor_read_block_json(s.data(), frames, 2, rate, options));
  const json b = Call(zelmor_read_planar_json(planar.data(), frames, 2, rate, options));
  ASSERT_FALSE(a.contains("error")) << a;
  EXPECT_EQ(a, b);
  const json& tone = a["channels"][0];
  EXPECT_NEAR(tone["frequency"].get<double>(), 50.0, 1e-6);
  EXPECT_NEAR(tone["thd_percent"].get<double>(), 10.0, 1e-3);
  const json& marker = a["channels"][1];
  EXPECT_EQ(marker["kind"], "marker");
  EXPECT_NEAR(marker["count"]["rpm"]["mean"].get<double>(), 1200.0, 1e-6);
}

// Rows in Hz: the first is the fundamental, the others the nearest whole order.
TEST(ReadingsBlockC, RowsInHertzReadAsOrders) {
  const std::vector<float> s = TwoChannels(8000, 8000, 500.0);
  std::vector<float> one(8000);
  for (size_t n = 0; n < one.size(); ++n) one[n] = s[2 * n];
  const json j = Call(zelmor_read_block_json(one.data(), 8000, 1, 8000.0,
                                             R"({"channels": [{"harmonics": [50, 100.4, 150, 161]}]})"));
  const json& rows = j["channels"][0]["harmonics"];
  ASSERT_EQ(rows.size(), 2u);  // 161 Hz rounds to the third again: read once
  EXPECT_EQ(rows[0]["order"], 2);
  EXPECT_EQ(rows[1]["order"], 3);
  EXPECT_NEAR(rows[1]["amplitude"].get<double>(), 50.0, 1e-3);
  EXPECT_EQ(j["channels"][0]["rows_asked_hz"].size(), 4u);
}

// Full scale 1000: an integer file clips at its codes' ends, a float file's
// values past it are legal and only counted.
TEST(ReadingsBlockC, FullScaleCountedByFormat) {
  struct Case {
    const char* options;
    double amplitude;
    int64_t clipped, beyond;
    bool level_valid;
  } cases[] = {
      {R"({"full_scale": 1000, "clip_level": 999.9694824})", 900.0, 0, 0, true},
      {R"({"full_scale": 1000, "clip_level": 999.9694824})", 1200.0, -1, 0, false},
      {R"({"full_scale": 1000, "float_samples": true})", 1200.0, 0, -1, true},
      {R"({"full_scale": 1000, "float_samples": true})", 1000.0, 0, 0, true},  // at 1.0 is not beyond
      // The sample format names where it clips; a key given outright wins.
      {R"({"full_scale": 1000, "format": "PCM 16-bit"})", 900.0, 0, 0, true},
      {R"({"full_scale": 1000, "format": "PCM 16-bit"})", 1200.0, -1, 0, false},
      {R"({"full_scale": 1000, "format": "float32"})", 1200.0, 0, -1, true},
      {R"({"full_scale": 1000, "format": "float32", "float_samples": false})", 1200.0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " at " + std::to_string(c.amplitude));
    std::vector<float> x(8000);
    for (size_t n = 0; n < x.size(); ++n) {
      const double v = c.amplitude * std::sin(2 * kPi * 50.25 * n / 8000 + 0.3);
      x[n] = static_cast<float>(c.clipped < 0 ? std::fmax(-1000.0, std::fmin(v, 999.9694824)) : v);
    }
    const json r = Call(zelmor_read_block_json(x.data(), 8000, 1, 8000.0, c.options))["channels"][0];
    if (c.clipped < 0) {
      EXPECT_GT(r["clipped_count"].get<int64_t>(), 100);
    } else {
      EXPECT_EQ(r["clipped_count"], c.clipped);
    }
    if (c.beyond < 0) {
      EXPECT_GT(r["beyond_full_scale_count"].get<int64_t>(), 100);
    } else {
      EXPECT_EQ(r["beyond_full_scale_count"], c.beyond);
    }
    EXPECT_EQ(r["amplitude"].is_null(), !c.level_valid) << r["flags"];
    EXPECT_EQ(r["amplitude_dbfs"].is_null(), !c.level_valid);
    if (c.level_valid) {
      EXPECT_NEAR(r["amplitude_dbfs"].get<double>(), 20 * std::log10(c.amplitude / 1000), 1e-4);
    }
  }
}

TEST(ReadingsBlockC, RefusalsComeBackAsJson) {
  const std::vector<float> x(64, 0.0f);
  struct Case {
    const float* samples;
    int64_t frames;
    int32_t channels;
    double rate;
    const char* options;
    const char* says;
  } cases[] = {
      {x.data(), 64, 0, 1000.0, nullptr, "channels"},
      {x.data(), -1, 1, 1000.0, nullptr, "frames"},
      {nullptr, 64, 1, 1000.0, nullptr, "no samples"},
      {x.data(), 64, 1, NAN, nullptr, "rate"},
      {x.data(), 64, 1, 1000.0, "{not json", "not JSON"},
      {x.data(), 64, 1, 1000.0, "[1]", "object"},
      {x.data(), 64, 1, 1000.0, R"({"channels": [{}, {}]})", "one entry per channel"},
      {x.data(), 64, 1, 1000.0, R"({"channels": [{"orders": [2.5]}]})", "orders"},
      {x.data(), 64, 1, 1000.0, R"({"remove_dc": 1})", "remove_dc"},
      {x.data(), 64, 1, 1000.0, R"({"edge": "up"})", "edge"},
      {x.data(), 64, 1, 1000.0, R"({"format": "mp3"})", "format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const json j = Call(zelmor_read_block_json(c.samples, c.frames, c.channels, c.rate, c.options));
    ASSERT_TRUE(j.contains("error")) << j;
    EXPECT_NE(j["error"].get<std::string>().find(c.says), std::string::npos) << j;
  }
  // A block the fit refuses is a reading with its reason, not an error.
  const json j = Call(zelmor_read_block_json(x.data(), 8, 1, 1000.0, nullptr));
  EXPECT_EQ(j["channels"][0]["flags"][0], "not read: too few finite samples to read");
}

}  // namespace
