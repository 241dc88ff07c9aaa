// Levels from the signal's span: the few lines that turn a minimum and a
// maximum into the integer levels the counting exports take.
#include "readings/levels.h"

#include <cmath>
#include <limits>

namespace zelmor::readings {
namespace {

// A fraction of the way from min to max, as a whole number of sample units.
int32_t LevelAt(const SignalSpan& span, double fraction) {
  const double v = std::round(span.min + (static_cast<double>(span.max) - span.min) * fraction);
  constexpr double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::fmin(std::fmax(v, lo), hi));
}

std::string Whole(double v) { return std::to_string(std::lround(v)); }

}  // namespace

SignalSpan ChannelSpan(const SampleBlock& block, int slot) {
  SignalSpan s;
  const int width = block.info.channels;
  if (block.frames <= 0) return s;
  s.min = s.max = block.samples[slot];
  for (int64_t f = 1; f < block.frames; ++f) {
    const float x = block.samples[static_cast<size_t>(f) * width + slot];
    s.min = std::fmin(s.min, x);
    s.max = std::fmax(s.max, x);
  }
  const double middle = 0.5 * (static_cast<double>(s.min) + s.max);
  for (int64_t f = 0; f < block.frames; ++f) {
    const double x = block.samples[static_cast<size_t>(f) * width + slot];
    s.above_middle += x > middle;
    s.below_middle += x < middle;
  }
  return s;
}

PulseLevels ImpellerLevels(const SignalSpan& span) { return {LevelAt(span, 0.25), LevelAt(span, 0.75)}; }

MarkLevel MarkerLevel(const SignalSpan& span) {
  return {LevelAt(span, 0.5), static_cast<uint8_t>(span.above_middle <= span.below_middle ? 1 : 0)};
}

std::string NoCountReason(const SignalSpan& span, const PulseLevels& levels) {
  const std::string range = "the window spans " + Whole(span.min) + " to " + Whole(span.max) + " su";
  if (!(static_cast<double>(span.min) < levels.arm)) {
    return "no sample below the arming level " + std::to_string(levels.arm) + " su (" + range + ")";
  }
  if (!(static_cast<double>(span.max) > levels.threshold)) {
    return "no sample above the count threshold " + std::to_string(levels.threshold) + " su (" + range + ")";
  }
  return "at most one pulse edge in the window: the first only starts the count";
}

}  // namespace zelmor::readings
