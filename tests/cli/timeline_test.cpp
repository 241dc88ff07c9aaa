// zelmor analyze --every over an hour of 48 kHz x 8 channels: one row per
// interval, the readings of the intervals that hold signal, and a resident
// size bounded by the interval, not by the 5.5 GB the recording is as floats.
// (The sanitizer tree runs two minutes of it; see below.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/cli/cli_driver.h"

namespace zelmor::clitest {
namespace {

#ifdef ZELMOR_SANITIZED
// Under the sanitizers every step is many times slower and freed memory is
// held in quarantine by design: two minutes, and no bound on the resident size.
constexpr int kSeconds = 120;
constexpr bool kCheckResident = false;
#else
constexpr int kSeconds = 3600;
constexpr bool kCheckResident = true;
#endif
constexpr int kRate = 48000, kChannels = 8, kEvery = 10;
constexpr int kRows = kSeconds / kEvery, kMid = kRows * 5 / 9, kLast = kRows - 1;
constexpr int64_t kIntervalFrames = int64_t{kRate} * kEvery;
// 187.5 Hz is line 1024 of the 2^18-point transform of a 10 s interval, and
// 1875 whole periods of it: every method reads it on its line.
constexpr double kBase = 187.5;

void Put16(std::string& b, int v) { b += char(v & 0xFF), b += char((v >> 8) & 0xFF); }
void Put32(std::string& b, uint32_t v) { Put16(b, v & 0xFFFF), Put16(b, v >> 16); }

// The signal of interval row `k` (factor r = 1, 2, 3 for the rows that hold
// one): channels 1 to 6 sines of r x 1000 x c at c x 187.5 Hz (channel 1 with
// a 10 % third harmonic), channel 7 a revolution mark every 960 frames (3000
// rpm), channel 8 impeller pulses 40 frames high in every 480 (6000 a minute).
std::string IntervalBytes(int r) {
  std::string b;
  b.reserve(static_cast<size_t>(kIntervalFrames) * kChannels * 2);
  for (int64_t f = 0; f < kIntervalFrames; ++f) {
    for (int c = 0; c < 6; ++c) {
      const double a = 1000.0 * r * (c + 1), w = 2 * M_PI * kBase * (c + 1) * f / kRate;
      double v = a * std::sin(w);
      if (c == 0) v += 0.1 * a * std::sin(3 * w);
      Put16(b, static_cast<int>(std::lround(v)));
    }
    Put16(b, f % 960 < 3 ? 20000 : 0);
    Put16(b, f % 480 < 40 ? 20000 : 0);
  }
  return b;
}

std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  if (!line.empty() && line.back() == sep) out.push_back("");
  return out;
}

TEST(CliTimeline, AnHourAtEightChannelsInBoundedMemory) {
  Sandbox box("timeline");
  const std::string wav = box.Path("hour.wav");
  {
    // PCM 16-bit, written sparse: the header, then only the rows that hold a
    // signal; the rest of the hour reads as silence without taking disk.
    const int64_t data = int64_t{kRate} * kSeconds * kChannels * 2;
    std::string h = "RIFF";
    Put32(h, static_cast<uint32_t>(36 + data));
    h += "WAVEfmt ";
    Put32(h, 16), Put16(h, 1), Put16(h, kChannels), Put32(h, kRate), Put32(h, kRate * kChannels * 2);
    Put16(h, kChannels * 2), Put16(h, 16);
    h += "data";
    Put32(h, static_cast<uint32_t>(data));
    const int fd = open(wav.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, h.data(), h.size()), static_cast<ssize_t>(h.size()));
    ASSERT_EQ(ftruncate(fd, 44 + data), 0);
    for (const auto& [row, r] : {std::pair{0, 1}, std::pair{kMid, 2}, std::pair{kLast, 3}}) {
      const std::string bytes = IntervalBytes(r);
      const off_t at = 44 + static_cast<off_t>(row) * kIntervalFrames * kChannels * 2;
      ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    }
    close(fd);
  }

  const RunResult run = box.Zelmor({"analyze", wav, "--every", std::to_string(kEvery), "--csv", "--scale", "32768",
                                    "--types", "5,5,5,5,5,5,3,12", "--levels", "5000:15000", "--units", "mV"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");  // not a terminal: no bar
  // Reading the whole hour would take 5.5 GB; one interval is 15 MB of floats.
  if (kCheckResident) {
    EXPECT_LT(run.peak_rss_kib, 256 * 1024) << "peak resident " << run.peak_rss_kib << " KiB";
  }
  EXPECT_GT(run.peak_rss_kib, 0);

  std::vector<std::string> lines = Split(run.out, '\n');
  ASSERT_FALSE(lines.empty());
  if (lines.back().empty()) lines.pop_back();
  ASSERT_EQ(lines.size(), 1u + kSeconds / kEvery);
  std::map<std::string, size_t> column;
  const std::vector<std::string> header = Split(lines[0], ',');
  for (size_t i = 0; i < header.size(); ++i) column[header[i]] = i;
  auto cell = [&](int row, const std::string& name) -> std::string {
    EXPECT_TRUE(column.count(name)) << name;
    const std::vector<std::string> cells = Split(lines[1 + row], ',');
    EXPECT_EQ(cells.size(), header.size()) << "row " << row;
    return column.count(name) && column[name] < cells.size() ? cells[column[name]] : std::string("?");
  };
  auto value = [&](int row, const std::string& name) { return std::stod(cell(row, name)); };

  for (const auto& [row, r] : {std::pair{0, 1}, std::pair{kMid, 2}, std::pair{kLast, 3}}) {
    SCOPED_TRACE("row " + std::to_string(row));
    EXPECT_DOUBLE_EQ(value(row, "start [s]"), row * kEvery);
    EXPECT_DOUBLE_EQ(value(row, "end [s]"), (row + 1) * kEvery);
    for (int c = 1; c < 6; ++c) {
      const std::string ch = "Channel " + std::to_string(c + 1) + " ";
      const double a = 1000.0 * r * (c + 1);
      EXPECT_NEAR(value(row, ch + "peak [mV]"), a, 1.0) << ch;
      // The library sums squares in float32 over 480000 frames: a few parts in 10^4.
      EXPECT_NEAR(value(row, ch + "rms_minus_dc [mV]"), a / std::sqrt(2.0), a * 1e-3) << ch;
      EXPECT_NEAR(value(row, ch + "fundamental [Hz]"), kBase * (c + 1), 0.01) << ch;
      EXPECT_NEAR(value(row, ch + "fundamental_amplitude [mV]"), a, a * 1e-3) << ch;
    }
    EXPECT_NEAR(value(row, "Channel 1 thd [%]"), 10.0, 0.05);
    EXPECT_NEAR(value(row, "Channel 1 fundamental [Hz]"), kBase, 0.01);
    EXPECT_NEAR(value(row, "marker first_rate [rpm]"), 3000.0, 0.5);
    EXPECT_NEAR(value(row, "marker last_rate [rpm]"), 3000.0, 0.5);
    EXPECT_NEAR(value(row, "Channel 8 pulse_rate [per minute]"), 6000.0, 6.0);
  }
  // A silent interval between them: zero readings, and no revolution rate.
  for (int row : {1, kMid - 1, kMid + 1, kLast - 1}) {
    SCOPED_TRACE("silent row " + std::to_string(row));
    EXPECT_EQ(value(row, "Channel 3 peak [mV]"), 0.0);
    EXPECT_EQ(value(row, "Channel 8 pulse_rate [per minute]"), 0.0);
    EXPECT_EQ(cell(row, "marker last_rate [rpm]"), "");
  }

  // The same file as JSON Lines over a window that does not divide evenly:
  // the last interval is the shorter rest.
  const int at = kMid * kEvery;
  const RunResult json = box.Zelmor({"analyze", wav, "--every", "10", "--json", "--window", std::to_string(at - 5),
                                     std::to_string(at + 20), "--scale", "32768"});
  ASSERT_EQ(json.status, 0) << json.err;
  std::vector<std::string> objects = Split(json.out, '\n');
  if (!objects.empty() && objects.back().empty()) objects.pop_back();
  ASSERT_EQ(objects.size(), 3u);
  const nlohmann::json last = nlohmann::json::parse(objects[2]);
  EXPECT_EQ(last["interval"], 2);
  EXPECT_DOUBLE_EQ(last["window"]["start_seconds"].get<double>(), at + 15.0);
  EXPECT_DOUBLE_EQ(last["window"]["end_seconds"].get<double>(), at + 20.0);
  EXPECT_EQ(last["window"]["end_frame"], int64_t{at + 20} * kRate);
  // Half of the CSV's row kMid lies in the second object here.
  const nlohmann::json second = nlohmann::json::parse(objects[1]);
  EXPECT_EQ(second["channels"].size(), 8u);
  EXPECT_EQ(second["channels"][2]["units"]["values"], "sample units");
  EXPECT_NEAR(second["channels"][2]["statistics"]["peak_minus_dc"].get<double>(), 6000.0, 1.0);
}

TEST(CliTimeline, RowsOnAllCoresAreTheRowsOfOneByOne) {
  // Intervals of unlike content (a tone that steps in frequency and level,
  // a gap of silence, a non-finite sample, a marker and pulses), in every
  // format, with a rest shorter than an interval: the rows are the same
  // bytes, in the same order, whether one interval is read at a time or many.
  Sandbox box("timeline-jobs");
  const std::string wav = box.Path("steps.wav");
  constexpr int kCh = 4, kSec = 37, kR = 8000;
  std::vector<float> x(static_cast<size_t>(kCh) * kSec * kR);
  for (int64_t f = 0; f < int64_t{kSec} * kR; ++f) {
    const int s = static_cast<int>(f / kR);
    const double t = static_cast<double>(f) / kR;
    float* fr = &x[static_cast<size_t>(f) * kCh];
    fr[0] = s >= 10 && s < 13 ? 0.0f : static_cast<float>((0.1 + 0.02 * s) * std::sin(2 * M_PI * (100.0 + 7.0 * s) * t));
    fr[1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 441.0 * t) + 0.05 * std::sin(2 * M_PI * 1323.0 * t));
    fr[2] = f % 400 < 3 ? 0.9f : 0.0f;
    fr[3] = f % 160 < 20 ? 0.9f : 0.0f;
  }
  x[static_cast<size_t>(20 * kR + 17) * kCh + 1] = std::numeric_limits<float>::quiet_NaN();
  WriteWav(wav, kCh, kR, SF_FORMAT_WAV | SF_FORMAT_FLOAT, x);
  for (const char* format : {"--csv", "--json", ""}) {
    SCOPED_TRACE(format);
    std::vector<std::string> args = {"analyze", wav, "--every", "0.75", "--types", "5,5,3,12"};
    if (*format) args.push_back(format);
    std::vector<std::string> alone = args;
    alone.insert(alone.end(), {"--jobs", "1"});
    const RunResult one = box.Zelmor(alone);
    ASSERT_EQ(one.status, 0) << one.err;
    // 49 whole intervals and the rest: 50 rows, and the CSV's header.
    if (std::string(format) == "--csv") {
      EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 51);
    }
    for (const char* jobs : {"3", ""}) {
      std::vector<std::string> many = args;
      if (*jobs) many.insert(many.end(), {"--jobs", jobs});
      const RunResult all = box.Zelmor(many);
      ASSERT_EQ(all.status, 0) << all.err;
      EXPECT_TRUE(all.out == one.out) << "jobs " << (*jobs ? jobs : "all");
    }
  }
}

}  // namespace
}  // namespace zelmor::clitest
