// Signal_Build_Account on small interleaved blocks.
#include <gtest/gtest.h>
#include <math.h>

#include <optional>

#include "tests/acquisition/block_fixture.h"
#include "library/numeric.h"
#include "tests/support/testing.h"
#include "library/zelmor.h"

using namespace acquisition_test;
using zelmor::testing::GuardedArray;

namespace {

constexpr int32_t kSentinel = 0x5A5A5A5A;

struct TraceCall {
  Block block;
  int32_t channel = 0;
  int32_t columns = 4;
  int32_t zeroLine = 0;
  // -1 with identity calibration makes every row the folded value itself.
  double pixelsPerUnit = -1.0;
  std::optional<int32_t> blockLength;
  std::optional<int32_t> frameWidth;
  double startPercent = 0.0;
  double endPercent = 100.0;
  int32_t ringMode = 0;
  int32_t ringStart = 0;
  ChannelFloats dc = Floats(0.0f);
  ChannelFloats offset = Floats(0.0f);
  ChannelFloats scale = Floats(1.0f);
  ChannelInts type{};
};

struct Trace {
  int32_t status;
  int32_t frameCount;  // kSentinel when not written
  std::vector<int32_t> points;
};

Trace Draw(const TraceCall& call) {
  const size_t n = call.columns > 0 ? 2 * static_cast<size_t>(call.columns) : 0;
  GuardedArray<int32_t> points(n, kSentinel);
  GuardedArray<int32_t> frameCount(1, kSentinel);
  Trace t;
  t.status = Signal_Build_Account(
      frameCount.data(), call.columns, call.zeroLine, call.pixelsPerUnit, call.channel,
      call.blockLength.value_or(call.block.length()), call.block.on.data(), points.data(),
      call.frameWidth.value_or(call.block.width), call.startPercent, call.endPercent,
      call.ringMode, call.ringStart, call.block.samples.data(), call.dc.data(), call.offset.data(),
      call.scale.data(), call.type.data());
  EXPECT_TRUE(points.GuardsIntact());
  EXPECT_TRUE(frameCount.GuardsIntact());
  t.frameCount = frameCount[0];
  t.points.assign(points.data(), points.data() + n);
  return t;
}

std::vector<float> Ramp(int frames) {
  std::vector<float> v;
  for (int f = 0; f < frames; ++f) v.push_back(static_cast<float>(f));
  return v;
}

TraceCall RampCall(int frames, int columns) {
  TraceCall call;
  call.block = ChannelBlock(6, Ramp(frames), {1, 20});
  call.channel = 6;
  call.columns = columns;
  return call;
}

TEST(SignalBuildAccount, ManyFramesShareAColumn) {
  // 1000 frames into 500 columns: frames 2k and 2k + 1 in column k.
  Trace t = Draw(RampCall(1000, 500));
  ASSERT_EQ(t.status, 0);
  EXPECT_EQ(t.frameCount, 1000);
  for (int k = 0; k < 500; ++k) {
    EXPECT_EQ(t.points[2 * k], 2 * k) << k;
    EXPECT_EQ(t.points[2 * k + 1], 2 * k + 1) << k;
  }
}

TEST(SignalBuildAccount, AccumulatorIsSummedNotMultiplied) {
  // 1000 frames into 100 columns: ten additions of 0.1 give 0.9999999999999999,
  // so frame 10 still lands in column 0 (10 * 0.1 would give column 1).
  Trace t = Draw(RampCall(1000, 100));
  ASSERT_EQ(t.status, 0);
  EXPECT_EQ(t.points[0], 0);
  EXPECT_EQ(t.points[1], 10);
  EXPECT_EQ(t.points[2], 11);
  EXPECT_EQ(t.points[199], 999);
}

TEST(SignalBuildAccount, FewFramesSpreadOverColumns) {
  // 250 frames into 1000 columns: column i shows frame i / 4.
  Trace t = Draw(RampCall(250, 1000));
  ASSERT_EQ(t.status, 0);
  EXPECT_EQ(t.frameCount, 250);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(t.points[2 * i], i / 4) << i;
    EXPECT_EQ(t.points[2 * i + 1], i / 4) << i;
  }
}

TEST(SignalBuildAccount, FoldingTruncatesTowardZeroAndComparesAsFloat) {
  // Equal counts: one frame per column, so each pair is one folded sample.
  struct Case {
    float sample;
    int32_t low, high;
  };
  const Case cases[] = {
      {-3.7f, -3, -3},
      {3.7f, 3, 3},
      {1e9f, 1000000000, 1000000000},  // not below the low start, equal to it anyway
      // Out of int32 range or infinite: the x86 indefinite integer, and an
      // infinity cannot beat the start value on its own side.
      {INFINITY, 1000000000, INT32_MIN},
      {-INFINITY, INT32_MIN, -1000000000},
      {3e9f, 1000000000, INT32_MIN},
      {-3e9f, INT32_MIN, -1000000000},
  };
  std::vector<float> samples;
  for (const Case& c : cases) samples.push_back(c.sample);
  TraceCall call;
  call.block = ChannelBlock(0, samples);
  call.columns = static_cast<int32_t>(samples.size());
  Trace t = Draw(call);
  ASSERT_EQ(t.status, 0);
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(t.points[2 * i], cases[i].low) << cases[i].sample;
    EXPECT_EQ(t.points[2 * i + 1], cases[i].high) << cases[i].sample;
  }
}

TEST(SignalBuildAccount, FoldingOrderMattersOnlyAfterAHugeSample) {
  // Three frames into one column. A sample of 2^31 or more sets the high value
  // to -2^31, which the next sample beats again.
  struct Case {
    std::vector<float> samples;
    int32_t low, high;
  };
  const Case cases[] = {
      {{-3.7f, 2.5f, 1.0f}, -3, 2},
      {{INFINITY, 5.0f, 1.0f}, 1, 5},
      {{5.0f, 1.0f, INFINITY}, 1, INT32_MIN},
      {{3e9f, -3.7f, 2.0f}, -3, 2},
      {{2.0f, -3e9f, 7.0f}, INT32_MIN, 7},
      {{NAN, 4.0f, NAN}, 4, 4},
  };
  for (const Case& c : cases) {
    TraceCall call;
    call.block = ChannelBlock(3, c.samples, {0});
    call.channel = 3;
    call.columns = 1;
    Trace t = Draw(call);
    ASSERT_EQ(t.status, 0);
    EXPECT_EQ(t.points[0], c.low) << c.samples[0] << " " << c.samples[2];
    EXPECT_EQ(t.points[1], c.high) << c.samples[0] << " " << c.samples[2];
  }
}

// The fold as the steps read: every frame's sample compared with the pair
// converted to float32, truncated on replacement.
std::vector<int32_t> PlainFold(const std::vector<float>& samples, int32_t columns) {
  std::vector<int32_t> pairs;
  for (int32_t i = 0; i < columns; ++i) {
    pairs.push_back(1000000000);
    pairs.push_back(-1000000000);
  }
  const double ratio = static_cast<double>(columns) / static_cast<double>(samples.size());
  double a = 0.0;
  for (float x : samples) {
    const int32_t k = zelmor::TruncToInt32(a);
    if (static_cast<float>(pairs[2 * k]) > x) pairs[2 * k] = zelmor::TruncToInt32(x);
    if (x > static_cast<float>(pairs[2 * k + 1])) pairs[2 * k + 1] = zelmor::TruncToInt32(x);
    a = a + ratio;
  }
  return pairs;
}

TEST(SignalBuildAccount, FoldAgreesWithThePlainStepsOnNoisyData) {
  const float specials[] = {INFINITY, -INFINITY, NAN, 3e9f, -3e9f, 2147483648.0f,
                            -2147483648.0f, 2147483520.0f, 1e9f, -1e9f, 0.0f, -0.0f};
  uint32_t state = 99;
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  for (int specialsEvery : {0, 7, 2}) {
    std::vector<float> samples(997);
    for (float& s : samples) {
      next();
      s = specialsEvery && state % specialsEvery == 0
              ? specials[(state >> 8) % 12]
              : static_cast<float>(static_cast<int32_t>(state >> 12) - 524288) / 64.0f;
    }
    for (int32_t columns : {1, 3, 100, 500, 997}) {
      TraceCall call;
      call.block = ChannelBlock(0, samples);
      call.columns = columns;
      Trace t = Draw(call);
      ASSERT_EQ(t.status, 0);
      // Identity mapping: with -1 pixels per unit each row is its value.
      EXPECT_EQ(t.points, PlainFold(samples, columns)) << specialsEvery << " " << columns;
    }
  }
}

TEST(SignalBuildAccount, MappingToRows) {
  struct Case {
    int32_t type;
    int32_t low, high;  // expected rows of the samples 10 (low) and 12 (high)
  };
  // ZeroLine 100, 2.5 pixels per unit, DC 1.5, offset 0.5, divisor 2:
  // ordinary: 100 - ((v - 1.5 - 0.5) / 2) * 2.5 -> 90 for 10, 87.5 -> 87 for 12;
  // type 12:  100 - (v - 1.5) * 2.5 -> 78.75 -> 78 for 10, 73.75 -> 73 for 12.
  const Case cases[] = {{0, 90, 87}, {3, 90, 87}, {12, 78, 73}};
  for (const Case& c : cases) {
    TraceCall call;
    call.block = ChannelBlock(2, {10, 12, 11}, {0});
    call.channel = 2;
    call.columns = 1;
    call.zeroLine = 100;
    call.pixelsPerUnit = 2.5;
    call.dc[2] = 1.5f;
    call.offset[2] = 0.5f;
    call.scale[2] = 2.0f;
    if (c.type == 12) {
      call.offset[2] = NAN;
      call.scale[2] = 0.0f;
    }
    call.type[2] = c.type;
    Trace t = Draw(call);
    ASSERT_EQ(t.status, 0);
    EXPECT_EQ(t.points[0], c.low) << c.type;
    EXPECT_EQ(t.points[1], c.high) << c.type;
  }
  // Rows beyond the int32 range are the x86 indefinite integer, not undefined.
  TraceCall call;
  call.block = ChannelBlock(0, {1000, -1000});
  call.columns = 1;
  call.pixelsPerUnit = 1e7;
  Trace t = Draw(call);
  EXPECT_EQ(t.points[0], INT32_MIN);
  EXPECT_EQ(t.points[1], INT32_MIN);
}

TEST(SignalBuildAccount, RingReadsWrappedIndices) {
  // Ring start at frame 6 of 8: logical frames 0 to 3 are stored frames 6, 7, 0, 1.
  TraceCall call = RampCall(8, 4);
  call.endPercent = 50;
  call.ringMode = 257;
  call.ringStart = 6 * call.block.width;
  Trace t = Draw(call);
  ASSERT_EQ(t.status, 0);
  EXPECT_EQ(t.points, (std::vector<int32_t>{6, 6, 7, 7, 0, 0, 1, 1}));
  call.ringMode = 256;  // clear: as stored
  EXPECT_EQ(Draw(call).points, (std::vector<int32_t>{0, 0, 1, 1, 2, 2, 3, 3}));

  // A column refolded sample by sample (it holds +inf) reads the ring too:
  // stored frames 6 (now +inf) and 7 share column 0, where 7 follows the
  // infinity and so becomes the high value.
  call.block.at(6, 6) = INFINITY;
  call.columns = 2;
  call.ringMode = 1;
  EXPECT_EQ(Draw(call).points, (std::vector<int32_t>{7, 7, 0, 1}));
}

TEST(SignalBuildAccount, RefusalsDrawAFlatLineAndKeepTheFrameCount) {
  struct Case {
    const char* what;
    std::function<void(TraceCall&)> change;
    int32_t status;
  };
  const Case cases[] = {
      {"channel off", [](TraceCall& c) { c.block.on[6] = 0; }, 1},
      {"channel flag -1", [](TraceCall& c) { c.block.on[6] = -1; }, 1},
      {"block length 0", [](TraceCall& c) { c.blockLength = 0; }, 1},
      {"end before start", [](TraceCall& c) { c.startPercent = 60; c.endPercent = 40; }, 3},
      {"channel 32", [](TraceCall& c) { c.channel = 32; }, 10},
      {"channel -1", [](TraceCall& c) { c.channel = -1; }, 10},
      {"frame width 0", [](TraceCall& c) { c.frameWidth = 0; }, 11},
      {"block length negative", [](TraceCall& c) { c.blockLength = -30; }, 11},
      {"window past the end", [](TraceCall& c) { c.endPercent = 110; }, 12},
      {"window before the start", [](TraceCall& c) { c.startPercent = -10; }, 12},
      {"empty window past the end", [](TraceCall& c) { c.startPercent = 100; }, 12},
      {"ring start past the end", [](TraceCall& c) { c.ringMode = 1; c.ringStart = 30; }, 12},
  };
  for (const Case& c : cases) {
    TraceCall call = RampCall(10, 3);
    call.zeroLine = 77;
    c.change(call);
    Trace t = Draw(call);
    EXPECT_EQ(t.status, c.status) << c.what;
    EXPECT_EQ(t.frameCount, kSentinel) << c.what;
    EXPECT_EQ(t.points, std::vector<int32_t>(6, 77)) << c.what;
  }
}

TEST(SignalBuildAccount, NoColumnsWritesNothing) {
  for (int32_t columns : {0, -1, INT32_MIN}) {
    TraceCall call = RampCall(10, columns);
    Trace t = Draw(call);  // the guards around the (empty) array stay intact
    EXPECT_EQ(t.status, 13);
    EXPECT_EQ(t.frameCount, kSentinel);
  }
}

TEST(SignalBuildAccount, EmptyWindowShowsItsStartFrame) {
  // 10 frames; 51 % and 55 % are both frame 5.
  TraceCall call = RampCall(10, 3);
  call.startPercent = 51;
  call.endPercent = 55;
  Trace t = Draw(call);
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.frameCount, 0);
  EXPECT_EQ(t.points, (std::vector<int32_t>{5, 5, 5, 5, 5, 5}));
}

TEST(SignalBuildAccount, ColumnThatNoFrameReachesContinuesTheTrace) {
  // With 336354 frames into 336353 columns the summed accumulator stays below
  // the last column at the last frame, so that column gets no frame.
  const int frames = 336354;
  const int columns = 336353;
  TraceCall call;
  call.block = ChannelBlock(0, Ramp(frames));
  call.columns = columns;
  Trace t = Draw(call);
  ASSERT_EQ(t.status, 0);
  const size_t lastFilled = 2 * static_cast<size_t>(columns - 2);
  EXPECT_EQ(t.points[lastFilled + 1], frames - 1);  // the last frame went there
  EXPECT_EQ(t.points[lastFilled + 2], t.points[lastFilled]);
  EXPECT_EQ(t.points[lastFilled + 3], t.points[lastFilled + 1]);
}

}  // namespace
