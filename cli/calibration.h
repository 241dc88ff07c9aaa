// Calibration as people say it: the file's full scale in a physical unit and a probe or sensor ratio.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/channel_config.h"

namespace zelmor::cli {

// "10V", "2.5 mV", "100 kPa" or a bare "10": the value and the unit's name
// as written (empty for a bare number). Throws CliError naming `option`.
struct QuantityText {
  double value = 0.0;
  std::string unit;
};
QuantityText ParseQuantity(const std::string& text, const std::string& option);

// What a channel's full scale and probe say, before they become its calibration.
struct ScaleGiven {
  std::optional<QuantityText> full_scale;  // the file's ±1.0 reads this at the instrument
  std::optional<double> probe;             // the quantity is this many times what the instrument sees
};

// The channels' full scales and probes from --full-scale and --probe (one
// value for all, or one per channel), over what the config file gave.
void ReadScaleOptions(const std::string& full_scale, const std::string& probe, int channel_count,
                      std::vector<ScaleGiven>& given);

// Turns each channel's full scale and probe into its calibration, once the
// file's unit in sample units (`input_scale`) is known: scale =
// input_scale / (full scale x probe), offset 0, unit from the full scale
// unless --units names one. A calibrated channel left without a unit name
// is given "cal" (calibrated units) so that its values never read as sample
// units. `calib_given`: the channels that also got --calib or calib_scale.
void ApplyCalibration(const std::vector<ScaleGiven>& given, const std::vector<bool>& calib_given,
                      AnalysisConfig& cfg);

}  // namespace zelmor::cli
