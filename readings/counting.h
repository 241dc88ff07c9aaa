// Pulse counting of a marker or impeller channel: two-state levels that follow
// the signal through the window, a hysteresis counter, and rates from the
// interpolated times of the edges.
#pragma once

#include <stdint.h>

namespace zelmor::readings {

// One channel of a block: frame f is data[f * stride]. Samples that are not
// finite (NaN, infinities) are passed over, as if the frame were missing.
struct ChannelView {
  const float* data = nullptr;
  int64_t frames = 0;
  int64_t stride = 1;
};

// Which edges are counted. kAuto takes the edge into the shorter of the two
// states: a once-per-revolution mark is the short state, whichever way it points.
enum class Edge : int32_t { kAuto = 0, kRising = 1, kFalling = 2 };

// Why a window gave no rate. The order is the order of the tests.
enum class CountReason : int32_t {
  kCounted = 0,     // two edges or more: the rates hold
  kNoSamples = 1,   // the window is empty or holds no finite sample
  kFlat = 2,        // every sample has the same value
  kOneState = 3,    // the samples gather about one level: noise, DC, lone outliers
  kSmallSwing = 4,  // two states, but closer than the minimum swing
  kNoEdge = 5,      // two states, but no complete edge of the counted polarity
  kOneEdge = 6,     // a single edge: no interval to time
};

// A sentence for a report, naming what the window lacked.
const char* CountReasonText(CountReason reason);

// The two states of a set of samples, from the two most prominent peaks of
// their histogram.
struct TwoStates {
  CountReason reason = CountReason::kNoSamples;  // kCounted when both states were found
  double low = 0.0, high = 0.0;                  // sample units
  int64_t below = 0, above = 0;                  // samples either side of the middle level
  double swing() const { return high - low; }
};

TwoStates EstimateStates(const ChannelView& x);

// Hysteresis of the counter, in fractions of the local swing from the state the
// edge leaves: an edge is counted once the signal has been below kArmFraction
// and then rises above kFireFraction; its time is where it crosses kTimeFraction.
// The band of 40 % needs noise of 8 sigma at 5 % to retrigger on an edge, and
// the 30 % left between each state and its threshold absorbs the error of the
// local levels where the swing changes between two stretches.
inline constexpr double kArmFraction = 0.3;
inline constexpr double kFireFraction = 0.7;
inline constexpr double kTimeFraction = 0.5;

// An interval this far from the median of its neighbours (as a fraction of
// that median) is an outlier: a missed pulse doubles one, an extra pulse splits
// one so that a part is at most half.
inline constexpr double kOutlierDeparture = 0.25;

struct CountOptions {
  Edge edge = Edge::kAuto;
  double min_swing = 0.0;  // sample units; states closer than this count nothing
};

// What one pass of the counter keeps: no list of edges, whatever their number.
// Times are in frames from the window's first frame, interpolated between the
// two frames around each crossing.
struct PulseCount {
  CountReason reason = CountReason::kNoSamples;
  Edge edge = Edge::kRising;     // the edge counted (kAuto resolved)
  TwoStates states;              // of the window (of its median stretch when the whole shows one state)
  int64_t count = 0;             // edges counted
  double first_edge = 0.0, last_edge = 0.0;
  double first_interval = 0.0, last_interval = 0.0;
  double min_interval = 0.0, max_interval = 0.0;
  int64_t outliers = 0;          // intervals far from their neighbours' median
  double mean_interval() const { return count > 1 ? (last_edge - first_edge) / static_cast<double>(count - 1) : 0.0; }
};

PulseCount CountPulses(const ChannelView& x, const CountOptions& options);

// Rates per minute from the intervals; all 0 unless the count has a reason of kCounted.
struct Rates {
  double first = 0.0, last = 0.0, mean = 0.0, min = 0.0, max = 0.0;
};

Rates RatesPerMinute(const PulseCount& count, double frame_rate);

// A once-per-revolution marker: rates in revolutions per minute.
struct MarkerReading {
  PulseCount count;
  Rates rpm;
};

MarkerReading ReadMarker(const ChannelView& x, double frame_rate, const CountOptions& options = {});

// An impeller: pulses per minute, and the value slope x frequency + intercept
// from the mean pulse frequency (pulses per second). With no rate the value is
// 0: the intercept alone is not a reading.
struct ImpellerCalibration {
  double slope = 1.0;
  double intercept = 0.0;
};

struct ImpellerReading {
  PulseCount count;
  Rates per_minute;
  double value = 0.0;
};

ImpellerReading ReadImpeller(const ChannelView& x, double frame_rate, const ImpellerCalibration& calibration,
                             const CountOptions& options = {});

}  // namespace zelmor::readings
