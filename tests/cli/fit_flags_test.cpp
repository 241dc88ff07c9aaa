// What a new user met in analyze's default readings, through the command: low and calibrated levels, DC, a stronger neighbour, short windows, noise, sweeps, clipping, NaN, counting faults; each number and its flag.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/cli/cli_driver.h"

namespace zelmor::clitest {
namespace {

using nlohmann::json;
constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 8000;

struct Tone {
  double frequency, amplitude;  // Hz, sample units (1000 per file unit)
};

// Sample units: the command reads one file unit as 1000.
std::vector<float> Tones(double seconds, const std::vector<Tone>& tones, double dc = 0.0, double noise = 0.0) {
  std::mt19937 gen(7);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<float> s(static_cast<size_t>(kRate * seconds));
  for (size_t n = 0; n < s.size(); ++n) {
    double v = dc + noise * normal(gen);
    for (const Tone& t : tones) v += t.amplitude * std::sin(2 * kPi * t.frequency * n / kRate);
    s[n] = static_cast<float>(v / 1000.0);
  }
  return s;
}

bool HasFlag(const json& reading, const std::string& flag) {
  for (const json& f : reading["flags"]) {
    if (f == flag) return true;
  }
  return false;
}

struct FitCase {
  const char* name;
  std::vector<float> samples;  // one channel, file units
  int format;                  // libsndfile subtype
  std::vector<std::string> args;
  // Checks of the channel's JSON: "harmonics" as the reports share it, "readings" the fit's own.
  std::function<void(const json& harmonics, const json& readings)> check;
  const char* in_table = nullptr;  // text the table must show, when any
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

std::vector<FitCase> Cases() {
  std::vector<FitCase> c;
  // Lines were read between lines only above 1 in the channel's unit: a low
  // level read up to 5 % low, and so did any calibrated channel.
  c.push_back({"low_level", Tones(1.0, {{50.3, 0.5}}), SF_FORMAT_FLOAT, {},
               [](const json& h, const json& r) {
                 EXPECT_NEAR(h["fundamental_amplitude"].get<double>(), 0.5, 0.5e-4);
                 EXPECT_NEAR(h["fundamental"].get<double>(), 50.3, 1e-5);
                 EXPECT_TRUE(r["flags"].empty()) << r["flags"];
               }});
  c.push_back({"calibrated_thd_keeps", Tones(1.0, {{50.3, 800}, {150.9, 80}}), SF_FORMAT_FLOAT,
               {"--calib", "400", "--units", "V"},
               [](const json& h, const json& r) {
                 EXPECT_NEAR(h["fundamental_amplitude"].get<double>(), 2.0, 2e-5);
                 EXPECT_NEAR(h["rows"][2]["amplitude"].get<double>(), 0.2, 2e-5);
                 EXPECT_NEAR(h["thd_percent"].get<double>(), 10.0, 1e-3);
                 EXPECT_EQ(r["unit"], "V");
               }});
  // With the mean kept the spectrum's DC line was taken for the tone, and
  // the window's lobe around 0 Hz for the strongest line.
  c.push_back({"dc_kept", Tones(1.0, {{50.3, 100}}, 600.0), SF_FORMAT_FLOAT, {"--keep-dc"},
               [](const json& h, const json& r) {
                 EXPECT_NEAR(h["fundamental"].get<double>(), 50.3, 1e-5);
                 EXPECT_NEAR(h["fundamental_amplitude"].get<double>(), 100.0, 1e-2);
                 EXPECT_NEAR(r["offset"].get<double>(), 600.0, 1e-2);
               },
               "strongest line 50.300 Hz"});
  // A given fundamental is read near itself, whatever is stronger elsewhere.
  c.push_back({"stronger_neighbour", Tones(1.0, {{1000, 100}, {1200, 800}}), SF_FORMAT_FLOAT,
               {"--fundamental", "1000"},
               [](const json& h, const json& r) {
                 EXPECT_NEAR(h["fundamental"].get<double>(), 1000.0, 1e-4);
                 EXPECT_NEAR(h["fundamental_amplitude"].get<double>(), 100.0, 1e-2);
                 ASSERT_FALSE(r["other_tones"].empty());
                 EXPECT_NEAR(r["other_tones"][0]["frequency"].get<double>(), 1200.0, 1e-3);
               }});
  // Two cycles: THD read about 100 %; now nothing of the tone's level is a reading.
  c.push_back({"short_window", Tones(0.04, {{50, 800}}), SF_FORMAT_FLOAT, {},
               [](const json& h, const json& r) {
                 EXPECT_TRUE(HasFlag(r, "too few cycles")) << r["flags"];
                 EXPECT_TRUE(h["fundamental_amplitude"].is_null());
                 EXPECT_TRUE(h["thd_percent"].is_null());
               }});
  // Noise alone was reported as a signal at its strongest line.
  c.push_back({"noise", Tones(1.0, {}, 0.0, 100.0), SF_FORMAT_FLOAT, {},
               [](const json& h, const json& r) {
                 EXPECT_TRUE(HasFlag(r, "no tone")) << r["flags"];
                 EXPECT_TRUE(h["fundamental"].is_null());
                 EXPECT_TRUE(r["snr_db"].is_null());
                 EXPECT_NEAR(r["noise_floor"].get<double>(), 100.0, 3.0);
               }});
  // An integer file's codes end at full scale: a clipped sine's level is none.
  std::vector<float> clipped = Tones(1.0, {{50.3, 1300}});
  for (float& v : clipped) v = std::clamp(v, -1.0f, 1.0f);  // as a converter clips: codes at their ends
  c.push_back({"clipped_pcm", clipped, SF_FORMAT_PCM_16, {},
               [](const json& h, const json& r) {
                 EXPECT_TRUE(HasFlag(r, "clipped")) << r["flags"];
                 EXPECT_GT(r["clipped_count"].get<int64_t>(), 1000);
                 EXPECT_TRUE(h["fundamental_amplitude"].is_null());
                 EXPECT_NEAR(h["fundamental"].get<double>(), 50.3, 1e-3);  // the frequency stays
               }});
  // A float file held at exactly 1.0 was clipped by whatever wrote it; the
  // missing level names that, not the harmonics past Nyquist beside it.
  std::vector<float> held = Tones(1.0, {{1400.3, 3000}});
  for (float& v : held) v = std::clamp(v, -1.0f, 1.0f);
  c.push_back({"clipped_float", held, SF_FORMAT_FLOAT, {},
               [](const json& h, const json& r) {
                 EXPECT_TRUE(HasFlag(r, "clipped")) << r["flags"];
                 EXPECT_TRUE(HasFlag(r, "harmonics above Nyquist")) << r["flags"];
                 EXPECT_GT(r["clipped_count"].get<int64_t>(), 1000);
                 EXPECT_EQ(r["beyond_full_scale_count"], 0);
                 EXPECT_TRUE(h["fundamental_amplitude"].is_null());
               },
               "amplitude n/a (clipped)"});
  // A full-scale float sine touches 1.0 at single peaks: no clipping there.
  c.push_back({"float_peaks_at_one", Tones(1.0, {{2000, 1000}}), SF_FORMAT_FLOAT, {},
               [](const json& h, const json& r) {
                 EXPECT_FALSE(HasFlag(r, "clipped")) << r["flags"];
                 EXPECT_EQ(r["clipped_count"], 0);
                 EXPECT_NEAR(h["fundamental_amplitude"].get<double>(), 1000.0, 1e-2);
               }});
  // A float file's values past 1.0 are legal: counted apart, the level stands.
  c.push_back({"beyond_float_full_scale", Tones(1.0, {{50.3, 1300}}), SF_FORMAT_FLOAT, {},
               [](const json& h, const json& r) {
                 EXPECT_TRUE(HasFlag(r, "beyond full scale")) << r["flags"];
                 EXPECT_FALSE(HasFlag(r, "clipped"));
                 EXPECT_GT(r["beyond_full_scale_count"].get<int64_t>(), 1000);
                 EXPECT_NEAR(h["fundamental_amplitude"].get<double>(), 1300.0, 0.1);
                 EXPECT_NEAR(r["amplitude_dbfs"].get<double>(), 20 * std::log10(1.3), 1e-4);
               }});
  // A tone that stops at three quarters: its second half's fit does not
  // settle, which said "frequency changing" though nothing says it moved.
  std::vector<float> stops = Tones(1.0, {{50.3, 500}});
  std::fill(stops.begin() + 3 * kRate / 4, stops.end(), 0.0f);
  c.push_back({"tone_stops", stops, SF_FORMAT_FLOAT, {},
               [](const json& h, const json& r) {
                 EXPECT_FALSE(HasFlag(r, "frequency changing")) << r["flags"];
                 EXPECT_TRUE(r["frequency"].is_null());
                 EXPECT_TRUE(r["frequency_rate"].is_null());
                 EXPECT_TRUE(h["fundamental"].is_null());
               },
               "halves not settled"});
  std::vector<float> nan = Tones(1.0, {{50.3, 800}});
  for (size_t i : {100u, 2000u, 7000u}) nan[i] = NAN;
  c.push_back({"nan_in_float", nan, SF_FORMAT_FLOAT, {},
               [](const json& h, const json& r) {
                 EXPECT_TRUE(HasFlag(r, "non-finite samples")) << r["flags"];
                 EXPECT_EQ(r["non_finite_count"], 3);
                 EXPECT_NEAR(h["fundamental_amplitude"].get<double>(), 800.0, 1e-2);
               }});
  return c;
}

class FitFlags : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitFlags, NumberAndFlagThroughTheCommand) {
  const FitCase& c = GetParam();
  Sandbox box("fit");
  WriteWav(box.Path("t.wav"), 1, kRate, SF_FORMAT_WAV | c.format, c.samples);
  std::vector<std::string> args = {"analyze", box.Path("t.wav"), "--json", "--orders", "3"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const RunResult run = box.Zelmor(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const json j = json::parse(run.out);
  const json& ch = j["channels"][0];
  c.check(ch["harmonics"], ch["readings"]);

  // The table never shows a number the JSON leaves out as a reading.
  args.erase(args.begin() + 2);
  const RunResult table = box.Zelmor(args);
  ASSERT_EQ(table.status, 0) << table.err;
  const bool amplitude_missing = ch["harmonics"]["fundamental_amplitude"].is_null();
  EXPECT_EQ(table.out.find("amplitude n/a (") != std::string::npos, amplitude_missing) << table.out;
  for (const json& f : ch["readings"]["flags"]) EXPECT_NE(table.out.find(f.get<std::string>()), std::string::npos) << f;
  if (c.in_table != nullptr) {
    EXPECT_NE(table.out.find(c.in_table), std::string::npos) << table.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Cli, FitFlags, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<FitCase>& i) { return std::string(i.param.name); });

// A sweep read whole says it changes and at what rate, and points to --every;
// its --every rows carry the rate and the flag in their own column.
TEST(FitFlagsSweep, ChangingFrequencyFlaggedWholeAndByInterval) {
  Sandbox box("sweep");
  const double f0 = 100.0, rate = 1.0;  // Hz, Hz/s
  std::vector<float> s(2 * kRate);
  for (size_t n = 0; n < s.size(); ++n) {
    const double t = static_cast<double>(n) / kRate;
    s[n] = static_cast<float>(0.8 * std::sin(2 * kPi * (f0 * t + 0.5 * rate * t * t)));
  }
  WriteWav(box.Path("sweep.wav"), 1, kRate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, s);
  RunResult run = box.Zelmor({"analyze", box.Path("sweep.wav"), "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json r = json::parse(run.out)["channels"][0]["readings"];
  EXPECT_TRUE(HasFlag(r, "frequency changing")) << r["flags"];
  EXPECT_TRUE(r["frequency"].is_null());
  EXPECT_NEAR(r["frequency_rate"].get<double>(), rate, rate * 0.05);
  run = box.Zelmor({"analyze", box.Path("sweep.wav")});
  EXPECT_NE(run.out.find("with --every"), std::string::npos) << run.out;

  run = box.Zelmor({"analyze", box.Path("sweep.wav"), "--every", "0.5", "--csv"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines;
  for (size_t at = 0, next; at < run.out.size(); at = next + 1) {
    next = run.out.find('\n', at);
    if (next == std::string::npos) next = run.out.size();
    lines.push_back(run.out.substr(at, next - at));
  }
  ASSERT_GE(lines.size(), 5u);
  auto column = [&](const std::string& header) {
    size_t index = 0;
    for (size_t at = 0, next;; at = next + 1, ++index) {
      next = lines[0].find(',', at);
      if (lines[0].substr(at, next - at) == header) return index;
      if (next == std::string::npos) return size_t(-1);
    }
  };
  auto cell = [&](size_t row, size_t index) {
    size_t at = 0;
    for (size_t k = 0; k < index; ++k) at = lines[row].find(',', at) + 1;
    return lines[row].substr(at, lines[row].find(',', at) - at);
  };
  const size_t flags = column("Channel 1 flags"), changing = column("Channel 1 frequency_rate [Hz/s]");
  const size_t f1 = column("Channel 1 fundamental [Hz]");
  ASSERT_NE(flags, size_t(-1));
  ASSERT_NE(changing, size_t(-1));
  for (size_t row = 1; row <= 4; ++row) {
    SCOPED_TRACE(lines[row]);
    EXPECT_NE(cell(row, flags).find("frequency changing"), std::string::npos);
    EXPECT_NEAR(std::stod(cell(row, changing)), rate, rate * 0.05);
    EXPECT_EQ(cell(row, f1), "");  // an empty cell, not a frequency
  }
}

// CSV rows split at commas, the header first.
std::vector<std::vector<std::string>> CsvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  for (size_t at = 0, next; at < text.size(); at = next + 1) {
    next = text.find('\n', at);
    if (next == std::string::npos) next = text.size();
    std::vector<std::string> cells;
    const std::string line = text.substr(at, next - at);
    for (size_t a = 0, b;; a = b + 1) {
      b = line.find(',', a);
      cells.push_back(line.substr(a, b == std::string::npos ? std::string::npos : b - a));
      if (b == std::string::npos) break;
    }
    rows.push_back(cells);
  }
  return rows;
}

// A run-up from 10 to 50 Hz, its frequency growing by the same factor each
// second (as sox's sweeps do), read in intervals: each row said "close tones"
// from the sweep's own residual, and rows under 6 cycles said no change at
// all. Every row names the change and gives its rate, near the sweep's own.
TEST(FitFlagsSweep, RunUpRowsNameTheChangeWithItsRate) {
  Sandbox box("run-up");
  const double f0 = 10.0, growth = std::log(5.0) / 2.0;  // f = f0·e^(growth·t): 10 to 50 Hz in 2 s
  std::vector<float> s(2 * kRate);
  for (size_t n = 0; n < s.size(); ++n) {
    const double t = static_cast<double>(n) / kRate;
    s[n] = static_cast<float>(0.8 * std::sin(2 * kPi * f0 * (std::exp(growth * t) - 1.0) / growth));
  }
  WriteWav(box.Path("run-up.wav"), 1, kRate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, s);
  for (const char* every : {"1", "0.5", "0.25"}) {
    SCOPED_TRACE(every);
    const RunResult run = box.Zelmor({"analyze", box.Path("run-up.wav"), "--every", every, "--csv"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::vector<std::string>> rows = CsvRows(run.out);
    const std::vector<std::string>& head = rows[0];
    auto column = [&](const std::string& name) {
      return static_cast<size_t>(std::find(head.begin(), head.end(), name) - head.begin());
    };
    const size_t flags = column("Channel 1 flags"), rate = column("Channel 1 frequency_rate [Hz/s]");
    const size_t start = column("start [s]"), end = column("end [s]");
    ASSERT_LT(flags, head.size());
    ASSERT_LT(rate, head.size());
    ASSERT_GE(rows.size(), 3u);
    for (size_t i = 1; i < rows.size(); ++i) {
      const std::vector<std::string>& row = rows[i];
      SCOPED_TRACE(row[start]);
      EXPECT_NE(row[flags].find("frequency changing"), std::string::npos) << row[flags];
      EXPECT_EQ(row[flags].find("close tones"), std::string::npos) << row[flags];
      ASSERT_FALSE(row[rate].empty());
      // The rate at the interval's middle, f'(t) = growth·f(t); a second of
      // it doubles the frequency, and its halves' fits are rough.
      const double middle = 0.5 * (std::stod(row[start]) + std::stod(row[end]));
      const double expected = growth * f0 * std::exp(growth * middle);
      EXPECT_NEAR(std::stod(row[rate]), expected, 0.2 * expected);
    }
  }
}

// The host's own marker count sits beside the counter's: where a noisy
// marker makes the two disagree, the host's line says whose view it is and
// the counter's figures stand beside it; a clean marker's line is as it was.
TEST(FitFlagsCounting, HostMarkerLineSaysWhenTheCounterDisagrees) {
  struct Case {
    double noise;  // rms, file units, on a ±0.8 marker
    bool disagrees;
  };
  for (const Case c : {Case{0.0, false}, Case{0.3, true}}) {
    SCOPED_TRACE(c.noise);
    Sandbox box("marker-noise");
    std::mt19937 gen(3);
    std::normal_distribution<double> normal(0.0, c.noise > 0.0 ? c.noise : 1.0);
    std::vector<float> s(2 * kRate);  // 100 pulses of 40 frames in 160: 3000 rpm
    for (size_t f = 0; f < s.size(); ++f) {
      const double v = (f % 160 < 40 ? 0.8 : -0.8) + (c.noise > 0.0 ? normal(gen) : 0.0);
      s[f] = static_cast<float>(std::clamp(v, -1.0, 1.0));
    }
    WriteWav(box.Path("m.wav"), 1, kRate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, s);
    const RunResult run = box.Zelmor({"analyze", box.Path("m.wav"), "--types", "3"});
    ASSERT_EQ(run.status, 0) << run.err;
    const size_t line = run.out.find("\nrevolution marker");
    ASSERT_NE(line, std::string::npos) << run.out;
    const std::string host = run.out.substr(line);
    EXPECT_EQ(host.find("the host's view, ") != std::string::npos, c.disagrees) << host;
    EXPECT_EQ(host.find("the counter disagrees: 99 edges") != std::string::npos, c.disagrees) << host;
    // The library's numbers are printed as the host sees them, either way.
    const RunResult json_run = box.Zelmor({"analyze", box.Path("m.wav"), "--types", "3", "--json"});
    const json marker = json::parse(json_run.out)["marker"];
    EXPECT_NE(host.find(std::to_string(marker["mark_count"].get<int>()) + " marks"), std::string::npos) << host;
    EXPECT_EQ(marker["mark_count"].get<int>() != 99, c.disagrees);
  }
}

// Counting that used to stop at an ordinary fault: a missed pulse is an
// outlier beside the mean rate, a flat channel says why it counted nothing.
TEST(FitFlagsCounting, MissedPulseAndFlatChannel) {
  Sandbox box("count");
  const int period = 400;  // 20 pulses a second: 1200 a minute
  std::vector<float> s(2 * 2 * kRate);
  for (int f = 0; f < 2 * kRate; ++f) {
    const int k = f / period;
    const bool high = (f % period) >= 100 && (f % period) < 140 && k != 17;  // pulse 17 missing
    s[2 * f] = high ? 0.8f : -0.8f;
    s[2 * f + 1] = 0.25f;
  }
  WriteWav(box.Path("p.wav"), 2, kRate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, s);
  const RunResult run = box.Zelmor({"analyze", box.Path("p.wav"), "--types", "3,12", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json j = json::parse(run.out);
  const json& marker = j["channels"][0]["readings"];
  EXPECT_EQ(marker["kind"], "marker");
  EXPECT_TRUE(HasFlag(marker, "outlier intervals")) << marker["flags"];
  EXPECT_EQ(marker["count"]["outliers"], 1);
  EXPECT_DOUBLE_EQ(marker["count"]["rpm"]["first"].get<double>(), 1200.0);
  EXPECT_DOUBLE_EQ(marker["count"]["rpm"]["last"].get<double>(), 1200.0);
  // The mean runs over the edges counted: 38 intervals in 39 periods.
  EXPECT_NEAR(marker["count"]["rpm"]["mean"].get<double>(), 1200.0 * 38 / 39, 1e-6);
  const json& flat = j["channels"][1]["readings"];
  EXPECT_TRUE(HasFlag(flat, "not counted")) << flat["flags"];
  EXPECT_FALSE(flat["count"]["reason"].is_null());
  EXPECT_TRUE(flat["count"]["per_minute"]["mean"].is_null());
}

// The spectrum's DC level is the block's level as recorded: the mean taken
// off before the transform goes back on, and with it kept it is in the
// transform already.
TEST(FitFlagsDcLevel, CarriesTheOffsetWithTheMeanTakenOffOrKept) {
  Sandbox box("dc-level");
  WriteWav(box.Path("t.wav"), 1, kRate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, Tones(1.0, {{50.0, 100}}, 250.0));
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"--keep-dc"}}) {
    std::vector<std::string> args = {"analyze", box.Path("t.wav"), "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult run = box.Zelmor(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const json ch = json::parse(run.out)["channels"][0];
    EXPECT_NEAR(ch["spectrum"]["dc_level"].get<double>(), 250.0, 1e-3) << extra.size();
  }
}

}  // namespace
}  // namespace zelmor::clitest
