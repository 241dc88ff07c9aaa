// A channel's signal set from the command line (`play --channel 1 --sine
// 1000 --level -6dBFS`), made into the generator settings that hold it.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace zelmor::cli {

struct SignalRequest {
  int channel = 0;  // 1 or 2; 0: no signal given
  std::optional<double> sine, square, saw;  // Hz
  bool noise = false;
  std::string level;       // the peak: "-6dBFS", or "2V" with full_scale
  std::string offset;      // "0.5V" with full_scale, or "0" (default)
  std::optional<double> phase;  // degrees, of a sine (default 0)
  std::optional<double> duty;   // percent of the period high (square) or rising (saw), default 50
  std::string full_scale;  // what the device's full scale (1.0) reads: "10V"

  bool given() const { return channel || sine || square || saw || noise || !level.empty() || !offset.empty() ||
                              phase || duty || !full_scale.empty(); }
};

struct SignalSetting {
  std::string name;  // "SignalF1"
  std::string text;  // as stored
};

// The settings of the channel's single waveform: type, frequency,
// amplitude and offset in thousandths of full scale, and P. Throws CliError
// for what the settings cannot hold or the device could not play:
// `output_rate` (0 when unknown) bounds the frequency, and `synhro` 1 makes
// channel 2 play channel 1's settings, so channel 2's own cannot be heard.
std::vector<SignalSetting> SignalSettings(const SignalRequest& request, int32_t output_rate, int32_t synhro);

// "channel 1: sine 1000 Hz, peak -6.02 dBFS": what the settings play.
std::string SignalSummary(const SignalRequest& request, const std::vector<SignalSetting>& settings);

// The shortest decimal text that reads back as `v` exactly, without an
// exponent so that every reader of the settings takes it alike.
std::string SettingNumber(double v);

}  // namespace zelmor::cli
