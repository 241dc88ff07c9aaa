// zelmor plot: a valid PNG (or SVG) of the requested size, that ends at every allowed size and says what it draws.
#include <gtest/gtest.h>

#include <cairo.h>
#include <sndfile.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/cli/cli_driver.h"

namespace zelmor::clitest {
namespace {

uint32_t BigEndian32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

class Plot : public ::testing::Test {
 protected:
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
    ASSERT_GT(bytes.size(), 33u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(bytes.substr(12, 4), "IHDR");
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
  };
  const std::string long_unit = "metres per second squared along the shaft's own axis of travel";
  const Case cases[] = {
      {1, 400, 130, "V", "a.png"},
      {1, 20000, 20000, "V", "b.svg"},
      {1, 12345, 131, "\u00b5m/s\u00b2", "c.png"},
      {2, 1200, 230, "", "d.png"},            // the demo's two channels at the height that hung
      {2, 1000, 560, "kPa", "e.png"},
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
    if (!unit.empty()) args.insert(args.end(), {"--units", unit, "--calib", "1000"});
    args.insert(args.end(), {"--names", "Shaft bearing at the drive end horizontal \u00e9t\u00e9"});
    const std::string where = std::to_string(c.channels) + " channels at " + std::to_string(c.width) + " x " +
                              std::to_string(c.height) + ", unit \"" + unit + "\"";
    const Recorded r = PlotRecorded(box, args);
    ASSERT_FALSE(r.timed_out) << where << ": still drawing after a minute";
    ASSERT_EQ(r.run.status, 0) << where << ": " << r.run.err;
    ASSERT_EQ(r.record["channels"].size(), static_cast<size_t>(c.channels)) << where;
    ExpectLabelsClear(r.record, where);
    std::remove(box.Path(c.out).c_str());
  }
}

}  // namespace
}  // namespace zelmor::clitest
