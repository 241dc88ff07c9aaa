// zelmor plot: a valid PNG (or SVG) of the requested size, that ends at every allowed size and says what it draws.
#include <gtest/gtest.h>

#include <cairo.h>
#include <sndfile.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/cli/cli_driver.h"

namespace zelmor::clitest {
namespace {

// Runs the plot command on a generated recording and inspects the files it writes. The fixture
// makes a fresh recording for each test. The PNG test reads the size from the header bytes, then
// decodes the image with cairo and counts coloured pixels, so a file with a good header but no
// drawing still fails; the SVG test looks only at the text.
uint32_t BigEndian32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

class Plot : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no test plots a recording that
  // was not made.
  void SetUp() override {
    box_.UseDemoSettings();
    const RunResult gen = box_.Zelmor({"generate", "--seconds", "2", "--ramp", "--out", box_.Path("g.wav")});
    ASSERT_EQ(gen.status, 0) << gen.err;
  }
  Sandbox box_{"plot"};
};

TEST_F(Plot, WritesAPngOfTheRequestedSize) {
  struct Size {
    int width, height;
  };
  for (const Size s : {Size{900, 500}, Size{1600, 260}}) {
    const std::string png = box_.Path("p" + std::to_string(s.width) + ".png");
    const RunResult run = box_.Zelmor({"plot", box_.Path("g.wav"), "--out", png, "--width",
                                 std::to_string(s.width), "--height", std::to_string(s.height)});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string bytes = ReadFile(png);
    // 33 bytes are the 8-byte signature and the 25-byte IHDR chunk; the fixed offsets below stay
    // inside them.
    ASSERT_GT(bytes.size(), 33u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(bytes.substr(12, 4), "IHDR");
    // The chunk's length and type take bytes 8 to 15, so its data starts at 16 with the width,
    // then the height.
    EXPECT_EQ(BigEndian32(bytes, 16), static_cast<uint32_t>(s.width));
    EXPECT_EQ(BigEndian32(bytes, 20), static_cast<uint32_t>(s.height));

    // It decodes whole, and is not blank: the traces and spectra drew ink.
    cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(image), s.width);
    EXPECT_EQ(cairo_image_surface_get_height(image), s.height);
    cairo_surface_flush(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    size_t blue = 0, orange = 0;
    for (int y = 0; y < s.height; ++y) {
      // Rows are stride bytes apart, which may exceed four bytes per pixel times the width, so the
      // step is taken in bytes before the cast.
      const uint32_t* row = reinterpret_cast<const uint32_t*>(data + y * stride);
      for (int x = 0; x < s.width; ++x) {
        const uint32_t p = row[x];
        const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
        blue += b > 150 && r < 80;
        orange += r > 180 && g < 120 && b < 60;
      }
    }
    EXPECT_GT(blue, static_cast<size_t>(s.width));  // the traces
    EXPECT_GT(orange, 50u);                         // the spectrum lines
    cairo_surface_destroy(image);
  }
}

TEST_F(Plot, WritesAnSvgFromTheSameDrawing) {
  const RunResult run = box_.Zelmor({"plot", box_.Path("g.wav"), "--out", box_.Path("p.svg"), "--width", "800",
                               "--height", "600", "--names", "left,right"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string svg = ReadFile(box_.Path("p.svg"));
  // Searching backwards from position 0 can match only at the very start, so nothing may precede
  // the XML declaration.
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_NE(svg.find("width=\"800pt\" height=\"600pt\""), std::string::npos);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

using Json = nlohmann::json;

// Runs one plot with ZELMOR_PLOT_RECORD pointing at a file, in a child that
// is killed if it has not ended after `limit` (a hang, not a slow machine:
// the bound is many times what a plot takes under the sanitizers).
struct Recorded {
  RunResult run;
  Json record;
  bool timed_out = false;
};

Recorded PlotRecorded(const Sandbox& box, std::vector<std::string> args,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
  const std::string path = box.Path("record.json");
  std::remove(path.c_str());
  setenv("ZELMOR_PLOT_RECORD", path.c_str(), 1);
  args.insert(args.begin(), "plot");
  const int pid = box.Start(args, "plot");
  unsetenv("ZELMOR_PLOT_RECORD");
  Recorded r;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> hold(m);
    if (!cv.wait_for(hold, limit, [&] { return done; })) {
      r.timed_out = true;
      kill(pid, SIGKILL);
    }
  });
  r.run = box.Wait(pid, "plot");
  {
    std::lock_guard<std::mutex> hold(m);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  if (r.run.status == 0 && Exists(path)) r.record = Json::parse(ReadFile(path));
  return r;
}

// Channels of sines, one frequency per channel, float32 at half full scale.
std::vector<float> Sines(int channels, int rate, double seconds, double amplitude = 0.5) {
  const size_t frames = static_cast<size_t>(rate * seconds);
  std::vector<float> s(frames * channels);
  for (size_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      s[f * channels + c] = static_cast<float>(amplitude * std::sin(2 * M_PI * (50.0 + 37.0 * c) * f / rate));
    }
  }
  return s;
}

// Every label lies inside the image and clear of every other one.
void ExpectLabelsClear(const Json& record, const std::string& where) {
  const double w = record["width"], h = record["height"];
  const Json& labels = record["labels"];
  ASSERT_GT(labels.size(), 0u) << where;
  for (size_t i = 0; i < labels.size(); ++i) {
    const Json& b = labels[i]["box"];
    const double x = b[0], y = b[1], bw = b[2], bh = b[3];
    EXPECT_TRUE(x >= -0.5 && y >= -0.5 && x + bw <= w + 0.5 && y + bh <= h + 0.5)
        << where << ": " << labels[i].dump() << " leaves the image";
    EXPECT_GE(static_cast<double>(labels[i]["size"]), 8.0) << where << ": " << labels[i].dump();
    for (size_t j = 0; j < i; ++j) {
      const Json& o = labels[j]["box"];
      const double ox = o[0], oy = o[1], ow = o[2], oh = o[3];
      const double across = std::min(x + bw, ox + ow) - std::max(x, ox);
      const double down = std::min(y + bh, oy + oh) - std::max(y, oy);
      // Notes on a panel sit on their own backing, over the lines, not over other labels.
      EXPECT_FALSE(across > 1.0 && down > 1.0)
          << where << ": " << labels[i].dump() << " covers " << labels[j].dump();
    }
  }
}

// Every size the help allows ends, for every channel count and unit name,
// and no label is cut off at an edge or drawn over another: the smallest and
// largest sizes, the sizes that once ran for ever, and odd ones.
TEST(PlotSizes, EverySizeAllowedEndsWithEveryLabelInside) {
  Sandbox box("plot-sizes");
  struct Case {
    int channels, width, height;  // height 0: the default
    const char* unit;
    const char* out;
    const char* calib = "1000";  // sample units per unit: sets how long the tick values are
  };
  const std::string long_unit = "metres per second squared along the shaft's own axis of travel";
  const Case cases[] = {
      {1, 400, 130, "V", "a.png"},
      {1, 20000, 20000, "V", "b.svg"},
      {1, 12345, 131, "\u00b5m/s\u00b2", "c.png"},
      {2, 1200, 230, "", "d.png"},            // the demo's two channels at the height that hung
      {2, 1000, 560, "kPa", "e.png", "0.00001"},
      {2, 1000, 560, "Pa", "e2.png", "10000000"},
      {2, 401, 333, "long", "f.png"},
      {4, 1200, 430, "", "g.png"},
      {4, 1200, 450, "long", "h.png"},
      {4, 1200, 470, "\u6e29\u5ea6 \u00b0C", "i.png"},
      {4, 400, 0, "", "j.png"},
      {8, 777, 831, "long", "k.png"},
      {8, 20000, 830, "\u00b5m/s\u00b2", "l.png"},
      {32, 400, 3230, "V", "m.png"},
      {32, 20000, 20000, "long", "n.svg"},
  };
  for (const Case& c : cases) {
    const std::string wav = box.Path("in" + std::to_string(c.channels) + ".wav");
    if (!Exists(wav)) WriteWav(wav, c.channels, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, Sines(c.channels, 8000, 1.0));
    std::vector<std::string> args = {wav, "--out", box.Path(c.out), "--width", std::to_string(c.width)};
    if (c.height) args.insert(args.end(), {"--height", std::to_string(c.height)});
    const std::string unit = std::string(c.unit) == "long" ? long_unit : c.unit;
    if (!unit.empty()) args.insert(args.end(), {"--units", unit, "--calib", c.calib});
    args.insert(args.end(), {"--names", "Shaft bearing at the drive end horizontal \u00e9t\u00e9"});
    const std::string where = std::to_string(c.channels) + " channels at " + std::to_string(c.width) + " x " +
                              std::to_string(c.height) + ", unit \"" + unit + "\", calibration " + c.calib;
    const Recorded r = PlotRecorded(box, args);
    ASSERT_FALSE(r.timed_out) << where << ": still drawing after a minute";
    ASSERT_EQ(r.run.status, 0) << where << ": " << r.run.err;
    ASSERT_EQ(r.record["channels"].size(), static_cast<size_t>(c.channels)) << where;
    ExpectLabelsClear(r.record, where);
    std::remove(box.Path(c.out).c_str());
  }
}

// Column c of C covers frames [c F / C, (c + 1) F / C), the trace being the
// line between samples: the plain reading of that, to check the plot's spans.
std::vector<std::pair<double, double>> ReferenceSpans(const std::vector<double>& v, size_t columns) {
  const size_t frames = v.size();
  auto at = [&](double x) {
    if (x >= frames - 1) return v[frames - 1];
    const size_t i = static_cast<size_t>(x);
    return v[i] + (v[i + 1] - v[i]) * (x - i);
  };
  std::vector<std::pair<double, double>> spans;
  for (size_t c = 0; c < columns; ++c) {
    const double from = double(c) * frames / columns, to = double(c + 1) * frames / columns;
    double lo = std::min(at(from), at(to)), hi = std::max(at(from), at(to));
    for (size_t f = 0; f < frames; ++f) {
      if (f >= from && f < to) lo = std::min(lo, v[f]), hi = std::max(hi, v[f]);
    }
    spans.emplace_back(lo, hi);
  }
  return spans;
}

// Traces take every sample: a sine of exactly two cycles per column, which
// one sample per column would draw as a flat line, spans the whole swing in
// every column; slower and faster signals, and fewer frames than columns,
// match the plain reading, column by column, and neighbouring columns meet.
TEST(PlotTrace, EachColumnSpansEverySampleInIt) {
  Sandbox box("plot-trace");
  // The trace panel of a 1000 pixel plot is 457 columns wide.
  const int columns = 457;
  struct Case {
    const char* name;
    double cycles_per_column;
    int frames_per_column_x8;  // frames = columns * this / 8
    const char* scale;
    bool widened;
    double slow = 0.0;  // a second tone at this fraction of the first's frequency, 0.6 times as strong
  };
  const Case cases[] = {
      {"two cycles per column", 2.0, 8 * 64, "1000", false},
      {"many cycles per column", 7.3, 8 * 64, "1000", false},
      {"a slow sine, many columns per cycle", 0.01, 8 * 64, "1000", false},
      {"a third of a cycle per column", 1.0 / 3, 8 * 64, "1000", true},
      // Widened to the slower tone's cycle, or its troughs read as notches.
      {"a third of a cycle per column over a slower tone", 1.0 / 3, 8 * 64, "1000", true, 0.4},
      {"fewer frames than columns", 0.02, 5, "1000", false},
      {"read at --scale 1, below one sample unit", 0.01, 8 * 64, "1", false},
  };
  for (const Case& c : cases) {
    const int frames = columns * c.frames_per_column_x8 / 8;
    const int rate = 8000;
    const double amplitude = 0.5;
    std::vector<float> s(frames);
    const double f = c.cycles_per_column * columns * rate / frames;
    for (int i = 0; i < frames; ++i) {
      const double slow = 0.6 * std::sin(2 * M_PI * c.slow * f * i / rate);
      s[i] = static_cast<float>(amplitude * (std::sin(2 * M_PI * f * i / rate + 0.3) + slow) / (c.slow > 0 ? 1.6 : 1.0));
    }
    const std::string wav = box.Path("t.wav");
    WriteWav(wav, 1, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, s);
    const Recorded r = PlotRecorded(box, {wav, "--out", box.Path("t.png"), "--width", "1000", "--scale", c.scale,
                                          "--keep-dc"});
    ASSERT_EQ(r.run.status, 0) << c.name << ": " << r.run.err;
    const Json& trace = r.record["channels"][0]["trace"];
    const Json& cols = trace["columns"];
    ASSERT_EQ(cols.size(), static_cast<size_t>(columns)) << c.name;
    EXPECT_EQ(static_cast<int>(trace["widened"]) > 0, c.widened) << c.name;
    if (c.slow > 0) {
      // A widened column spans the columns within `widened` either side: a
      // whole cycle of the slower tone, and not much more.
      const double slow_cycle = 1.0 / (c.slow * c.cycles_per_column);
      const int covered = 2 * static_cast<int>(trace["widened"]) + 1;
      EXPECT_GE(covered, slow_cycle) << c.name;
      EXPECT_LE(covered, 1.5 * slow_cycle + 2) << c.name;
    }
    const double unit = std::stod(c.scale);
    std::vector<double> v(s.begin(), s.end());
    for (double& x : v) x = static_cast<float>(x * unit);  // the file's samples in sample units, as read
    const auto want = ReferenceSpans(v, columns);
    const double tolerance = 1e-6 * amplitude * unit;
    for (int k = 0; k < columns; ++k) {
      ASSERT_FALSE(cols[k].is_null()) << c.name << ", column " << k;
      EXPECT_NEAR(static_cast<double>(cols[k][0]), want[k].first, tolerance) << c.name << ", column " << k;
      EXPECT_NEAR(static_cast<double>(cols[k][1]), want[k].second, tolerance) << c.name << ", column " << k;
      if (k > 0) {
        EXPECT_LE(static_cast<double>(cols[k][0]), static_cast<double>(cols[k - 1][1]) + tolerance) << c.name << ", column " << k;
        EXPECT_GE(static_cast<double>(cols[k][1]), static_cast<double>(cols[k - 1][0]) - tolerance) << c.name << ", column " << k;
      }
    }
    if (c.cycles_per_column >= 1.0) {
      for (int k = 0; k < columns; ++k) {
        EXPECT_LT(static_cast<double>(cols[k][0]), -0.99 * amplitude * unit) << c.name << ", column " << k;
        EXPECT_GT(static_cast<double>(cols[k][1]), 0.99 * amplitude * unit) << c.name << ", column " << k;
      }
    }
  }
}

// The label that states the strongest line, and the spectrum's record.
std::string StrongestLabel(const Json& record) {
  for (const Json& l : record["labels"]) {
    const std::string role = l["role"], text = l["text"];
    if ((role == "note" || role == "flagged") && text.rfind("strongest line", 0) == 0) return text;
  }
  return "";
}

std::string AxisTitles(const Json& record) {
  std::string all;
  for (const Json& l : record["labels"]) {
    if (l["role"] == "axis") all += std::string(l["text"]) + "|";
  }
  return all;
}

// --db reads a half-full-scale sine as -6 dBFS, or as dB re one unit when
// calibrated; type 0's doubled amplitude is named on the axis; the floor
// follows --floor, else the data, below the top.
TEST(PlotDb, ScalesReferencesAndFactors) {
  Sandbox box("plot-db");
  const std::string wav = box.Path("s.wav");
  WriteWav(wav, 1, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, Sines(1, 8000, 1.0));
  struct Case {
    std::vector<std::string> options;
    const char* scale;
    const char* reads;  // in the strongest line's label
    const char* axis;   // in an axis title
    double floor;       // NaN: from the data
  };
  const Case cases[] = {
      {{"--db"}, "dBFS", "-6.0 dBFS", "amplitude [dBFS]", NAN},
      {{"--db", "--floor", "-80"}, "dBFS", "-6.0 dBFS", "amplitude [dBFS]", -80},
      {{"--db", "--units", "V", "--calib", "1000"}, "dB re 1 V", "-6.0 dB re 1 V", "amplitude [dB re 1 V]", NAN},
      {{"--db", "--types", "0"}, "dBFS", "0.0 dBFS", "2 \u00d7 peak [dBFS] (type 0)", NAN},
      {{"--types", "0"}, "sample units", "1000 sample units", "2 \u00d7 peak [sample units] (type 0)", NAN},
      {{"--types", "14"}, "sample units", "353.5 sample units", "0.707 \u00d7 peak [sample units] (type 14)", NAN},
      {{}, "sample units", "500 sample units", "amplitude [sample units]", NAN},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {wav, "--out", box.Path("s.png")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Recorded r = PlotRecorded(box, args);
    const std::string where = c.options.empty() ? "linear" : c.options[0] + " " + (c.options.size() > 1 ? c.options[1] : "");
    ASSERT_EQ(r.run.status, 0) << where << ": " << r.run.err;
    const Json& spectrum = r.record["channels"][0]["spectrum"];
    EXPECT_EQ(spectrum["scale"], c.scale) << where;
    EXPECT_NE(StrongestLabel(r.record).find(c.reads), std::string::npos) << where << ": " << StrongestLabel(r.record);
    EXPECT_NE(AxisTitles(r.record).find(c.axis), std::string::npos) << where << ": " << AxisTitles(r.record);
    const double top = spectrum["top"], floor = spectrum["floor"];
    if (!std::isnan(c.floor)) {
      EXPECT_EQ(floor, c.floor) << where;
    }
    if (std::string(c.scale).rfind("dB", 0) == 0) {
      // The line lies under the top, and the floor at least 20 dB below it.
      EXPECT_GE(top, std::stod(c.reads)) << where;
      EXPECT_LE(floor, top - 20) << where;
    }
  }
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--floor", "-80"}, {"--db", "--floor", "inf"}}) {
    std::vector<std::string> args = {"plot", wav, "--out", box.Path("bad.png")};
    args.insert(args.end(), bad.begin(), bad.end());
    const RunResult run = box.Zelmor(args);
    EXPECT_NE(run.status, 0) << bad.back();
    EXPECT_NE(run.err.find("--floor"), std::string::npos) << run.err;
    EXPECT_FALSE(Exists(box.Path("bad.png")));
  }
}

// The readings' flags reach the panel, and a number they spoil is marked
// with the flag that says why; a clean tone carries neither.
TEST(PlotFlags, FlaggedNumbersAreMarked) {
  Sandbox box("plot-flags");
  const int rate = 8000;
  struct Case {
    const char* name;
    std::function<double(int)> sample;
    int frames;
    const char* flag;  // "": none
    bool frequency_marked;
    std::vector<std::string> options = {};
    const char* heading_mark = "";  // marked in the channel's heading
    const char* reads = "";         // in the strongest line's label
  };
  const Case cases[] = {
      {"a sweep from 10 to 50 Hz", [&](int i) { const double t = double(i) / rate; return 0.5 * std::sin(2 * M_PI * (10 * t + 5 * t * t)); },
       4 * rate, "frequency changing", true},
      {"a tone with NaN samples", [&](int i) { return i % 997 == 5 ? NAN : 0.5 * std::sin(2 * M_PI * 50.0 * i / rate); }, rate,
       "non-finite samples", false},
      {"a clean tone", [&](int i) { return 0.5 * std::sin(2 * M_PI * 50.0 * i / rate); }, rate, "", false},
      // Kilohertz said as a unit, not as the axis ticks' "1.25k".
      {"a tone above a kilohertz", [&](int i) { return 0.5 * std::sin(2 * M_PI * 1250.0 * i / rate); }, rate,
       "harmonics above Nyquist", false, {}, "", "strongest line 1.25 kHz, "},
      {"a revolution marker that misses marks", [&](int i) { return i % 160 < 16 && (i < 4000 || i >= 4400) ? 0.8 : 0.0; },
       2 * rate, "outlier intervals", false, {"--types", "3"}, "rpm?"},
  };
  for (const Case& c : cases) {
    std::vector<float> s(c.frames);
    for (int i = 0; i < c.frames; ++i) s[i] = static_cast<float>(c.sample(i));
    const std::string wav = box.Path("f.wav");
    WriteWav(wav, 1, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, s);
    std::vector<std::string> args = {wav, "--out", box.Path("f.png")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Recorded r = PlotRecorded(box, args);
    ASSERT_EQ(r.run.status, 0) << c.name << ": " << r.run.err;
    std::string heading;
    for (const Json& l : r.record["labels"]) {
      if (l["role"] == "heading" && std::string(l["text"]).rfind("1. ", 0) == 0) heading = l["text"];
    }
    if (*c.heading_mark) {
      EXPECT_NE(heading.find(c.heading_mark), std::string::npos) << c.name << ": " << heading;
      EXPECT_NE(heading.find(c.flag), std::string::npos) << c.name << ": " << heading;
    } else {
      EXPECT_EQ(heading.find("?"), std::string::npos) << c.name << ": " << heading;
    }
    const Json& spectrum = r.record["channels"][0]["spectrum"];
    // The trace goes on past a non-finite sample, which is left out.
    for (const Json& column : r.record["channels"][0]["trace"]["columns"]) {
      ASSERT_FALSE(column.is_null()) << c.name;
      EXPECT_LT(std::fabs(static_cast<double>(column[1])), 801.0) << c.name;
    }
    std::string flags_drawn;
    for (const Json& l : r.record["labels"]) {
      if (l["role"] == "flag") flags_drawn += std::string(l["text"]);
    }
    const std::string label = StrongestLabel(r.record);
    if (*c.reads) {
      EXPECT_EQ(label.rfind(c.reads, 0), 0u) << c.name << ": " << label;
    }
    if (*c.flag) {
      EXPECT_NE(spectrum["flags"].dump().find(c.flag), std::string::npos) << c.name << ": " << spectrum.dump();
      EXPECT_NE(flags_drawn.find(c.flag), std::string::npos) << c.name << ": " << flags_drawn;
    } else {
      EXPECT_TRUE(spectrum["flags"].empty()) << c.name << ": " << spectrum.dump();
      EXPECT_TRUE(flags_drawn.empty()) << c.name << ": " << flags_drawn;
    }
    EXPECT_EQ(spectrum["frequency_marked"], c.frequency_marked) << c.name;
    if (c.frequency_marked) {
      // Marked, with the first flag that spoils it as the reason.
      EXPECT_NE(label.find(" Hz?"), std::string::npos) << c.name << ": " << label;
      const size_t why = label.find("(? ");
      ASSERT_NE(why, std::string::npos) << c.name << ": " << label;
      const std::string reason = label.substr(why + 3, label.size() - why - 4);
      EXPECT_NE(spectrum["flags"][0].get<std::string>().find(reason), std::string::npos) << c.name << ": " << label;
    } else if (!label.empty()) {
      EXPECT_EQ(label.find("?"), std::string::npos) << c.name << ": " << label;
    }
  }
}

}  // namespace
}  // namespace zelmor::clitest
