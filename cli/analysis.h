// The command's side of the readings engine: the engine's results under the
// names the printers use, and the two pieces that speak in options (the
// --window selection, where the counting levels came from).
#pragma once

#include <stdint.h>

#include <string>
#include <utility>

#include "cli/channel_config.h"
#include "cli/wav_io.h"
#include "readings/engine.h"

namespace zelmor::cli {

using HarmonicRow = readings::RowResult;
using readings::AnalysisResult;
using readings::Analyze;
using readings::BlockSpan;
using readings::ChannelResult;
using readings::MarkerResult;
using readings::MarkerStatusText;

// Frames [start, end) of the file selected by the configured window.
std::pair<int64_t, int64_t> WindowFrames(const WavInfo& info, const AnalysisConfig& cfg);

// Where the impeller and marker levels came from, for the report.
std::string LevelSourceText(const AnalysisConfig& cfg);

}  // namespace zelmor::cli
