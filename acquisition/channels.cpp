/*
 * Turns a channel's flags, codes and percent bounds into the slot, overload limit, sample indices
 * and calibration with which a block is read and scaled.
 */
#include "acquisition/channels.h"

namespace zelmor::acquisition {

int32_t ChannelSlot(const int32_t* ChannelOn, int32_t channel) {
  int32_t slot = 0;
  for (int32_t c = 0; c < channel; ++c) {
    // With channels 0, 2 and 5 on, channel 5 gets slot 2.
    if (ChannelOn[c] == 1) ++slot;
  }
  return slot;
}

float RangeLimit(int32_t rangeCode) {
  switch (rangeCode) {
    case 1: return 5000.0f;
    case 2: return 2000.0f;
    case 3: return 1000.0f;
    case 4: return 500.0f;
    case 5: return 200.0f;
    // Any other code, 0 and negatives included, gets this highest limit.
    default: return 10000.0f;
  }
}

int32_t PercentFrame(int32_t BlockLength, int32_t FrameWidth, double percent) {
  return TruncToInt32(static_cast<double>(BlockLength) * percent / 100.0 /
                      static_cast<double>(FrameWidth));
}

PercentWindow ChannelPercentWindow(int32_t BlockLength, int32_t FrameWidth, int64_t slot,
                                   double StartPercent, double EndPercent) {
  const int64_t width = FrameWidth;
  const int64_t startFrame = PercentFrame(BlockLength, FrameWidth, StartPercent);
  const int64_t endFrame = PercentFrame(BlockLength, FrameWidth, EndPercent);
  PercentWindow w;
  // BlockLength 1000, FrameWidth 4, slot 1, 10 to 50 percent: frames 25 to 124, first 101, last
  // 497, frames 100. Equal bounds put last one width before first, giving 0. FrameWidth must not
  // be 0.
  w.first = slot + startFrame * width;
  w.last = slot + (endFrame - 1) * width;
  w.frames = (w.last - w.first) / width + 1;
  return w;
}

Calibration ChannelCalibration(int32_t type, float dcOffset, const float* CalibOffset,
                               const float* CalibScale, int32_t channel) {
  Calibration cal{dcOffset, 0.0f, 1.0f, IsCalibrated(type)};
  if (cal.apply) {
    cal.offset = CalibOffset[channel];
    cal.scale = CalibScale[channel];
  }
  return cal;
}

}  // namespace zelmor::acquisition
