// Vertuschka: pulse rate and calibrated value of every impeller channel,
// from given frequencies or by counting pulses with a two-level hysteresis.
#include "acquisition/channels.h"
#include "acquisition/status_codes.h"
#include "crt_math.h"
#include "numeric.h"
#include "zelmor.h"

using namespace zelmor;
using namespace zelmor::acquisition;

namespace {

// BlockLength or FrameWidth 0, or a count past the limit.
constexpr int32_t kRefused = 1;
// A count this high means levels that cross at every sample (threshold below
// the arming level), not pulses.
constexpr int32_t kCountLimit = 100000;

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

struct ChannelSamples {
  const float* samples;
  int64_t slot;
  int64_t width;
  float At(int64_t frame) const { return samples[frame * width + slot]; }
};

struct Levels {
  int32_t arm;
  int32_t count;
};

// The truncated mean arms, the truncated root mean square counts: for any
// signal the second is not below the first, so the hysteresis cannot run away.
Levels WindowLevels(const ChannelSamples& x, int64_t start, int64_t end) {
  double sum = 0.0;
  double squares = 0.0;
  for (int64_t l = start; l < end; ++l) {
    const double v = static_cast<double>(x.At(l));
    sum = sum + v;
    squares = squares + v * v;
  }
  const int32_t n = static_cast<int32_t>(end - start);
  return Levels{DivTrunc(TruncToInt32(sum), n),
                TruncToInt32(CrtSqrt(squares / static_cast<double>(n)))};
}

struct Count {
  int32_t k = 0;          // crossings after the first
  int64_t first = 0;      // frame of the first crossing
  int64_t latest = 0;     // frame of the latest crossing
  bool overflow = false;  // k passed the limit
};

Count CountCrossings(const ChannelSamples& x, int64_t start, int64_t end, Levels levels) {
  const float a = static_cast<float>(levels.arm);
  const float t = static_cast<float>(levels.count);
  Count result;
  bool armed = false;
  bool haveFirst = false;
  for (int64_t l = start; l < end; ++l) {
    const float v = x.At(l);
    // A state change examines the same frame again; each pass of this loop
    // either changes the state or leaves the frame, and every second change
    // is a counted crossing, so the limit ends it.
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
        if (result.k > kCountLimit) {
          result.overflow = true;
          return result;
        }
      }
      result.latest = l;
    }
  }
  return result;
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
// rate and value unwritten, later channels untouched); 11 BlockLength or
// FrameWidth negative; in count mode, before any channel is handled:
// 16 FrameRate not above 0 (or NaN), 12 a non-empty window reaches outside the
// block. An empty or inverted window holds no pulse: every impeller channel
// gets 0, 0, 0 without its levels being formed.
ZELMOR_EXPORT(int32_t) Vertuschka(
    const int32_t* ChannelOn, const int32_t* ImpellerFlagsA, const int32_t* ImpellerFlagsB,
    const int32_t* ChannelType, const float* ValueSlope, const float* ValueIntercept,
    double FrameRate, int32_t GivenMode, const float* GivenFrequency, int32_t ComputeLevels,
    int32_t CountThreshold, int32_t ArmLevel, int32_t* CrossingCount, float* PulseRate,
    float* ImpellerValue, int32_t BlockLength, const float* Samples, int32_t FrameWidth,
    double StartPercent, double EndPercent) {
  if (BlockLength == 0 || FrameWidth == 0) return kRefused;
  if (BlockLength < 0 || FrameWidth < 0) return kBadBlockShape;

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
  const int64_t framesInBlock = BlockLength / FrameWidth;
  const int64_t start =
      TruncToInt32(StartPercent / 100.0 * static_cast<double>(framesInBlock));
  const int64_t end = TruncToInt32(EndPercent / 100.0 * static_cast<double>(framesInBlock));
  const bool hasFrames = end > start;

  // Checked for every channel before the first is handled, so a refusal
  // leaves all outputs as they were.
  if (hasFrames) {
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
  Levels levels{ArmLevel, CountThreshold};
  int64_t slot = 0;
  for (int32_t c = 0; c < kChannelCount; ++c) {
    if (!isImpeller(c)) {
      if (ChannelOn[c] == 1) ++slot;
      continue;
    }
    const ChannelSamples x{Samples, slot, width};
    ++slot;

    Count count;
    if (hasFrames) {
      if (computeLevels) levels = WindowLevels(x, start, end);
      count = CountCrossings(x, start, end, levels);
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
