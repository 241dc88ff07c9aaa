// What play measures of the stream before a device converts it: each
// channel's peak and the samples beyond full scale (1.0), which a converting
// device clips without a word.
#pragma once

#include <stdint.h>

#include <string>

namespace zelmor::cli {

class ClipMeter {
 public:
  explicit ClipMeter(int channels) : channels_(channels) {}

  // Measures `count` interleaved frames; a NaN counts as beyond full scale.
  void Add(const float* frames, int64_t count);
  // The line for what was measured since the last call ("" when nothing was
  // beyond full scale), then starts the next span: one line per second at
  // most when called once a second.
  std::string TakeSpan(const std::string& when);
  // "N samples clipped at full scale, peak P on channel C" over the run, or
  // "" when nothing was beyond it.
  std::string Summary() const;
  int64_t total() const { return total_.count; }

 private:
  struct Tally {
    int64_t count = 0;
    double peak = 0.0;
    int channel = 0;  // 0 based, of the peak
  };
  static std::string Text(const Tally& t);

  int channels_;
  Tally span_, total_;
};

}  // namespace zelmor::cli
