// Pulse counting of an impeller channel with a two-level hysteresis.
#pragma once

#include <stdint.h>

#include "acquisition/channels.h"
#include "library/host_contract.h"

namespace zelmor::acquisition {

// A count this high means levels that cross at every sample (threshold below
// the arming level), not pulses.
using host::kCrossingLimit;

struct PulseLevels {
  int32_t arm;    // the counter arms when a sample falls strictly below it
  int32_t count;  // an armed counter counts when a sample rises strictly above it
};

// Levels from frames start to end - 1 (end > start): the truncated mean arms,
// the truncated root mean square counts. For any signal the second is not
// below the first, so the hysteresis cannot run away.
PulseLevels WindowPulseLevels(const ChannelSamples& x, int64_t start, int64_t end);

struct PulseCount {
  int32_t k = 0;          // crossings after the first
  int64_t first = 0;      // frame of the first crossing
  int64_t latest = 0;     // frame of the latest crossing
  bool overflow = false;  // k passed kCrossingLimit; the scan stopped there
};

// Scans frames start to end - 1 (none when end <= start).
PulseCount CountPulses(const ChannelSamples& x, int64_t start, int64_t end, PulseLevels levels);

}  // namespace zelmor::acquisition
