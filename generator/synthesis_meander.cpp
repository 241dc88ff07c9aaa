// Meander: runs of the high and the low level, period by period.
#include <stdint.h>

#include "generator/synthesis.h"
#include "library/numeric.h"

namespace zelmor::generator {
namespace {

// Fills [from, to) clipped to [0, end).
void FillRun(double* samples, int64_t from, int64_t to, int64_t end, double value) {
  if (from < 0) from = 0;
  if (to > end) to = end;
  for (int64_t i = from; i < to; ++i) samples[i] = value;
}

// A period shorter than one sample: period starts advance by less than one
// sample, so one falls in every sample, and the last period starting in a
// sample decides it. That period's high run [start, trunc(H + t)] is never
// followed by a low one, because the next start lies at most one sample on.
// A run of H >= 0 thus leaves every sample high. H = -1 reaches sample 0 only,
// from starts strictly inside it (trunc(t - 1) is 0 there) and never reaches a
// later start; H <= -2 reaches none. Samples without a high run get the low
// level as the walk passes them.
void SubSampleMeander(int64_t end, int32_t highRun, double high, double low, double* samples) {
  if (highRun >= 0) return FillRun(samples, 0, end, end, high);
  FillRun(samples, 0, end, end, low);
  if (highRun == -1) samples[0] = high;
}

}  // namespace

// samples: writes entries 0 to periodLength - 1 at most.
void SynthesizeMeander(int32_t periodLength, double fundamental, const WaveSettings& wave,
                       double* samples) {
  if (periodLength <= 0) return;
  const int64_t end = periodLength;
  const double high = wave.offset + wave.amplitude;
  const double low = wave.offset - wave.amplitude;
  if (wave.share == 0.0) return FillRun(samples, 0, end, end, low);
  if (wave.share == kFullCircle) return FillRun(samples, 0, end, end, high);

  const double length = ChannelPeriod(periodLength, wave.frequency, fundamental);
  if (!PeriodHasMeaning(length)) return;
  // Every period starts with highRun + 1 high samples: the run's end is inclusive.
  const int32_t highRun = TruncToInt32(wave.share * length) / 360;
  if (SubSamplePeriod(length)) return SubSampleMeander(end, highRun, high, low, samples);
  const double highRunReal = static_cast<double>(highRun);

  // With L of at least one sample t grows by at least 1 per period, so there
  // are at most periodLength periods.
  double t = 0.0;
  do {
    const double next = t + length;
    const int64_t start = TruncToInt32(t);
    const int64_t lastHigh = TruncToInt32(highRunReal + t);
    const int64_t nextStart = TruncToInt32(next);
    int64_t index = start;
    if (start <= lastHigh) {
      int64_t stop = lastHigh + 1;
      // A high run reaching into the next period (a share above 360 degrees)
      // is drawn again, with the same level, by that period's own run, which
      // ends no earlier; stopping at the next start keeps the work linear.
      if (static_cast<double>(periodLength) > next && nextStart <= lastHigh &&
          TruncToInt32(highRunReal + next) >= lastHigh) {
        stop = nextStart;
      }
      FillRun(samples, start, stop, end, high);
      index = lastHigh + 1;
    }
    FillRun(samples, index, nextStart, end, low);
    t = next;
  } while (static_cast<double>(periodLength) > t);
}

}  // namespace zelmor::generator
