// The acquisition exports through the real DLL, on small fixture blocks.
// The expected values are bit patterns the native build gives for the same
// fixtures, so these cases also show that the two builds agree.
#include <string.h>

#include <vector>

#include "tests/wine/host.h"

namespace {

bool Bits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }
bool Bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

const float kSentinel = -12345.5f;

// Channels 0, 2 and 5 acquired, 8 frames; channel 2 peaks at 250.5 in frame 4.
struct StatBlock {
  float samples[24];
  int32_t on[32] = {0};
  StatBlock() {
    const int channels[3] = {0, 2, 5};
    for (int f = 0; f < 8; ++f)
      for (int s = 0; s < 3; ++s)
        samples[f * 3 + s] = static_cast<float>(channels[s] * 10) + static_cast<float>(f) * 1.37f -
                             static_cast<float>(f % 3) * 0.61f;
    samples[4 * 3 + 1] = 250.5f;
    on[0] = on[2] = on[5] = 1;
  }
};

struct StatOutputs {
  float v[8][32];
  uint8_t overload = 0xAA;
  StatOutputs() {
    for (auto& a : v)
      for (float& x : a) x = kSentinel;
  }
  bool OthersUntouched(int channel) const {
    for (const auto& a : v)
      for (int c = 0; c < 32; ++c)
        if (c != channel && !Bits(a[c], kSentinel)) return false;
    return true;
  }
};

int32_t CallStatistics(const StatBlock& b, int32_t channel, int32_t ringStart, StatOutputs& o,
                       const int32_t* type, const int32_t* range, const float* scale,
                       const float* offset) {
  host::Args a;
  a.I(channel).I(24).P(b.samples).I(3).P(b.on).P(type).P(range).P(scale).P(offset).I(1).I(1)
      .I(ringStart).D(12.5).D(100.0);
  for (auto& arr : o.v) a.P(arr);
  a.P(&o.overload);
  return host::CallExport("Account_Signal_Values", a).i32;
}

}  // namespace

WINE_CASE(AccountSignalValuesRingWindowDcAndCalibration) {
  StatBlock b;
  int32_t type[32] = {0}, range[32] = {0};
  range[2] = 5;
  float scale[32], offset[32];
  for (int i = 0; i < 32; ++i) {
    scale[i] = 1.5f;
    offset[i] = 0.25f;
  }
  StatOutputs o;
  CHECK_EQ(CallStatistics(b, 2, 9, o, type, range, scale, offset), 0);
  // First, last, max, peak, min, DC offset, mean, RMS of channel 2.
  const float expected[8] = {-0x1.800f9ap+4f, -0x1.286188p+4f, 0x1.024ff8p+7f, 0x1.024ff8p+7f,
                             -0x1.882aeap+4f, 0x1.c4203p+5f,   -0x1.555556p-3f, 0x1.b0e2bap+4f};
  for (int i = 0; i < 8; ++i) CHECK(Bits(o.v[i][2], expected[i]));
  CHECK_EQ(o.overload, 1);
  CHECK(o.OthersUntouched(2));

  // A ring start outside the block is refused: the eight cells at 0, the
  // overload byte kept.
  StatOutputs r;
  CHECK_EQ(CallStatistics(b, 2, 24, r, type, range, scale, offset), 12);
  for (int i = 0; i < 8; ++i) CHECK(Bits(r.v[i][2], 0.0f));
  CHECK_EQ(r.overload, 0xAA);
  CHECK(r.OthersUntouched(2));
  // A channel outside the arrays writes nothing at all.
  StatOutputs n;
  CHECK_EQ(CallStatistics(b, 32, 0, n, type, range, scale, offset), 10);
  CHECK(n.OthersUntouched(-1));
}

WINE_CASE(SignalBuildAccountFoldsAndSpreads) {
  StatBlock b;
  int32_t type[32] = {0};
  float scale[32], offset[32], dc[32] = {0};
  for (int i = 0; i < 32; ++i) {
    scale[i] = 1.5f;
    offset[i] = 0.25f;
  }
  dc[5] = 1.75f;
  struct Case {
    int32_t columns;
    double pixelsPerUnit, start, end;
    int32_t ring, ringStart, type5;
    int32_t frameCount;
    std::vector<int32_t> points;
  };
  const Case cases[] = {
      // 8 frames into 3 columns, through the ring from frame 3, calibrated.
      {3, 7.25, 0, 100, 1, 9, 0, 8, {-51, -56, -32, -70, -32, -36}},
      // Frames 2 to 5 spread over 10 columns, type 12 (no calibration).
      {10, -3.5, 25, 75, 0, 0, 12, 4,
       {372, 372, 372, 372, 372, 372, 382, 382, 382, 382, 382, 382, 382, 382, 382, 382, 386,
        386, 386, 386}},
  };
  for (const Case& c : cases) {
    type[5] = c.type5;
    int32_t points[2 * 10 + 2];
    for (int32_t& p : points) p = 0x5A5A5A5A;
    int32_t frameCount = -1;
    host::Args a;
    a.P(&frameCount).I(c.columns).I(200).D(c.pixelsPerUnit).I(5).I(24).P(b.on).P(points).I(3)
        .D(c.start).D(c.end).I(c.ring).I(c.ringStart).P(b.samples).P(dc).P(offset).P(scale)
        .P(type);
    CHECK_EQ(host::CallExport("Signal_Build_Account", a).i32, 0);
    CHECK_EQ(frameCount, c.frameCount);
    for (size_t i = 0; i < c.points.size(); ++i) CHECK_EQ(points[i], c.points[i]);
    CHECK_EQ(points[c.points.size()], 0x5A5A5A5A);
  }
  // A disabled channel: a flat line at the zero line, the frame count kept.
  int32_t points[6] = {0, 0, 0, 0, 0, 0};
  int32_t frameCount = -1;
  host::Args a;
  a.P(&frameCount).I(3).I(200).D(1.0).I(1).I(24).P(b.on).P(points).I(3).D(0.0).D(100.0).I(0)
      .I(0).P(b.samples).P(dc).P(offset).P(scale).P(type);
  CHECK_EQ(host::CallExport("Signal_Build_Account", a).i32, 1);
  CHECK_EQ(frameCount, -1);
  for (int32_t p : points) CHECK_EQ(p, 200);
}

WINE_CASE(DetectRangeAnswersZero) {
  int32_t values[3] = {4, 5, 6};
  CHECK_EQ(host::CallExport("DetectRange", host::Args().I(0).I(10).I(1).I(9).I(3).P(values)).i32, 0);
  CHECK_EQ(host::CallExport("DetectRange", host::Args().I(-1).I(-2).I(-3).I(-4).I(-5).P(nullptr)).i32, 0);
  CHECK(values[0] == 4 && values[1] == 5 && values[2] == 6);
}

WINE_CASE(OtmetchickMarksRatesAndPercentages) {
  // Marker channel 3 beside channel 1, 820 frames: pulses of 900.25 over
  // frames 0, 400 and 805 (three frames each), on a small sawtooth.
  std::vector<float> samples(2 * 820);
  for (int f = 0; f < 820; ++f) {
    const bool pulse = f < 3 || (f >= 400 && f < 403) || (f >= 805 && f < 808);
    samples[2 * f] = 5.0f;
    samples[2 * f + 1] = static_cast<float>(f % 7) * 0.5f + (pulse ? 900.25f : 0.0f);
  }
  int32_t on[32] = {0}, flags[32] = {0}, type[32] = {0};
  on[1] = on[3] = 1;
  flags[3] = 1;
  type[3] = 3;
  std::vector<double> rates(10000, -1.0);
  std::vector<int32_t> marks(10000, -1);
  int32_t markCount = -1, threshold = -1, firstPercent = -1, lastPercent = -1;
  uint8_t polarity = 0xAA;
  double firstRate = -1, lastRate = -1;
  host::Args a;
  a.I(1).P(rates.data()).P(&markCount).I(2).P(marks.data()).P(&polarity).P(&threshold).I(100)
      .I(0).I(0).I(1640).P(samples.data()).I(1).I(2).P(on).P(&firstRate).P(&lastRate)
      .P(&firstPercent).P(&lastPercent).P(flags).P(type).D(10.0).D(1.5);
  CHECK_EQ(host::CallExport("Otmetchick", a).i32, 0);
  CHECK_EQ(markCount, 3);
  CHECK(marks[0] == 0 && marks[1] == 400 && marks[2] == 805 && marks[3] == -1);
  CHECK_EQ(threshold, 450);
  CHECK_EQ(polarity, 1);
  CHECK(Bits(firstRate, 1.5));
  CHECK(Bits(lastRate, 1.5));  // strictly within 2 % of the first rate
  CHECK_EQ(firstPercent, 100);
  CHECK_EQ(lastPercent, 98);
  CHECK(Bits(rates[0], 1.5));
  CHECK(Bits(rates[1], 0x1.7b425ed097b42p+0));
  CHECK(Bits(rates[2], -1.0));
}

WINE_CASE(VertuschkaCountsAndGivenMode) {
  // Impeller channel 4 beside channel 0, 400 frames: square wave of period 40
  // between 0 and 1000 with a small ripple.
  std::vector<float> samples(2 * 400);
  for (int f = 0; f < 400; ++f) {
    samples[2 * f] = 1.0f;
    samples[2 * f + 1] = ((f % 40) < 20 ? 0.0f : 1000.0f) + static_cast<float>(f % 5) * 0.3f;
  }
  int32_t on[32] = {0}, flagsA[32] = {0}, flagsB[32] = {0}, type[32] = {0};
  on[0] = on[4] = 1;
  flagsA[4] = flagsB[4] = 1;
  type[4] = 12;
  float slope[32], intercept[32], given[32];
  for (int i = 0; i < 32; ++i) {
    slope[i] = 0.2f;
    intercept[i] = 0.05f;
    given[i] = 25.0f;
  }
  given[4] = 33.3f;
  struct Case {
    int32_t givenMode;
    int32_t count;
    float rate, value;
  };
  const Case cases[] = {{0, 9, 0x1.77p+10f, 0x1.433334p+2f}, {257, 0, 0x1.f38p+10f, 0x1.ad70a4p+2f}};
  for (const Case& c : cases) {
    int32_t counts[32];
    float rates[32], values[32];
    for (int i = 0; i < 32; ++i) {
      counts[i] = -7;
      rates[i] = values[i] = kSentinel;
    }
    host::Args a;
    a.P(on).P(flagsA).P(flagsB).P(type).P(slope).P(intercept).D(1000.0).I(c.givenMode).P(given)
        .I(1).I(0).I(0).P(counts).P(rates).P(values).I(800).P(samples.data()).I(2).D(0.0)
        .D(100.0);
    CHECK_EQ(host::CallExport("Vertuschka", a).i32, 0);
    CHECK_EQ(counts[4], c.count);
    CHECK(Bits(rates[4], c.rate));
    CHECK(Bits(values[4], c.value));
    for (int i = 0; i < 32; ++i)
      if (i != 4) CHECK(counts[i] == -7 && Bits(rates[i], kSentinel) && Bits(values[i], kSentinel));
  }
}

// A negative BlockLength: an inverted window is 3, any other 11, and neither
// reads the block or touches the overload byte.
WINE_CASE(AccountSignalValuesNegativeBlockLength) {
  StatBlock b;
  int32_t type[32] = {0}, range[32] = {0};
  float scale[32], offset[32];
  for (int i = 0; i < 32; ++i) {
    scale[i] = 1.5f;
    offset[i] = 0.25f;
  }
  struct Case {
    int32_t blockLength;
    double start, end;
    int32_t status;
  };
  // -24 samples of frames of 3: 12.5 % is frame -1, 100 % frame -8.
  const Case cases[] = {{-24, 12.5, 100.0, 3}, {-24, 100.0, 12.5, 11}, {-24, 50.0, 50.0, 11},
                        {INT32_MIN, 0.0, 100.0, 3}};
  for (const Case& c : cases) {
    StatOutputs o;
    host::Args a;
    a.I(2).I(c.blockLength).P(b.samples).I(3).P(b.on).P(type).P(range).P(scale).P(offset).I(1).I(1)
        .I(0).D(c.start).D(c.end);
    for (auto& arr : o.v) a.P(arr);
    a.P(&o.overload);
    CHECK_EQ(host::CallExport("Account_Signal_Values", a).i32, c.status);
    for (int i = 0; i < 8; ++i) CHECK(Bits(o.v[i][2], 0.0f));
    CHECK_EQ(o.overload, 0xAA);
    CHECK(o.OthersUntouched(2));
  }
}

// Given mode never reads the block, so a negative length or width still gets
// the rates; in count mode only a window that is not inverted is refused.
WINE_CASE(VertuschkaNegativeBlockShapes) {
  std::vector<float> samples(2 * 400, 0.0f);
  int32_t on[32] = {0}, flagsA[32] = {0}, flagsB[32] = {0}, type[32] = {0};
  on[0] = on[4] = 1;
  flagsA[4] = flagsB[4] = 1;
  type[4] = 12;
  float slope[32], intercept[32], given[32];
  for (int i = 0; i < 32; ++i) {
    slope[i] = 0.2f;
    intercept[i] = 0.05f;
    given[i] = 33.3f;
  }
  struct Case {
    int32_t givenMode, blockLength, frameWidth;
    int32_t status;
    bool written;
    float rate, value;
  };
  const Case cases[] = {
      {1, -800, 2, 0, true, 0x1.f38p+10f, 0x1.ad70a4p+2f},
      {257, -800, -2, 0, true, 0x1.f38p+10f, 0x1.ad70a4p+2f},
      {1, INT32_MIN, -1, 0, true, 0x1.f38p+10f, 0x1.ad70a4p+2f},
      {0, -800, 2, 0, true, 0.0f, 0.0f},  // frames -400: 0 % to 100 % is inverted
      {0, -800, -2, 11, false, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    int32_t counts[32];
    float rates[32], values[32];
    for (int i = 0; i < 32; ++i) {
      counts[i] = -7;
      rates[i] = values[i] = kSentinel;
    }
    host::Args a;
    a.P(on).P(flagsA).P(flagsB).P(type).P(slope).P(intercept).D(1000.0).I(c.givenMode).P(given)
        .I(1).I(0).I(0).P(counts).P(rates).P(values).I(c.blockLength).P(samples.data())
        .I(c.frameWidth).D(0.0).D(100.0);
    CHECK_EQ(host::CallExport("Vertuschka", a).i32, c.status);
    if (c.written) {
      CHECK_EQ(counts[4], 0);
      CHECK(Bits(rates[4], c.rate));
      CHECK(Bits(values[4], c.value));
    } else {
      CHECK(counts[4] == -7 && Bits(rates[4], kSentinel) && Bits(values[4], kSentinel));
    }
    for (int i = 0; i < 32; ++i)
      if (i != 4) CHECK(counts[i] == -7 && Bits(rates[i], kSentinel) && Bits(values[i], kSentinel));
  }
}
