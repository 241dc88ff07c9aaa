// The buffer kernels of a ramp rebuild and the sample counts they use.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "generator/fades.h"
#include "generator/streams_rates.h"
#include "settings/catalogue.h"
#include "settings/store.h"
#include "tests/support/testing.h"

namespace zelmor::generator {
namespace {

using testing::GuardedArray;
using testing::SameBits;

constexpr double kSentinel = -12345.5;

GuardedArray<double> Filled(size_t n, double value) {
  GuardedArray<double> a(n, kSentinel);
  a.Fill(value);
  return a;
}

struct FadeCase {
  int32_t n;
  int32_t span;
  std::vector<double> factors;  // expected buffer after fading ones
};

TEST(FadeOutTail, ScalesTheLastSpanSamplesDownToOneOverSpan) {
  const FadeCase cases[] = {
      {5, 2, {1, 1, 1, 1, 0.5}},            // only the last two, the first kept whole
      {4, 10, {1, 0.75, 0.5, 0.25}},        // shorter than the span: the whole buffer
      {4, 4, {1, 0.75, 0.5, 0.25}},         // equal: still the whole buffer, by n
      {3, 1, {1, 1, 1}},                    // span 1: the factor of the last is 1/1
      {6, 3, {1, 1, 1, 1, 2.0 / 3.0, 1.0 / 3.0}},
      {3, 0, {1, 1, 1}},                    // no span: nothing faded
      {3, -5, {1, 1, 1}},                   // n > span <= 0: nothing
  };
  for (const auto& c : cases) {
    auto buf = Filled(c.n, 1.0);
    FadeOutTailOver(buf.data(), c.n, c.span);
    for (int32_t k = 0; k < c.n; ++k)
      EXPECT_TRUE(SameBits(buf[k], c.factors[k])) << "n=" << c.n << " span=" << c.span << " k=" << k;
    EXPECT_TRUE(buf.GuardsIntact());
  }
}

TEST(FadeOutTail, FactorIsAQuotientFormedBeforeTheProduct) {
  // (2/3) * x differs in the last bit from 2 * x / 3 for some x; the
  // quotient first is the contract.
  const double x = 0.1;
  auto buf = Filled(3, x);
  FadeOutTailOver(buf.data(), 3, 3);
  EXPECT_TRUE(SameBits(buf[0], (3.0 / 3.0) * x));
  EXPECT_TRUE(SameBits(buf[1], (2.0 / 3.0) * x));
  EXPECT_TRUE(SameBits(buf[2], (1.0 / 3.0) * x));
}

TEST(FadeOutTail, NothingForAnEmptyOrNegativeLength) {
  for (int32_t n : {0, -1, INT32_MIN}) {
    auto buf = Filled(0, 1.0);
    FadeOutTailOver(buf.data(), n, 10);
    EXPECT_TRUE(buf.GuardsIntact()) << n;
  }
}

TEST(FadeInHead, ScalesTheFirstRateSamplesUpFromZero) {
  const FadeCase cases[] = {
      {4, 4, {0, 0.25, 0.5, 0.75}},
      {4, 100, {0, 0.25, 0.5, 0.75}},   // shorter than the rate: by n
      {6, 4, {0, 0.25, 0.5, 0.75, 1, 1}},  // longer: later samples untouched
      {3, 0, {1, 1, 1}},
      {3, -2, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    auto buf = Filled(c.n, 1.0);
    FadeInHeadOver(buf.data(), c.n, c.span);
    for (int32_t k = 0; k < c.n; ++k)
      EXPECT_TRUE(SameBits(buf[k], c.factors[k])) << "n=" << c.n << " rate=" << c.span << " k=" << k;
    EXPECT_TRUE(buf.GuardsIntact());
  }
  auto empty = Filled(0, 1.0);
  FadeInHeadOver(empty.data(), 0, 4);
  FadeInHeadOver(empty.data(), -3, 4);
  EXPECT_TRUE(empty.GuardsIntact());
}

TEST(CopySamples, CopiesExactlyNEntries) {
  auto source = Filled(4, 0.0);
  for (int k = 0; k < 4; ++k) source[k] = k + 0.5;
  for (int32_t n : {4, 2, 0, -1}) {
    auto destination = Filled(4, 9.0);
    CopySamples(source.data(), destination.data(), n);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(destination[k], k < n ? k + 0.5 : 9.0) << n << " " << k;
    EXPECT_TRUE(destination.GuardsIntact());
  }
}

// The repeated length is the period doubled until it reaches the span.
TEST(RepeatToSpan, DoublesUntilTheSpanIsReached) {
  struct Case {
    int32_t period, span, expected;
  } cases[] = {
      {20000, 1000000, 1280000},  // 64 periods: 32 are still below the span
      {20000, 500000, 640000},    // 32 periods
      {3, 5, 6},
      {3, 6, 6},
      {3, 7, 12},
      {5, 5, 5},                  // already there: untouched
      {9, 2, 9},
      {4, 0, 4},
      {4, -7, 4},
  };
  for (const auto& c : cases) {
    const int32_t capacity = c.expected;
    auto buf = Filled(capacity, 0.0);
    for (int32_t k = 0; k < c.period; ++k) buf[k] = k + 1;
    int32_t length = c.period;
    RepeatToSpanOver(buf.data(), &length, c.span);
    EXPECT_EQ(length, c.expected) << c.period << " " << c.span;
    for (int32_t k = 0; k < length; ++k) {
      if (buf[k] != (k % c.period) + 1) {
        ADD_FAILURE() << "period " << c.period << " sample " << k;
        break;
      }
    }
    EXPECT_TRUE(buf.GuardsIntact());
  }
}

TEST(RepeatToSpan, ANonPositiveLengthIsLeftAsItIs) {
  for (int32_t start : {0, -1, INT32_MIN}) {
    auto buf = Filled(0, 0.0);
    int32_t length = start;
    RepeatToSpanOver(buf.data(), &length, 1000);
    EXPECT_EQ(length, start);
    EXPECT_TRUE(buf.GuardsIntact());
  }
}

TEST(StreamRates, OutputRateIsAnIntegerQuotientAndZeroForNoDivider) {
  struct Case {
    int32_t freqRef, divider, rate;
  } cases[] = {
      {2000000, 2, 1000000}, {2000, 2, 1000}, {2001, 2, 1000}, {-2001, 2, -1000},
      {7, -2, -3},           {5, 0, 0},       {INT32_MIN, -1, INT32_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(OutputRateOf(c.freqRef, c.divider), c.rate);
}

TEST(StreamRates, FadeSpanHoldsAnOverflowingProductAtTheLimit) {
  struct Case {
    int32_t timeUpDown, rate, span;
  } cases[] = {
      {1000, 1000000, 1000000},
      {500, 1000000, 500000},
      {2, 1000, 2},
      {1999, 1, 1},          // 1999 / 1000 truncates
      {-1500, 1000, -1500},
      {2147, 1000000, 2147000},
      {2148, 1000000, 2147483},      // product beyond int32: held at INT32_MAX
      {INT32_MAX, INT32_MAX, 2147483},
      {-2148, 1000000, -2147483},    // and at INT32_MIN below
      {INT32_MIN, 1, -2147483},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FadeSpanOf(c.timeUpDown, c.rate), c.span) << c.timeUpDown << " x " << c.rate;
}

TEST(StreamRates, PeriodLengthIsUsableOnlyWhenAHostBufferCanHoldIt) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    int32_t rate;
    double fundamental;
    int32_t length;
    bool usable;
  } cases[] = {
      {1000000, 50.0, 20000, true},
      {1000, 50.0, 20, true},
      {1000, 3.0, 333, true},             // truncated
      {1000, 2000.0, 0, false},           // fundamental above the rate
      {1000, 0.0, INT32_MIN, false},      // 1000 / 0 is +inf
      {1000, -50.0, -20, false},
      {1000, nan, INT32_MIN, false},
      {1000, inf, 0, false},
      {1000000, 0.001, 1000000000, false},   // beyond what a 32-bit host can hold
      {1000000, 1000000.0 / kMaxPeriodLength, kMaxPeriodLength, true},
      {INT32_MAX, 0.1, INT32_MIN, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PeriodLengthOf(c.rate, c.fundamental), c.length) << c.fundamental;
    EXPECT_EQ(PeriodLengthUsable(PeriodLengthOf(c.rate, c.fundamental)), c.usable) << c.fundamental;
  }
}

void StoreDac(const char16_t* name, const char16_t* text) {
  settings::WriteSetting(settings::kDacKey, name, text);
}

// The routines read the rate and span from the settings every time they run.
TEST(StreamRates, ReadFromTheSettingsEachTime) {
  testing::ScopedRegistryFile registry;
  EXPECT_EQ(OutputRate(), 1000000);  // "FreqRef" 2000000 / "out_freq_div" 2
  EXPECT_EQ(FadeSpan(), 1000000);    // "TimeUpDown" 1000 ms
  settings::WriteSetting(settings::kAdcKey, u"FreqRef", u"2000");
  EXPECT_EQ(OutputRate(), 1000);
  EXPECT_EQ(FadeSpan(), 1000);
  StoreDac(u"TimeUpDown", u"2");
  EXPECT_EQ(FadeSpan(), 2);
  StoreDac(u"TimeUpDown", u"3000000");  // 3e9 does not fit an int32
  EXPECT_EQ(FadeSpan(), 2147483);
  StoreDac(u"out_freq_div", u"0");
  EXPECT_EQ(OutputRate(), 0);
  EXPECT_EQ(FadeSpan(), 0);
}

TEST(StreamRates, RoutinesUseTheStoredSpans) {
  testing::ScopedRegistryFile registry;
  settings::WriteSetting(settings::kAdcKey, u"FreqRef", u"8");  // 4 samples per second
  StoreDac(u"TimeUpDown", u"500");                              // FadeSpan 2
  auto out = Filled(5, 1.0);
  FadeOutTail(out.data(), 5);
  EXPECT_EQ(out[2], 1.0);
  EXPECT_EQ(out[3], 1.0);
  EXPECT_EQ(out[4], 0.5);
  auto in = Filled(6, 1.0);
  FadeInHead(in.data(), 6);  // over OutputRate (4), not FadeSpan (2)
  const double factors[] = {0, 0.25, 0.5, 0.75, 1, 1};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(in[k], factors[k]) << k;
  auto repeated = Filled(2, 3.0);
  int32_t length = 1;
  RepeatToSpan(repeated.data(), &length);
  EXPECT_EQ(length, 2);
  EXPECT_TRUE(out.GuardsIntact() && in.GuardsIntact() && repeated.GuardsIntact());
}

// At the default rate and 50 Hz a period is 20000 samples: a ramp repeats it
// to 64 periods with "TimeUpDown" 1000 and to 32 with 500.
TEST(StreamRates, DefaultRateRepeatsTheFiftyHertzPeriod) {
  testing::ScopedRegistryFile registry;
  struct Case {
    const char16_t* timeUpDown;
    int32_t periods;
  } cases[] = {{u"1000", 64}, {u"500", 32}};
  for (const auto& c : cases) {
    StoreDac(u"TimeUpDown", c.timeUpDown);
    const int32_t period = PeriodLengthOf(OutputRate(), 50.0);
    ASSERT_EQ(period, 20000);
    auto buf = Filled(static_cast<size_t>(c.periods) * period, 0.0);
    for (int32_t k = 0; k < period; ++k) buf[k] = k;
    int32_t length = period;
    RepeatToSpan(buf.data(), &length);
    EXPECT_EQ(length, c.periods * period);
    EXPECT_EQ(buf[length - 1], period - 1);
    EXPECT_TRUE(buf.GuardsIntact());
  }
}

}  // namespace
}  // namespace zelmor::generator
