// Saw: a rise from S - A and a fall back, period by period, each sample the
// previous one plus or minus a constant slope.
#include <stdint.h>

#include "generator/synthesis.h"
#include "library/numeric.h"

namespace zelmor::generator {
namespace {

// One ramp over the whole buffer, for a rising share of exactly 0 or 360
// degrees; the channel's frequency plays no part then.
void WholeRamp(int32_t periodLength, double first, double slope, bool falling, double* samples) {
  double v = first;
  samples[0] = v;
  for (int32_t n = 1; n < periodLength; ++n) {
    v = falling ? v - slope : v + slope;
    samples[n] = v;
  }
}

}  // namespace

// samples: writes entries 0 to periodLength - 1 at most.
void SynthesizeSaw(int32_t periodLength, double fundamental, const WaveSettings& wave,
                   double* samples) {
  if (periodLength <= 0) return;
  const double a = wave.amplitude;
  const double s = wave.offset;
  if (wave.share == 0.0) {
    return WholeRamp(periodLength, s + a, (2.0 * a) / static_cast<double>(periodLength), true,
                     samples);
  }
  if (wave.share == kFullCircle) {
    return WholeRamp(periodLength, s - a, (2.0 * a) / static_cast<double>(periodLength), false,
                     samples);
  }

  const double length = ChannelPeriod(periodLength, wave.frequency, fundamental);
  if (!PeriodHasMeaning(length)) return;
  const double bottom = s - a;
  const int64_t end = periodLength;
  if (SubSamplePeriod(length)) {
    // Period starts advance by less than one sample, so one falls in every
    // sample, each restarting at S - A: a rise from there is written over by
    // the periods starting further on, and a fall covers no more than its own
    // start, the next start lying at most one sample on.
    for (int64_t i = 0; i < end; ++i) samples[i] = bottom;
    return;
  }
  const int32_t riseLength = TruncToInt32(wave.share * length) / 360;
  const double riseReal = static_cast<double>(riseLength);
  const double rise = (2.0 * a) / riseReal;
  const double fall = (2.0 * a) / (length - riseReal);

  // At most periodLength periods: t grows by at least one sample per period.
  double t = 0.0;
  do {
    const double next = t + length;
    int64_t i = TruncToInt32(t);
    const int64_t riseEnd = TruncToInt32(riseReal + t);
    const int64_t nextStart = TruncToInt32(next);
    int64_t stop = riseEnd < end ? riseEnd : end;
    // A rise longer than the period (a share above 360 degrees) is redrawn
    // from the next period's start by that period's own rise, which ends no
    // earlier; stopping there keeps the work linear and the result the same.
    if (static_cast<double>(periodLength) > next && nextStart < stop &&
        TruncToInt32(riseReal + next) >= riseEnd) {
      stop = nextStart;
    }
    double v = bottom;
    for (; i < stop; ++i) {
      samples[i] = v;
      v = v + rise;
    }
    // What is left of the rise lies past the buffer or was just handed over.
    if (i < riseEnd) i = riseEnd;
    const int64_t fallEnd = nextStart < end ? nextStart : end;
    for (; i < fallEnd; ++i) {
      samples[i] = v;
      v = v - fall;
    }
    t = next;
  } while (static_cast<double>(periodLength) > t);
}

}  // namespace zelmor::generator
