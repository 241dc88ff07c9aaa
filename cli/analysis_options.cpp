// The analysis pieces that speak in the command's options: the --window frames and the counting levels' source.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cli/analysis.h"
#include "cli/cli_error.h"

namespace zelmor::cli {

std::pair<int64_t, int64_t> WindowFrames(const WavInfo& info, const AnalysisConfig& cfg) {
  const double duration = static_cast<double>(info.frames) / info.rate;
  const double start = cfg.window_start.value_or(0.0);
  const double end = cfg.window_end.value_or(duration);
  // The negated comparisons also refuse a NaN bound. The end may pass the duration by up to half a
  // frame, so a length typed with rounded decimals still counts as the whole recording.
  if (!(start >= 0.0) || !(end > start) || end > duration + 0.5 / info.rate) {
    char text[160];
    snprintf(text, sizeof text, "--window: %g to %g s does not lie inside the recording (0 to %.6g s)",
             start, end, duration);
    throw CliError(text);
  }
  const int64_t a = std::llround(start * info.rate);
  // An end in that last half frame can round to one frame past the file: 1.0005 s of 1000 frames
  // at 1000 Hz may give 1001, cut back to 1000.
  const int64_t b = std::min<int64_t>(std::llround(end * info.rate), info.frames);
  if (b - a < 4) throw CliError("--window: holds fewer than 4 frames");
  return {a, b};
}

std::string LevelSourceText(const AnalysisConfig& cfg) {
  const std::string marker = cfg.library_levels ? "the marker's the library's own (mid-swing)"
                                                 : "the marker's at the middle of its span";
  // Tested first because --host also sets library_levels, and levels given explicitly still win;
  // the marker's part keeps following library_levels.
  if (cfg.arm_level) return "impeller levels given by --levels; " + marker;
  if (cfg.library_levels) return "the library's own (mean and RMS of the window; the marker's mid-swing)";
  return "from each channel's span in the window (impeller at 1/4 and 3/4, marker at 1/2)";
}

}  // namespace zelmor::cli
