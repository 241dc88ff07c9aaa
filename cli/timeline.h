// Readings over time: the window of a recording cut into intervals of equal
// length, each read and analysed on its own and printed as soon as it is
// done, so memory holds one interval whatever the length of the recording.
#pragma once

#include <stdint.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cli/analysis.h"
#include "cli/channel_config.h"
#include "cli/wav_io.h"

namespace zelmor::cli {

enum class TimelineFormat { kTable, kJson, kCsv };

// Frames [start, end) of interval `index`: `length` frames each from
// `first`, the last one shorter when the window does not divide evenly (and
// left out when it holds fewer than 4 frames, too few for a spectrum).
// Computed one at a time: a short interval over a long recording has
// millions of them.
int64_t IntervalCount(int64_t first, int64_t end, int64_t length);
std::pair<int64_t, int64_t> IntervalFrames(int64_t first, int64_t end, int64_t length, int64_t index);

// One reading of one interval; empty when the interval gives none (a channel
// type without a probe, a marker that found fewer than two marks...).
struct TimelineCell {
  int channel = -1;            // 0 based; -1 for the interval's own cells and the marker's
  std::string group;           // "" for the interval, "marker", or the channel's name
  std::string quantity;        // "rms_minus_dc", "thd"...
  std::string unit;            // "s", "Hz", "%", "rpm", the channel's unit...
  std::optional<double> value;
  bool in_table = false;       // shown in the terminal table (every cell goes to CSV and JSON)
  std::optional<std::string> text;  // a text cell (the flags) instead of a number
};

// The terminal table's short name of a quantity ("THD %") and its text of a
// value: the live table on a narrow terminal lays them out its own way.
std::string TableQuantity(const std::string& quantity);
std::string TableNumber(double value);

// "Channel 1 rms_minus_dc [V]": the CSV header of a cell.
std::string CellHeader(const TimelineCell& cell);

// The columns of one interval's row, in a fixed order for the configuration:
// start, end, per channel its statistics, fundamental, THD and impeller rate,
// then the revolution rate.
std::vector<TimelineCell> TimelineRow(const AnalysisResult& result);

// Writes one interval's row as RunTimeline does; the first (index 0) comes
// after the header. For readers of other sources than a file.
void PrintTimelineRow(TimelineFormat format, int64_t index, const AnalysisResult& result, std::ostream& out);

// Reads and analyses every interval of `seconds` in the configured window and
// writes one row each, in order. Returns the number of rows. `jobs`: how many
// intervals are analysed at once (0: one per core, fewer for long intervals);
// the output is the same, byte for byte, whatever it is.
int64_t RunTimeline(const WavInfo& info, const AnalysisConfig& cfg, double seconds, TimelineFormat format,
                    std::ostream& out, int jobs = 0);

}  // namespace zelmor::cli
