// Amplitude spectrum mapped onto the pixel columns of a plot whose frequency
// axis is split into up to four linear decades (a stepwise logarithmic axis).
#include "library/host_contract.h"
#include "library/numeric.h"
#include "library/zelmor.h"

namespace {

using zelmor::TruncToInt32;

struct Plot {
  int32_t columnCount;
  int32_t* columnRows;
  int32_t plotHeight;
  const double* amplitudeSpectrum;
  double amplitudePerPixel;
};

// Rows count down from the top; a line must exceed three pixels of amplitude
// to rise above the floor, and strong lines may go above the top (negative).
// PlotHeight + 2 is formed in float64 so no int32 sum can wrap.
int32_t RowOf(const Plot& plot, int64_t line) {
  const double y = static_cast<double>(plot.plotHeight) + 2.0 -
                   plot.amplitudeSpectrum[line] / plot.amplitudePerPixel;
  // A row that would truncate to PlotHeight - 1 or more sits on the floor. The
  // test is made before truncating: a row beyond the int32 range (a negative
  // amplitude, a negative scale) or not a number (a zero amplitude over a zero
  // scale, a NaN line) would otherwise take the indefinite INT32_MIN and be
  // drawn above the top, as the strongest line of all.
  if (!(y < static_cast<double>(plot.plotHeight))) return plot.plotHeight - 1;
  return TruncToInt32(y);
}

// A column keeps the row of its strongest line. Columns outside the host's
// array are dropped: the decade widths come from the divisions and may reach
// past ColumnCount, or be negative or not a number.
void PlotLine(const Plot& plot, int64_t line, double position) {
  const int32_t x = TruncToInt32(position);
  if (x < 0 || x >= plot.columnCount) return;
  const int32_t y = RowOf(plot, line);
  if (plot.columnRows[x] > y) plot.columnRows[x] = y;
}

// Highest line of a decade: its end frequency in lines, never past LastLine.
// A quotient beyond int32 (a tiny, zero or NaN step) truncates to INT32_MIN,
// which ends the decade before its first line.
int32_t DecadeEnd(double endFrequency, double frequencyStep, int32_t lastLine) {
  const int32_t line = TruncToInt32(endFrequency / frequencyStep);
  return line > lastLine ? lastLine : line;
}

}  // namespace

// ColumnRows: entries 0 to ColumnCount - 1 written (none when ColumnCount <= 0).
// AmplitudeSpectrum: lines 1 to at most LastLine read, only those whose column
//   lies inside ColumnRows.
// DecadeStep1: written unless the result is 1; DecadeStep2 to DecadeStep4
//   written only when their decade is active.
ZELMOR_EXPORT(int32_t) AccountDataBuildSpectr(
    int32_t ColumnCount, int32_t* ColumnRows, int32_t PlotHeight, int32_t PlotWidth,
    int32_t AxisDivisions, int32_t DecadeDivisions1, int32_t DecadeDivisions2,
    int32_t DecadeDivisions3, int32_t DecadeDivisions4, double FrequencyStep,
    int32_t LastLine, const double* AmplitudeSpectrum, double AmplitudePerPixel,
    double* DecadeStep1, double* DecadeStep2, double* DecadeStep3, double* DecadeStep4) {
  for (int32_t x = 0; x < ColumnCount; ++x) ColumnRows[x] = PlotHeight;
  if (PlotWidth < 1 || PlotHeight < 1) return zelmor::host::spectrum_plot::kNoPlot;

  const double width = static_cast<double>(PlotWidth);
  const double divisions = static_cast<double>(AxisDivisions);
  const double t = static_cast<double>(DecadeDivisions1) * width / divisions + 1.0;
  const double w = static_cast<double>(DecadeDivisions2) * width / divisions;
  const double a = static_cast<double>(DecadeDivisions3) * width / divisions;
  const double m = static_cast<double>(DecadeDivisions4) * width / divisions;

  const int32_t last1 = DecadeEnd(10.0, FrequencyStep, LastLine);
  const int32_t last2 = DecadeEnd(100.0, FrequencyStep, LastLine);
  const int32_t last3 = DecadeEnd(1000.0, FrequencyStep, LastLine);
  const int32_t last4 = DecadeEnd(10000.0, FrequencyStep, LastLine);

  const Plot plot{ColumnCount, ColumnRows, PlotHeight, AmplitudeSpectrum, AmplitudePerPixel};
  // The line index runs on through the decades; 64 bits so that a limit of
  // INT32_MAX still ends the loop. Positions advance by repeated addition of
  // the step; recomputing each as a product would round into other columns.
  int64_t i = 1;

  const double step1 = t * FrequencyStep / 10.0;
  *DecadeStep1 = step1;
  double p = step1;  // decade 1 starts at frequency 0, so line 1 is one step in
  for (; i <= last1; ++i) {
    PlotLine(plot, i, p);
    p = p + step1;
  }

  if (AxisDivisions >= 19) {
    const double step2 = w * FrequencyStep / 90.0;
    *DecadeStep2 = step2;
    p = (static_cast<double>(i) * FrequencyStep - 10.0) * w / 90.0 + t;
    for (; i <= last2; ++i) {
      PlotLine(plot, i, p);
      p = p + step2;
    }
  }

  if (AxisDivisions >= 28) {
    const double step3 = a * FrequencyStep / 900.0;
    *DecadeStep3 = step3;
    p = (static_cast<double>(i) * FrequencyStep - 100.0) * a / 900.0 + w + t;
    for (; i <= last3; ++i) {
      PlotLine(plot, i, p);
      p = p + step3;
    }
  }

  if (AxisDivisions >= 37) {
    // From the line count, not the frequency span, so the lines present fill
    // the decade's width also when LastLine ends the spectrum early. Formed
    // in float64: the int32 difference of two limits can overflow.
    const double step4 = m / (static_cast<double>(last4) - static_cast<double>(last3));
    *DecadeStep4 = step4;
    p = (static_cast<double>(i) * FrequencyStep - 1000.0) * m / 9000.0 + a + w + t;
    for (; i < last4; ++i) {  // line L4 itself is not plotted
      PlotLine(plot, i, p);
      p = p + step4;
    }
  }
  return zelmor::host::kDone;
}
