// What analyze reads from tones that lie between lines, and how it counts
// pulse trains: the refined default against the known signal, the host's
// method against the nearest line of its first block, the counting levels
// against clean, overshooting and noisy pulses.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "tests/cli/cli_driver.h"

namespace zelmor::clitest {
namespace {

using nlohmann::json;
constexpr double kPi = 3.14159265358979323846;

struct Tone {
  double frequency, amplitude, phase;  // Hz, sample units, degrees of a sine
};

struct ToneCase {
  const char* name;
  int rate;
  double seconds;
  std::vector<Tone> tones;  // the first is the fundamental, the rest its multiples
  double thd_percent;
  size_t blocks = 1;  // transforms the window is cut into
};

void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.name; }

// The goals of the refined reading.
constexpr double kAmplitudeShare = 1e-3, kFrequencyShare = 1e-4, kPhaseDegrees = 1.0, kThdPoints = 0.1;

double PhaseDistance(double a, double b) { return std::fabs(std::remainder(a - b, 360.0)); }

std::vector<float> Synthesize(const ToneCase& c, size_t frames) {
  std::vector<float> s(frames);
  for (size_t n = 0; n < frames; ++n) {
    double v = 0.0;
    for (const Tone& t : c.tones) v += t.amplitude * std::sin(2 * kPi * t.frequency * n / c.rate + t.phase * kPi / 180);
    s[n] = static_cast<float>(v / 1000.0);  // one file unit is 1000 sample units
  }
  return s;
}

class Readings : public ::testing::TestWithParam<ToneCase> {};

TEST_P(Readings, RefinedByDefaultNearestLineWithHost) {
  const ToneCase& c = GetParam();
  Sandbox box("readings");
  const size_t frames = static_cast<size_t>(c.rate * c.seconds);
  const std::vector<float> s = Synthesize(c, frames);
  WriteWav(box.Path("t.wav"), 1, c.rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, s);
  const std::string orders = std::to_string(std::lround(c.tones.back().frequency / c.tones[0].frequency));

  RunResult run = box.Zelmor({"analyze", box.Path("t.wav"), "--orders", orders, "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  json j = json::parse(run.out);
  EXPECT_EQ(j["method"], "refined");
  ASSERT_EQ(j["blocks"].size(), c.blocks);
  int64_t covered = 0;
  for (const json& b : j["blocks"]) covered += b["frames"].get<int64_t>();
  EXPECT_EQ(covered, frames);  // the whole file, padded
  const json& h = j["channels"][0]["harmonics"];
  const Tone& f = c.tones[0];
  EXPECT_NEAR(h["fundamental"].get<double>(), f.frequency, f.frequency * kFrequencyShare);
  EXPECT_NEAR(h["fundamental_amplitude"].get<double>(), f.amplitude, f.amplitude * kAmplitudeShare);
  EXPECT_LE(PhaseDistance(h["fundamental_phase_degrees"].get<double>(), f.phase), kPhaseDegrees);
  for (const Tone& t : c.tones) {
    const size_t row = std::lround(t.frequency / f.frequency) - 1;
    SCOPED_TRACE("row " + std::to_string(row + 1));
    const json& r = h["rows"][row];
    EXPECT_NEAR(r["found"].get<double>(), t.frequency, t.frequency * kFrequencyShare);
    EXPECT_NEAR(r["amplitude"].get<double>(), t.amplitude, t.amplitude * kAmplitudeShare);
    EXPECT_LE(PhaseDistance(r["phase_degrees"].get<double>(), t.phase), kPhaseDegrees);
  }
  // With no harmonic row probed there is no distortion to read.
  if (c.tones.size() == 1 && orders == "1") {
    EXPECT_TRUE(h["thd_percent"].is_null());
  } else {
    EXPECT_NEAR(h["thd_percent"].get<double>(), c.thd_percent, kThdPoints);
  }

  // The host's method: the strongest line of the first power-of-two block,
  // unwindowed, exactly as a plain transform of those frames has it.
  run = box.Zelmor({"analyze", box.Path("t.wav"), "--orders", orders, "--json", "--host"});
  ASSERT_EQ(run.status, 0) << run.err;
  j = json::parse(run.out);
  EXPECT_EQ(j["method"], "host");
  size_t n = 1;
  while (n * 2 <= frames) n *= 2;
  EXPECT_EQ(j["fft_points"], n);
  const double step = static_cast<double>(c.rate) / n;
  double best = 0.0;
  long best_line = 0;
  for (long k = std::lround(f.frequency / step) - 2; k <= std::lround(f.frequency / step) + 2; ++k) {
    std::complex<double> sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += static_cast<double>(s[i]) * 1000.0 * std::polar(1.0, -2 * kPi * k * i / n);
    if (std::abs(sum) * 2 / n > best) best = std::abs(sum) * 2 / n, best_line = k;
  }
  const json& sp = j["channels"][0]["spectrum"];
  EXPECT_NEAR(sp["max_amplitude"].get<double>(), best, best * 1e-6);
  EXPECT_NEAR(sp["peak_frequency"].get<double>(), best_line * step, 1e-3);
  EXPECT_TRUE(sp["peak_phase_degrees"].is_null());
}

// 1 kHz at the rates the issue met, the extremes of the range, and harmonic
// sums; every tone between lines of its transform.
INSTANTIATE_TEST_SUITE_P(
    Cli, Readings,
    ::testing::Values(
        ToneCase{"sine_1k_48k", 48000, 1.0, {{1000, 800, 0}}, 0.0},
        ToneCase{"sine_1k_44k1", 44100, 1.0, {{1000, 800, 30}}, 0.0},
        ToneCase{"sine_1k_50k", 50000, 1.5, {{1000, 800, 200}}, 0.0},
        ToneCase{"sine_50_20k", 20000, 2.0, {{50, 800, 45}}, 0.0},
        ToneCase{"sine_997_8k", 8000, 1.0, {{997.3, 500, 10}}, 0.0},
        ToneCase{"sine_12k_192k", 192000, 0.7, {{12345.6, 300, 300}}, 0.0},
        ToneCase{"sum_50_150_250", 48000, 2.0, {{50, 500, 0}, {150, 300, 60}, {250, 100, 120}},
                 std::sqrt(300.0 * 300 + 100 * 100) / 5},
        ToneCase{"third_10pct_44k1", 44100, 1.0, {{1000, 800, 0}, {3000, 80, 90}}, 10.0},
        ToneCase{"third_10pct_48k", 48000, 1.0, {{1000, 800, 0}, {3000, 80, 90}}, 10.0},
        ToneCase{"third_10pct_50k", 50000, 1.0, {{1000, 800, 0}, {3000, 80, 90}}, 10.0},
        ToneCase{"second_1pct_96k", 96000, 0.5, {{1234.5, 700, 15}, {2469, 7, 250}}, 1.0},
        // Longer than one transform holds: two blocks, averaged.
        ToneCase{"two_blocks_8k", 8000, 530.0, {{211.7, 600, 75}, {423.4, 30, 10}}, 5.0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// --- counting -----------------------------------------------------------

struct PulseCase {
  const char* name;
  int high_frames;     // of each 400-frame period
  double low, high;    // levels in file units
  int harmonics;       // band limit (edge overshoot); 0 keeps the edges sharp
  double noise;        // rms noise as a share of the swing
  int shift = 0;       // frames of the period skipped at the start of the file
  int marks = 50, pulses = 49;
};

void PrintTo(const PulseCase& c, std::ostream* os) { *os << c.name; }

constexpr int kRate = 10000, kPeriod = 400, kFrames = 2 * kRate;

// One period, band-limited through its own Fourier series as a low-pass
// filter would leave it (the overshoot of Gibbs at each edge).
std::vector<double> Period(const PulseCase& c) {
  std::vector<double> p(kPeriod);
  // High from frame 100 of each period: no edge at either end of the file.
  for (int i = 0; i < kPeriod; ++i) p[i] = (i >= 100 && i < 100 + c.high_frames) ? c.high : c.low;
  if (c.harmonics == 0) return p;
  std::vector<double> out(kPeriod, 0.0);
  for (int k = 0; k <= c.harmonics; ++k) {
    std::complex<double> a = 0.0;
    for (int i = 0; i < kPeriod; ++i) a += p[i] * std::polar(1.0, -2 * kPi * k * i / kPeriod);
    for (int i = 0; i < kPeriod; ++i) {
      out[i] += (k == 0 ? 1.0 : 2.0) / kPeriod * (a * std::polar(1.0, 2 * kPi * k * i / kPeriod)).real();
    }
  }
  return out;
}

class Counting : public ::testing::TestWithParam<PulseCase> {};

TEST_P(Counting, MarkerAndImpellerCountEveryPulse) {
  const PulseCase& c = GetParam();
  Sandbox box("count");
  const std::vector<double> period = Period(c);
  std::mt19937 gen(12345);
  std::uniform_real_distribution<double> uniform(-std::sqrt(3.0), std::sqrt(3.0));  // rms 1
  std::vector<float> s(2 * kFrames);
  for (int f = 0; f < kFrames; ++f) {
    const double v = period[(f + c.shift) % kPeriod] + c.noise * (c.high - c.low) * uniform(gen);
    s[2 * f] = s[2 * f + 1] = static_cast<float>(v);
  }
  WriteWav(box.Path("p.wav"), 2, kRate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, s);
  const RunResult run = box.Zelmor({"analyze", box.Path("p.wav"), "--types", "3,12", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json j = json::parse(run.out);
  // 50 periods in 2 s: 50 marks, 49 pulses after the first; 1500 a minute.
  // A file that opens inside a pulse does not count that part pulse (its
  // first interval would read short); the last edge at frame 19990 counts.
  const json& m = j["marker"];
  EXPECT_EQ(m["status"], 0);
  EXPECT_TRUE(m["level_from_span"].get<bool>());
  EXPECT_EQ(m["mark_count"], c.marks);
  EXPECT_DOUBLE_EQ(m["first_rate"].get<double>(), 1500.0);
  EXPECT_DOUBLE_EQ(m["last_rate"].get<double>(), 1500.0);
  const json& imp = j["channels"][1]["impeller"];
  EXPECT_EQ(imp["crossings"], c.pulses);
  EXPECT_NEAR(imp["pulse_rate"].get<double>(), 1500.0, 0.5);
  EXPECT_TRUE(imp["no_count_reason"].is_null());
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Counting,
    ::testing::Values(PulseCase{"square_clean", 200, -0.8, 0.8, 0, 0.0},
                      PulseCase{"pulses_clean", 20, 0.0, 0.9, 0, 0.0},
                      PulseCase{"square_overshoot", 200, -0.8, 0.8, 60, 0.0},
                      PulseCase{"pulses_overshoot", 20, 0.0, 0.9, 60, 0.0},
                      PulseCase{"square_overshoot_noise", 200, -0.8, 0.8, 60, 0.05},
                      PulseCase{"pulses_overshoot_noise", 20, 0.0, 0.9, 60, 0.05},
                      PulseCase{"square_noise", 200, -0.8, 0.8, 0, 0.05},
                      PulseCase{"pulses_open_inside", 20, 0.0, 0.9, 60, 0.05, 110}),
    [](const auto& info) { return std::string(info.param.name); });

// The library's own levels count nothing on a clean square, and the report
// says why instead of showing a bare zero.
TEST(CliCounting, LibraryLevelsOnASquareSayWhyNothingCounted) {
  Sandbox box("count-auto");
  std::vector<float> s(kFrames);
  for (int f = 0; f < kFrames; ++f) s[f] = (f % kPeriod) < 200 ? 0.8f : -0.8f;
  WriteWav(box.Path("sq.wav"), 1, kRate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, s);
  RunResult run = box.Zelmor({"analyze", box.Path("sq.wav"), "--types", "12", "--levels", "auto"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("impeller counted nothing: no sample above the count threshold 800 su"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("counting levels: the library's own"), std::string::npos);
  run = box.Zelmor({"analyze", box.Path("sq.wav"), "--types", "12"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The file opens inside a pulse, which is not counted: 49 edges follow.
  EXPECT_NE(run.out.find("impeller: 48 pulses after the first"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("levels -400 su (arm) and 400 su (count)"), std::string::npos);
  EXPECT_NE(run.out.find("counting levels: from each channel's span"), std::string::npos);
}

// --- one JSON shape -------------------------------------------------------

// The shape of analyze's JSON, held for both of its forms: the report of a
// window and an --every row. A row of an interval is the report a --window
// of that interval prints, less the keys that describe the whole file, so
// the two cannot drift apart in a key or a type; and the keys whose type
// was once a float standing for something else (a boolean as 0.0, a count
// as 49.0) are held to their type wherever they occur.
enum class Kind { kInteger, kBoolean, kFloat };

struct KeyType {
  const char* path;  // JSON pointer, "*" for any array index
  Kind kind;         // null is allowed besides: a number that is not valid
};

const KeyType kShape[] = {
    {"/schema", Kind::kInteger},
    {"/sample_rate", Kind::kInteger},
    {"/window/start_frame", Kind::kInteger},
    {"/window/end_seconds", Kind::kFloat},
    {"/blocks/*/frames", Kind::kInteger},
    {"/fft_points", Kind::kInteger},
    {"/remove_dc", Kind::kBoolean},
    {"/channels/*/channel", Kind::kInteger},
    {"/channels/*/type", Kind::kInteger},
    {"/channels/*/statistics/status", Kind::kInteger},
    {"/channels/*/statistics/overload", Kind::kBoolean},
    {"/channels/*/statistics/rms_minus_dc", Kind::kFloat},
    {"/channels/*/harmonics/rows/*/expected", Kind::kFloat},
    {"/channels/*/harmonics/thd_percent", Kind::kFloat},
    {"/channels/*/impeller/crossings", Kind::kInteger},
    {"/channels/*/impeller/pulse_rate", Kind::kFloat},
    {"/channels/*/readings/harmonics/*/order", Kind::kInteger},
    {"/channels/*/readings/harmonics/*/found", Kind::kBoolean},
    {"/channels/*/readings/iterations", Kind::kInteger},
    {"/channels/*/readings/converged", Kind::kBoolean},
    {"/channels/*/readings/clipped_count", Kind::kInteger},
    {"/channels/*/readings/count/counted", Kind::kBoolean},
    {"/channels/*/readings/count/edges", Kind::kInteger},
    {"/channels/*/readings/count/outliers", Kind::kInteger},
    {"/channels/*/readings/count/rpm/mean", Kind::kFloat},
    {"/marker/mark_count", Kind::kInteger},
    {"/marker/threshold", Kind::kInteger},
    {"/marker/first_percent", Kind::kInteger},
    {"/marker/rising", Kind::kBoolean},
    {"/marker/level_from_span", Kind::kBoolean},
    {"/marker/first_rate", Kind::kFloat},
};

bool Matches(const std::string& pattern, const std::string& path) {
  size_t p = 0, q = 0;
  while (p < pattern.size() && q < path.size()) {
    if (pattern[p] == '*') {
      while (q < path.size() && path[q] != '/') ++q;
      ++p;
    } else if (pattern[p++] != path[q++]) {
      return false;
    }
  }
  return p == pattern.size() && q == path.size();
}

// Checks every leaf of `j` against the shape; counts the leaves each entry met.
void CheckShape(const json& j, const std::string& path, std::vector<int>& met) {
  if (j.is_object()) {
    for (const auto& [key, value] : j.items()) CheckShape(value, path + "/" + key, met);
    return;
  }
  if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) CheckShape(j[i], path + "/" + std::to_string(i), met);
    return;
  }
  for (size_t k = 0; k < std::size(kShape); ++k) {
    if (!Matches(kShape[k].path, path)) continue;
    ++met[k];
    if (j.is_null()) continue;
    switch (kShape[k].kind) {
      case Kind::kInteger: EXPECT_TRUE(j.is_number_integer()) << path << " = " << j.dump(); break;
      case Kind::kBoolean: EXPECT_TRUE(j.is_boolean()) << path << " = " << j.dump(); break;
      case Kind::kFloat: EXPECT_TRUE(j.is_number_float()) << path << " = " << j.dump(); break;
    }
  }
}

TEST(CliJson, ReportAndEveryRowHaveOneShape) {
  Sandbox box("json-shape");
  // A tone with its third harmonic, a revolution marker and impeller pulses.
  const PulseCase square{"square", 200, -0.8, 0.8, 0, 0.0}, pulses{"pulses", 20, 0.0, 0.9, 0, 0.0};
  const std::vector<double> mark = Period(square), pulse = Period(pulses);
  constexpr int kSeconds = 3;
  std::vector<float> s(3 * kSeconds * kRate);
  for (int f = 0; f < kSeconds * kRate; ++f) {
    const double t = static_cast<double>(f) / kRate;
    s[3 * f] = static_cast<float>(0.5 * std::sin(2 * kPi * 50 * t) + 0.05 * std::sin(2 * kPi * 150 * t));
    s[3 * f + 1] = static_cast<float>(mark[f % kPeriod]);
    s[3 * f + 2] = static_cast<float>(pulse[f % kPeriod]);
  }
  const std::string wav = box.Path("three.wav");
  WriteWav(wav, 3, kRate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, s);
  const std::vector<std::string> options = {"--types", "5,3,12", "--orders", "3", "--json"};

  std::vector<std::string> every = {"analyze", wav, "--every", "1"};
  every.insert(every.end(), options.begin(), options.end());
  const RunResult rows = box.Zelmor(every);
  ASSERT_EQ(rows.status, 0) << rows.err;
  std::istringstream lines(rows.out);
  std::string line;
  for (int k = 0; k < kSeconds; ++k) {
    SCOPED_TRACE("interval " + std::to_string(k));
    ASSERT_TRUE(std::getline(lines, line));
    json row = json::parse(line);
    std::vector<std::string> window = {"analyze", wav, "--window", std::to_string(k), std::to_string(k + 1)};
    window.insert(window.end(), options.begin(), options.end());
    const RunResult single = box.Zelmor(window);
    ASSERT_EQ(single.status, 0) << single.err;
    json report = json::parse(single.out);

    for (const json* j : {&row, &report}) {
      EXPECT_EQ((*j)["schema"], 1);
      std::vector<int> met(std::size(kShape), 0);
      CheckShape(*j, "", met);
      for (size_t e = 0; e < met.size(); ++e) EXPECT_GT(met[e], 0) << kShape[e].path << " is not in the output";
    }
    EXPECT_EQ(row["interval"], k);
    EXPECT_EQ(report["file"], wav);
    EXPECT_EQ(report["frames"], kSeconds * kRate);
    row.erase("interval");
    for (const char* key : {"file", "channels_in_file", "format", "frames"}) report.erase(key);
    EXPECT_EQ(row, report);
  }
  EXPECT_FALSE(std::getline(lines, line)) << "a row too many: " << line;
}

}  // namespace
}  // namespace zelmor::clitest
