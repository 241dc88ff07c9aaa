// Account_Signal_Values on small interleaved blocks.
#include <gtest/gtest.h>
#include <math.h>

#include <limits>
#include <optional>

#include "tests/acquisition/block_fixture.h"
#include "tests/support/testing.h"
#include "library/zelmor.h"

using namespace acquisition_test;
using zelmor::testing::GuardedArray;
using zelmor::testing::SameBits;

namespace {

constexpr float kSentinel = -12345.5f;
constexpr uint8_t kByteSentinel = 0xAA;

struct StatsCall {
  Block block;
  int32_t channel = 0;
  std::optional<int32_t> blockLength;  // default: the block's
  std::optional<int32_t> frameWidth;   // default: the block's
  ChannelInts type{};
  ChannelInts range{};
  ChannelFloats scale = Floats(1.0f);
  ChannelFloats offset = Floats(0.0f);
  int32_t removeDc = 0;
  int32_t ringMode = 0;
  int32_t ringStart = 0;
  double startPercent = 0.0;
  double endPercent = 100.0;
};

struct Stats {
  int32_t status;
  float first, last, max, peak, min, dc, mean, rms;
  uint8_t overload;
};

// Runs the export on sentinel-filled outputs and checks that nothing but the
// channel's element (and the overload byte) was touched.
Stats Measure(const StatsCall& call) {
  GuardedArray<float> first(32, kSentinel), last(32, kSentinel), max(32, kSentinel),
      peak(32, kSentinel), min(32, kSentinel), dc(32, kSentinel), mean(32, kSentinel),
      rms(32, kSentinel);
  GuardedArray<uint8_t> overload(1, kByteSentinel);
  GuardedArray<float>* outs[] = {&first, &last, &max, &peak, &min, &dc, &mean, &rms};

  Stats s{};
  s.status = Account_Signal_Values(
      call.channel, call.blockLength.value_or(call.block.length()), call.block.samples.data(),
      call.frameWidth.value_or(call.block.width), call.block.on.data(), call.type.data(),
      call.range.data(), call.scale.data(), call.offset.data(), call.removeDc, call.ringMode,
      call.ringStart, call.startPercent, call.endPercent, first.data(), last.data(), max.data(),
      peak.data(), min.data(), dc.data(), mean.data(), rms.data(), overload.data());

  for (GuardedArray<float>* out : outs) {
    EXPECT_TRUE(out->GuardsIntact());
    for (int c = 0; c < 32; ++c)
      if (c != call.channel) {
        EXPECT_TRUE(SameBits((*out)[c], kSentinel)) << "element " << c;
      }
  }
  EXPECT_TRUE(overload.GuardsIntact());
  const bool channelValid = call.channel >= 0 && call.channel < 32;
  auto at = [&](GuardedArray<float>& a) { return channelValid ? a[call.channel] : kSentinel; };
  s.first = at(first);
  s.last = at(last);
  s.max = at(max);
  s.peak = at(peak);
  s.min = at(min);
  s.dc = at(dc);
  s.mean = at(mean);
  s.rms = at(rms);
  s.overload = overload[0];
  return s;
}

void ExpectEightAt(const Stats& s, float v) {
  for (float x : {s.first, s.last, s.max, s.peak, s.min, s.dc, s.mean, s.rms})
    EXPECT_TRUE(SameBits(x, v)) << x << " vs " << v;
}

// Channel 5's samples are 10 * frame + 1; its neighbours 0, 3 and 9 carry other values.
StatsCall RampOnChannel5(int frames = 10) {
  std::vector<float> v;
  for (int f = 0; f < frames; ++f) v.push_back(10.0f * f + 1.0f);
  StatsCall call;
  call.block = ChannelBlock(5, v, {0, 3, 9});
  call.channel = 5;
  return call;
}

TEST(AccountSignalValues, SlotScanSkipsChannelsThatAreNotAcquired) {
  // Acquired: 1, 4, 5, 30 (slots 0 to 3); the gaps and a -1 ("True" of the
  // host language, not 1) take no slot.
  Block block = MakeBlock({1, 4, 5, 30}, 6, [](int c, int f) { return 100.0f * c + f; });
  block.on[2] = -1;
  for (int c : {1, 4, 5, 30}) {
    StatsCall call;
    call.block = block;
    call.channel = c;
    Stats s = Measure(call);
    EXPECT_EQ(s.status, 0) << c;
    EXPECT_EQ(s.first, 100.0f * c) << c;
    EXPECT_EQ(s.last, 100.0f * c + 5) << c;
    EXPECT_EQ(s.max, 100.0f * c + 5) << c;
    EXPECT_EQ(s.min, 100.0f * c) << c;
  }
}

TEST(AccountSignalValues, WindowRuleTruncatesBlockPercentOverFrameWidth) {
  struct Case {
    int extra;          // samples after the last whole frame
    double start, end;  // percent
    float first, last;  // expected window bounds (samples are 10 * frame + 1)
  };
  // Four channels, 10 frames: 40 samples (or 43 with extra samples).
  const Case cases[] = {
      {0, 0.0, 100.0, 1.0f, 91.0f},   // frames 0 to 9
      {0, 25.0, 75.0, 21.0f, 61.0f},  // 40 * 25 / 100 / 4 = 2.5 -> 2; 7.5 -> 7: frames 2 to 6
      {0, 10.0, 20.0, 11.0f, 11.0f},  // one frame: frames 1 to 1
      // 43 samples: 43 * 95 / 100 / 4 = 10.2 -> end frame 10 (the whole block);
      // a rule on whole frames (95 % of 10) would end at 9.
      {3, 0.0, 95.0, 1.0f, 91.0f},
      {3, 50.0, 70.0, 51.0f, 61.0f},  // 5.375 -> 5, 7.525 -> 7: frames 5 and 6
  };
  for (const Case& c : cases) {
    StatsCall call = RampOnChannel5();
    call.block.samples.resize(call.block.samples.size() + c.extra, 0.0f);
    call.startPercent = c.start;
    call.endPercent = c.end;
    Stats s = Measure(call);
    EXPECT_EQ(s.status, 0) << c.start << ".." << c.end;
    EXPECT_EQ(s.first, c.first) << c.start << ".." << c.end;
    EXPECT_EQ(s.last, c.last) << c.start << ".." << c.end;
    EXPECT_EQ(s.max, c.last);
    EXPECT_EQ(s.min, c.first);
    EXPECT_EQ(s.mean, (c.first + c.last) / 2) << c.start << ".." << c.end;
  }
}

TEST(AccountSignalValues, RefusalsLeaveTheEightCellsAtZeroAndTheOverloadByte) {
  struct Case {
    const char* what;
    std::function<void(StatsCall&)> change;
    int32_t status;
  };
  const Case cases[] = {
      {"block length 0", [](StatsCall& c) { c.blockLength = 0; }, 1},
      {"block length 0, channel off too", [](StatsCall& c) { c.blockLength = 0; c.block.on[5] = 0; }, 1},
      {"channel off", [](StatsCall& c) { c.block.on[5] = 0; }, 2},
      {"channel flag -1", [](StatsCall& c) { c.block.on[5] = -1; }, 2},
      {"channel flag 2", [](StatsCall& c) { c.block.on[5] = 2; }, 2},
      {"end a frame before start", [](StatsCall& c) { c.startPercent = 50; c.endPercent = 40; }, 3},
      {"frame width 0", [](StatsCall& c) { c.frameWidth = 0; }, 11},
      {"frame width -4", [](StatsCall& c) { c.frameWidth = -4; }, 11},
      // A negative length turns 0 % to 100 % around: the window is inverted.
      {"block length negative", [](StatsCall& c) { c.blockLength = -40; }, 3},
      {"block length -2^31, ring mode", [](StatsCall& c) { c.blockLength = INT32_MIN; c.ringMode = 1; }, 3},
      // Not inverted, so it would read outside the (empty) block.
      {"block length negative, window turned back",
       [](StatsCall& c) { c.blockLength = -40; c.startPercent = 100; c.endPercent = 0; }, 11},
      {"block length negative, empty window",
       [](StatsCall& c) { c.blockLength = -40; c.startPercent = 50; c.endPercent = 50; }, 11},
      {"window past the end", [](StatsCall& c) { c.endPercent = 110; }, 12},
      {"window before the start", [](StatsCall& c) { c.startPercent = -20; }, 12},
      {"window NaN", [](StatsCall& c) { c.startPercent = NAN; }, 12},
      {"slot beyond a short frame width", [](StatsCall& c) { c.frameWidth = 2; }, 12},
      {"ring start at block length", [](StatsCall& c) { c.ringMode = 1; c.ringStart = 40; }, 12},
      {"ring start negative", [](StatsCall& c) { c.ringMode = 1; c.ringStart = -1; }, 12},
  };
  for (const Case& c : cases) {
    StatsCall call = RampOnChannel5();
    c.change(call);
    Stats s = Measure(call);
    EXPECT_EQ(s.status, c.status) << c.what;
    ExpectEightAt(s, 0.0f);
    EXPECT_EQ(s.overload, kByteSentinel) << c.what;
  }
}

TEST(AccountSignalValues, ChannelOutsideTheArraysWritesNothing) {
  for (int32_t channel : {-1, 32, INT32_MIN}) {
    StatsCall call = RampOnChannel5();
    call.channel = channel;
    Stats s = Measure(call);  // checks every element still holds the sentinel
    EXPECT_EQ(s.status, 10) << channel;
    EXPECT_EQ(s.overload, kByteSentinel);
  }
}

TEST(AccountSignalValues, EmptyWindowReportsNoSampleAndNoOverload) {
  // 10 frames: 11 % and 19 % both give frame 1; 100 % to 100 % lies past the block.
  for (double at : {11.0, 100.0}) {
    StatsCall call = RampOnChannel5();
    call.startPercent = at;
    call.endPercent = at == 11.0 ? 19.0 : at;
    call.range = Ints(5);
    call.offset = Floats(3.0f);
    Stats s = Measure(call);
    EXPECT_EQ(s.status, 0) << at;
    ExpectEightAt(s, 0.0f);
    EXPECT_EQ(s.overload, 0) << at;
  }
}

TEST(AccountSignalValues, RingReadsTheStatisticsWrappedAndTheBoundsAsStored) {
  // Samples 10 * frame + 1 over 10 frames of 4; ring start at frame 7 (sample 28),
  // window frames 0 to 4: statistics over stored frames 7, 8, 9, 0, 1.
  StatsCall call = RampOnChannel5();
  call.startPercent = 0;
  call.endPercent = 50;
  call.ringStart = 28;
  for (int32_t flag : {1, 257}) {
    call.ringMode = flag;
    Stats s = Measure(call);
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.first, 1.0f);  // stored frame 0
    EXPECT_EQ(s.last, 41.0f);  // stored frame 4
    EXPECT_EQ(s.max, 91.0f);
    EXPECT_EQ(s.min, 1.0f);
    EXPECT_EQ(s.mean, (71.0f + 81 + 91 + 1 + 11) / 5);
  }
  // The ring flag counts by its lowest byte: 256 and -1 are clear.
  for (int32_t flag : {0, 256, -1}) {
    call.ringMode = flag;
    Stats s = Measure(call);
    EXPECT_EQ(s.max, 41.0f) << flag;
    EXPECT_EQ(s.mean, 21.0f) << flag;
  }
  // A ring start of 0 reads as stored; the last sample of the block wraps to 0.
  call.ringMode = 1;
  call.ringStart = 0;
  EXPECT_EQ(Measure(call).max, 41.0f);
  // Logical index 2 (frame 0, slot 2) + 38 is the block length: it wraps to
  // stored index 0, channel 0's first sample.
  call.ringStart = 38;
  call.endPercent = 10;
  EXPECT_EQ(Measure(call).max, 7000.0f);
}

TEST(AccountSignalValues, SumsRunInSingleFrameOrder) {
  // 2^24 + 1 is not a float32: the order of the additions decides the sum.
  const float big = 16777216.0f;
  StatsCall call;
  call.block = ChannelBlock(0, {big, 1, 1, 1});
  EXPECT_EQ(Measure(call).mean, big / 4);  // 2^24, then each 1 is lost
  call.block = ChannelBlock(0, {1, 1, 1, big});
  EXPECT_EQ(Measure(call).mean, 16777220.0f / 4);  // 3 + 2^24 rounds to 2^24 + 4
  // In ring mode the order is the wrapped one.
  call.ringMode = 1;
  call.ringStart = 3;
  EXPECT_EQ(Measure(call).mean, big / 4);
}

TEST(AccountSignalValues, OffsetComesOffAfterPeakAndRootThenCalibration) {
  // Samples 1, 3, 5, 7: DC 4, raw peak 7, raw RMS sqrt(21).
  struct Case {
    const char* what;
    int32_t type;
    int32_t removeDc;
    float dc;
    bool calibrated;
  };
  const Case cases[] = {
      {"ordinary", 0, 1, 4.0f, true},
      {"flag 257 is set", 0, 257, 4.0f, true},
      {"flag -1 is clear", 0, -1, 0.0f, true},
      {"flag 256 is clear", 0, 256, 0.0f, true},
      {"type 2 keeps its DC", 2, 1, 0.0f, true},
      {"type 6 keeps its DC", 6, 1, 0.0f, true},
      {"type 13 keeps its DC", 13, 1, 0.0f, true},
      {"type 12 is not calibrated", 12, 1, 4.0f, false},
      {"type 3 is ordinary", 3, 1, 4.0f, true},
  };
  for (const Case& c : cases) {
    StatsCall call;
    call.block = ChannelBlock(7, {1, 3, 5, 7}, {2});
    call.channel = 7;
    call.type[7] = c.type;
    call.removeDc = c.removeDc;
    call.offset[7] = 2.0f;
    call.scale[7] = 4.0f;
    if (!c.calibrated) {  // would turn every value into NaN if they were read
      call.offset[7] = NAN;
      call.scale[7] = 0.0f;
    }
    Stats s = Measure(call);
    ASSERT_EQ(s.status, 0) << c.what;
    auto phys = [&](float v) {
      float p = v - c.dc;
      return c.calibrated ? (p - 2.0f) / 4.0f : p;
    };
    const float rootOfRaw = static_cast<float>(sqrt(static_cast<double>((1.0f + 9 + 25 + 49) / 4)));
    EXPECT_EQ(s.dc, c.dc) << c.what;
    EXPECT_EQ(s.first, phys(1)) << c.what;
    EXPECT_EQ(s.last, phys(7)) << c.what;
    EXPECT_EQ(s.max, phys(7)) << c.what;
    EXPECT_EQ(s.min, phys(1)) << c.what;
    EXPECT_EQ(s.peak, phys(7)) << c.what;
    EXPECT_EQ(s.mean, phys(4)) << c.what;
    EXPECT_TRUE(SameBits(s.rms, phys(rootOfRaw))) << c.what << " " << s.rms;
  }
}

TEST(AccountSignalValues, OneFrameAndConstantWindows) {
  // One frame of -3: maximum = minimum = mean = -3, peak and RMS 3; with DC
  // removal the mean is 0 and peak and RMS become |x| - x = 6.
  StatsCall call;
  call.block = ChannelBlock(0, {-3});
  Stats s = Measure(call);
  EXPECT_EQ(s.max, -3.0f);
  EXPECT_EQ(s.min, -3.0f);
  EXPECT_EQ(s.mean, -3.0f);
  EXPECT_EQ(s.peak, 3.0f);
  EXPECT_EQ(s.rms, 3.0f);
  call.removeDc = 1;
  s = Measure(call);
  EXPECT_EQ(s.mean, 0.0f);
  EXPECT_EQ(s.peak, 6.0f);
  EXPECT_EQ(s.rms, 6.0f);
  EXPECT_EQ(s.dc, -3.0f);

  // The peak is the larger magnitude, here the minimum's.
  call.removeDc = 0;
  call.block = ChannelBlock(0, {2, -9, 4});
  EXPECT_EQ(Measure(call).peak, 9.0f);

  // A constant 5 with DC removal: every value is 0 before calibration.
  call.block = ChannelBlock(0, {5, 5, 5, 5});
  call.removeDc = 1;
  call.offset[0] = 1.0f;
  call.scale[0] = 4.0f;
  s = Measure(call);
  EXPECT_EQ(s.dc, 5.0f);
  for (float v : {s.first, s.last, s.max, s.min, s.peak, s.mean, s.rms}) EXPECT_EQ(v, -0.25f);
}

TEST(AccountSignalValues, OverloadWhenTheRawPeakExceedsTheRangeLimit) {
  struct Case {
    int32_t range;
    float limit;
  };
  const Case cases[] = {{1, 5000}, {2, 2000}, {3, 1000}, {4, 500}, {5, 200},
                        {0, 10000}, {6, 10000}, {-1, 10000}, {257, 10000}};
  for (const Case& c : cases) {
    for (float sign : {1.0f, -1.0f}) {
      const float above = nextafterf(c.limit, INFINITY);
      struct Probe {
        float peak;
        int32_t type;
        uint8_t overload;
      };
      const Probe probes[] = {{c.limit, 0, 0}, {above, 0, 1}, {above, 2, 0}, {above, 12, 1}};
      for (const Probe& p : probes) {
        StatsCall call;
        call.block = ChannelBlock(0, {0, sign * p.peak, 0});
        call.range[0] = c.range;
        call.type[0] = p.type;
        // DC removal and calibration must not matter: the test uses the raw peak.
        call.removeDc = 1;
        call.scale[0] = 1000.0f;
        Stats s = Measure(call);
        EXPECT_EQ(s.status, 0);
        EXPECT_EQ(s.overload, p.overload)
            << "range " << c.range << " peak " << sign * p.peak << " type " << p.type;
      }
    }
  }
}

}  // namespace
