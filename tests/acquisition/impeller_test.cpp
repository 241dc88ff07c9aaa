// Vertuschka and its pulse counting on small interleaved blocks.
#include <gtest/gtest.h>
#include <math.h>

#include <optional>

#include "acquisition/pulse_count.h"
#include "tests/acquisition/block_fixture.h"
#include "tests/support/testing.h"
#include "library/zelmor.h"

using namespace acquisition_test;
using zelmor::acquisition::ChannelSamples;
using zelmor::acquisition::CountPulses;
using zelmor::acquisition::PulseCount;
using zelmor::acquisition::PulseLevels;
using zelmor::acquisition::WindowPulseLevels;
using zelmor::testing::GuardedArray;
using zelmor::testing::SameBits;

namespace {

constexpr int32_t kCountSentinel = 0x5A5A5A5A;
constexpr float kSentinel = -4321.5f;

struct ImpellerCall {
  Block block;
  ChannelInts flagsA{};
  ChannelInts flagsB{};
  ChannelInts type{};
  ChannelFloats slope = Floats(0.0f);
  ChannelFloats intercept = Floats(0.0f);
  double frameRate = 1000.0;
  int32_t givenMode = 0;
  ChannelFloats givenFrequency = Floats(0.0f);
  int32_t computeLevels = 1;
  int32_t countThreshold = 0;
  int32_t armLevel = 0;
  std::optional<int32_t> blockLength;
  std::optional<int32_t> frameWidth;
  double startPercent = 0.0;
  double endPercent = 100.0;

  void MakeImpeller(int c) {
    flagsA[c] = 1;
    flagsB[c] = 1;
    type[c] = 12;
  }
};

struct ImpellerOut {
  int32_t status;
  GuardedArray<int32_t> counts{32, kCountSentinel};
  GuardedArray<float> rates{32, kSentinel};
  GuardedArray<float> values{32, kSentinel};

  bool Untouched(int c) const {
    return counts[c] == kCountSentinel && SameBits(rates[c], kSentinel) &&
           SameBits(values[c], kSentinel);
  }
};

void Measure(const ImpellerCall& call, ImpellerOut& out) {
  out.status = Vertuschka(
      call.block.on.data(), call.flagsA.data(), call.flagsB.data(), call.type.data(),
      call.slope.data(), call.intercept.data(), call.frameRate, call.givenMode,
      call.givenFrequency.data(), call.computeLevels, call.countThreshold, call.armLevel,
      out.counts.data(), out.rates.data(), out.values.data(),
      call.blockLength.value_or(call.block.length()), call.block.samples.data(),
      call.frameWidth.value_or(call.block.width), call.startPercent, call.endPercent);
  EXPECT_TRUE(out.counts.GuardsIntact());
  EXPECT_TRUE(out.rates.GuardsIntact());
  EXPECT_TRUE(out.values.GuardsIntact());
}

// 20 frames at 0, then 20 at 1000, repeated.
float SquareWave(int f, int period) { return (f % period) < period / 2 ? 0.0f : 1000.0f; }

// Channels 2, 5 and 10 acquired. 10 is the impeller (period 40); 5 is type 12
// and acquired but lacks flag B (period 10, so a wrong slot shows); 2 has
// every flag but type 11.
ImpellerCall ThreeChannels(int frames = 400) {
  ImpellerCall call;
  call.block = MakeBlock({2, 5, 10}, frames, [](int c, int f) {
    return c == 10 ? SquareWave(f, 40) : c == 5 ? SquareWave(f, 10) : 500.0f;
  });
  call.MakeImpeller(10);
  call.MakeImpeller(5);
  call.flagsB[5] = 0;
  call.MakeImpeller(2);
  call.type[2] = 11;
  call.slope[10] = 0.2f;
  call.intercept[10] = 0.05f;
  return call;
}

TEST(Vertuschka, GivenFrequencies) {
  // Given mode reads no sample, so a block of any shape but an empty one serves.
  struct Shape {
    int32_t flag;
    std::optional<int32_t> blockLength, frameWidth;
  };
  const Shape shapes[] = {{1, {}, {}},   {257, {}, {}},         {1, -1200, {}},
                          {1, {}, -3},   {257, -1200, -3},      {1, INT32_MIN, -1}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(::testing::Message() << shape.flag << " " << shape.blockLength.value_or(0) << " "
                                      << shape.frameWidth.value_or(0));
    ImpellerCall call = ThreeChannels();
    call.givenMode = shape.flag;
    call.blockLength = shape.blockLength;
    call.frameWidth = shape.frameWidth;
    call.givenFrequency = Floats(25.0f);
    call.MakeImpeller(20);  // not acquired: not an impeller channel
    call.MakeImpeller(30);
    call.block.on[30] = 1;  // acquired beyond the frames: given mode reads no sample
    call.givenFrequency[30] = 0.0f;
    call.intercept[30] = 0.05f;
    call.frameRate = 0.0;  // not used in given mode
    ImpellerOut out;
    Measure(call, out);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.counts[10], 0);
    EXPECT_EQ(out.rates[10], 1500.0f);
    EXPECT_TRUE(SameBits(out.values[10], 1500.0f / 60.0f * 0.2f + 0.05f));
    EXPECT_NEAR(out.values[10], 5.05f, 1e-5f);
    // A standing impeller reads 0, without the intercept.
    EXPECT_EQ(out.counts[30], 0);
    EXPECT_EQ(out.rates[30], 0.0f);
    EXPECT_EQ(out.values[30], 0.0f);
    for (int c = 0; c < 32; ++c)
      if (c != 10 && c != 30) {
        EXPECT_TRUE(out.Untouched(c)) << c;
      }
  }
}

TEST(Vertuschka, CountsASquareWaveWithComputedLevels) {
  // Period 40 at 1000 frames per second: levels 500 and 707, first crossing at
  // frame 20, then 60 ... 380: k = 9 over 360 frames, 1500 per minute.
  ImpellerCall call = ThreeChannels();
  ImpellerOut out;
  Measure(call, out);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.counts[10], 9);
  EXPECT_EQ(out.rates[10], static_cast<float>(60.0 / (360.0 / 1000.0) * 9));
  EXPECT_EQ(out.rates[10], 1500.0f);
  EXPECT_TRUE(SameBits(out.values[10], out.rates[10] / 60.0f * 0.2f + 0.05f));
  for (int c = 0; c < 32; ++c)
    if (c != 10) {
      EXPECT_TRUE(out.Untouched(c)) << c;
    }

  Block& b = call.block;
  const ChannelSamples x{b.samples.data(), b.slots[10], b.width};
  const PulseLevels levels = WindowPulseLevels(x, 0, 400);
  EXPECT_EQ(levels.arm, 500);
  EXPECT_EQ(levels.count, 707);
}

TEST(Vertuschka, HysteresisCounting) {
  struct Case {
    const char* what;
    std::vector<float> signal;
    int32_t k;
    int64_t first, latest;
  };
  // Arm below 100, count above 500.
  const Case cases[] = {
      {"a rise from the arming level counts", {0, 600, 0, 600, 0, 600}, 2, 1, 5},
      {"a rise from between the levels does not", {0, 600, 300, 600, 0, 600}, 1, 1, 5},
      {"a pulse in progress at the start does not", {600, 600, 0, 600, 0, 600}, 1, 3, 5},
      {"one crossing only", {0, 600, 600, 0}, 0, 1, 1},
      {"equal to a level is neither", {100, 500, 0, 500, 99, 501}, 0, 5, 5},
  };
  for (const Case& c : cases) {
    const ChannelSamples x{c.signal.data(), 0, 1};
    PulseCount n = CountPulses(x, 0, static_cast<int64_t>(c.signal.size()), PulseLevels{100, 500});
    EXPECT_EQ(n.k, c.k) << c.what;
    EXPECT_FALSE(n.overflow);
    EXPECT_EQ(n.first, c.first) << c.what;
    EXPECT_EQ(n.latest, c.latest) << c.what;
  }
  // Levels the wrong way round cross at the same frame again and again; the
  // limit ends it.
  const float between = 300.0f;
  const ChannelSamples x{&between, 0, 1};
  PulseCount n = CountPulses(x, 0, 1, PulseLevels{500, 100});
  EXPECT_TRUE(n.overflow);
  EXPECT_EQ(n.k, 100001);
}

TEST(Vertuschka, RunawayCountStopsAtTheChannelBeingCounted) {
  // Impellers 1, 2 and 10 with given levels the wrong way round (arm 500,
  // count 100): channel 1 holds only 0 and 1000 and counts normally; channel 2
  // holds 300, between the levels, and runs away; channel 10 after it stays
  // untouched.
  ImpellerCall call;
  call.block = MakeBlock({1, 2, 10}, 50, [](int c, int f) {
    return c == 1 ? (f % 10 < 5 ? 0.0f : 1000.0f) : 300.0f;
  });
  call.MakeImpeller(1);
  call.MakeImpeller(2);
  call.MakeImpeller(10);
  call.computeLevels = 0;
  call.armLevel = 500;
  call.countThreshold = 100;
  ImpellerOut out;
  Measure(call, out);
  EXPECT_EQ(out.status, 1);
  // Channel 1: rises at 5, 15, 25, 35, 45: k = 4 over 40 frames.
  EXPECT_EQ(out.counts[1], 4);
  EXPECT_EQ(out.rates[1], static_cast<float>(60.0 / (40.0 / 1000.0) * 4));
  EXPECT_EQ(out.counts[2], 100001);
  EXPECT_TRUE(SameBits(out.rates[2], kSentinel));
  EXPECT_TRUE(SameBits(out.values[2], kSentinel));
  EXPECT_TRUE(out.Untouched(10));
}

TEST(Vertuschka, WindowIsAPercentOfWholeFrames) {
  // 31 samples in frames of 3: 10 frames. Crossings (arm and count at 500) at
  // frames 1, 3, 5, 7, 9. 97 % of 10 frames ends at 9, so frame 9 is outside
  // (97 % of the 31 samples would reach frame 10); 29.5 % starts at frame 2
  // (29.5 % of the samples would start at 3).
  ImpellerCall call;
  call.block = MakeBlock({0, 1, 2}, 10, [](int, int f) { return f % 2 ? 1000.0f : 0.0f; }, 1);
  call.MakeImpeller(1);
  call.computeLevels = 0;
  call.armLevel = 500;
  call.countThreshold = 500;
  struct Case {
    double start, end;
    int32_t k;
  };
  const Case cases[] = {{0, 100, 4}, {0, 97, 3}, {25, 100, 3}, {29.5, 100, 3}, {35, 100, 2}};
  for (const Case& c : cases) {
    call.startPercent = c.start;
    call.endPercent = c.end;
    ImpellerOut out;
    Measure(call, out);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.counts[1], c.k) << c.start << ".." << c.end;
  }
}

TEST(Vertuschka, EmptyOrInvertedWindowGivesZeros) {
  struct Case {
    double start, end;
    std::optional<int32_t> blockLength, frameWidth;
  };
  // A negative length or width makes the block's whole frames negative, so
  // 0 % to 100 % is inverted and reads nothing.
  const Case cases[] = {{50, 50, {}, {}},    {50, 40, {}, {}},  {50, 0, {}, {}},
                        {0, 100, -1200, {}}, {0, 100, {}, -3},  {50, 50, -1200, -3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << ".." << c.end << " " << c.blockLength.value_or(0) << " "
                                      << c.frameWidth.value_or(0));
    ImpellerCall call = ThreeChannels();
    call.startPercent = c.start;
    call.endPercent = c.end;
    call.blockLength = c.blockLength;
    call.frameWidth = c.frameWidth;
    call.intercept[10] = 3.0f;
    ImpellerOut out;
    Measure(call, out);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.counts[10], 0);
    EXPECT_EQ(out.rates[10], 0.0f);
    EXPECT_EQ(out.values[10], 0.0f);
    for (int ch = 0; ch < 32; ++ch)
      if (ch != 10) {
        EXPECT_TRUE(out.Untouched(ch)) << ch;
      }
  }
}

TEST(Vertuschka, RefusalsLeaveEveryOutput) {
  struct Case {
    const char* what;
    std::function<void(ImpellerCall&)> change;
    int32_t status;
  };
  const Case cases[] = {
      {"block length 0", [](ImpellerCall& c) { c.blockLength = 0; }, 1},
      {"frame width 0", [](ImpellerCall& c) { c.frameWidth = 0; }, 1},
      {"frame width 0, given mode", [](ImpellerCall& c) { c.frameWidth = 0; c.givenMode = 1; }, 1},
      // Windows that are not inverted for these shapes, so they would read.
      {"block length negative",
       [](ImpellerCall& c) { c.blockLength = -1200; c.startPercent = 100; c.endPercent = 0; }, 11},
      {"frame width negative",
       [](ImpellerCall& c) { c.frameWidth = -3; c.startPercent = 100; c.endPercent = 0; }, 11},
      {"both negative", [](ImpellerCall& c) { c.blockLength = -1200; c.frameWidth = -3; }, 11},
      {"both negative, frame rate 0",
       [](ImpellerCall& c) { c.blockLength = -1200; c.frameWidth = -3; c.frameRate = 0.0; }, 16},
      {"frame rate 0", [](ImpellerCall& c) { c.frameRate = 0.0; }, 16},
      {"frame rate negative", [](ImpellerCall& c) { c.frameRate = -1000.0; }, 16},
      {"frame rate NaN", [](ImpellerCall& c) { c.frameRate = NAN; }, 16},
      {"window past the end", [](ImpellerCall& c) { c.endPercent = 110; }, 12},
      // 100.3 % of 400 frames ends one frame past the block; with the block one
      // sample longer, the slot-0 impeller's sample of that frame would still
      // lie inside it.
      {"window one frame past the end",
       [](ImpellerCall& c) {
         c.block.samples.push_back(0.0f);
         c.type[2] = 12;
         c.type[10] = 11;
         c.endPercent = 100.3;
       },
       12},
      {"window before the start", [](ImpellerCall& c) { c.startPercent = -5; }, 12},
      // Frames of 2 would put the impeller's last sample (slot 2) past the block.
      {"slot past a short frame", [](ImpellerCall& c) { c.frameWidth = 2; c.endPercent = 100; }, 12},
  };
  for (const Case& c : cases) {
    ImpellerCall call = ThreeChannels();
    c.change(call);
    ImpellerOut out;
    Measure(call, out);
    EXPECT_EQ(out.status, c.status) << c.what;
    for (int ch = 0; ch < 32; ++ch) EXPECT_TRUE(out.Untouched(ch)) << c.what << " " << ch;
  }
}

}  // namespace
