// Pulse-counting levels taken from the span of the signal itself: the
// impeller's arming level and count threshold at a quarter and three
// quarters of the window's range, the marker's threshold at its middle. An
// edge must cross half the range to count, which neither edge overshoot nor a
// few percent of noise on the flat parts can fake.
#pragma once

#include <stdint.h>

#include <string>

#include "readings/recording.h"

namespace zelmor::readings {

struct SignalSpan {
  float min = 0.0f, max = 0.0f;  // sample units, as the counting exports compare them
  int64_t above_middle = 0, below_middle = 0;  // frames strictly either side of the middle
};

// Over every frame of the block, for one slot of the frame.
SignalSpan ChannelSpan(const SampleBlock& block, int slot);

struct PulseLevels {
  int32_t arm = 0;        // armed when a sample falls strictly below
  int32_t threshold = 0;  // counted when a sample then rises strictly above
};

PulseLevels ImpellerLevels(const SignalSpan& span);

struct MarkLevel {
  int32_t threshold = 0;
  uint8_t polarity = 1;  // 1: marks rise above the threshold; 0: fall below it
};

// The marks are the shorter of the two states, as once-per-revolution pulses are.
MarkLevel MarkerLevel(const SignalSpan& span);

// Why a counter found no pulse to count after its first, for the report.
std::string NoCountReason(const SignalSpan& span, const PulseLevels& levels);

}  // namespace zelmor::readings
