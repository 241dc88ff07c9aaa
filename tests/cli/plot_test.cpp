// zelmor plot: a valid PNG (or SVG) of the requested size.
#include <gtest/gtest.h>

#include <cairo.h>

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

}  // namespace
}  // namespace zelmor::clitest
