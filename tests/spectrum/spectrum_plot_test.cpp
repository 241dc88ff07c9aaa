#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "tests/support/testing.h"
#include "library/zelmor.h"

using zelmor::testing::GuardedArray;

namespace {

constexpr double kStepSentinel = -999.0;
constexpr int32_t kRowSentinel = -999;

// The 400 x 200 plot with nine divisions per decade and 37 in all, on a 1 Hz
// line grid; a test changes what it needs before Run().
struct Plot {
  explicit Plot(int32_t lastLine, int32_t columns = 400)
      : columnCount(columns), lastLine(lastLine), rows(columns > 0 ? columns : 1, kRowSentinel),
        spectrum(lastLine > 0 ? lastLine + 1 : 1, 0.0) {}
  int32_t Run() {
    return AccountDataBuildSpectr(columnCount, rows.data(), height, width, axisDivisions, 9, 9, 9,
                                  9, frequencyStep, lastLine, spectrum.data(), amplitudePerPixel,
                                  step1.data(), step2.data(), step3.data(), step4.data());
  }
  std::set<int32_t> ColumnsAbove(int32_t row) const {
    std::set<int32_t> reached;
    for (int32_t x = 0; x < static_cast<int32_t>(rows.size()); ++x)
      if (rows[x] < row) reached.insert(x);
    return reached;
  }
  bool GuardsIntact() const {
    return rows.GuardsIntact() && step1.GuardsIntact() && step2.GuardsIntact() &&
           step3.GuardsIntact() && step4.GuardsIntact();
  }

  int32_t columnCount, lastLine;
  int32_t height = 200, width = 400, axisDivisions = 37;
  double frequencyStep = 1.0, amplitudePerPixel = 1.0;
  GuardedArray<int32_t> rows;
  std::vector<double> spectrum;
  GuardedArray<double> step1{1, kStepSentinel}, step2{1, kStepSentinel},
      step3{1, kStepSentinel}, step4{1, kStepSentinel};
};

}  // namespace

TEST(AccountDataBuildSpectr, FourDecadesOfAFourHundredPixelPlot) {
  Plot plot(5000);
  EXPECT_EQ(plot.Run(), 0);
  const double w = 9.0 * 400.0 / 37.0;
  EXPECT_EQ(plot.step1[0], (w + 1.0) * 1.0 / 10.0);
  EXPECT_DOUBLE_EQ(plot.step2[0], 40.0 / 37.0);
  EXPECT_DOUBLE_EQ(plot.step3[0], 4.0 / 37.0);
  EXPECT_DOUBLE_EQ(plot.step4[0], 9.0 / 370.0);  // w over the 4000 lines 1000 to 5000

  // Every column holds the floor row 199 or the empty mark 200.
  for (size_t x = 0; x < 400; ++x) ASSERT_TRUE(plot.rows[x] == 199 || plot.rows[x] == 200) << x;
  const std::set<int32_t> reached = plot.ColumnsAbove(200);
  // Decade 1 (lines 1 to 10) one column per line, line 11 opens decade 2.
  std::set<int32_t> decade1;
  for (int32_t x : reached)
    if (x < 99) decade1.insert(x);
  EXPECT_EQ(decade1, (std::set<int32_t>{9, 19, 29, 39, 49, 58, 68, 78, 88, 98}));
  EXPECT_TRUE(reached.count(99));
  // Decade 2: 90 lines a little over a pixel apart, up to column 195, where
  // decade 3 begins; decades 3 and 4 are denser than the pixels and fill
  // every column through 390, where line 4999 lands.
  int32_t inDecade2 = 0;
  for (int32_t x = 99; x <= 195; ++x) inDecade2 += reached.count(x) ? 1 : 0;
  EXPECT_EQ(inDecade2, 90);
  for (int32_t x = 195; x <= 390; ++x) EXPECT_TRUE(reached.count(x)) << x;
  for (int32_t x = 391; x < 400; ++x) EXPECT_FALSE(reached.count(x)) << x;
  EXPECT_TRUE(plot.GuardsIntact());
}

TEST(AccountDataBuildSpectr, LandingColumnsOfSingleLines) {
  // One strong line at a time shows where it lands: the decade examples, and
  // line 113, whose position adds up to just below 197 by repeated addition
  // of the step (a product would give 197).
  struct Case { int32_t lastLine, line, column; };
  for (Case c : {Case{5000, 1, 9}, Case{5000, 6, 58}, Case{5000, 10, 98}, Case{5000, 11, 99},
                 Case{5000, 113, 196}, Case{5000, 1000, 292}, Case{5000, 4999, 390},
                 Case{20000, 9999, 390}}) {
    Plot plot(c.lastLine);
    plot.spectrum[c.line] = 1000.0;
    plot.Run();
    EXPECT_EQ(plot.ColumnsAbove(199), (std::set<int32_t>{c.column})) << c.line;
    EXPECT_EQ(plot.rows[c.column], 202 - 1000) << c.line;
  }
  // LastLine 5000 stops decade 4 one line below it: line 5000 is not read.
  Plot plot(5000);
  plot.spectrum[5000] = 1000.0;
  plot.Run();
  EXPECT_TRUE(plot.ColumnsAbove(199).empty());
}

TEST(AccountDataBuildSpectr, DecadeFourStepComesFromTheLineCount) {
  Plot plot(20000);
  plot.Run();
  EXPECT_DOUBLE_EQ(plot.step4[0], 2.0 / 185.0);  // w over lines 1000 to 10000
  EXPECT_EQ(plot.step4[0], 9.0 * 400.0 / 37.0 / (10000.0 - 1000.0));
  EXPECT_EQ(*plot.ColumnsAbove(200).rbegin(), 390);

  // LastLine ends decade 3 early: decade 4 plots nothing, its step divides
  // by L4 - L3 = 0.
  Plot early(600);
  early.Run();
  EXPECT_TRUE(std::isinf(early.step4[0]));
  EXPECT_DOUBLE_EQ(early.step3[0], 4.0 / 37.0);
}

TEST(AccountDataBuildSpectr, AxisDivisionsSelectTheActiveDecades) {
  // Decade widths are divisions x width / AxisDivisions; with 18 the first
  // decade is 201 pixels, and ten additions of 20.1 fall just short of 201.
  struct Case { int32_t axis; int decades; size_t columns; int32_t last; };
  for (Case c : {Case{18, 1, 10, 200}, Case{19, 2, 100, 379}, Case{28, 3, 228, 386},
                 Case{37, 4, 295, 390}}) {
    Plot plot(5000);
    plot.axisDivisions = c.axis;
    plot.step2[0] = plot.step3[0] = plot.step4[0] = 7.0;  // earlier contents
    EXPECT_EQ(plot.Run(), 0);
    EXPECT_EQ(plot.step2[0] != 7.0, c.decades >= 2) << c.axis;
    EXPECT_EQ(plot.step3[0] != 7.0, c.decades >= 3) << c.axis;
    EXPECT_EQ(plot.step4[0] != 7.0, c.decades >= 4) << c.axis;
    const std::set<int32_t> reached = plot.ColumnsAbove(200);
    EXPECT_EQ(reached.size(), c.columns) << c.axis;
    EXPECT_EQ(*reached.rbegin(), c.last) << c.axis;
    EXPECT_TRUE(plot.GuardsIntact());
  }
}

TEST(AccountDataBuildSpectr, RowsFromTheFloorUpward) {
  // Amplitudes in pixels (amplitude / AmplitudePerPixel): row = 202 - pixels,
  // truncated toward zero, never below the floor 199.
  struct Case { double pixels; int32_t row; };
  for (Case c : {Case{0.0, 199}, Case{3.0, 199}, Case{3.5, 198}, Case{4.0, 198},
                 Case{201.5, 0}, Case{202.5, 0}, Case{203.0, -1}, Case{450.0, -248},
                 Case{std::numeric_limits<double>::infinity(), INT32_MIN}}) {
    Plot plot(5000);
    plot.amplitudePerPixel = 0.5;
    plot.spectrum[1000] = c.pixels * 0.5;  // column 292
    plot.Run();
    EXPECT_EQ(plot.rows[292], c.row) << c.pixels;
  }
  // Lines 998 to 1001 all land in column 292: the strongest one's row stays.
  for (int32_t strongest = 998; strongest <= 1001; ++strongest) {
    Plot plot(5000);
    for (int32_t i = 998; i <= 1001; ++i) plot.spectrum[i] = i == strongest ? 50.0 : 20.0 + i % 7;
    plot.Run();
    EXPECT_EQ(plot.rows[292], 152) << strongest;
  }
}

TEST(AccountDataBuildSpectr, RowsThatAreNotNumbersOrBeyondInt32SitOnTheFloor) {
  struct Case { double amplitude, perPixel; };
  for (Case c : {Case{0.0, 0.0}, Case{std::nan(""), 1.0}, Case{-1e10, 1.0}, Case{5.0, -1.0},
                 Case{1e12, -1e-3}, Case{1.0, std::nan("")}}) {
    Plot plot(5000);
    plot.amplitudePerPixel = c.perPixel;
    for (double& s : plot.spectrum) s = c.amplitude;
    EXPECT_EQ(plot.Run(), 0);
    for (int32_t x : {9, 99, 292, 390}) EXPECT_EQ(plot.rows[x], 199) << c.amplitude << " " << x;
  }
  // A zero scale over a real amplitude is infinitely tall: above the top.
  Plot plot(5000);
  plot.amplitudePerPixel = 0.0;
  plot.spectrum[1000] = 1.0;
  plot.Run();
  EXPECT_EQ(plot.rows[292], INT32_MIN);
}

TEST(AccountDataBuildSpectr, ColumnsOutsideTheArrayAreDropped) {
  for (int32_t columns : {100, 1, 0, -5}) {
    Plot plot(5000, columns);
    plot.spectrum[10] = 1000.0;  // column 98
    plot.spectrum[200] = 1000.0; // column 205
    EXPECT_EQ(plot.Run(), 0);
    if (columns == 100) {
      EXPECT_EQ(plot.rows[98], 202 - 1000);
      EXPECT_EQ(plot.rows[99], 199);
    }
    if (columns <= 0) {
      EXPECT_EQ(plot.rows[0], kRowSentinel);
    }
    EXPECT_EQ(plot.step4[0], 9.0 * 400.0 / 37.0 / 4000.0);
    EXPECT_TRUE(plot.GuardsIntact()) << columns;
  }
  // Negative divisions put decades at negative columns: dropped as well.
  Plot plot(5000);
  plot.spectrum[2] = 1000.0;
  AccountDataBuildSpectr(400, plot.rows.data(), 200, 400, 37, -9, 9, 9, 9, 1.0, 5000,
                         plot.spectrum.data(), 1.0, plot.step1.data(), plot.step2.data(),
                         plot.step3.data(), plot.step4.data());
  EXPECT_TRUE(plot.GuardsIntact());
  EXPECT_LT(plot.step1[0], 0.0);
}

TEST(AccountDataBuildSpectr, EmptyPlotRefusesAfterFillingTheColumns) {
  struct Case { int32_t width, height; };
  for (Case c : {Case{0, 200}, Case{400, 0}, Case{-1, -1}, Case{INT32_MIN, 5}}) {
    Plot plot(5000);
    plot.width = c.width;
    plot.height = c.height;
    plot.spectrum[10] = 1000.0;
    EXPECT_EQ(plot.Run(), 1);
    for (size_t x = 0; x < 400; ++x) ASSERT_EQ(plot.rows[x], c.height);
    EXPECT_EQ(plot.step1[0], kStepSentinel);
    EXPECT_EQ(plot.step2[0], kStepSentinel);
    EXPECT_TRUE(plot.GuardsIntact());
  }
}

TEST(AccountDataBuildSpectr, StepsThatPlotNothing) {
  // A step that is zero, negative, NaN or so small that the decade limits
  // leave the int32 range: every limit is INT32_MIN or negative, nothing is
  // plotted or read, and the call ends with the step cells written.
  for (double step : {0.0, -1.0, -1e-300, std::nan(""), 1e-300,
                      -std::numeric_limits<double>::infinity()}) {
    Plot plot(5000);
    plot.frequencyStep = step;
    plot.spectrum = std::vector<double>(1, 1000.0);  // line 0 only: reading line 1 is caught
    EXPECT_EQ(plot.Run(), 0) << step;
    for (size_t x = 0; x < 400; ++x) ASSERT_EQ(plot.rows[x], 200) << step;
    EXPECT_NE(plot.step4[0], kStepSentinel);
  }
  // A step above 10 leaves decade 1 empty; decade 2 starts at line 1.
  Plot coarse(5000);
  coarse.frequencyStep = 20.0;
  coarse.spectrum[1] = 1000.0;
  coarse.Run();
  EXPECT_EQ(coarse.ColumnsAbove(199), (std::set<int32_t>{
      static_cast<int32_t>((20.0 - 10.0) * (9.0 * 400.0 / 37.0) / 90.0 +
                           (9.0 * 400.0 / 37.0 + 1.0))}));
}
