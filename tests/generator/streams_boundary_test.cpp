// The transition table at a channel's period boundary.
#include <gtest/gtest.h>

#include "generator/streams_boundary.h"
#include "generator/streams_rates.h"
#include "tests/generator/streams_fixture.h"

namespace zelmor::generator {
namespace {

using streams_test::Builds;
using streams_test::Built;
using streams_test::FakeBuildCh1;
using streams_test::StreamSettings;
using testing::GuardedArray;

// 1000 samples per second and "TimeUpDown" 10: FadeSpan is 10 samples, so a
// period of 4 repeats to 16 (4, 8, still below 10, then 16).
constexpr int32_t kRate = 1000;
constexpr int32_t kTimeUpDown = 10;
constexpr int32_t kPeriod = 4;
constexpr int32_t kRepeated = 16;
constexpr double kSentinel = -777.0;

struct Cells {
  int32_t request = 0, fadedOut = 0, fadedIn = 0, restored = 0, length = kPeriod, position = 9;
  GuardedArray<double> period{kRepeated, kSentinel};
  GuardedArray<double> saved{kRepeated, kSentinel};
  Cells() {
    for (int32_t k = 0; k < kPeriod; ++k) period[k] = 10.0 * (k + 1);  // the old signal
  }
  ChannelCells View() {
    return {&request, &fadedOut, &fadedIn, &restored, &length, &position,
            period.data(), saved.data(), FakeBuildCh1};
  }
  void Flags(int32_t r, int32_t o, int32_t i, int32_t s) {
    request = r;
    fadedOut = o;
    fadedIn = i;
    restored = s;
  }
};

class StreamBoundary : public ::testing::Test {
 protected:
  void SetUp() override { Builds().Clear(); }
  StreamSettings settings_{kRate, kTimeUpDown};
};

// One boundary from each state: which row ran, as seen in the cells.
TEST_F(StreamBoundary, FirstMatchingRowRuns) {
  struct Case {
    const char* what;
    int32_t ramp;
    int32_t before[4];  // request, fadedOut, fadedIn, restored
    int32_t after[4];
    int builds;
    int32_t length;
  } cases[] = {
      {"no request", 1, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, kPeriod},
      {"request 257 is no request", 1, {257, 0, 0, 0}, {257, 0, 0, 0}, 0, kPeriod},
      {"request -1 is no request", 0, {-1, 1, 1, 1}, {-1, 1, 1, 1}, 0, kPeriod},
      {"immediate keeps FadedOut and FadedIn", 0, {1, 1, 1, 1}, {0, 1, 1, 0}, 1, kPeriod},
      {"immediate from clear flags", 0, {1, 0, 0, 0}, {0, 0, 0, 0}, 1, kPeriod},
      {"RampMode 257 is immediate", 257, {1, 0, 1, 1}, {0, 0, 1, 0}, 1, kPeriod},
      {"RampMode -1 is immediate", -1, {1, 0, 0, 0}, {0, 0, 0, 0}, 1, kPeriod},
      {"ramp: fade out", 1, {1, 0, 0, 0}, {1, 1, 0, 0}, 0, kPeriod},
      {"ramp: FadedOut 2 is not set", 1, {1, 2, 1, 1}, {1, 1, 1, 1}, 0, kPeriod},
      {"ramp: build and fade in", 1, {1, 1, 0, 0}, {1, 1, 1, 0}, 1, kRepeated},
      {"ramp: restore", 1, {1, 1, 1, 0}, {1, 1, 1, 1}, 0, kPeriod},
      {"ramp: clear all", 1, {1, 1, 1, 1}, {0, 0, 0, 0}, 0, kPeriod},
  };
  for (const auto& c : cases) {
    Builds().Clear();
    Cells cells;
    cells.Flags(c.before[0], c.before[1], c.before[2], c.before[3]);
    ChannelBoundary(cells.View(), c.ramp, kPeriod);
    EXPECT_EQ(cells.position, 0) << c.what;
    EXPECT_EQ(cells.request, c.after[0]) << c.what;
    EXPECT_EQ(cells.fadedOut, c.after[1]) << c.what;
    EXPECT_EQ(cells.fadedIn, c.after[2]) << c.what;
    EXPECT_EQ(cells.restored, c.after[3]) << c.what;
    EXPECT_EQ(static_cast<int>(Builds().entries.size()), c.builds) << c.what;
    EXPECT_EQ(cells.length, c.length) << c.what;
    EXPECT_TRUE(cells.period.GuardsIntact() && cells.saved.GuardsIntact()) << c.what;
  }
}

TEST_F(StreamBoundary, ImmediateRebuildHoldsExactlyOnePeriod) {
  Cells cells;
  cells.length = 13;  // a repeated buffer from an earlier ramp
  cells.Flags(1, 0, 0, 0);
  ChannelBoundary(cells.View(), 0, kPeriod);
  ASSERT_EQ(Builds().entries.size(), 1u);
  EXPECT_EQ(Builds().entries[0].length, kPeriod);
  EXPECT_EQ(cells.length, kPeriod);
  for (int32_t k = 0; k < kPeriod; ++k) EXPECT_EQ(cells.period[k], Built(1, k));
  for (int32_t k = kPeriod; k < kRepeated; ++k) EXPECT_EQ(cells.period[k], kSentinel);
  for (int32_t k = 0; k < kRepeated; ++k) EXPECT_EQ(cells.saved[k], kSentinel);
}

// The whole ramp, boundary by boundary, with the buffer each pass plays.
TEST_F(StreamBoundary, RampTakesFourBoundariesAndPlaysFadedOldThenFadedNewThenNew) {
  Cells cells;
  cells.Flags(1, 0, 0, 0);
  ChannelCells view = cells.View();

  // 1: the old buffer, shorter than FadeSpan, fades out whole: (4 - k) / 4.
  ChannelBoundary(view, 1, kPeriod);
  EXPECT_EQ(cells.length, kPeriod);
  for (int32_t k = 0; k < kPeriod; ++k)
    EXPECT_EQ(cells.period[k], ((kPeriod - k) / static_cast<double>(kPeriod)) * (10.0 * (k + 1)));
  EXPECT_TRUE(Builds().entries.empty());

  // 2: one new period, repeated to 16, saved unfaded, faded in by k / 16
  // (the buffer is shorter than OutputRate).
  ChannelBoundary(view, 1, kPeriod);
  ASSERT_EQ(Builds().entries.size(), 1u);
  EXPECT_EQ(Builds().entries[0].length, kPeriod);
  EXPECT_EQ(cells.length, kRepeated);
  for (int32_t k = 0; k < kRepeated; ++k) {
    const double unfaded = Built(1, k % kPeriod);
    EXPECT_EQ(cells.saved[k], unfaded) << k;
    EXPECT_EQ(cells.period[k], (k / static_cast<double>(kRepeated)) * unfaded) << k;
  }

  // 3: restored from the saved copy, over the repeated length.
  ChannelBoundary(view, 1, kPeriod);
  for (int32_t k = 0; k < kRepeated; ++k) EXPECT_EQ(cells.period[k], Built(1, k % kPeriod)) << k;
  EXPECT_EQ(cells.request, 1);

  // 4: everything cleared; the repeated buffer plays on.
  ChannelBoundary(view, 1, kPeriod);
  EXPECT_EQ(cells.request, 0);
  EXPECT_EQ(cells.fadedOut + cells.fadedIn + cells.restored, 0);
  EXPECT_EQ(cells.length, kRepeated);
  EXPECT_EQ(Builds().entries.size(), 1u);
  EXPECT_TRUE(cells.period.GuardsIntact() && cells.saved.GuardsIntact());
}

// An immediate rebuild during a ramp leaves FadedOut set, so the next ramp
// request skips the fade-out and starts by building.
TEST_F(StreamBoundary, InterruptedRampResumesFromItsFlags) {
  Cells cells;
  cells.Flags(1, 0, 0, 0);
  ChannelBoundary(cells.View(), 1, kPeriod);  // faded out
  ChannelBoundary(cells.View(), 0, kPeriod);  // immediate
  EXPECT_EQ(cells.request, 0);
  EXPECT_EQ(cells.fadedOut, 1);
  EXPECT_EQ(cells.restored, 0);
  EXPECT_EQ(cells.length, kPeriod);
  ASSERT_EQ(Builds().entries.size(), 1u);

  cells.request = 1;
  int boundaries = 0;
  while (cells.request == 1 && boundaries < 10) {
    ChannelBoundary(cells.View(), 1, kPeriod);
    ++boundaries;
  }
  EXPECT_EQ(boundaries, 3);  // build, restore, clear
  EXPECT_EQ(Builds().entries.size(), 2u);
  EXPECT_EQ(cells.length, kRepeated);
  for (int32_t k = 0; k < kRepeated; ++k) EXPECT_EQ(cells.period[k], Built(2, k % kPeriod));
}

// Without a period length a host buffer can hold, nothing is built: the
// request waits and the current buffer plays on.
TEST_F(StreamBoundary, UnusablePeriodLengthDefersTheRebuild) {
  for (int32_t period : {0, -20, INT32_MIN, kMaxPeriodLength + 1}) {
    Builds().Clear();
    Cells immediate;
    immediate.Flags(1, 0, 0, 0);
    ChannelBoundary(immediate.View(), 0, period);
    EXPECT_EQ(immediate.request, 1) << period;
    EXPECT_EQ(immediate.length, kPeriod) << period;
    EXPECT_EQ(immediate.period[0], 10.0) << period;

    // Neither the fade-out (row 3) nor the build (row 4) runs.
    for (int32_t fadedOut : {0, 1}) {
      Cells ramp;
      ramp.Flags(1, fadedOut, 0, 0);
      ChannelBoundary(ramp.View(), 1, period);
      EXPECT_EQ(ramp.request, 1) << period;
      EXPECT_EQ(ramp.fadedOut, fadedOut) << period;
      EXPECT_EQ(ramp.fadedIn, 0) << period;
      EXPECT_EQ(ramp.length, kPeriod) << period;
      for (int32_t k = 0; k < kPeriod; ++k) EXPECT_EQ(ramp.period[k], 10.0 * (k + 1)) << period;
      EXPECT_TRUE(ramp.period.GuardsIntact() && ramp.saved.GuardsIntact());
      for (int32_t k = 0; k < kRepeated; ++k) EXPECT_EQ(ramp.saved[k], kSentinel);
    }
    EXPECT_TRUE(Builds().entries.empty()) << period;

    // A transition whose new buffer exists still finishes: restore, clear.
    Cells late;
    late.Flags(1, 1, 1, 0);
    ChannelBoundary(late.View(), 1, period);
    EXPECT_EQ(late.restored, 1) << period;
    ChannelBoundary(late.View(), 1, period);
    EXPECT_EQ(late.request, 0) << period;
  }
}

// The fade and repeat routines take their spans from the settings of the
// moment: a longer "TimeUpDown" fades less of a long buffer.
TEST_F(StreamBoundary, FadesFollowTheStoredTimeUpDown) {
  streams_test::Store(settings::kDacKey, u"TimeUpDown", "3");  // FadeSpan 3
  Cells cells;
  cells.Flags(1, 0, 0, 0);
  ChannelBoundary(cells.View(), 1, kPeriod);
  // n = 4 > L = 3: samples 1 to 3 take 3/3, 2/3, 1/3; sample 0 is untouched.
  EXPECT_EQ(cells.period[0], 10.0);
  EXPECT_EQ(cells.period[1], (3 / 3.0) * 20.0);
  EXPECT_EQ(cells.period[2], (2 / 3.0) * 30.0);
  EXPECT_EQ(cells.period[3], (1 / 3.0) * 40.0);

  // A span of 3 is already reached by the period: no repetition.
  ChannelBoundary(cells.View(), 1, kPeriod);
  EXPECT_EQ(cells.length, kPeriod);
  for (int32_t k = kPeriod; k < kRepeated; ++k) EXPECT_EQ(cells.period[k], kSentinel);
}

}  // namespace
}  // namespace zelmor::generator
