// Per channel the trace of the window (each pixel column's minimum and
// maximum of every sample in it) and its spectrum on the library's
// decade-divided frequency axis, in amplitude or in dB, with the readings'
// flags beside the numbers they spoil; drawn with cairo and Pango, so that
// the same drawing code makes the PNG and the SVG.
#pragma once

#include <optional>
#include <string>

#include "cli/analysis.h"
#include "cli/wav_io.h"

namespace zelmor::cli {

struct PlotOptions {
  std::string out;     // .png or .svg, or "-" for standard output
  std::string format;  // "png" or "svg"; empty: from out's ending (PNG for "-")
  int width = 1200;
  int height = 0;   // 0: 30 + 260 per channel
  bool db = false;  // spectrum in dB: re full scale, or re one unit when calibrated
  std::optional<double> floor_db;  // lowest dB drawn; unset: chosen from the data
};

// Checks the size, the file name and format and the dB options before any
// work is done; settles the format.
void ValidatePlotOptions(PlotOptions& options, int channel_count);

// With ZELMOR_PLOT_RECORD set to a file name, what was drawn is also written
// there as JSON: every label (its text, size, box, and whether it was cut
// short), each trace's column spans and each spectrum's scale and flags. The
// tests read it; nothing else depends on it.
void WritePlot(const SampleBlock& block, const AnalysisResult& result, const PlotOptions& options);

}  // namespace zelmor::cli
