// Otmetchick: once-per-revolution marks in the marker channel, and the
// rotation rates between them.
#include "acquisition/channels.h"
#include "library/host_contract.h"
#include "library/numeric.h"
#include "library/zelmor.h"

using namespace zelmor;
using namespace zelmor::acquisition;
using namespace zelmor::host;
using namespace zelmor::host::marker;

namespace {

// Rates are marks per minute over an interval in frames.
double RatePerMinute(double FrameRate, int32_t interval) {
  return FrameRate * 60.0 / static_cast<double>(interval);
}

// The one channel flagged as marker and of the marker type, or the status
// that refuses the call: none, several, or one that is not acquired.
int32_t FindMarkerChannel(const int32_t* MarkerFlags, const int32_t* ChannelType,
                          const int32_t* ChannelOn, int32_t* marker) {
  int32_t candidates = 0;
  for (int32_t c = 0; c < kChannelCount; ++c) {
    if (MarkerFlags[c] == 1 && ChannelType[c] == kTypeMarker) {
      if (candidates == 0) *marker = c;
      ++candidates;
    }
  }
  if (candidates == 0) return kNoMarkerChannel;
  if (candidates > 1) return kSeveralMarkerChannels;
  // A channel that is not acquired has no slot: its "samples" would belong to
  // another channel.
  if (!IsSet(ChannelOn, *marker)) return kMarkerNotAcquired;
  return kDone;
}

// Frames start to end, both included.
struct FrameWindow {
  int64_t start;
  int64_t end;
};

// The window of the scan, or the status that refuses it.
int32_t MarkerWindow(bool wholeBlock, int32_t StartFrame, int32_t EndFrame, int32_t BlockLength,
                     int64_t slot, int64_t width, FrameWindow* window) {
  int64_t start = StartFrame;
  int64_t end = EndFrame;
  if (wholeBlock) {
    if (BlockLength < 0) return kBadBlockShape;
    start = 0;
    end = BlockLength / width - 1;
    if (end < start || !IndexInside(slot + end * width, BlockLength)) return kWindowOutsideBlock;
  } else {
    // Only the whole-block mode carries the block's length; here the host
    // vouches for the frames it names, and only a window that no int32
    // sample index can reach is refused.
    if (start < 0 || end < start || slot + end * width > INT32_MAX) return kWindowOutsideBlock;
    // The host's frames StartFrame..EndFrame hold (EndFrame + 1) * FrameWidth
    // samples; a slot at or past FrameWidth (more channels acquired than the
    // frame is wide) would read into the frame after the last one.
    if (slot >= width) return kBadBlockShape;
  }
  *window = FrameWindow{start, end};
  return kDone;
}

// The threshold halfway up the window's swing and the pulses' direction, or
// kSwingTooSmall (nothing written) when the swing is below MinSwing.
int32_t MarkerLevel(const ChannelSamples& marks, FrameWindow w, int32_t MinSwing,
                    int32_t* Threshold, uint8_t* Polarity) {
  float max = marks.At(w.start);
  float min = max;
  float sum = max;
  for (int64_t f = w.start + 1; f <= w.end; ++f) {
    const float x = marks.At(f);
    if (x > max) max = x;
    if (x < min) min = x;
    sum = sum + x;
  }
  const float swing = max - min;
  if (static_cast<float>(MinSwing) > swing) return kSwingTooSmall;
  *Threshold = TruncToInt32(swing * 0.5f + min);
  const float mean = sum / static_cast<float>(w.end - w.start + 1);
  // Short pulses leave the mean near the resting level, on the far side
  // from the pulses' peak.
  *Polarity = (max - mean) > (mean - min) ? 1 : 0;
  return kDone;
}

// Writes the frame of every crossing of the threshold towards the pulses into
// Marks and their number into *count; kMarksFull when Marks is full.
int32_t ScanMarks(const ChannelSamples& marks, FrameWindow w, int32_t DeadZone, float threshold,
                  bool rises, int32_t* Marks, int32_t* count) {
  int32_t j = 0;
  bool seeking = true;
  for (int64_t f = w.start; f <= w.end;) {
    const float x = marks.At(f);
    if (seeking) {
      if (rises ? x > threshold : x < threshold) {
        Marks[j] = static_cast<int32_t>(f);
        ++j;
        if (j == kMarkCapacity) return kMarksFull;
        seeking = false;
        // A mark is one pulse: its ringing within the dead zone is not another.
        f += DeadZone;
        continue;
      }
    } else if (rises ? x < threshold : x > threshold) {
      seeking = true;
    }
    ++f;
  }
  *count = j;
  return kDone;
}

struct RateSummary {
  double firstRate = 0.0;
  double lastRate = 0.0;
  int32_t firstPercent = 0;
  int32_t lastPercent = 0;
};

// The rates of the first and the last interval of j >= 2 marks, in percent of
// NominalRate too; rates within about 1 % of each other are one steady rate.
RateSummary SummarizeRates(const int32_t* Marks, int32_t j, double FrameRate, double NominalRate) {
  RateSummary r;
  r.firstRate = RatePerMinute(FrameRate, Marks[1] - Marks[0]);
  r.lastRate = RatePerMinute(FrameRate, Marks[j - 1] - Marks[j - 2]);
  if (r.firstRate <= 0.0 || r.lastRate <= 0.0) {
    r.firstRate = 0.0;
    r.lastRate = 0.0;
    return r;
  }
  // Halves round up (for positive percentages); the fraction is taken in float32.
  const float p = static_cast<float>(r.firstRate * 100.0 / NominalRate);
  const float fraction = p - static_cast<float>(TruncToInt32(p));
  const int32_t up = fraction >= 0.5f ? 1 : 0;
  r.firstPercent = TruncToInt32(p + static_cast<float>(up));
  // Both percentages come from their own interval, before the rates are
  // merged below.
  r.lastPercent = TruncToInt32(r.lastRate * 100.0 / NominalRate);
  const int32_t d = TruncToInt32(r.firstRate / r.lastRate * 100.0 - 100.0);
  if (d >= -1 && d <= 1) r.lastRate = r.firstRate;
  return r;
}

}  // namespace

// Marks: elements 0 to MarkCount - 1 written (all 10000 on status 5); room for 10000.
// MarkRates: elements 0 to MarkCount - 2 written on status 0 only.
// MarkCount: one int32 cell, written on statuses 0, 6 and 7.
// Polarity (one byte, written 1 or 0) and Threshold: written when ComputeLevel
//   is set and the level was formed; read otherwise.
// FirstRate, LastRate, FirstPercent, LastPercent: one cell each, reset to 0
//   before any test, results on status 0.
// ChannelOn: elements 0 to the marker channel. MarkerFlags, ChannelType: all 32.
// Samples: the marker channel's sample of every window frame,
//   slot + frame * FrameWidth. With WholeBlock set the window is the whole
//   block and stays inside it; otherwise BlockLength is not read and the host
//   vouches for frames StartFrame to EndFrame.
//
// Status, in the order tested: 1 FrameWidth is 0; 11 FrameWidth negative;
// 2 no marker channel; 3 more than one; 14 the marker channel is not acquired;
// 15 DeadZone negative; 11 BlockLength negative (whole block) or the marker's
// slot at or past FrameWidth (window given by frames); 12 the window is
// empty, inverted, starts before frame 0, reaches past the block (whole block)
// or past the last index an int32 can address; 9 the swing is below MinSwing;
// 5 Marks is full; 6 no mark; 7 one mark; 0 done.
ZELMOR_EXPORT(int32_t) Otmetchick(
    int32_t WholeBlock, double* MarkRates, int32_t* MarkCount, int32_t DeadZone,
    int32_t* Marks, uint8_t* Polarity, int32_t* Threshold, int32_t MinSwing,
    int32_t StartFrame, int32_t EndFrame, int32_t BlockLength, const float* Samples,
    int32_t ComputeLevel, int32_t FrameWidth, const int32_t* ChannelOn, double* FirstRate,
    double* LastRate, int32_t* FirstPercent, int32_t* LastPercent, const int32_t* MarkerFlags,
    const int32_t* ChannelType, double FrameRate, double NominalRate) {
  *FirstRate = 0.0;
  *LastRate = 0.0;
  *FirstPercent = 0;
  *LastPercent = 0;

  if (FrameWidth == 0) return kZeroFrameWidth;
  if (FrameWidth < 0) return kBadBlockShape;

  int32_t marker = -1;
  if (const int32_t status = FindMarkerChannel(MarkerFlags, ChannelType, ChannelOn, &marker))
    return status;
  // A negative dead zone steps the scan back before its own mark, which then
  // counts again and again.
  if (DeadZone < 0) return kNegativeDeadZone;

  const int64_t width = FrameWidth;
  const int64_t slot = ChannelSlot(ChannelOn, marker);
  FrameWindow window;
  if (const int32_t status = MarkerWindow(LowByteFlag(WholeBlock), StartFrame, EndFrame,
                                          BlockLength, slot, width, &window))
    return status;
  const ChannelSamples marks{Samples, slot, width};

  if (LowByteFlag(ComputeLevel)) {
    if (const int32_t status = MarkerLevel(marks, window, MinSwing, Threshold, Polarity))
      return status;
  }

  int32_t j = 0;
  if (const int32_t status = ScanMarks(marks, window, DeadZone, static_cast<float>(*Threshold),
                                       *Polarity == 1, Marks, &j))
    return status;

  *MarkCount = j;
  if (j == 0) return kNoMark;
  if (j == 1) return kOneMark;

  const RateSummary rates = SummarizeRates(Marks, j, FrameRate, NominalRate);
  *FirstRate = rates.firstRate;
  *LastRate = rates.lastRate;
  *FirstPercent = rates.firstPercent;
  *LastPercent = rates.lastPercent;

  for (int32_t k = 0; k + 1 < j; ++k) MarkRates[k] = RatePerMinute(FrameRate, Marks[k + 1] - Marks[k]);
  return kDone;
}
