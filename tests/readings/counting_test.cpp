// Pulse counting against trains built here, edge by edge: counts held to a
// plain Schmitt trigger on the construction's own levels, rates to the
// construction's period, and the reasons when there is nothing to count.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "readings/counting.h"
#include "readings/counting_c.h"
#include "tests/support/testing.h"

using namespace zelmor::readings;

namespace {

// Reproducible Gaussian noise on any machine: xorshift64* and Box-Muller.
class Noise {
 public:
  explicit Noise(uint64_t seed) : state_(seed * 2654435761u + 1) {}
  double Gauss() {
    const double u1 = (static_cast<double>(Next() >> 11) + 1.0) / 9007199254740993.0;
    const double u2 = static_cast<double>(Next() >> 11) / 9007199254740992.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }

 private:
  uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 2685821657736338717ull;
  }
  uint64_t state_;
};

using Level = std::function<double(double)>;  // of the frame

// A train of trapezoid pulses: each period starts with a ramp of `rise`
// frames from the rest state to the mark state, holds the mark for `top`,
// ramps back in `rise` and rests for the rest. The mark lies above the rest,
// or below it for a train of dips.
struct Train {
  double period = 100.0;
  double phase = 10.0;  // frame where pulse 0 starts to rise
  double rise = 2.0;
  double top = 10.0;
  Level rest = [](double) { return 0.0; };      // the state between marks
  Level mark = [](double) { return 1000.0; };   // the state of a mark
  double noise = 0.0;                           // sigma, as a fraction of the swing at frame 0
  uint64_t seed = 1;
  std::set<long> missing;                       // pulses left out
  std::set<long> extra;                         // a narrow extra pulse in the middle of these periods

  double Shape(double f) const {
    const double k = std::floor((f - phase) / period);
    const double tau = f - phase - k * period;
    double s = 0.0;
    if (!missing.count(static_cast<long>(k))) {
      if (tau < rise) s = tau / rise;
      else if (tau < rise + top) s = 1.0;
      else if (tau < 2 * rise + top) s = 1.0 - (tau - rise - top) / rise;
    }
    if (extra.count(static_cast<long>(k))) {
      const double m = tau - 0.5 * period;  // a triangle of 2 x rise frames around the middle
      if (std::fabs(m) < rise) s = std::max(s, 1.0 - std::fabs(m) / rise);
    }
    return s;
  }
  std::vector<float> Samples(int64_t frames) const {
    std::vector<float> x(static_cast<size_t>(frames));
    Noise n(seed);
    const double sigma = noise * std::fabs(mark(0) - rest(0));
    for (int64_t i = 0; i < frames; ++i) {
      const double f = static_cast<double>(i);
      x[i] = static_cast<float>(rest(f) + (mark(f) - rest(f)) * Shape(f) + sigma * n.Gauss());
    }
    return x;
  }
  // Crossing of the middle level by pulse k's edge into the mark.
  double Edge(long k) const { return phase + k * period + 0.5 * rise; }
};

// The plain reference: a Schmitt trigger at 30 % and 70 % of the known swing,
// from the rest state towards the mark, counting each arm-then-fire.
int64_t ReferenceCount(const std::vector<float>& x, const Train& t, const Level& offset = nullptr) {
  int64_t count = 0;
  bool armed = false;
  for (size_t i = 0; i < x.size(); ++i) {
    const double f = static_cast<double>(i);
    const double o = offset ? offset(f) : 0.0;
    const double u = (x[i] - o - t.rest(f)) / (t.mark(f) - t.rest(f));
    if (u < 0.3) armed = true;
    if (armed && u > 0.7) ++count, armed = false;
  }
  return count;
}

ChannelView View(const std::vector<float>& x) { return {x.data(), static_cast<int64_t>(x.size()), 1}; }

double Relative(double got, double want) { return std::fabs(got - want) / std::fabs(want); }

// ---- two-state levels ----

TEST(ReadingsStates, FindBothStatesWhateverTheDutyNoiseAndOutliers) {
  struct Row {
    const char* name;
    Train train;
    double tolerance;  // of the swing
    std::function<void(std::vector<float>&)> spoil;
  };
  Train narrow;
  narrow.rise = 1.0;
  narrow.top = 3.0;  // 4 frames in 100 at the mark
  Train dips;
  dips.rest = [](double) { return 1000.0; };
  dips.mark = [](double) { return 0.0; };
  dips.top = 20.0;
  Train noisy;
  noisy.noise = 0.05;
  noisy.rise = 20.0;
  const Row rows[] = {
      {"a clean train", Train{}, 0.005, nullptr},
      {"marks 4 % of the time", narrow, 0.005, nullptr},
      {"dips from a high rest", dips, 0.005, nullptr},
      {"slow edges and 5 % noise", noisy, 0.03, nullptr},
      {"one sample a third of the swing above the tops", Train{},
       0.005, [](std::vector<float>& x) { x[15] = 1000.0f + 1000.0f / 3.0f; }},
      {"one sample a million swings away", Train{}, 0.005, [](std::vector<float>& x) { x[15] = 1e9f; }},
      {"NaN and infinities", Train{}, 0.005, [](std::vector<float>& x) {
         x[3] = NAN, x[15] = INFINITY, x[40] = -INFINITY;
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<float> x = r.train.Samples(20000);
    if (r.spoil) r.spoil(x);
    const TwoStates s = EstimateStates(View(x));
    ASSERT_EQ(s.reason, CountReason::kCounted);
    EXPECT_NEAR(s.low, 0.0, r.tolerance * 1000.0);
    EXPECT_NEAR(s.high, 1000.0, r.tolerance * 1000.0);
    // The mark is the shorter state, on whichever side it lies.
    if (r.train.mark(0) < r.train.rest(0)) EXPECT_LT(s.below, s.above);
    else EXPECT_LT(s.above, s.below);
  }
}

// ---- clean trains ----

TEST(ReadingsCounting, CleanTrainsAtSeveralRatesReadTheirPeriod) {
  struct Row {
    const char* name;
    double frame_rate, pulse_hz;
    double rise, top;  // frames
    double seconds;
    bool inverted;
  };
  const Row rows[] = {
      {"5 kHz marker at 48 kHz", 48000, 5000, 2.0, 1.5, 1.0, false},
      {"50 Hz marker at 48 kHz", 48000, 50, 10.0, 48.0, 2.0, false},
      {"370 Hz impeller at 44.1 kHz, half duty", 44100, 370, 5.0, 54.6, 1.5, false},
      {"25 Hz dips at 10 kHz", 10000, 25, 3.0, 20.0, 2.0, true},
      {"1 Hz marker at 1 kHz", 1000, 1, 4.0, 30.0, 10.0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Train t;
    t.period = r.frame_rate / r.pulse_hz;
    t.phase = 3.3;
    t.rise = r.rise;
    t.top = r.top;
    if (r.inverted) std::swap(t.rest, t.mark);
    const int64_t n = static_cast<int64_t>(r.seconds * r.frame_rate);
    const std::vector<float> x = t.Samples(n);
    long expected = 0;
    while (t.phase + expected * t.period + t.rise <= n - 1) ++expected;

    const MarkerReading m = ReadMarker(View(x), r.frame_rate);
    ASSERT_EQ(m.count.reason, CountReason::kCounted);
    EXPECT_EQ(m.count.edge, r.inverted ? Edge::kFalling : Edge::kRising);
    EXPECT_EQ(m.count.count, expected);
    EXPECT_EQ(m.count.count, ReferenceCount(x, t));
    EXPECT_EQ(m.count.outliers, 0);
    EXPECT_NEAR(m.count.first_edge, t.Edge(0), 1e-3);
    EXPECT_NEAR(m.count.last_edge, t.Edge(expected - 1), 1e-3);
    const double rpm = 60.0 * r.pulse_hz;
    for (double rate : {m.rpm.first, m.rpm.last, m.rpm.mean, m.rpm.min, m.rpm.max}) {
      EXPECT_LT(Relative(rate, rpm), 1e-4) << rate;
    }
  }
}

TEST(ReadingsCounting, InterleavedChannelReadsAsItsOwnSamples) {
  Train t;
  const std::vector<float> alone = t.Samples(6000);
  // Three channels a frame, the marker in the middle; the block ends right
  // after the marker's last sample, so a read past it is an error under ASan.
  std::vector<float> block(3 * alone.size() - 1, 0.0f);
  for (size_t f = 0; f < alone.size(); ++f) {
    if (3 * f > 0) block[3 * f - 1] = 5000.0f * ((f / 7) % 2);
    block[3 * f] = alone[f];
    if (3 * f + 1 < block.size()) block[3 * f + 1] = -3000.0f;
  }
  const PulseCount a = CountPulses(View(alone), {});
  const PulseCount b = CountPulses({block.data(), static_cast<int64_t>(alone.size()), 3}, {});
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.first_edge, b.first_edge);
  EXPECT_EQ(a.last_edge, b.last_edge);
  EXPECT_EQ(a.states.low, b.states.low);
  EXPECT_EQ(a.states.high, b.states.high);
}

// ---- the faults of levels from the span ----

TEST(ReadingsCounting, SlowEdgesWithFivePercentNoiseCountEachPulseOnce) {
  struct Row {
    double period, rise, top;
    bool inverted;
    uint64_t seed;
  };
  const Row rows[] = {
      {480, 120, 96, false, 1},
      {480, 120, 96, true, 2},
      {1000, 300, 150, false, 3},  // edges twice as long as the mark
      {96, 24, 20, false, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "period " << r.period << " seed " << r.seed);
    Train t;
    t.period = r.period;
    t.rise = r.rise;
    t.top = r.top;
    if (r.inverted) std::swap(t.rest, t.mark);
    t.noise = 0.05;
    t.seed = r.seed;
    t.phase = 0.5 * r.period;
    const std::vector<float> x = t.Samples(static_cast<int64_t>(100.5 * r.period));
    const MarkerReading m = ReadMarker(View(x), 48000.0);
    ASSERT_EQ(m.count.reason, CountReason::kCounted);
    EXPECT_EQ(m.count.count, 100);
    EXPECT_EQ(m.count.count, ReferenceCount(x, t));
    EXPECT_EQ(m.count.outliers, 0);
    EXPECT_LT(Relative(m.rpm.mean, 60.0 * 48000.0 / r.period), 2e-3);
  }
}

TEST(ReadingsCounting, OutliersAndVaryingSwingLeaveTheCountAlone) {
  struct Row {
    const char* name;
    std::function<void(Train&)> shape;
    std::function<void(std::vector<float>&)> spoil;
    Level offset;  // added to every sample after shaping
  };
  const double n = 48000.0;
  const Row rows[] = {
      {"one sample a third of the swing above a top", nullptr,
       [](std::vector<float>& x) { x[4829] = 1000.0f + 1000.0f / 3.0f; }, nullptr},
      {"one sample far above a top", nullptr, [](std::vector<float>& x) { x[4829] = 3.0e7f; }, nullptr},
      {"tops that grow 2x through the window",
       [n](Train& t) { t.mark = [n](double f) { return 1000.0 * (1.0 + f / n); }; }, nullptr, nullptr},
      {"tops that grow 4x through the window",
       [n](Train& t) { t.mark = [n](double f) { return 1000.0 * (1.0 + 3.0 * f / n); }; }, nullptr, nullptr},
      {"tops that shrink 2x through the window",
       [n](Train& t) { t.mark = [n](double f) { return 1000.0 * (2.0 - f / n); }; }, nullptr, nullptr},
      {"a swing that doubles about a fixed middle",
       [n](Train& t) {
         t.rest = [n](double f) { return -500.0 * (1.0 + f / n); };
         t.mark = [n](double f) { return 500.0 * (1.0 + f / n); };
       },
       nullptr, nullptr},
      {"a rest that drifts by a whole swing",
       [n](Train& t) {
         t.rest = [n](double f) { return 1000.0 * f / n; };
         t.mark = [n](double f) { return 1000.0 + 1000.0 * f / n; };
       },
       nullptr, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Train t;
    t.period = 96.0;
    t.rise = 4.0;
    t.top = 10.0;
    t.phase = 20.0;
    if (r.shape) r.shape(t);
    std::vector<float> x = t.Samples(static_cast<int64_t>(n));
    if (r.offset) {
      for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(x[i] + r.offset(static_cast<double>(i)));
    }
    if (r.spoil) r.spoil(x);
    const MarkerReading m = ReadMarker(View(x), 48000.0);
    ASSERT_EQ(m.count.reason, CountReason::kCounted);
    EXPECT_EQ(m.count.count, ReferenceCount(x, t, r.offset));
    EXPECT_EQ(m.count.count, 500);
    EXPECT_EQ(m.count.outliers, 0);
    EXPECT_LT(Relative(m.rpm.mean, 30000.0), 1e-4);
  }
}

// A decaying offset at the start: pulses riding an offset that moves by more
// than a swing within a few periods are passed over, and the count starts
// cleanly on the first pulse the local levels can follow. The reference, told the offset,
// counts every pulse.
TEST(ReadingsCounting, StartUpTransientDelaysTheCountWithoutSpoilingIt) {
  struct Row {
    const char* name;
    double offset, decay;  // frames
  };
  const Row rows[] = {
      {"twice the swing above", 2000.0, 1500.0},
      {"three swings below", -3000.0, 800.0},
      {"half the swing above", 500.0, 3000.0},
      {"ten swings above, quickly gone", 10000.0, 200.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Train t;
    t.period = 96.0;
    t.rise = 4.0;
    t.top = 10.0;
    t.phase = 20.0;
    const Level offset = [&](double f) { return r.offset * std::exp(-f / r.decay); };
    std::vector<float> x = t.Samples(48000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(x[i] + offset(static_cast<double>(i)));
    ASSERT_EQ(ReferenceCount(x, t, offset), 500);
    const MarkerReading m = ReadMarker(View(x), 48000.0);
    ASSERT_EQ(m.count.reason, CountReason::kCounted);
    // Only pulses within four decay times (by then the offset is inside the
    // hysteresis margin), or within the first stretch of the local levels
    // (eight periods), may be missed; the ones counted are the last ones,
    // each once.
    const double lost = std::max(4.0 * r.decay, 8.0 * t.period);
    const long settled = static_cast<long>(std::ceil((lost - t.phase) / t.period));
    EXPECT_GE(m.count.count, 500 - settled);
    const long first = 500 - static_cast<long>(m.count.count);
    EXPECT_NEAR(m.count.first_edge, t.Edge(first), 2.0);
    EXPECT_NEAR(m.count.last_edge, t.Edge(499), 1e-3);
    EXPECT_EQ(m.count.outliers, 0);
    EXPECT_LT(Relative(m.rpm.mean, 30000.0), 1e-4);
  }
}

TEST(ReadingsCounting, WindowOpeningInsideAPulseCountsFromTheFirstWholeEdge) {
  struct Row {
    const char* name;
    double phase;  // pulse 0 starts to rise here; the window starts at 0
    long first;    // the first pulse whose edge is counted
  };
  const Row rows[] = {
      {"on a top", -5.0, 1},
      {"on the rise, below the arming level", -0.5, 0},  // frame 0 at 25 %: armed, its edge whole
      {"on the rise, past the middle", -1.5, 1},
      {"on the fall", -13.0, 1},
      {"at rest", 30.0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (bool inverted : {false, true}) {
      Train t;
      t.period = 100.0;
      t.rise = 2.0;
      t.top = 10.0;
      t.phase = r.phase;
      if (inverted) std::swap(t.rest, t.mark);
      const std::vector<float> x = t.Samples(5000);
      const PulseCount c = CountPulses(View(x), {});
      ASSERT_EQ(c.reason, CountReason::kCounted);
      EXPECT_EQ(c.count, ReferenceCount(x, t));
      EXPECT_NEAR(c.first_edge, t.Edge(r.first), 1e-3);
    }
  }
}

TEST(ReadingsCounting, LongTrainsHaveNoCountLimit) {
  // 125000 pulses (past 100000) as an impeller, and the same as a marker
  // (past 10000 marks).
  Train t;
  t.period = 9.6;
  t.rise = 2.0;
  t.top = 1.5;
  t.phase = 3.3;
  const std::vector<float> x = t.Samples(25 * 48000);
  const ImpellerReading i = ReadImpeller(View(x), 48000.0, {0.5, 2.0});
  ASSERT_EQ(i.count.reason, CountReason::kCounted);
  EXPECT_EQ(i.count.count, 125000);
  EXPECT_EQ(i.count.outliers, 0);
  EXPECT_LT(Relative(i.per_minute.mean, 300000.0), 1e-6);
  EXPECT_NEAR(i.value, 5000.0 * 0.5 + 2.0, 1e-3);
  const MarkerReading m = ReadMarker(View(x), 48000.0);
  EXPECT_EQ(m.count.count, 125000);
  EXPECT_LT(Relative(m.rpm.last, 300000.0), 1e-4);
}

TEST(ReadingsCounting, MissedAndExtraPulsesAreFlaggedAsOutliers) {
  struct Row {
    const char* name;
    std::set<long> missing, extra;
    int64_t count, outliers;
  };
  auto gap = [](long from, long to) {
    std::set<long> s;
    for (long k = from; k < to; ++k) s.insert(k);
    return s;
  };
  const Row rows[] = {
      {"none", {}, {}, 200, 0},
      {"one missed", {100}, {}, 199, 1},
      {"two missed far apart", {30, 150}, {}, 198, 2},
      {"two missed in a row", {80, 81}, {}, 198, 1},
      {"forty missed in a row: stretches with one state between", gap(60, 100), {}, 160, 1},
      {"the first missed: the window starts later", {0}, {}, 199, 0},
      {"one extra in mid period", {}, {60}, 201, 2},
      {"a missed and an extra", {20}, {170}, 200, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Train t;
    t.period = 200.0;
    t.rise = 4.0;
    t.top = 20.0;
    t.phase = 50.0;
    t.missing = r.missing;
    t.extra = r.extra;
    const std::vector<float> x = t.Samples(40000);
    const PulseCount c = CountPulses(View(x), {});
    ASSERT_EQ(c.reason, CountReason::kCounted);
    EXPECT_EQ(c.count, r.count);
    EXPECT_EQ(c.count, ReferenceCount(x, t));
    EXPECT_EQ(c.outliers, r.outliers);
  }
}

// ---- nothing to count ----

TEST(ReadingsCounting, ReasonsNameWhatTheWindowLacks) {
  struct Row {
    const char* name;
    std::vector<float> x;
    CountOptions options;
    CountReason reason;
  };
  auto filled = [](size_t n, std::function<float(size_t)> g) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = g(i);
    return v;
  };
  Noise noise(7);
  Train t;
  const std::vector<float> train = t.Samples(10000);
  const Row rows[] = {
      {"an empty window", {}, {}, CountReason::kNoSamples},
      {"NaN only", filled(500, [](size_t) { return NAN; }), {}, CountReason::kNoSamples},
      {"DC at 0", filled(5000, [](size_t) { return 0.0f; }), {}, CountReason::kFlat},
      {"DC at -123.5 with an infinity", filled(5000, [](size_t i) { return i == 9 ? INFINITY : -123.5f; }), {},
       CountReason::kFlat},
      {"noise about a DC level", filled(20000, [&](size_t) { return static_cast<float>(500.0 + 10.0 * noise.Gauss()); }),
       {}, CountReason::kOneState},
      {"DC with one outlier", filled(20000, [](size_t i) { return i == 777 ? 1333.0f : 0.0f; }), {},
       CountReason::kOneState},
      {"noise and one outlier",
       filled(20000, [&](size_t i) { return static_cast<float>((i == 777 ? 1333.0 : 0.0) + 5.0 * noise.Gauss()); }),
       {}, CountReason::kOneState},
      {"a train below the minimum swing", train, {Edge::kAuto, 1000.5}, CountReason::kSmallSwing},
      {"a train at the minimum swing", train, {Edge::kAuto, 1000.0}, CountReason::kCounted},
      {"one rising step into the shorter state", filled(6000, [](size_t i) { return i < 5000 ? 0.0f : 800.0f; }),
       {}, CountReason::kOneEdge},
      {"one rising step out of the shorter state", filled(6000, [](size_t i) { return i < 1000 ? 0.0f : 800.0f; }),
       {}, CountReason::kNoEdge},
      {"one falling step, rises counted", filled(6000, [](size_t i) { return i < 3000 ? 800.0f : 0.0f; }),
       {Edge::kRising, 0.0}, CountReason::kNoEdge},
      {"one pulse", filled(6000, [](size_t i) { return i >= 2000 && i < 2100 ? 800.0f : 0.0f; }), {},
       CountReason::kOneEdge},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const ImpellerReading i = ReadImpeller(View(r.x), 1000.0, {2.0, 7.0}, r.options);
    EXPECT_EQ(i.count.reason, r.reason) << CountReasonText(i.count.reason);
    if (r.reason == CountReason::kCounted) continue;
    EXPECT_EQ(i.per_minute.mean, 0.0);
    EXPECT_EQ(i.per_minute.first, 0.0);
    EXPECT_EQ(i.per_minute.last, 0.0);
    EXPECT_EQ(i.value, 0.0);  // the intercept alone is not a reading
  }
}

TEST(ReadingsCounting, ImpellerValueFromTheMeanPulseFrequency) {
  // A square wave of period 40 frames (20 at 0, 20 at 1000) at 1000 frames a
  // second over 400 frames: edges half a frame before 20, 60, ..., 380.
  std::vector<float> x(400);
  for (size_t i = 0; i < x.size(); ++i) x[i] = (i / 20) % 2 ? 1000.0f : 0.0f;
  const ImpellerReading r = ReadImpeller(View(x), 1000.0, {0.2, 0.05});
  ASSERT_EQ(r.count.reason, CountReason::kCounted);
  EXPECT_EQ(r.count.count, 10);
  EXPECT_DOUBLE_EQ(r.count.first_edge, 19.5);
  EXPECT_DOUBLE_EQ(r.count.last_edge, 379.5);
  EXPECT_DOUBLE_EQ(r.per_minute.mean, 1500.0);
  EXPECT_DOUBLE_EQ(r.value, 25.0 * 0.2 + 0.05);
}

// ---- the C entry, through the shared object as a C caller loads it ----

struct SharedObject {
  void* handle = dlopen(ZELMOR_READINGS_SO, RTLD_NOW | RTLD_LOCAL);
  ~SharedObject() {
    if (handle) dlclose(handle);
  }
  template <typename F>
  F* Get(const char* name) {
    return reinterpret_cast<F*>(dlsym(handle, name));
  }
};

// A reading with every byte 0x5A, the sentinel of the guarded output cells.
zelmor_count_reading Sentinel() {
  zelmor_count_reading r;
  std::memset(&r, 0x5A, sizeof r);
  return r;
}

TEST(ReadingsCountingC, ReadingsMatchTheLibraryAndBadArgumentsWriteNothing) {
  SharedObject so;
  ASSERT_NE(so.handle, nullptr) << dlerror();
  auto* marker = so.Get<decltype(zelmor_count_marker)>("zelmor_count_marker");
  auto* impeller = so.Get<decltype(zelmor_count_impeller)>("zelmor_count_impeller");
  auto* text = so.Get<decltype(zelmor_count_reason_text)>("zelmor_count_reason_text");
  ASSERT_TRUE(marker && impeller && text);

  Train t;
  t.missing = {20};
  const std::vector<float> x = t.Samples(9000);
  zelmor_count_input in{x.data(), static_cast<int64_t>(x.size()), 1, 1000.0, ZELMOR_COUNT_EDGE_AUTO, 0.0};
  zelmor::testing::GuardedArray<zelmor_count_reading> written(1, Sentinel());
  ASSERT_EQ(marker(&in, written.data()), ZELMOR_COUNT_COUNTED);
  EXPECT_TRUE(written.GuardsIntact());
  zelmor_count_reading got = written[0];
  const MarkerReading want = ReadMarker(View(x), 1000.0);
  EXPECT_EQ(got.edge, ZELMOR_COUNT_EDGE_RISING);
  EXPECT_EQ(got.count, want.count.count);
  EXPECT_EQ(got.outliers, 1);
  EXPECT_EQ(got.low, want.count.states.low);
  EXPECT_EQ(got.high, want.count.states.high);
  EXPECT_EQ(got.first_edge, want.count.first_edge);
  EXPECT_EQ(got.last_edge, want.count.last_edge);
  EXPECT_EQ(got.first_rate, want.rpm.first);
  EXPECT_EQ(got.last_rate, want.rpm.last);
  EXPECT_EQ(got.mean_rate, want.rpm.mean);
  EXPECT_EQ(got.min_rate, want.rpm.min);
  EXPECT_EQ(got.max_rate, want.rpm.max);
  EXPECT_EQ(got.value, 0.0);
  ASSERT_EQ(impeller(&in, 0.5, 3.0, &got), ZELMOR_COUNT_COUNTED);
  EXPECT_EQ(got.value, got.mean_rate / 60.0 * 0.5 + 3.0);

  const std::vector<float> dc(100, 4.0f);
  zelmor_count_input flat{dc.data(), 100, 1, 1000.0, ZELMOR_COUNT_EDGE_AUTO, 0.0};
  EXPECT_EQ(impeller(&flat, 0.5, 3.0, &got), ZELMOR_COUNT_FLAT);
  EXPECT_EQ(got.value, 0.0);
  EXPECT_EQ(got.mean_rate, 0.0);
  EXPECT_STREQ(text(ZELMOR_COUNT_FLAT), CountReasonText(CountReason::kFlat));
  EXPECT_STREQ(text(99), "not a reason code");

  struct Bad {
    const char* name;
    std::function<void(zelmor_count_input&)> spoil;
  };
  const Bad bad[] = {
      {"negative frames", [](zelmor_count_input& i) { i.frames = -1; }},
      {"stride 0", [](zelmor_count_input& i) { i.stride = 0; }},
      {"no samples for frames", [](zelmor_count_input& i) { i.samples = nullptr; }},
      {"frame rate 0", [](zelmor_count_input& i) { i.frame_rate = 0.0; }},
      {"frame rate NaN", [](zelmor_count_input& i) { i.frame_rate = NAN; }},
      {"frame rate infinite", [](zelmor_count_input& i) { i.frame_rate = INFINITY; }},
      {"edge 3", [](zelmor_count_input& i) { i.edge = 3; }},
      {"minimum swing NaN", [](zelmor_count_input& i) { i.min_swing = NAN; }},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    zelmor_count_input spoilt = in;
    b.spoil(spoilt);
    zelmor::testing::GuardedArray<zelmor_count_reading> out(1, Sentinel());
    const zelmor_count_reading before = Sentinel();
    EXPECT_EQ(marker(&spoilt, out.data()), ZELMOR_COUNT_BAD_ARGUMENT);
    EXPECT_EQ(impeller(&spoilt, 1.0, 0.0, out.data()), ZELMOR_COUNT_BAD_ARGUMENT);
    EXPECT_EQ(std::memcmp(&before, out.data(), sizeof before), 0);
    EXPECT_TRUE(out.GuardsIntact());
  }
  EXPECT_EQ(marker(nullptr, &got), ZELMOR_COUNT_BAD_ARGUMENT);
  EXPECT_EQ(marker(&in, nullptr), ZELMOR_COUNT_BAD_ARGUMENT);
  EXPECT_EQ(impeller(&in, NAN, 0.0, &got), ZELMOR_COUNT_BAD_ARGUMENT);
}

// The names an ELF file defines in its dynamic symbol table, for either class.
template <typename Ehdr, typename Shdr, typename Sym>
std::set<std::string> DefinedDynamicNames(const std::string& elf) {
  std::set<std::string> names;
  Ehdr eh;
  if (elf.size() < sizeof eh) return names;
  std::memcpy(&eh, elf.data(), sizeof eh);
  if (eh.e_shoff + static_cast<uint64_t>(eh.e_shnum) * sizeof(Shdr) > elf.size()) return names;
  std::vector<Shdr> sections(eh.e_shnum);
  std::memcpy(sections.data(), elf.data() + eh.e_shoff, eh.e_shnum * sizeof(Shdr));
  for (const Shdr& s : sections) {
    if (s.sh_type != SHT_DYNSYM || s.sh_link >= sections.size() || s.sh_offset + s.sh_size > elf.size()) continue;
    const Shdr& strings = sections[s.sh_link];
    for (uint64_t off = 0; off + sizeof(Sym) <= s.sh_size; off += sizeof(Sym)) {
      Sym sym;
      std::memcpy(&sym, elf.data() + s.sh_offset + off, sizeof sym);
      const int bind = sym.st_info >> 4;  // ELF32_ST_BIND and ELF64_ST_BIND alike
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      const uint64_t at = strings.sh_offset + sym.st_name;
      if (at < elf.size()) names.insert(std::string(elf.c_str() + at));
    }
  }
  return names;
}

// Every name the shared object defines for others starts with zelmor_: the
// C++ interface and the runtime's pieces stay inside.
TEST(ReadingsCountingC, SharedObjectExportsOnlyItsCEntry) {
  const std::string elf = zelmor::testing::ReadFileBytes(ZELMOR_READINGS_SO);
  ASSERT_GT(elf.size(), static_cast<size_t>(EI_CLASS));
  const std::set<std::string> exported =
      elf[EI_CLASS] == ELFCLASS64 ? DefinedDynamicNames<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(elf)
                                  : DefinedDynamicNames<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(elf);
  for (const std::string& name : exported) EXPECT_EQ(name.rfind("zelmor_", 0), 0u) << name;
  for (const char* name : {"zelmor_count_marker", "zelmor_count_impeller", "zelmor_count_reason_text"}) {
    EXPECT_EQ(exported.count(name), 1u) << name;
  }
}

}  // namespace
