// Per channel the trace of the window (minimum and maximum pixel rows per
// column, from the library's trace decimation) and its spectrum on the
// library's decade-divided frequency axis, drawn with cairo: the same drawing
// code makes the PNG and the SVG.
#pragma once

#include <string>

#include "cli/analysis.h"
#include "cli/wav_io.h"

namespace zelmor::cli {

struct PlotOptions {
  std::string out;  // .png or .svg
  int width = 1200;
  int height = 0;   // 0: 40 + 260 per channel
};

// Checks the size and the file name before any work is done.
void ValidatePlotOptions(PlotOptions& options, int channel_count);

void WritePlot(const SampleBlock& block, const AnalysisResult& result, const PlotOptions& options);

}  // namespace zelmor::cli
