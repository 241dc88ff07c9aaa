// The road of one generator buffer, end to end on the stand-in registry:
// store settings, detect the change, request, and stream call after call in
// immediate and in ramp mode, checking the streams sample by sample.
#include <gtest/gtest.h>

#include <vector>

#include "tests/generator/streams_fixture.h"
#include "library/zelmor.h"

namespace zelmor::generator {
namespace {

using settings::kDacKey;
using streams_test::Store;
using testing::GuardedArray;
using testing::SameBits;

// FreqRef 2002 / 2 = 1001 samples per second, so calls do not end on period
// boundaries. Fundamental 50 Hz: period 20. "TimeUpDown" 600: FadeSpan
// 600 * 1001 / 1000 = 600, so a ramp repeats the period to 640.
constexpr int32_t kRate = 1001;
constexpr int32_t kPeriod = 20;
constexpr int32_t kRepeated = 640;
constexpr int32_t kFadeSpan = 600;
constexpr double kSentinel = -4242.125;
constexpr int32_t kAuxSentinel = 0x77777777;

// The host application: every cell and array it passes, and the three
// streams as one history over all calls (global sample index).
struct RoadHost {
  int32_t request[2] = {0, 0}, fadedOut[2] = {0, 0}, fadedIn[2] = {0, 0}, restored[2] = {0, 0};
  int32_t length[2] = {0, 0}, position[2] = {0, 0};
  int32_t produced = -1, auxPosition = 0;
  GuardedArray<double> period[2] = {{kRepeated, kSentinel}, {kRepeated, kSentinel}};
  GuardedArray<double> saved[2] = {{kRepeated, kSentinel}, {kRepeated, kSentinel}};
  const double auxTable[3] = {1.9, -1.9, 2.5};
  std::vector<double> stream[2];
  std::vector<int32_t> aux;
  bool guards = true;

  double Call(int32_t rampMode) {
    GuardedArray<double> out1(kRate, kSentinel), out2(kRate, kSentinel);
    GuardedArray<int32_t> auxOut(kRate, kAuxSentinel);
    double f = PrepareBuffers(&request[0], &request[1], &produced, rampMode, &fadedOut[0],
                              &fadedOut[1], &fadedIn[0], &fadedIn[1], &restored[0], &restored[1],
                              &length[0], &length[1], 3, &position[0], &position[1],
                              &auxPosition, out1.data(), out2.data(), auxOut.data(),
                              period[0].data(), period[1].data(), auxTable, saved[0].data(),
                              saved[1].data(), 0x12345678);
    stream[0].insert(stream[0].end(), out1.data(), out1.data() + kRate);
    stream[1].insert(stream[1].end(), out2.data(), out2.data() + kRate);
    aux.insert(aux.end(), auxOut.data(), auxOut.data() + kRate);
    guards = guards && out1.GuardsIntact() && out2.GuardsIntact() && auxOut.GuardsIntact() &&
             period[0].GuardsIntact() && period[1].GuardsIntact() && saved[0].GuardsIntact() &&
             saved[1].GuardsIntact();
    return f;
  }
  std::vector<int32_t> Flags(int ch) const {
    return {request[ch], fadedOut[ch], fadedIn[ch], restored[ch]};
  }
};

// One period as the synthesis export makes it from the current settings.
std::vector<double> Model(int channel) {
  std::vector<double> buffer(kPeriod);
  (channel == 1 ? BuildSignalModelCh1 : BuildSignalModelCh2)(kPeriod, buffer.data());
  return buffer;
}

struct Changed {
  int32_t ch1 = 0, ch2 = 0;
};
Changed Detect() {
  Changed c;
  Detect_New_Signal(&c.ch1, &c.ch2);
  return c;
}

// stream[from .. to-1] == factor(k) * model[k % 20], k counted from `start`.
template <typename Factor>
void ExpectSegment(const std::vector<double>& stream, int from, int to, int start,
                   const std::vector<double>& model, Factor factor, const char* what) {
  ASSERT_LE(to, static_cast<int>(stream.size())) << what;
  for (int g = from; g < to; ++g) {
    const int k = g - start;
    const double expected = factor(k) * model[k % kPeriod];
    if (!SameBits(stream[g], expected)) {
      ADD_FAILURE() << what << ": sample " << g << " (k " << k << ") is " << stream[g]
                    << ", expected " << expected;
      return;
    }
  }
}
void ExpectPlain(const std::vector<double>& stream, int from, int to, int start,
                 const std::vector<double>& model, const char* what) {
  ExpectSegment(stream, from, to, start, model, [](int) { return 1.0; }, what);
}

double Quotient(int a, int b) { return static_cast<double>(a) / static_cast<double>(b); }

TEST(GeneratorRoad, DetectRequestAndStreamImmediateThenRamp) {
  testing::ScopedRegistryFile registry;
  Store(settings::kAdcKey, u"FreqRef", "2002");
  Store(kDacKey, u"out_freq_div", "2");
  Store(kDacKey, u"TimeUpDown", "600");
  // Channel 1: sine 50 Hz, amplitude 1.0. Channel 2: meander 100 Hz, 0.5,
  // half the period high.
  Store(kDacKey, u"SignalType1", "0");
  Store(kDacKey, u"SignalF1", "50");
  Store(kDacKey, u"SignalA1", "1000");
  Store(kDacKey, u"SignalType2", "1");
  Store(kDacKey, u"SignalF2", "100");
  Store(kDacKey, u"SignalA2", "500");
  Store(kDacKey, u"SignalP2", "180");

  RoadHost host;
  // No snapshot yet: both channels differ from it.
  Changed first = Detect();
  ASSERT_EQ(first.ch1, 1);
  ASSERT_EQ(first.ch2, 1);
  const std::vector<double> sine = Model(1), meander = Model(2);
  EXPECT_NEAR(sine[5], 1.0, 1e-9);  // a quarter of the period
  for (int k = 0; k < kPeriod; ++k)  // two cycles of 6 high and 4 low samples
    EXPECT_EQ(meander[k], (k % 10) <= 5 ? 0.5 : -0.5) << k;

  // Call 1, immediate: Length and Position 0, so the first sample of each
  // channel is a boundary that builds it.
  host.request[0] = host.request[1] = 1;
  EXPECT_EQ(host.Call(0), 50.0);
  EXPECT_EQ(host.produced, kRate);
  ExpectPlain(host.stream[0], 0, kRate, 0, sine, "call 1, channel 1");
  ExpectPlain(host.stream[1], 0, kRate, 0, meander, "call 1, channel 2");
  for (int ch = 0; ch < 2; ++ch) {
    EXPECT_EQ(host.Flags(ch), (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(host.length[ch], kPeriod);
    EXPECT_EQ(host.position[ch], 1);  // 1001 = 50 * 20 + 1
  }
  const int32_t truncated[3] = {1, -1, 2};
  for (int i = 0; i < kRate; ++i) ASSERT_EQ(host.aux[i], truncated[i % 3]) << i;
  EXPECT_EQ(host.auxPosition, 2);
  EXPECT_EQ(Detect().ch1 + Detect().ch2, 0);

  // Call 2, immediate: channel 1's amplitude changes; its rebuild waits for
  // the end of the running pass (sample 19) and plays the new sample 0 there.
  Store(kDacKey, u"SignalA1", "2000");
  Changed second = Detect();
  EXPECT_EQ(second.ch1, 1);
  EXPECT_EQ(second.ch2, 0);
  const std::vector<double> louder = Model(1);
  host.request[0] = 1;
  EXPECT_EQ(host.Call(0), 50.0);
  ExpectPlain(host.stream[0], kRate, kRate + 19, 0, sine, "call 2 before the rebuild");
  ExpectPlain(host.stream[0], kRate + 19, 2 * kRate, kRate + 19, louder, "call 2 after");
  ExpectPlain(host.stream[1], kRate, 2 * kRate, 0, meander, "call 2, channel 2 untouched");
  EXPECT_EQ(host.Flags(0), (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_EQ(host.position[0], 2);

  // Calls 3 and 4, ramp: channel 2's share changes. Its next boundary is at
  // global sample 2020 (position 2 at the start of call 3).
  Store(kDacKey, u"SignalP2", "90");
  Changed third = Detect();
  EXPECT_EQ(third.ch1, 0);
  EXPECT_EQ(third.ch2, 1);
  const std::vector<double> narrow = Model(2);
  host.request[1] = 1;
  EXPECT_EQ(host.Call(1), 50.0);
  // Fading in and restoring straddle the end of call 3.
  EXPECT_EQ(host.Flags(1), (std::vector<int32_t>{1, 1, 1, 1}));
  EXPECT_EQ(host.length[1], kRepeated);
  EXPECT_EQ(host.Call(1), 50.0);
  EXPECT_EQ(host.Flags(1), (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_EQ(host.length[1], kRepeated);

  const int b1 = 2020, b2 = b1 + kPeriod, b3 = b2 + kRepeated, b4 = b3 + kRepeated;
  ExpectPlain(host.stream[1], 2 * kRate, b1, 0, meander, "before the ramp");
  // The old buffer, shorter than FadeSpan, fades out whole: (20 - k) / 20.
  ExpectSegment(host.stream[1], b1, b2, b1, meander,
                [](int k) { return Quotient(kPeriod - k, kPeriod); }, "fade-out");
  // The new period repeated to 640 fades in whole: k / 640.
  ExpectSegment(host.stream[1], b2, b3, b2, narrow,
                [](int k) { return Quotient(k, kRepeated); }, "fade-in");
  ExpectPlain(host.stream[1], b3, 4 * kRate, b3, narrow, "restored and after");
  EXPECT_EQ(b4, 3 * kRate + 317);  // the clearing boundary lies in call 4
  ExpectPlain(host.stream[0], 2 * kRate, 4 * kRate, kRate + 19, louder, "channel 1 steady");
  for (int k = 0; k < kRepeated; ++k) ASSERT_EQ(host.saved[1][k], narrow[k % kPeriod]) << k;

  // Calls 5 and 6, ramp again: now the buffer (640) is longer than FadeSpan
  // (600), so only its last 600 samples fade, from 600/600 down to 1/600.
  Store(kDacKey, u"SignalA2", "250");
  EXPECT_EQ(Detect().ch2, 1);
  const std::vector<double> quiet = Model(2);
  host.request[1] = 1;
  host.Call(1);
  host.Call(1);
  const int c1 = b4 + 2 * kRepeated;  // 4600: boundaries every 640 since b4
  ExpectPlain(host.stream[1], 4 * kRate, c1 + (kRepeated - kFadeSpan), b4, narrow,
              "second ramp, unfaded head");
  ExpectSegment(host.stream[1], c1 + (kRepeated - kFadeSpan), c1 + kRepeated, c1, narrow,
                [](int k) { return Quotient(kRepeated - k, kFadeSpan); }, "second fade-out");
  const int c2 = c1 + kRepeated;
  ExpectSegment(host.stream[1], c2, c2 + kRepeated, c2, quiet,
                [](int k) { return Quotient(k, kRepeated); }, "second fade-in");
  ExpectPlain(host.stream[1], c2 + kRepeated, 6 * kRate, c2, quiet, "second restore");
  EXPECT_EQ(host.Flags(1), (std::vector<int32_t>{1, 1, 1, 1}));
  EXPECT_TRUE(host.guards);
  EXPECT_EQ(Detect().ch1 + Detect().ch2, 0);
}

}  // namespace
}  // namespace zelmor::generator
