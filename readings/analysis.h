// The readings of one block of interleaved channels: tone fits and pulse counts per channel, as one result and one JSON text.
//
// The block comes in sample units; each channel's setup says how its values
// are calibrated, what is read from it and in which unit. Nothing here reads
// files or parses command lines: the command and the C entry both hand a block
// in and print what comes back through ReadingsJson, so that they agree.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "readings/counting.h"
#include "readings/tones.h"

namespace zelmor::readings {

// What a channel is read as, from the host's type codes.
enum class ChannelKind { kTones, kMarker, kImpeller, kNone };

// Type code 3 is a revolution marker, 12 an impeller; the codes the harmonic
// probe takes are read as tones; any other code only gets its statistics.
ChannelKind KindOfType(int32_t type);

struct ChannelSetup {
  int32_t type = 5;
  // Calibrated value = (sample - offset) / scale; impeller channels stay in
  // sample units whatever is given.
  double scale = 1.0;
  double offset = 0.0;
  std::string unit;                   // of the calibrated values; empty: sample units ("su")
  std::optional<double> fundamental;  // Hz: search near it
  std::vector<double> harmonics;      // Hz, absolute rows; the first is the fundamental
  std::vector<int> orders;            // explicit harmonic orders (beside `harmonics`: ignored)
  int highest_order = 10;             // rows 2..highest_order when neither list is given
  double impeller_slope = 1.0, impeller_intercept = 0.0;
};

// Where full scale lies in sample units. An integer file clips at its codes'
// ends; a float file's ±1.0 is only a convention, values beyond are legal and
// counted apart.
struct FullScale {
  double level = 0.0;        // > 0: ±level is full scale
  bool float_samples = false;
  double clip_level = 0.0;   // integer files: the most positive code, in sample units
};

// Full scale of a recording in sample units from its sample format ("PCM
// 16-bit", "int24", "float32"): an integer format's ±2^(bits-1) codes, a float
// format's ±1.0, either `level` sample units. None for a format not named so.
std::optional<FullScale> FullScaleOf(const std::string& format, double level);

struct BlockOptions {
  double tolerance = 0.05;  // relative half-width of the search near a given fundamental
  bool remove_dc = true;
  FullScale full_scale;
  Edge edge = Edge::kAuto;
  double min_swing = 0.0;   // sample units
};

struct ChannelReading {
  int index = 0;
  ChannelKind kind = ChannelKind::kNone;
  std::string unit;      // "su" when not calibrated
  Status status = Status::kOk;       // of the tone reading
  ToneReading tones;
  std::vector<double> row_frequencies;  // the absolute rows asked for, when any
  int64_t at_full_scale = 0;       // samples at a code's end, or held at a float file's ±1.0
  int64_t beyond_full_scale = 0;   // float files: samples beyond ±1.0 of the file
  MarkerReading marker;
  ImpellerReading impeller;
};

struct BlockReading {
  double rate = 0.0;
  int64_t frames = 0;
  std::vector<ChannelReading> channels;
};

// Reads `frames` interleaved frames (sample units) of `setups.size()` channels.
BlockReading ReadBlock(const float* interleaved, int64_t frames, double rate,
                       const std::vector<ChannelSetup>& setups, const BlockOptions& options);
// The same over float64 channels laid one after the other (channel c's frame
// f at c * frames + f), read in double precision throughout the fit.
BlockReading ReadBlockPlanar(const double* planar, int64_t frames, double rate,
                             const std::vector<ChannelSetup>& setups, const BlockOptions& options);

// Flag names as the reports print them; the JSON lists these.
std::vector<std::string> FlagNames(const ChannelReading& c);

// One channel's readings as JSON: numbers that are not valid are null and
// the flags say why.
nlohmann::ordered_json ChannelJson(const ChannelReading& c);
nlohmann::ordered_json ReadingsJson(const BlockReading& r);

// Setups and options from a JSON text (the C entry's and Python's form):
// {"remove_dc", "tolerance", "full_scale", "float_samples", "clip_level",
//  "format" (a sample format as FullScaleOf reads it: float_samples and
//  clip_level from it and "full_scale", unless they are given),
//  "edge": "auto|rising|falling", "min_swing",
//  "channels": [{"type", "scale", "offset", "unit", "fundamental",
//                "harmonics": [Hz], "orders": [k], "highest_order",
//                "impeller_slope", "impeller_intercept"}]}
// A missing "channels" gives `channel_count` default channels. Returns ""
// or the fault, naming the key; nothing is thrown.
std::string ParseOptions(const std::string& text, int channel_count, std::vector<ChannelSetup>* setups,
                         BlockOptions* options);

}  // namespace zelmor::readings
