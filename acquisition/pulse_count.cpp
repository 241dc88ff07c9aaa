#include "acquisition/pulse_count.h"

#include "library/crt_math.h"
#include "library/numeric.h"

namespace zelmor::acquisition {

PulseLevels WindowPulseLevels(const ChannelSamples& x, int64_t start, int64_t end) {
  double sum = 0.0;
  double squares = 0.0;
  for (int64_t l = start; l < end; ++l) {
    const double v = static_cast<double>(x.At(l));
    sum = sum + v;
    squares = squares + v * v;
  }
  const int32_t n = static_cast<int32_t>(end - start);
  return PulseLevels{DivTrunc(TruncToInt32(sum), n),
                     TruncToInt32(CrtSqrt(squares / static_cast<double>(n)))};
}

PulseCount CountPulses(const ChannelSamples& x, int64_t start, int64_t end, PulseLevels levels) {
  const float a = static_cast<float>(levels.arm);
  const float t = static_cast<float>(levels.count);
  PulseCount result;
  bool armed = false;
  bool haveFirst = false;
  for (int64_t l = start; l < end; ++l) {
    const float v = x.At(l);
    // A state change examines the same frame again. Each pass either changes
    // the state or leaves the frame, and every second change is a counted
    // crossing, so the limit ends even levels that cross at every pass.
    for (;;) {
      if (!armed) {
        if (!(a > v)) break;
        armed = true;
        continue;
      }
      if (!(v > t)) break;
      armed = false;
      if (!haveFirst) {
        haveFirst = true;
        result.first = l;
      } else {
        ++result.k;
        if (result.k > kCrossingLimit) {
          result.overflow = true;
          return result;
        }
      }
      result.latest = l;
    }
  }
  return result;
}

}  // namespace zelmor::acquisition
