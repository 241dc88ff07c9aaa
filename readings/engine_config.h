// What the engine is told about each channel and about the run: plain data,
// filled by the command from its options and configuration file, or by any
// other caller directly.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace zelmor::readings {

struct ChannelConfig {
  std::string name;
  int32_t type = 5;          // an ordinary channel whose spectrum shows peak amplitudes
  int32_t range = 0;         // range code 0: overload above 10000 sample units
  float calib_scale = 1.0f;  // sample units per physical unit
  float calib_offset = 0.0f; // sample units
  std::optional<double> fundamental;  // Hz; unset: the spectrum's strongest line
  std::vector<double> harmonics;      // Hz; empty: whole multiples of the fundamental
  float impeller_slope = 1.0f;        // value = pulse frequency * slope + intercept
  float impeller_intercept = 0.0f;
  std::string units;                  // name of the calibrated unit; empty: sample units
};

// How the spectrum is read. Refined: the whole window, windowed, each line
// read between lines from its neighbours. Host: the first power-of-two block,
// rectangular, the nearest line, as the host's own screen shows it.
enum class Method { kRefined, kHost };

struct AnalysisConfig {
  std::vector<ChannelConfig> channels;  // one per channel of the recording
  bool remove_dc = true;
  int orders = 10;                      // harmonic rows when none are listed
  float input_scale = 1000.0f;          // sample units per unit of the file
  std::optional<double> window_start;   // seconds
  std::optional<double> window_end;     // seconds
  double nominal_rate = 3000.0;         // revolutions per minute counted as 100 %
  int32_t dead_zone = 0;                // frames skipped after each revolution mark
  int32_t min_swing = 0;                // smallest marker swing accepted, sample units
  std::optional<int32_t> arm_level;     // impeller levels; unset: computed from the window
  std::optional<int32_t> count_threshold;
  // Impeller and marker levels: given (the two above), the library's own
  // automatic ones, or else chosen from each channel's span in the window.
  bool library_levels = false;
  Method method = Method::kRefined;
  // Each channel's amplitude spectrum is kept in the result for the plot;
  // callers that print only the readings save its memory.
  bool keep_spectrum = true;
};

}  // namespace zelmor::readings
