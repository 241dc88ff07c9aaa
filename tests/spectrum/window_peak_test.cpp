#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "spectrum/window_peak.h"
#include "tests/support/testing.h"

using zelmor::FindWindowPeak;
using zelmor::testing::GuardedArray;

TEST(FindWindowPeak, WindowRunsFromWBelowMinusOneToWAboveMinusOne) {
  // One lit line per case; it is found exactly when it lies in the window.
  struct Case { int32_t expected, half, lineCount, lit; bool found; };
  for (Case c : {Case{50, 25, 200, 24, true}, Case{50, 25, 200, 23, false},
                 Case{50, 25, 200, 74, true}, Case{50, 25, 200, 75, false},
                 Case{50, 25, 200, 50, true},
                 // W = 0: only the line just below the expected one.
                 Case{10, 0, 200, 9, true}, Case{10, 0, 200, 10, false},
                 Case{10, 0, 200, 8, false},
                 // Clipped at line 0 and at LineCount.
                 Case{3, 10, 200, 0, true}, Case{150, 25, 160, 159, true},
                 Case{150, 25, 160, 160, false},
                 // Empty windows: negative or indefinite half width, no lines.
                 Case{10, -1, 200, 9, false}, Case{10, INT32_MIN, 200, 9, false},
                 Case{INT32_MAX, INT32_MIN, 200, 199, false}, Case{10, 5, 0, 9, false},
                 Case{10, 5, -3, 9, false}}) {
    std::vector<double> spectrum(220, 0.0);
    spectrum[c.lit] = 2.5;
    float cell = 0.0f;
    const int32_t line = FindWindowPeak(c.expected, c.half, c.lineCount, spectrum.data(), &cell);
    EXPECT_EQ(line, c.found ? c.lit : c.expected) << c.expected << " " << c.half << " " << c.lit;
    EXPECT_EQ(cell, c.found ? 2.5f : 0.0f);
  }
}

TEST(FindWindowPeak, ComparesAgainstTheNarrowedCell) {
  // Line 20 narrows to 1.0f; line 21 is weaker than line 20 but stronger
  // than the narrowed value, so it takes over. Line 22 ties the cell exactly
  // and does not: ties go to the lower line.
  std::vector<double> spectrum(40, 0.0);
  spectrum[20] = 1.00000001;
  spectrum[21] = 1.000000005;
  spectrum[22] = static_cast<double>(static_cast<float>(1.000000005));
  float cell = 0.0f;
  EXPECT_EQ(FindWindowPeak(21, 5, 40, spectrum.data(), &cell), 21);
  EXPECT_EQ(cell, 1.0f);

  // The cell's own value is the bar to clear: nothing clears it, so the
  // expected line comes back and the cell is unchanged. NaN lines never win.
  spectrum[19] = std::nan("");
  float high = 3.0f;
  EXPECT_EQ(FindWindowPeak(21, 5, 40, spectrum.data(), &high), 21);
  EXPECT_EQ(high, 3.0f);
}

TEST(FindWindowPeak, ReadsOnlyTheClippedWindow) {
  GuardedArray<double> spectrum(30, 1e300);
  for (size_t i = 0; i < 30; ++i) spectrum[i] = static_cast<double>(i % 7);
  float cell = 0.0f;
  // Lines 17 to 29: 20 and 27 both hold 6, the guards beyond hold 1e300.
  EXPECT_EQ(FindWindowPeak(28, 10, 30, spectrum.data(), &cell), 20);
  EXPECT_EQ(cell, 6.0f);
  cell = 0.0f;
  EXPECT_EQ(FindWindowPeak(1, 10, 30, spectrum.data(), &cell), 6);  // lines 0..10
}
