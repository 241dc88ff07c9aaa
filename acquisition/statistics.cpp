// Account_Signal_Values: one channel's statistics over a window of the block.
#include <math.h>

#include "acquisition/channels.h"
#include "library/crt_math.h"
#include "library/host_contract.h"
#include "library/numeric.h"
#include "library/zelmor.h"

using namespace zelmor;
using namespace zelmor::acquisition;
using namespace zelmor::host;
using namespace zelmor::host::signal_values;

namespace {

struct RawStatistics {
  float max = -1e9f;
  float min = 1e9f;
  float sum = 0.0f;
  float sumOfSquares = 0.0f;
};

// Running float32 sums in frame order: the order fixes the last bits.
RawStatistics Accumulate(const BlockReader& block, int64_t first, int64_t count, int64_t stride) {
  RawStatistics s;
  float max = s.max, min = s.min, sum = s.sum, squares = s.sumOfSquares;
  block.ForEach(first, count, stride, [&](float x) {
    if (x > max) max = x;
    if (min > x) min = x;
    sum = sum + x;
    squares = x * x + squares;
  });
  return RawStatistics{max, min, sum, squares};
}

}  // namespace

// Channel: 0 to 31, else status 10 and nothing written.
// Samples: the channel's sample of every window frame, logical indices first
//   to last FrameWidth apart (read through the ring when RingMode is set), and
//   Samples[first], Samples[last] as stored; all inside 0 to BlockLength - 1,
//   nothing read for an empty window.
// ChannelOn: elements 0 to Channel. ChannelType, ChannelRange: element Channel.
// CalibScale, CalibOffset: element Channel, not read for a type 12 channel.
// FirstValue, LastValue, MaxValue, PeakValue, MinValue, DcOffset, MeanValue,
//   RmsValue: element Channel only, set to 0 before any other test; the other
//   31 elements are never touched.
// Overload: one byte, written 1 or 0 on status 0 only.
//
// Status: 0 done; 1 BlockLength is 0; 2 the channel is not acquired
// (ChannelOn[Channel] is not 1); 3 the window ends before it starts;
// 10 Channel outside 0 to 31; 11 FrameWidth below 1, or BlockLength negative
// with a window that is not inverted (an inverted one is 3, whatever the
// length); 12 the window or the ring start reaches outside the block.
// An empty window (start frame = end frame) covers no sample: status 0 with
// the eight values at 0 and no overload.
ZELMOR_EXPORT(int32_t) Account_Signal_Values(
    int32_t Channel, int32_t BlockLength, const float* Samples, int32_t FrameWidth,
    const int32_t* ChannelOn, const int32_t* ChannelType, const int32_t* ChannelRange,
    const float* CalibScale, const float* CalibOffset, int32_t RemoveDc, int32_t RingMode,
    int32_t RingStart, double StartPercent, double EndPercent, float* FirstValue,
    float* LastValue, float* MaxValue, float* PeakValue, float* MinValue, float* DcOffset,
    float* MeanValue, float* RmsValue, uint8_t* Overload) {
  if (!IsChannelNumber(Channel)) return kChannelOutOfRange;
  const int32_t c = Channel;

  // A refused call leaves the channel's cells at 0, so a stale value from an
  // earlier block can never pass for a result.
  FirstValue[c] = 0.0f;
  LastValue[c] = 0.0f;
  MaxValue[c] = 0.0f;
  PeakValue[c] = 0.0f;
  MinValue[c] = 0.0f;
  DcOffset[c] = 0.0f;
  MeanValue[c] = 0.0f;
  RmsValue[c] = 0.0f;

  if (BlockLength == 0) return kEmptyBlock;
  if (!IsSet(ChannelOn, c)) return kChannelOff;
  if (FrameWidth < 1) return kBadBlockShape;

  const int64_t width = FrameWidth;
  const int64_t slot = ChannelSlot(ChannelOn, c);
  const PercentWindow window = ChannelPercentWindow(BlockLength, FrameWidth, slot, StartPercent,
                                                    EndPercent);
  const int64_t first = window.first;
  const int64_t last = window.last;
  const int64_t n = window.frames;
  if (n < 0) return kWindowInverted;
  // A block of negative length holds no sample: a window that is not inverted
  // would read before or past whatever the host supplied.
  if (BlockLength < 0) return kBadBlockShape;

  const bool ring = LowByteFlag(RingMode);
  if (ring && !RingStartInside(RingStart, BlockLength)) return kWindowOutsideBlock;
  if (n == 0) {
    *Overload = 0;
    return kDone;
  }
  if (!IndexInside(first, BlockLength) || !IndexInside(last, BlockLength)) {
    return kWindowOutsideBlock;
  }

  // The window's bounds are reported as stored, also in ring mode: the host
  // uses them to mark the block's edges, not the ring's.
  float firstValue = Samples[first];
  float lastValue = Samples[last];

  const BlockReader block{Samples, BlockLength, ring ? RingStart : 0};
  const RawStatistics raw = Accumulate(block, first, n, width);

  float max = raw.max;
  float min = raw.min;
  float peak = fabsf(max);
  if (fabsf(min) > peak) peak = fabsf(min);

  // The overload test looks at the raw peak: the input stage clips on raw
  // sample units, whatever offset or calibration follows.
  const int32_t type = ChannelType[c];
  const bool overloaded = !SkipsOverloadTest(type) && peak > RangeLimit(ChannelRange[c]);
  *Overload = overloaded ? 1 : 0;

  const float frames = static_cast<float>(static_cast<int32_t>(n));
  float mean = raw.sum / frames;
  float dc = LowByteFlag(RemoveDc) ? mean : 0.0f;
  if (SkipsDcRemoval(type)) dc = 0.0f;

  // The root is that of the raw samples, DC included; the offset comes off
  // afterwards, like everything else.
  const float meanSquare = raw.sumOfSquares / frames;
  float rms = static_cast<float>(CrtSqrt(static_cast<double>(meanSquare)));

  const Calibration cal = ChannelCalibration(type, dc, CalibOffset, CalibScale, c);
  FirstValue[c] = cal.Physical(firstValue);
  LastValue[c] = cal.Physical(lastValue);
  MaxValue[c] = cal.Physical(max);
  PeakValue[c] = cal.Physical(peak);
  MinValue[c] = cal.Physical(min);
  DcOffset[c] = dc;
  MeanValue[c] = cal.Physical(mean);
  RmsValue[c] = cal.Physical(rms);
  return kDone;
}
