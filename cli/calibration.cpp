// Full scale and probe ratio into the channels' calibration scale and unit.
#include "cli/calibration.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "cli/cli_error.h"
#include "library/host_contract.h"

namespace zelmor::cli {

// strtod takes the longest number at the front and whatever follows becomes the unit, so "2.5 mV"
// gives 2.5 and "mV".
QuantityText ParseQuantity(const std::string& text, const std::string& option) {
  const char* s = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s, &end);
  // strtod also accepts "inf" and "nan", hence the finite test. Zero and negatives are refused
  // because the value later becomes a divisor.
  if (end == s || errno == ERANGE || !std::isfinite(v) || !(v > 0.0)) {
    throw CliError(option + ": \"" + text + "\" is not a positive number with an optional unit, e.g. 10V");
  }
  std::string unit(end);
  const size_t a = unit.find_first_not_of(" \t");
  unit = a == std::string::npos ? "" : unit.substr(a, unit.find_last_not_of(" \t") - a + 1);
  // "1e" or "10,5" are typing errors, not units.
  if (!unit.empty() && !(std::isalpha(static_cast<unsigned char>(unit[0])) || unit[0] == '%' ||
                         static_cast<unsigned char>(unit[0]) >= 0x80)) {
    throw CliError(option + ": \"" + text + "\": the unit must start with a letter");
  }
  return {v, unit};
}

void ReadScaleOptions(const std::string& full_scale, const std::string& probe, int channel_count,
                      std::vector<ScaleGiven>& given) {
  // Entries already present keep their values; an option left empty changes nothing, and each
  // option writes only its own field.
  given.resize(static_cast<size_t>(channel_count));
  auto per_channel = [&](const std::string& text, const std::string& option) {
    std::vector<std::string> v = SplitList(text, option);
    if (v.size() == 1) v.assign(static_cast<size_t>(channel_count), v[0]);
    if (static_cast<int>(v.size()) != channel_count) {
      throw CliError(option + ": " + std::to_string(v.size()) + " values for " + std::to_string(channel_count) +
                     " channels (give one value, or one per channel)");
    }
    return v;
  };
  if (!full_scale.empty()) {
    const auto v = per_channel(full_scale, "--full-scale");
    for (int i = 0; i < channel_count; ++i) given[i].full_scale = ParseQuantity(v[i], "--full-scale");
  }
  if (!probe.empty()) {
    const auto v = per_channel(probe, "--probe");
    for (int i = 0; i < channel_count; ++i) {
      const QuantityText q = ParseQuantity(v[i], "--probe");
      // A trailing "x" counts as a unit too, so "10x" is refused and "10" is accepted.
      if (!q.unit.empty()) throw CliError("--probe: \"" + v[i] + "\" is a ratio, without a unit");
      given[i].probe = q.value;
    }
  }
}

// Needs the channel types, units and input_scale already settled, so BuildAnalysisConfig calls it
// after the file and the options have been applied, and before Validate.
void ApplyCalibration(const std::vector<ScaleGiven>& given, const std::vector<bool>& calib_given,
                      AnalysisConfig& cfg) {
  for (size_t i = 0; i < cfg.channels.size(); ++i) {
    ChannelConfig& ch = cfg.channels[i];
    const std::string who = "channel " + std::to_string(i + 1);
    const ScaleGiven g = i < given.size() ? given[i] : ScaleGiven{};
    if (g.full_scale || g.probe) {
      if (i < calib_given.size() && calib_given[i]) {
        throw CliError("--full-scale/--probe: " + who + " also has a --calib scale; give one or the other");
      }
      // A single value given for all channels reaches the impeller channels too, and is refused
      // here.
      if (!host::IsCalibrated(ch.type)) {
        throw CliError("--full-scale/--probe: " + who + " is an impeller channel, which is never calibrated");
      }
      // Without a full scale the file's ±1.0 is taken as one unit at the instrument.
      const double full = g.full_scale ? g.full_scale->value : 1.0;
      // With an input_scale of 32768, a full scale of 10V and a probe of 10, this is 32768 / (10 x
      // 10) = 327.68 sample units per volt, so a full-scale sample stands for 100 V.
      const double scale = static_cast<double>(cfg.input_scale) / (full * g.probe.value_or(1.0));
      // The upper bound lies just below the largest float, so the narrowing that follows cannot
      // give infinity.
      if (!(std::isfinite(scale) && scale > 0.0 && scale < 3.4e38)) {
        throw CliError("--full-scale/--probe: " + who + " gives a calibration out of range");
      }
      ch.calib_scale = static_cast<float>(scale);
      ch.calib_offset = 0.0f;
      // A unit name set earlier wins. A bare number or a probe alone brings no name, and the
      // channel then falls through to "cal" below.
      if (ch.units.empty() && g.full_scale) ch.units = g.full_scale->unit;
    }
    // Channels scaled by --calib or the config file pass through here as well. A scale of exactly
    // 1 with offset 0 leaves values equal to sample units, so the name stays empty and ChannelUnit
    // reports "sample units".
    const bool calibrated = ch.calib_scale != 1.0f || ch.calib_offset != 0.0f;
    if (calibrated && ch.units.empty() && host::IsCalibrated(ch.type)) ch.units = "cal";
  }
}

}  // namespace zelmor::cli
