// Pulse counting: histogram states per stretch of the window, a hysteresis
// counter on the swing interpolated between them, and a streaming judge of the
// intervals. Every pass reads the window in order and keeps a fixed amount.
#include "readings/counting.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace zelmor::readings {
namespace {

// The histogram's resolution: an eighth of the samples, so that a noisy state
// still spreads over bins holding several samples each, and at most 256 bins,
// fine enough to place the hysteresis levels to half a percent of the range.
constexpr int kMinBins = 16;
constexpr int kMaxBins = 256;

// A far outlier squeezes the states into a bin or two; each zoom narrows the
// range to the bins holding more than a thousandth of the samples, some 80
// times narrower. Eight passes reach outliers some 10^13 times the swing.
constexpr int kZoomPasses = 8;
constexpr double kZoomFloor = 0.001;

// A second state must stand out of the valley that separates it from the
// first by half its own height (a real dip, not a shoulder of noise or of slow
// edges) and by four times the counting noise of its bin (not a lone sample).
constexpr double kValleyFraction = 0.5;
constexpr double kCountNoiseSigmas = 4.0;

// Stretches over which the local states are taken: eight periods of the
// signal (enough of the shorter state to form a peak, short enough to follow
// a drifting rest), at least 256 frames, and at most 4096 stretches, so the
// memory does not grow with the window.
constexpr double kPeriodsPerStretch = 8.0;
constexpr int64_t kMinStretch = 256;
constexpr int64_t kMaxStretches = 4096;

// A stretch whose states are closer than a quarter of the window's swing saw
// noise or a lone step, and one whose states lie more than 2.5 swings apart
// saw a transient, not the pulses: their levels come from their neighbours.
// The range leaves room for a swing that grows or shrinks 4x in the window.
constexpr double kStretchSwingFraction = 0.25;
constexpr double kStretchSwingMultiple = 2.5;

// Intervals judged against the median of this many around them.
constexpr int kJudgeSpan = 9;

bool Usable(const ChannelView& x) { return x.data != nullptr && x.frames > 0 && x.stride >= 1; }

float At(const ChannelView& x, int64_t f) { return x.data[f * x.stride]; }

struct Histogram {
  int bins = 0;
  double lo = 0.0, hi = 0.0;
  std::array<int64_t, kMaxBins> count{};
  int64_t total = 0;
  double width() const { return (hi - lo) / bins; }
  double Center(int b) const { return lo + (b + 0.5) * width(); }
};

int BinOf(const Histogram& h, double scale, double v) {
  const double p = (v - h.lo) * scale;
  return p >= h.bins ? h.bins - 1 : static_cast<int>(p);
}

// Samples outside [lo, hi] are left out; hi > lo.
void Fill(Histogram& h, const ChannelView& x) {
  h.count.fill(0);
  h.total = 0;
  const double scale = h.bins / (h.hi - h.lo);
  for (int64_t f = 0; f < x.frames; ++f) {
    const double v = At(x, f);
    if (!(v >= h.lo && v <= h.hi)) continue;  // NaN fails both
    ++h.count[BinOf(h, scale, v)];
    ++h.total;
  }
}


// The two states from the histogram of x; each level is the mean of the
// samples in the bins about its peak, so a clean state reads exactly.
TwoStates StatesOf(const Histogram& h, const ChannelView& x) {
  TwoStates s;
  // Box smoothing over a sixty-fourth of the bins joins a noisy state's bins
  // into one peak.
  const int reach = h.bins / 64;
  std::array<double, kMaxBins> sm{};
  for (int b = 0; b < h.bins; ++b) {
    int64_t sum = 0;
    for (int j = std::max(0, b - reach); j <= std::min(h.bins - 1, b + reach); ++j) sum += h.count[j];
    sm[b] = static_cast<double>(sum);
  }
  const int first = static_cast<int>(std::max_element(sm.begin(), sm.begin() + h.bins) - sm.begin());
  // The second state: the bin standing highest above the lowest point between
  // it and the first (its prominence), on either side.
  int second = -1;
  double prominence = 0.0;
  for (int dir : {-1, 1}) {
    double valley = sm[first];
    for (int b = first + dir; b >= 0 && b < h.bins; b += dir) {
      valley = std::min(valley, sm[b]);
      if (sm[b] - valley > prominence) prominence = sm[b] - valley, second = b;
    }
  }
  if (second < 0 || prominence < kValleyFraction * sm[second] ||
      prominence < kCountNoiseSigmas * std::sqrt(sm[second])) {
    s.reason = CountReason::kOneState;
    return s;
  }
  // Each peak's bin: the centroid of the counts within the smoothing's reach
  // of the smoothed maximum, which finds a clean state's own bin too.
  auto centroid = [&](int p) {
    double mass = 0.0, moment = 0.0;
    for (int b = std::max(0, p - reach); b <= std::min(h.bins - 1, p + reach); ++b) {
      mass += static_cast<double>(h.count[b]);
      moment += static_cast<double>(h.count[b]) * b;
    }
    return mass > 0.0 ? static_cast<int>(std::lround(moment / mass)) : p;
  };
  const int peak[2] = {centroid(first), centroid(second)};
  // Half the smoothing's reach about each peak: the state's core, which the
  // samples of the edges next to it hardly reach.
  const int core = reach / 2;
  double sum[2] = {0.0, 0.0};
  int64_t taken[2] = {0, 0};
  double from[2], to[2];
  for (int k = 0; k < 2; ++k) {
    // The top bin holds the maximum itself.
    from[k] = std::max(h.lo, h.lo + (peak[k] - core) * h.width());
    to[k] = peak[k] + core + 1 >= h.bins ? std::nextafter(h.hi, INFINITY) : h.lo + (peak[k] + core + 1) * h.width();
  }
  for (int64_t f = 0; f < x.frames; ++f) {
    const double v = At(x, f);
    for (int k = 0; k < 2; ++k) {
      if (v >= from[k] && v < to[k]) sum[k] += v, ++taken[k];
    }
  }
  double level[2];
  for (int k = 0; k < 2; ++k) level[k] = taken[k] ? sum[k] / static_cast<double>(taken[k]) : h.Center(peak[k]);
  const double a = level[0], b = level[1];
  s.low = std::min(a, b);
  s.high = std::max(a, b);
  const double middle = 0.5 * (s.low + s.high);
  for (int k = 0; k < h.bins; ++k) {
    if (h.Center(k) < middle) s.below += h.count[k];
    if (h.Center(k) > middle) s.above += h.count[k];
  }
  s.reason = CountReason::kCounted;
  return s;
}

// Constant levels for the whole window.
struct FixedLevels {
  double low, high;
  void At(int64_t, double& lo, double& hi) { lo = low, hi = high; }
};

// States taken per stretch, placed at the stretch's middle frame, and
// interpolated linearly between neighbouring middles (held before the first
// and after the last). Frames are asked for in increasing order.
class LevelTrack {
 public:
  void Add(double middle, double low, double high) { points_.push_back({middle, low, high}); }
  std::vector<std::array<double, 3>>& points() { return points_; }
  void At(int64_t f, double& lo, double& hi) {
    const double t = static_cast<double>(f);
    while (next_ < points_.size() && points_[next_][0] <= t) ++next_;
    if (next_ == 0 || next_ == points_.size()) {
      const auto& p = points_[next_ == 0 ? 0 : points_.size() - 1];
      lo = p[1], hi = p[2];
      return;
    }
    const auto& a = points_[next_ - 1];
    const auto& b = points_[next_];
    const double w = (t - a[0]) / (b[0] - a[0]);
    lo = a[1] + (b[1] - a[1]) * w;
    hi = a[2] + (b[2] - a[2]) * w;
  }

 private:
  std::vector<std::array<double, 3>> points_;  // middle frame, low, high
  size_t next_ = 0;
};

// Flags intervals far from the median of the kJudgeSpan intervals around
// them, keeping only the last kJudgeSpan. Interval i is judged once the span
// centred on it has arrived (or the first span, near the start), and the rest
// against the last span when the count ends.
class IntervalJudge {
 public:
  void Add(double interval) {
    ring_[static_cast<size_t>(added_ % kJudgeSpan)] = interval;
    ++added_;
    while (judged_ < added_ && std::max<int64_t>(judged_ + kJudgeSpan / 2, kJudgeSpan - 1) <= added_ - 1) {
      Judge(judged_++);
    }
  }
  void Finish() {
    while (judged_ < added_) Judge(judged_++);
  }
  int64_t outliers() const { return outliers_; }

 private:
  void Judge(int64_t i) {
    const int n = static_cast<int>(std::min<int64_t>(added_, kJudgeSpan));
    std::array<double, kJudgeSpan> v;
    // Nine values at most: an insertion sort, which also keeps GCC's bounds
    // analysis of std::sort at -O3 from seeing an unbounded run.
    for (int a = 0; a < n; ++a) {
      const double value = ring_[static_cast<size_t>(a)];
      int b = a;
      for (; b > 0 && v[static_cast<size_t>(b - 1)] > value; --b) v[static_cast<size_t>(b)] = v[static_cast<size_t>(b - 1)];
      v[static_cast<size_t>(b)] = value;
    }
    const double median = n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
    const double x = ring_[static_cast<size_t>(i % kJudgeSpan)];
    if (std::fabs(x - median) > kOutlierDeparture * median) ++outliers_;
  }
  std::array<double, kJudgeSpan> ring_{};
  int64_t added_ = 0, judged_ = 0, outliers_ = 0;
};

// The counter proper, on the samples as fractions u of the local swing
// measured from the state the counted edge leaves.
struct Counter {
  bool armed = false;
  bool have_previous = false, have_crossing = false;
  double previous_u = 0.0, previous_f = 0.0, crossing = 0.0;
  PulseCount out;
  IntervalJudge judge;

  void Feed(int64_t frame, double u) {
    const double f = static_cast<double>(frame);
    if (u < kArmFraction) {
      armed = true;
      have_crossing = false;
    } else if (armed) {
      // The last crossing of the timing level since arming times the edge:
      // noise on a slow edge can cross it more than once.
      if (have_previous && previous_u <= kTimeFraction && u > kTimeFraction) {
        crossing = previous_f + (kTimeFraction - previous_u) / (u - previous_u) * (f - previous_f);
        have_crossing = true;
      }
      if (u > kFireFraction) {
        Edge(have_crossing ? crossing : f);
        armed = false;
      }
    }
    previous_u = u;
    previous_f = f;
    have_previous = true;
  }

  void Edge(double t) {
    if (out.count == 0) {
      out.first_edge = t;
    } else {
      const double interval = t - out.last_edge;
      if (out.count == 1) out.first_interval = out.min_interval = out.max_interval = interval;
      out.last_interval = interval;
      out.min_interval = std::min(out.min_interval, interval);
      out.max_interval = std::max(out.max_interval, interval);
      judge.Add(interval);
    }
    out.last_edge = t;
    ++out.count;
  }
};

template <typename Levels>
PulseCount Scan(const ChannelView& x, Edge edge, Levels levels, bool judge) {
  Counter c;
  const bool rising = edge != Edge::kFalling;
  for (int64_t f = 0; f < x.frames; ++f) {
    const double v = At(x, f);
    if (!std::isfinite(v)) continue;
    double lo, hi;
    levels.At(f, lo, hi);
    c.Feed(f, rising ? (v - lo) / (hi - lo) : (hi - v) / (hi - lo));
  }
  if (judge) {
    c.judge.Finish();
    c.out.outliers = c.judge.outliers();
  }
  return c.out;
}

ChannelView Stretch(const ChannelView& x, int64_t start, int64_t end) {
  return {x.data + start * x.stride, end - start, x.stride};
}

// Without a period to go by, sixteen stretches.
int64_t DefaultStretch(int64_t n) { return std::max(kMinStretch, n / 16); }

// When the window's histogram shows one state only, a signal that drifts or
// grows may still show two in each stretch: the stretch of median swing then
// stands for the window, with the samples either side summed over them all.
TwoStates StatesOfStretches(const ChannelView& x, int64_t stretch) {
  const int64_t n = x.frames;
  std::vector<TwoStates> found;
  int64_t below = 0, above = 0;
  for (int64_t start = 0; start + stretch <= n && n >= 2 * stretch; start += stretch) {
    const TwoStates s = EstimateStates(Stretch(x, start, start + stretch));
    if (s.reason != CountReason::kCounted) continue;
    found.push_back(s);
    below += s.below;
    above += s.above;
  }
  TwoStates whole;
  whole.reason = CountReason::kOneState;
  if (found.empty()) return whole;
  std::nth_element(found.begin(), found.begin() + found.size() / 2, found.end(),
                   [](const TwoStates& a, const TwoStates& b) { return a.swing() < b.swing(); });
  whole = found[found.size() / 2];
  whole.below = below;
  whole.above = above;
  return whole;
}

}  // namespace

const char* CountReasonText(CountReason reason) {
  switch (reason) {
    case CountReason::kCounted: return "counted";
    case CountReason::kNoSamples: return "the window holds no finite sample";
    case CountReason::kFlat: return "every sample in the window has the same value: no pulses, a constant level";
    case CountReason::kOneState: return "the samples gather about one level: no second state to count pulses between";
    case CountReason::kSmallSwing: return "two states, but their swing is below the minimum swing";
    case CountReason::kNoEdge: return "two states, but no complete edge of the counted polarity in the window";
    case CountReason::kOneEdge: return "a single edge in the window: no interval to take a rate from";
  }
  return "unknown reason";
}

TwoStates EstimateStates(const ChannelView& x) {
  TwoStates s;
  if (!Usable(x)) return s;
  double lo = INFINITY, hi = -INFINITY;
  for (int64_t f = 0; f < x.frames; ++f) {
    const double v = At(x, f);
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (!(lo <= hi)) return s;  // no finite sample
  if (lo == hi) {
    s.reason = CountReason::kFlat;
    s.low = s.high = lo;
    return s;
  }
  Histogram h;
  h.bins = static_cast<int>(std::clamp<int64_t>(x.frames / 8, kMinBins, kMaxBins));
  h.lo = lo;
  h.hi = hi;
  for (int pass = 0;; ++pass) {
    Fill(h, x);
    const double floor = std::max(2.0, kZoomFloor * static_cast<double>(h.total));
    int first = -1, last = -1;
    for (int b = 0; b < h.bins; ++b) {
      if (static_cast<double>(h.count[b]) >= floor) {
        if (first < 0) first = b;
        last = b;
      }
    }
    if (pass + 1 == kZoomPasses || first < 0 || last - first + 1 >= h.bins / 4) break;
    const double w = h.width();
    const double new_lo = std::max(h.lo, h.lo + (first - 1) * w), new_hi = std::min(h.hi, h.lo + (last + 2) * w);
    if (!(new_lo < new_hi) || (new_lo == h.lo && new_hi == h.hi)) break;
    h.lo = new_lo;
    h.hi = new_hi;
  }
  return StatesOf(h, x);
}

PulseCount CountPulses(const ChannelView& x, const CountOptions& options) {
  PulseCount out;
  const int64_t n = x.frames;
  out.states = EstimateStates(x);
  if (out.states.reason == CountReason::kOneState) out.states = StatesOfStretches(x, DefaultStretch(n));
  out.reason = out.states.reason;
  if (out.reason != CountReason::kCounted) return out;
  const TwoStates& whole = out.states;
  if (whole.swing() < options.min_swing) {
    out.reason = CountReason::kSmallSwing;
    return out;
  }
  out.edge = options.edge != Edge::kAuto ? options.edge : whole.above <= whole.below ? Edge::kRising : Edge::kFalling;

  // A first count on the window's own states gives the period, which sets
  // the stretches for the local states.
  const PulseCount rough = Scan(x, out.edge, FixedLevels{whole.low, whole.high}, false);
  int64_t stretch = DefaultStretch(n);
  if (rough.count >= 2) {
    const double periods = kPeriodsPerStretch * rough.mean_interval();
    stretch = periods >= static_cast<double>(n) ? n : std::max(kMinStretch, static_cast<int64_t>(periods));
  }
  stretch = std::max(stretch, (n + kMaxStretches - 1) / kMaxStretches);
  const int64_t stretches = std::max<int64_t>(1, n / stretch);

  PulseCount counted;
  if (stretches < 2) {
    counted = Scan(x, out.edge, FixedLevels{whole.low, whole.high}, true);
  } else {
    LevelTrack track;
    std::vector<bool> valid;
    const double least = std::max(options.min_swing, kStretchSwingFraction * whole.swing());
    const double most = kStretchSwingMultiple * whole.swing();
    for (int64_t k = 0; k < stretches; ++k) {
      const int64_t start = k * (n / stretches) + std::min(k, n % stretches);
      const int64_t end = start + n / stretches + (k < n % stretches ? 1 : 0);
      const TwoStates s = EstimateStates(Stretch(x, start, end));
      const bool ok = s.reason == CountReason::kCounted && s.swing() >= least && s.swing() <= most;
      track.Add(0.5 * static_cast<double>(start + end - 1), ok ? s.low : 0.0, ok ? s.high : 0.0);
      valid.push_back(ok);
    }
    // Stretches without their own states take them from the nearest ones that
    // have, interpolated; with none at all, the window's.
    auto& p = track.points();
    const size_t count = p.size();
    size_t previous = count;  // none yet
    for (size_t k = 0; k < count; ++k) {
      if (!valid[k]) continue;
      for (size_t j = previous == count ? 0 : previous + 1; j < k; ++j) {
        if (previous == count) {
          p[j][1] = p[k][1], p[j][2] = p[k][2];
        } else {
          const double w = static_cast<double>(j - previous) / static_cast<double>(k - previous);
          p[j][1] = p[previous][1] + (p[k][1] - p[previous][1]) * w;
          p[j][2] = p[previous][2] + (p[k][2] - p[previous][2]) * w;
        }
      }
      previous = k;
    }
    for (size_t j = previous == count ? 0 : previous + 1; j < count; ++j) {
      p[j][1] = previous == count ? whole.low : p[previous][1];
      p[j][2] = previous == count ? whole.high : p[previous][2];
    }
    counted = Scan(x, out.edge, track, true);
  }
  counted.states = out.states;
  counted.edge = out.edge;
  counted.reason = counted.count == 0   ? CountReason::kNoEdge
                   : counted.count == 1 ? CountReason::kOneEdge
                                        : CountReason::kCounted;
  return counted;
}

Rates RatesPerMinute(const PulseCount& count, double frame_rate) {
  Rates r;
  if (count.reason != CountReason::kCounted || !(frame_rate > 0.0) || !std::isfinite(frame_rate)) return r;
  const double per_minute = 60.0 * frame_rate;
  r.first = per_minute / count.first_interval;
  r.last = per_minute / count.last_interval;
  r.mean = per_minute / count.mean_interval();
  r.min = per_minute / count.max_interval;
  r.max = per_minute / count.min_interval;
  return r;
}

MarkerReading ReadMarker(const ChannelView& x, double frame_rate, const CountOptions& options) {
  MarkerReading m;
  m.count = CountPulses(x, options);
  m.rpm = RatesPerMinute(m.count, frame_rate);
  return m;
}

ImpellerReading ReadImpeller(const ChannelView& x, double frame_rate, const ImpellerCalibration& calibration,
                             const CountOptions& options) {
  ImpellerReading r;
  r.count = CountPulses(x, options);
  r.per_minute = RatesPerMinute(r.count, frame_rate);
  if (r.per_minute.mean > 0.0) r.value = r.per_minute.mean / 60.0 * calibration.slope + calibration.intercept;
  return r;
}

}  // namespace zelmor::readings
