// What the analysis needs to know about each acquired channel, and about the
// run, gathered from a small JSON file and the command's options (options
// win). Everything here is plain data; the checks name the option at fault,
// or the file, line and key.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmor::cli {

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
  // The config file's "full_scale" ("10V" or a number) and "probe": made into
  // calib_scale and units once the file's scale is known.
  std::optional<std::string> full_scale;
  std::optional<double> probe;
  bool calib_given = false;           // calib_scale or calib_offset in the config file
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

// Options as typed on the command line. The per-channel lists are
// comma-separated: one value for every channel, or one value per channel.
struct AnalysisOptions {
  std::string config_file;
  std::string names, types, ranges, calib, fundamental, harmonics, impeller, levels, units;
  std::string full_scale, probe;  // per channel: "10V", and the probe's ratio
  bool host = false;
  bool allow_truncated = false;  // read a WAV cut short as far as it goes
  std::optional<bool> keep_dc;
  std::optional<int> orders;
  std::optional<double> scale;
  std::vector<double> window;  // empty or {start, end}
  std::optional<double> nominal_rate;
  std::optional<int32_t> dead_zone;
  std::optional<int32_t> min_swing;
};

// Builds the configuration for a recording of `channel_count` channels: the
// defaults, then the JSON file, then the options.
AnalysisConfig BuildAnalysisConfig(const AnalysisOptions& options, int channel_count);

// The unit a channel's calibrated readings are in: its --units name, or
// sample units; impeller channels are never calibrated, so always the latter.
std::string ChannelUnit(const ChannelConfig& channel);

// A channel's name or unit (or any text the user gave) as a terminal, a text
// report, a CSV file or a plot shows it: control characters (C0, DEL and the
// C1 range U+0080 to U+009F) and bytes that are not UTF-8 become visible
// escapes (\n, \t, \x1b, \u009b), so no name can move the cursor, clear the
// screen or break a line; other UTF-8 text is kept as it is. JSON escapes for
// itself and takes the names as they are.
std::string DisplayText(std::string_view text);

// Splits "a,b,c" (empty parts are errors); used for every list option.
std::vector<std::string> SplitList(const std::string& text, const std::string& option);
double ParseReal(const std::string& text, const std::string& option);
int32_t ParseInt(const std::string& text, const std::string& option);

}  // namespace zelmor::cli
