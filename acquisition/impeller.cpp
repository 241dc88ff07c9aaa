// Vertuschka: pulse rate and calibrated value of every impeller channel,
// from given frequencies or by counting pulses with a two-level hysteresis.
#include "acquisition/channels.h"
#include "acquisition/pulse_count.h"
#include "library/host_contract.h"
#include "library/numeric.h"
#include "library/zelmor.h"

using namespace zelmor;
using namespace zelmor::acquisition;
using namespace zelmor::host;
using namespace zelmor::host::impeller;

namespace {

struct ImpellerSelection {
  const int32_t* on;
  const int32_t* flagsA;
  const int32_t* flagsB;
  const int32_t* type;
  bool operator()(int32_t c) const {
    return on[c] == 1 && flagsA[c] == 1 && flagsB[c] == 1 && type[c] == kTypeImpeller;
  }
};

// value = frequency * k + b; a standing impeller reads 0, not b.
float ImpellerValueOf(float pulseRate, float slope, float intercept) {
  if (pulseRate == 0.0f) return 0.0f;
  return pulseRate / 60.0f * slope + intercept;
}

}  // namespace

// ChannelOn, ImpellerFlagsA, ImpellerFlagsB, ChannelType: all 32 elements.
// ValueSlope, ValueIntercept: element c of every impeller channel c.
// GivenFrequency: element c of every impeller channel, in given mode only.
// CrossingCount, PulseRate, ImpellerValue: element c of every impeller channel
//   handled; every other element untouched (see status 1 for the count limit).
// Samples (count mode only): frames start to end - 1 of every impeller
//   channel, frame * FrameWidth + slot, all inside 0 to BlockLength - 1.
//
// Status: 0 done; 1 BlockLength or FrameWidth is 0 (nothing written), or a
// channel's count passed 100000 (that channel's CrossingCount is 100001, its
// rate and value unwritten, later channels untouched); in count mode, before
// any channel is handled: 16 FrameRate not above 0 (or NaN), 11 a non-empty
// window over a BlockLength or FrameWidth below 0, 12 a non-empty window
// reaches outside the block. An empty or inverted window holds no pulse:
// every impeller channel gets 0, 0, 0 without its levels being formed, and
// given mode never reads the block; both take a negative length or width as
// they come.
ZELMOR_EXPORT(int32_t) Vertuschka(
    const int32_t* ChannelOn, const int32_t* ImpellerFlagsA, const int32_t* ImpellerFlagsB,
    const int32_t* ChannelType, const float* ValueSlope, const float* ValueIntercept,
    double FrameRate, int32_t GivenMode, const float* GivenFrequency, int32_t ComputeLevels,
    int32_t CountThreshold, int32_t ArmLevel, int32_t* CrossingCount, float* PulseRate,
    float* ImpellerValue, int32_t BlockLength, const float* Samples, int32_t FrameWidth,
    double StartPercent, double EndPercent) {
  if (BlockLength == 0 || FrameWidth == 0) return kRefused;

  const ImpellerSelection isImpeller{ChannelOn, ImpellerFlagsA, ImpellerFlagsB, ChannelType};

  if (LowByteFlag(GivenMode)) {
    for (int32_t c = 0; c < kChannelCount; ++c) {
      if (!isImpeller(c)) continue;
      CrossingCount[c] = 0;
      const float rate = static_cast<float>(static_cast<double>(GivenFrequency[c]) * 60.0);
      PulseRate[c] = rate;
      ImpellerValue[c] = ImpellerValueOf(rate, ValueSlope[c], ValueIntercept[c]);
    }
    return kDone;
  }

  // A rate needs a time base: with FrameRate 0 every rate would come out 0
  // and look like a standing impeller.
  if (!(FrameRate > 0.0)) return kBadFrameRate;

  const int64_t width = FrameWidth;
  // 64-bit, so that -2147483648 / -1 is a number like any other.
  const int64_t framesInBlock = static_cast<int64_t>(BlockLength) / width;
  const int64_t start =
      TruncToInt32(StartPercent / 100.0 * static_cast<double>(framesInBlock));
  const int64_t end = TruncToInt32(EndPercent / 100.0 * static_cast<double>(framesInBlock));
  const bool hasFrames = end > start;

  // Checked for every channel before the first is handled, so a refusal
  // leaves all outputs as they were.
  if (hasFrames) {
    // A block of negative length or frames of negative width hold no sample
    // such a window could read.
    if (BlockLength < 0 || FrameWidth < 0) return kBadBlockShape;
    if (start < 0 || end > framesInBlock) return kWindowOutsideBlock;
    int64_t slot = 0;
    for (int32_t c = 0; c < kChannelCount; ++c) {
      if (isImpeller(c) && !IndexInside((end - 1) * width + slot, BlockLength)) {
        return kWindowOutsideBlock;
      }
      if (ChannelOn[c] == 1) ++slot;
    }
  }

  const bool computeLevels = LowByteFlag(ComputeLevels);
  PulseLevels levels{ArmLevel, CountThreshold};
  int64_t slot = 0;
  for (int32_t c = 0; c < kChannelCount; ++c) {
    if (!isImpeller(c)) {
      if (ChannelOn[c] == 1) ++slot;
      continue;
    }
    const ChannelSamples x{Samples, slot, width};
    ++slot;

    PulseCount count;
    if (hasFrames) {
      if (computeLevels) levels = WindowPulseLevels(x, start, end);
      count = CountPulses(x, start, end, levels);
    }
    CrossingCount[c] = count.k;
    if (count.overflow) return kRefused;

    if (count.k == 0) {
      PulseRate[c] = 0.0f;
      ImpellerValue[c] = 0.0f;
      continue;
    }
    // k whole pulse periods lie between the first and the latest crossing.
    const double seconds = static_cast<double>(count.latest - count.first) / FrameRate;
    const float rate = static_cast<float>(60.0 / seconds * static_cast<double>(count.k));
    PulseRate[c] = rate;
    ImpellerValue[c] = ImpellerValueOf(rate, ValueSlope[c], ValueIntercept[c]);
  }
  return kDone;
}
