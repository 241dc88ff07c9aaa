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

#include "readings/engine_config.h"

namespace zelmor::cli {

// The configuration is the readings engine's own plain data.
using readings::AnalysisConfig;
using readings::ChannelConfig;
using readings::Method;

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
