// What every acquisition export shares: the 32 per-channel arrays, the
// interleaved sample block with its frames and slots, the window in percent,
// ring reading, type and range codes, and the calibration rule.
//
// A block holds BlockLength float32 samples, grouped in frames of FrameWidth
// samples, one per acquired channel in increasing channel order; channel c's
// sample of frame f lies at f * FrameWidth + ChannelSlot(c). All index
// arithmetic here is 64-bit, so no host value can wrap an index into the block;
// for every call whose indices fit in 32 bits, they are the same numbers.
#pragma once

#include <stdint.h>

#include "library/host_contract.h"
#include "library/numeric.h"

namespace zelmor::acquisition {

using host::IsCalibrated;
using host::IsChannelNumber;
using host::kChannelCount;
using host::kTypeImpeller;
using host::kTypeMarker;
using host::SkipsDcRemoval;
using host::SkipsOverloadTest;

// Per-channel flag arrays count only a whole 1; the host's -1 ("True") is not 1.
inline bool IsSet(const int32_t* flags, int32_t channel) { return flags[channel] == 1; }

// ChannelOn: reads elements 0 to channel - 1. Only meaningful for a channel whose
// own element is 1; the callers refuse the others first.
int32_t ChannelSlot(const int32_t* ChannelOn, int32_t channel);

// Overload limit in sample units of a ChannelRange code.
float RangeLimit(int32_t rangeCode);

// Frame number of a percentage of the block: BlockLength * percent / 100 /
// FrameWidth in double precision, in this order, truncated toward zero.
int32_t PercentFrame(int32_t BlockLength, int32_t FrameWidth, double percent);

// A window given in percent of the block, as one channel's logical sample
// indices: frames from PercentFrame(StartPercent) up to, not including,
// PercentFrame(EndPercent). `frames` is negative for an inverted window and 0
// for an empty one; only a window of at least one frame has a `last` to read.
struct PercentWindow {
  int64_t first;  // the channel's sample of the first frame
  int64_t last;   // the channel's sample of the last frame
  int64_t frames;
};
PercentWindow ChannelPercentWindow(int32_t BlockLength, int32_t FrameWidth, int64_t slot,
                                   double StartPercent, double EndPercent);

// One channel's samples in a block: frame f at samples[f * width + slot].
struct ChannelSamples {
  const float* samples;
  int64_t slot;
  int64_t width;
  float At(int64_t frame) const { return samples[frame * width + slot]; }
};

// The calibration of one channel, read once per call. An impeller channel's
// CalibOffset and CalibScale are never read.
struct Calibration {
  float dcOffset;
  float offset;
  float scale;
  bool apply;

  // (v - DcOffset - CalibOffset) / CalibScale in single precision, or v - DcOffset.
  float Physical(float v) const {
    float p = v - dcOffset;
    if (apply) p = (p - offset) / scale;
    return p;
  }
};

// DcOffset, CalibOffset, CalibScale: read at element channel only.
Calibration ChannelCalibration(int32_t type, float dcOffset, const float* CalibOffset,
                               const float* CalibScale, int32_t channel);

// Reads a block either as stored or as a ring whose logical start is RingStart.
// The caller has checked that every logical index it passes lies in
// 0 to BlockLength - 1 and that the ring start does too, so one wrap suffices.
struct BlockReader {
  const float* samples;
  int64_t length;
  int64_t ringStart;  // 0 when the block is read as stored

  float At(int64_t logical) const {
    int64_t i = logical + ringStart;
    if (i >= length) i -= length;
    return samples[i];
  }

  // Calls visit(sample) for count samples from logical index first, stride
  // apart, in that order. The wrap point is found once, so each run of samples
  // is read without a test per sample.
  template <typename Visit>
  void ForEach(int64_t first, int64_t count, int64_t stride, Visit&& visit) const {
    auto always = [&](float x) {
      visit(x);
      return true;
    };
    VisitWhile(first, first + count * stride, stride, always);
  }

  // As ForEach over the logical indices first, first + stride, ... below end,
  // but stops before the first sample for which visit returns false; returns
  // the logical index of that sample (or the first index at or past end).
  template <typename Visit>
  int64_t VisitWhile(int64_t first, int64_t end, int64_t stride, Visit&& visit) const {
    const int64_t wrapAt = length - ringStart;  // logical indices from here wrap
    const int64_t unwrappedEnd = end < wrapAt ? end : wrapAt;
    int64_t i = Run(first, unwrappedEnd, stride, ringStart, visit);
    if (i >= unwrappedEnd) i = Run(i, end, stride, ringStart - length, visit);
    return i;
  }

 private:
  // Frames far apart in a wide block each take a cache line of their own.
  // Requesting the line some frames ahead keeps enough reads in flight for a
  // loop whose own work per sample is larger than the read.
  static constexpr int64_t kFramesAhead = 16;

  // Returns the logical index of the first sample not visited.
  template <typename Visit>
  int64_t Run(int64_t i, int64_t end, int64_t stride, int64_t offset, Visit& visit) const {
    const int64_t ahead = kFramesAhead * stride;
    // The line requested is that of a later sample of the same run, so it
    // lies inside the block.
    for (; i + ahead < end; i += stride) {
      __builtin_prefetch(&samples[i + ahead + offset]);
      if (!visit(samples[i + offset])) return i;
    }
    for (; i < end; i += stride) {
      if (!visit(samples[i + offset])) return i;
    }
    return i;
  }
};

// True when the ring start is usable: 0 to BlockLength - 1.
inline bool RingStartInside(int32_t RingStart, int32_t BlockLength) {
  return RingStart >= 0 && RingStart < BlockLength;
}

inline bool IndexInside(int64_t index, int32_t BlockLength) {
  return index >= 0 && index < static_cast<int64_t>(BlockLength);
}

}  // namespace zelmor::acquisition
