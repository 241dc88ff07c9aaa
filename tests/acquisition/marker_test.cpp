// Otmetchick on small interleaved blocks.
#include <gtest/gtest.h>

#include <optional>

#include "tests/acquisition/block_fixture.h"
#include "tests/support/testing.h"
#include "library/zelmor.h"

using namespace acquisition_test;
using zelmor::testing::GuardedArray;
using zelmor::testing::SameBits;

namespace {

// Fills the int32 outputs before each call, so a cell that still holds it counts as not written.
// It is also the default threshold input, which lets a test tell a computed level from an
// untouched cell.
constexpr int32_t kSentinel = 0x5A5A5A5A;
constexpr double kRateSentinel = -777.25;
constexpr uint8_t kByteSentinel = 0xAA;
constexpr int kMarker = 4;  // the marker channel; channels 1 and 9 beside it

// Inputs of one Otmetchick call. By default it scans the whole block and computes the level
// itself, so a test sets just the fields it is about.
struct MarkerCall {
  Block block;
  ChannelInts markerFlags{};
  ChannelInts type{};
  int32_t wholeBlock = 1;
  int32_t deadZone = 0;
  int32_t minSwing = 0;
  int32_t startFrame = 0;
  int32_t endFrame = 0;
  // When set, these two replace the block's own length and width in the call, so a refusal can be
  // provoked without rebuilding the samples.
  std::optional<int32_t> blockLength;
  std::optional<int32_t> frameWidth;
  int32_t computeLevel = 1;
  // Polarity and threshold are cells the call both reads and writes: results when the level is
  // computed, inputs when computeLevel is clear.
  uint8_t polarity = kByteSentinel;
  int32_t threshold = kSentinel;
  double frameRate = 10.0;
  double nominalRate = 150.0;
};

// What one call left behind, copied out of the guarded arrays. A scalar the call did not write
// still shows its sentinel here, markCount above all.
struct Detection {
  int32_t status;
  int32_t markCount;
  std::vector<int32_t> marks;  // the written prefix of Marks
  std::vector<double> rates;   // the written prefix of MarkRates
  uint8_t polarity;
  int32_t threshold;
  double firstRate, lastRate;
  int32_t firstPercent, lastPercent;
};

// Takes the cells up to the first sentinel as written and expects sentinels in the whole
// remainder, so a stray write further on fails the test. The length comes from the contents and
// not from markCount, because some refusals leave marks without a count. A genuine value equal to
// the sentinel would cut the prefix short. Going through double lets one comparison serve both
// element types, and every int32 is exact in a double.
template <typename T>
std::vector<T> WrittenPrefix(const GuardedArray<T>& a, T sentinel) {
  std::vector<T> v;
  size_t i = 0;
  for (; i < a.size() && !SameBits(static_cast<double>(a[i]), static_cast<double>(sentinel)); ++i)
    v.push_back(a[i]);
  for (; i < a.size(); ++i) EXPECT_TRUE(SameBits(static_cast<double>(a[i]), static_cast<double>(sentinel))) << i;
  return v;
}

// Runs the export on sentinel-filled outputs and gathers the result. Tests go through here so that
// the guards of all nine outputs are checked on every call, refusals included.
Detection Detect(const MarkerCall& call) {
  // 10000 cells is the capacity the tests count on: the 10000th mark fills Marks and ends the call
  // with status 5.
  GuardedArray<double> rates(10000, kRateSentinel);
  GuardedArray<int32_t> marks(10000, kSentinel);
  GuardedArray<int32_t> markCount(1, kSentinel);
  GuardedArray<uint8_t> polarity(1, kByteSentinel);
  GuardedArray<int32_t> threshold(1, kSentinel);
  GuardedArray<double> firstRate(1, kRateSentinel), lastRate(1, kRateSentinel);
  GuardedArray<int32_t> firstPercent(1, kSentinel), lastPercent(1, kSentinel);
  // These two are seeded from the call after the fill, since a given level is read from the same
  // cells.
  polarity[0] = call.polarity;
  threshold[0] = call.threshold;

  Detection d;
  d.status = Otmetchick(call.wholeBlock, rates.data(), markCount.data(), call.deadZone,
                        marks.data(), polarity.data(), threshold.data(), call.minSwing,
                        call.startFrame, call.endFrame,
                        call.blockLength.value_or(call.block.length()), call.block.samples.data(),
                        call.computeLevel, call.frameWidth.value_or(call.block.width),
                        call.block.on.data(), firstRate.data(), lastRate.data(),
                        firstPercent.data(), lastPercent.data(), call.markerFlags.data(),
                        call.type.data(), call.frameRate, call.nominalRate);
  for (bool intact : {rates.GuardsIntact(), marks.GuardsIntact(), markCount.GuardsIntact(),
                      polarity.GuardsIntact(), threshold.GuardsIntact(), firstRate.GuardsIntact(),
                      lastRate.GuardsIntact(), firstPercent.GuardsIntact(),
                      lastPercent.GuardsIntact()})
    EXPECT_TRUE(intact);
  d.markCount = markCount[0];
  d.marks = WrittenPrefix(marks, kSentinel);
  d.rates = WrittenPrefix(rates, kRateSentinel);
  d.polarity = polarity[0];
  d.threshold = threshold[0];
  d.firstRate = firstRate[0];
  d.lastRate = lastRate[0];
  d.firstPercent = firstPercent[0];
  d.lastPercent = lastPercent[0];
  return d;
}

// The marker channel carries `signal`; channel 9 is a type 3 channel without
// the marker flag, so only channel 4 qualifies.
MarkerCall MarkerOn(const std::vector<float>& signal) {
  MarkerCall call;
  // Channels 1 and 9 are acquired beside the marker, so a frame holds three samples and the marker
  // sits in slot 1. Reading the wrong slot or width therefore finds other samples than the signal.
  call.block = ChannelBlock(kMarker, signal, {1, 9});
  call.markerFlags[kMarker] = 1;
  call.type[kMarker] = 3;
  call.type[9] = 3;
  return call;
}

// Rest 0, pulses of `high` lasting `width` frames from each start.
std::vector<float> Pulses(int frames, const std::vector<int>& starts, int width = 3,
                          float rest = 0.0f, float high = 1000.0f) {
  std::vector<float> v(frames, rest);
  // A pulse that would run past the last frame is clipped, so a start close to the end is allowed.
  for (int s : starts)
    for (int f = s; f < s + width && f < frames; ++f) v[f] = high;
  return v;
}

// The computed level lies halfway between the extremes, (0 + 1000) / 2 = 500, and the polarity
// cell reports 1 for pulses up and 0 for dips. Both signals must give the same marks, because a
// mark is the first frame of the excursion in either direction.
TEST(Otmetchick, ComputedLevelFindsPulsesOfEitherPolarity) {
  struct Case {
    const char* what;
    std::vector<float> signal;
    uint8_t polarity;
  };
  const Case cases[] = {
      {"pulses up", Pulses(50, {5, 20, 35}), 1},
      {"dips down", Pulses(50, {5, 20, 35}, 3, 1000.0f, 0.0f), 0},
  };
  for (const Case& c : cases) {
    MarkerCall call = MarkerOn(c.signal);
    Detection d = Detect(call);
    EXPECT_EQ(d.status, 0) << c.what;
    EXPECT_EQ(d.threshold, 500) << c.what;
    EXPECT_EQ(d.polarity, c.polarity) << c.what;
    EXPECT_EQ(d.markCount, 3) << c.what;
    EXPECT_EQ(d.marks, (std::vector<int32_t>{5, 20, 35})) << c.what;
    // Three marks bound two intervals, so there is one rate fewer than marks.
    EXPECT_EQ(d.rates, (std::vector<double>{40.0, 40.0})) << c.what;  // 600 / 15
    EXPECT_EQ(d.firstRate, 40.0);
    EXPECT_EQ(d.lastRate, 40.0);
  }
}

// The scan starts armed: the pulse from frame 5 covers frames 5 to 7, so a window opening at 6
// marks frame 6 at once instead of waiting for the signal to return to rest.
TEST(Otmetchick, WindowOpeningInsideAPulseMarksItsFirstFrame) {
  MarkerCall call = MarkerOn(Pulses(50, {5, 20, 35}));
  call.wholeBlock = 256;  // lowest byte 0: clear
  call.startFrame = 6;
  call.endFrame = 36;
  call.blockLength = -5;  // not read outside whole-block mode
  Detection d = Detect(call);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.marks, (std::vector<int32_t>{6, 20, 35}));
  EXPECT_EQ(d.threshold, 500);
}

// After a mark the scan jumps ahead by the dead zone, and it must then see a frame at rest before
// it can mark again. Ending the dead zone on a high sample is thus not a new mark.
TEST(Otmetchick, DeadZoneSkipsRingingAndTheScanResumesAtMarkPlusDeadZone) {
  // Each burst rings as 1000, 0, 1000, 0, 1000 from frames 10 and 30.
  std::vector<float> signal(50, 0.0f);
  for (int s : {10, 30})
    for (int f : {0, 2, 4}) signal[s + f] = 1000.0f;
  struct Case {
    int32_t deadZone;
    std::vector<int32_t> marks;
  };
  const Case cases[] = {
      {0, {10, 12, 14, 30, 32, 34}},  // a re-arming frame between marks suffices
      {3, {10, 14, 30, 34}},          // resumes at 13, which re-arms
      {4, {10, 30}},                  // resumes at 14, still high; re-arms at 15
      {30, {10}},                     // resumes past the burst at 30: 40 re-arms, no more marks
  };
  for (const Case& c : cases) {
    MarkerCall call = MarkerOn(signal);
    call.deadZone = c.deadZone;
    Detection d = Detect(call);
    EXPECT_EQ(d.marks, c.marks) << c.deadZone;
    // A single mark bounds no interval, so no rate can be formed and the status is 7.
    EXPECT_EQ(d.status, c.marks.size() == 1 ? 7 : 0) << c.deadZone;
  }
}

TEST(Otmetchick, GivenLevelIsReadFromTheCells) {
  // Rest 300, pulses to 600 and dips to 0: threshold 200 sees only the dips
  // (polarity other than 1), threshold 400 only the pulses (polarity 1).
  std::vector<float> signal(40, 300.0f);
  for (int f : {5, 25}) signal[f] = 600.0f;
  for (int f : {10, 30}) signal[f] = 0.0f;
  struct Case {
    uint8_t polarity;
    int32_t threshold;
    std::vector<int32_t> marks;
  };
  // Polarity 2 behaves like 0 and must come back as 2, not normalised, since given cells are left
  // as they were.
  const Case cases[] = {{1, 400, {5, 25}}, {0, 200, {10, 30}}, {2, 200, {10, 30}}};
  for (const Case& c : cases) {
    MarkerCall call = MarkerOn(signal);
    call.computeLevel = -1;  // lowest byte 0xFF: clear
    call.minSwing = 100000;  // ignored without computing the level
    call.polarity = c.polarity;
    call.threshold = c.threshold;
    Detection d = Detect(call);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.marks, c.marks) << int(c.polarity);
    EXPECT_EQ(d.polarity, c.polarity);
    EXPECT_EQ(d.threshold, c.threshold);
  }
}

// A rate is 60 * frame rate / interval in frames: marks 10, 14, 19 at 10 frames per second give
// 600 / 4 = 150 and 600 / 5 = 120. In the cases d is the first rate's difference from the last in
// percent of the last, here (150 - 120) / 120 = 25. Percentages are taken of the nominal rate, and
// merging changes neither them nor the interval rates.
TEST(Otmetchick, RatesAndPercentages) {
  struct Case {
    std::vector<int> marks;
    double frameRate, nominalRate;
    double firstRate, lastRate;
    int32_t firstPercent, lastPercent;
    std::vector<double> rates;
  };
  const Case cases[] = {
      // d = 25: the rates stay apart.
      {{10, 14, 19}, 10, 150, 150, 120, 100, 80, {150, 120}},
      // d = 1: the last rate becomes the first, its percentage stays its own.
      {{0, 400, 805}, 10, 1.5, 1.5, 1.5, 100, 98, {1.5, 600.0 / 405}},
      // d = -1: merged as well; 98.77 % rounds up to 99.
      {{0, 405, 805}, 10, 1.5, 600.0 / 405, 600.0 / 405, 99, 100, {600.0 / 405, 1.5}},
      // d = -5: apart.
      {{0, 100, 195}, 10, 6, 6, 600.0 / 95, 100, 105, {6, 600.0 / 95}},
      // 37.5 % rounds half up for the first rate, truncates for the last.
      {{0, 4, 8}, 10, 400, 150, 150, 38, 37, {150, 150}},
      // No positive rate: both zero, percentages 0, interval rates still written.
      {{10, 14, 19}, 0, 150, 0, 0, 0, 0, {0, 0}},
      {{10, 14, 19}, -10, 150, 0, 0, 0, 0, {-150, -120}},
  };
  for (const Case& c : cases) {
    // Pulses of one frame, with one rest frame after the last. Intervals as short as 4 frames
    // still re-arm, and the signal is just long enough to hold the last mark.
    MarkerCall call = MarkerOn(Pulses(c.marks.back() + 2, c.marks, 1));
    call.computeLevel = 0;
    call.threshold = 500;
    call.polarity = 1;
    call.frameRate = c.frameRate;
    call.nominalRate = c.nominalRate;
    Detection d = Detect(call);
    SCOPED_TRACE(::testing::Message() << "marks from " << c.marks[1] << ", frame rate " << c.frameRate);
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.markCount, 3);
    EXPECT_TRUE(SameBits(d.firstRate, c.firstRate)) << d.firstRate;
    EXPECT_TRUE(SameBits(d.lastRate, c.lastRate)) << d.lastRate;
    EXPECT_EQ(d.firstPercent, c.firstPercent);
    EXPECT_EQ(d.lastPercent, c.lastPercent);
    EXPECT_EQ(d.rates, c.rates);
  }
}

// Some cases break two rules at once to pin the order of the checks: a frame width of 0 wins over
// a missing marker flag, and two flagged channels are reported before one of them is found not
// acquired.
TEST(Otmetchick, RefusalsInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(MarkerCall&)> change;
    int32_t status;
    int32_t markCount;  // kSentinel: not written
    // True once the level has been computed, which happens before the marks are sought: statuses 6
    // and 7 come with a level, status 9 without.
    bool levelWritten;
  };
  const Case cases[] = {
      {"frame width 0", [](MarkerCall& c) { c.frameWidth = 0; c.markerFlags = {}; }, 1, kSentinel, false},
      {"frame width negative", [](MarkerCall& c) { c.frameWidth = -3; }, 11, kSentinel, false},
      {"no marker flag", [](MarkerCall& c) { c.markerFlags[kMarker] = 0; }, 2, kSentinel, false},
      {"marker flag -1", [](MarkerCall& c) { c.markerFlags[kMarker] = -1; }, 2, kSentinel, false},
      {"marker flag on a type 4", [](MarkerCall& c) { c.type[kMarker] = 4; }, 2, kSentinel, false},
      {"two markers, one not acquired",
       [](MarkerCall& c) { c.markerFlags[20] = 1; c.type[20] = 3; }, 3, kSentinel, false},
      {"marker not acquired",
       [](MarkerCall& c) { c.markerFlags = {}; c.markerFlags[20] = 1; c.type[20] = 3; }, 14, kSentinel, false},
      {"dead zone negative", [](MarkerCall& c) { c.deadZone = -1; }, 15, kSentinel, false},
      {"whole block of negative length", [](MarkerCall& c) { c.blockLength = -150; }, 11, kSentinel, false},
      {"whole block shorter than a frame", [](MarkerCall& c) { c.blockLength = 2; }, 12, kSentinel, false},
      {"frames from -1", [](MarkerCall& c) { c.wholeBlock = 0; c.startFrame = -1; c.endFrame = 10; }, 12, kSentinel, false},
      {"frames inverted", [](MarkerCall& c) { c.wholeBlock = 0; c.startFrame = 11; c.endFrame = 10; }, 12, kSentinel, false},
      {"frames past any int32 index",
       [](MarkerCall& c) { c.wholeBlock = 0; c.startFrame = 0; c.endFrame = INT32_MAX; }, 12, kSentinel, false},
      {"frame narrower than the marker's slot",
       [](MarkerCall& c) { c.wholeBlock = 0; c.startFrame = 0; c.endFrame = 10; c.frameWidth = 1; }, 11, kSentinel, false},
      {"swing below the minimum", [](MarkerCall& c) { c.minSwing = 1001; }, 9, kSentinel, false},
      {"swing equal to the minimum", [](MarkerCall& c) { c.minSwing = 1000; }, 0, 3, true},
      {"no mark", [](MarkerCall& c) { c.wholeBlock = 0; c.startFrame = 0; c.endFrame = 4; c.minSwing = -1; }, 6, 0, true},
      {"one mark", [](MarkerCall& c) { c.wholeBlock = 0; c.startFrame = 0; c.endFrame = 19; }, 7, 1, true},
  };
  for (const Case& c : cases) {
    MarkerCall call = MarkerOn(Pulses(50, {5, 20, 35}));
    c.change(call);
    Detection d = Detect(call);
    EXPECT_EQ(d.status, c.status) << c.what;
    EXPECT_EQ(d.markCount, c.markCount) << c.what;
    // Any failure zeroes the summary rates and percentages but leaves MarkRates unwritten, even
    // when one mark was found.
    if (c.status != 0) {
      EXPECT_TRUE(SameBits(d.firstRate, 0.0)) << c.what;
      EXPECT_TRUE(SameBits(d.lastRate, 0.0)) << c.what;
      EXPECT_EQ(d.firstPercent, 0) << c.what;
      EXPECT_EQ(d.lastPercent, 0) << c.what;
      EXPECT_TRUE(d.rates.empty()) << c.what;
    }
    EXPECT_EQ(d.threshold != kSentinel, c.levelWritten) << c.what;
    EXPECT_EQ(d.polarity != kByteSentinel, c.levelWritten) << c.what;
  }
}

// 9999 marks are the most that succeed. The 10000th is still stored, but the call then stops with
// status 5, before the count and the rates are written.
TEST(Otmetchick, TenThousandthMarkFillsMarks) {
  // Alternating 1000, 0: a mark on every even frame.
  for (int marks : {9999, 10000}) {
    std::vector<float> signal(2 * marks);
    for (size_t f = 0; f < signal.size(); ++f) signal[f] = f % 2 == 0 ? 1000.0f : 0.0f;
    MarkerCall call;
    call.block = ChannelBlock(0, signal);
    call.markerFlags[0] = 1;
    call.type[0] = 3;
    call.computeLevel = 0;
    call.threshold = 500;
    call.polarity = 1;
    Detection d = Detect(call);
    // Must be an ASSERT, because back() on an empty vector is undefined.
    ASSERT_EQ(d.marks.size(), static_cast<size_t>(marks));
    EXPECT_EQ(d.marks.back(), 2 * (marks - 1));
    if (marks == 10000) {
      EXPECT_EQ(d.status, 5);
      EXPECT_EQ(d.markCount, kSentinel);
      EXPECT_TRUE(d.rates.empty());
    } else {
      EXPECT_EQ(d.status, 0);
      EXPECT_EQ(d.markCount, 9999);
      EXPECT_EQ(d.rates.size(), 9998u);
      // Marks two frames apart at 10 frames per second: 600 / 2 = 300.
      EXPECT_EQ(d.rates.back(), 300.0);
    }
  }
}

}  // namespace
