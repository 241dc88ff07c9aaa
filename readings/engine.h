// The analysis engine: one block of a recording in, each channel's readings
// out, as `zelmor analyze`, `plot`, `monitor` and `--every` report them.
//
//   Analyze(block, config) -> AnalysisResult
//     per channel: the library's statistics; the spectrum (refined: windowed
//     blocks read between lines; host: the first power-of-two block as the
//     host's screen shows it); the harmonic rows; and, refined only, the fit
//     and the layer's counter (ChannelResult::reading). Marker and impeller
//     counts through the acquisition exports. Throws Error when the library
//     refuses a transform. No files, no options, no printing.
//   MarkerStatusText(status): the marker export's status as words.
#pragma once

#include <stdint.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "readings/analysis.h"
#include "readings/engine_config.h"
#include "readings/recording.h"
#include "readings/window.h"

namespace zelmor::readings {

struct RowResult {
  double expected = 0.0;               // Hz
  double amplitude = 0.0;              // strongest line in the row's window
  std::optional<double> found;         // Hz, when that line is above 1
  std::optional<int32_t> phase;        // degrees, when that line is above 1
  std::optional<double> phase_degrees;  // the same unrounded (refined method)
  bool amplitude_valid = true;          // false: the fit read no level here (flags say why)
};

struct ChannelResult {
  int index = 0;  // library channel number, 0 based
  ChannelConfig config;
  int32_t stats_status = 0;
  float first = 0, last = 0, max = 0, min = 0, peak = 0, mean = 0, rms = 0, dc_offset = 0;
  bool overload = false;
  double ac_rms = 0.0;  // root mean square about the mean, in the statistics' unit
  // The readings of the spectrum; in the refined method read between lines
  // and over every block of the window (amplitudes and frequencies averaged,
  // phases from the first block, relative to the window's start).
  int32_t spectrum_status = 0;
  double max_amplitude = 0.0;
  std::optional<double> peak_frequency;
  std::optional<int32_t> peak_phase;
  std::optional<double> peak_phase_degrees;
  double dc_level = 0.0;
  // Harmonic probe (only for the type codes the probe takes).
  bool probed = false;
  double fundamental = 0.0;
  double fundamental_amplitude = 0.0;
  // False where the fit marks the number not valid: it is shown as such.
  bool fundamental_valid = true, fundamental_amplitude_valid = true;
  std::optional<int32_t> fundamental_phase;
  std::optional<double> fundamental_phase_degrees;
  std::vector<RowResult> harmonics;
  std::optional<double> thd_percent;
  // Impeller channels (type 12).
  std::optional<int32_t> crossings;
  std::optional<float> pulse_rate;      // pulses per minute
  std::optional<float> impeller_value;
  std::optional<int32_t> arm_level, count_threshold;  // levels used, when known
  std::string no_count_reason;                        // set when nothing was counted
  // Kept for the plot (the mean over the blocks in the refined method).
  std::vector<double> spectrum;
  // The default method's readings of the whole window: the fit for probed
  // channels (its numbers also fill the harmonic fields above), the counter
  // for marker and impeller channels. Unset under --host.
  std::optional<readings::ChannelReading> reading;
};

struct MarkerResult {
  int32_t status = 0;
  std::optional<int> channel;  // 0 based
  int32_t mark_count = 0;
  int32_t threshold = 0;
  bool rising = true;
  double first_rate = 0.0, last_rate = 0.0;  // revolutions per minute
  int32_t first_percent = 0, last_percent = 0;
  std::vector<double> interval_rates;
  bool level_from_span = false;  // threshold and polarity chosen from the channel's span
  float span_min = 0.0f, span_max = 0.0f;
  int32_t scan_start = 0;  // first frame of the window scanned for marks
};

struct AnalysisResult {
  WavInfo info;
  AnalysisConfig config;
  int64_t window_start = 0, window_end = 0;  // frames of the file
  int32_t fft_points = 0;
  double frequency_step = 0.0;
  int32_t line_count = 0;  // lines 1 to line_count - 1 carry amplitudes
  std::vector<BlockSpan> blocks;  // frames of the window behind the spectrum
  std::vector<ChannelResult> channels;
  std::optional<MarkerResult> marker;
  std::optional<int32_t> impeller_status;
};

// The engine's one failure: the library refused a call the engine made.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

AnalysisResult Analyze(const SampleBlock& block, const AnalysisConfig& cfg);

// Meaning of a status the acquisition exports returned, for messages.
std::string MarkerStatusText(int32_t status);

}  // namespace zelmor::readings
