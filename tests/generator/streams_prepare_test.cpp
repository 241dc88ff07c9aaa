// PrepareBuffers as the host calls it: what it touches when the settings
// leave it nothing sound to do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/generator/streams_fixture.h"
#include "library/zelmor.h"

namespace zelmor::generator {
namespace {

using settings::kAdcKey;
using settings::kDacKey;
using settings::kSnapshotKey;
using streams_test::Store;
using testing::GuardedArray;

constexpr double kSentinel = -31.5;
constexpr int32_t kCell = 0x2B2B2B2B;
constexpr size_t kOut = 64;

struct Host {
  int32_t request[2] = {1, 1}, fadedOut[2] = {0, 0}, fadedIn[2] = {0, 0}, restored[2] = {0, 0};
  int32_t length[2] = {0, 0}, position[2] = {0, 0};
  int32_t produced = kCell, auxPosition = 0;
  GuardedArray<double> out[2] = {{kOut, kSentinel}, {kOut, kSentinel}};
  GuardedArray<int32_t> auxOut{kOut, kCell};
  GuardedArray<double> period[2] = {{kOut, kSentinel}, {kOut, kSentinel}};
  GuardedArray<double> saved[2] = {{kOut, kSentinel}, {kOut, kSentinel}};
  GuardedArray<double> auxTable{1, kSentinel};

  Host() {
    auxTable[0] = 7.75;
    period[0][0] = 1.5;
    period[1][0] = -2.5;
  }
  double Call(int32_t ramp) {
    return PrepareBuffers(&request[0], &request[1], &produced, ramp, &fadedOut[0], &fadedOut[1],
                          &fadedIn[0], &fadedIn[1], &restored[0], &restored[1], &length[0],
                          &length[1], 1, &position[0], &position[1], &auxPosition,
                          out[0].data(), out[1].data(), auxOut.data(), period[0].data(),
                          period[1].data(), auxTable.data(), saved[0].data(), saved[1].data(), 0);
  }
  bool Guards() const {
    for (int ch = 0; ch < 2; ++ch)
      if (!out[ch].GuardsIntact() || !period[ch].GuardsIntact() || !saved[ch].GuardsIntact())
        return false;
    return auxOut.GuardsIntact() && auxTable.GuardsIntact();
  }
};

bool SnapshotWritten() {
  auto text = settings::ReadSetting(kSnapshotKey, u"Synhro", u"absent");
  return std::u16string(text.data(), text.length()) != u"absent";
}

// A rate of 0 or below, a divider of 0 among them, produces nothing: the
// count says so and no other cell or array changes.
TEST(PrepareBuffers, NoOutputRateTouchesOnlyTheCount) {
  struct Case {
    const char* freqRef;
    const char* divider;
    int32_t produced;
  } cases[] = {{"0", "2", 0}, {"2000", "0", 0}, {"2000", "abc", 0}, {"-5", "2", -2},
               {"2000", "-1", -2000}, {"-2147483648", "-1", INT32_MIN}};
  for (const auto& c : cases) {
    testing::ScopedRegistryFile registry;
    Store(kAdcKey, u"FreqRef", c.freqRef);
    Store(kDacKey, u"out_freq_div", c.divider);
    Host host;
    EXPECT_EQ(host.Call(0), 50.0) << c.freqRef << "/" << c.divider;
    EXPECT_EQ(host.produced, c.produced);
    EXPECT_EQ(host.request[0] + host.request[1], 2);
    EXPECT_EQ(host.position[0] + host.position[1] + host.length[0] + host.length[1], 0);
    EXPECT_EQ(host.auxPosition, 0);
    for (size_t i = 0; i < kOut; ++i) {
      EXPECT_EQ(host.out[0][i], kSentinel);
      EXPECT_EQ(host.out[1][i], kSentinel);
      EXPECT_EQ(host.auxOut[i], kCell);
    }
    EXPECT_FALSE(SnapshotWritten());  // nothing was built
    EXPECT_TRUE(host.Guards());
  }
}

// A fundamental that gives no period a host buffer can hold (0, negative,
// so low that the period overflows or exceeds the address space) builds
// nothing: the streams play on from the buffers as they are, requests stay
// set, and the result tells the host the fundamental.
TEST(PrepareBuffers, NoUsablePeriodKeepsTheRequestsAndPlaysOn) {
  struct Case {
    const char* f1;
    double fundamental;
  } cases[] = {{"0", 0.0}, {"-50", -50.0}, {"0.0000001", 0.0000001}, {"1e-300", 1e-300}};
  for (const auto& c : cases) {
    testing::ScopedRegistryFile registry;
    Store(kAdcKey, u"FreqRef", "128");  // 64 samples per second
    Store(kDacKey, u"Synhro", "1");      // channel 2 takes no part
    Store(kDacKey, u"SignalF1", c.f1);
    for (int32_t ramp : {0, 1}) {
      Host host;
      host.fadedOut[1] = 1;  // channel 2 waits at the build row of a ramp
      EXPECT_EQ(host.Call(ramp), c.fundamental) << c.f1;
      EXPECT_EQ(host.produced, 64);
      EXPECT_EQ(host.request[0], 1) << c.f1;
      EXPECT_EQ(host.request[1], 1) << c.f1;
      EXPECT_EQ(host.fadedOut[0], 0) << c.f1;  // a ramp does not even start
      EXPECT_EQ(host.fadedIn[1], 0);
      EXPECT_EQ(host.length[0] + host.length[1], 0);
      // Length 0: every sample is a boundary playing entry 0.
      for (size_t i = 0; i < kOut; ++i) {
        EXPECT_EQ(host.out[0][i], 1.5);
        EXPECT_EQ(host.out[1][i], -2.5);
        EXPECT_EQ(host.auxOut[i], 7);
      }
      for (size_t k = 1; k < kOut; ++k) EXPECT_EQ(host.period[0][k], kSentinel);
      EXPECT_EQ(host.position[0], 1);
      EXPECT_FALSE(SnapshotWritten()) << c.f1;
      EXPECT_TRUE(host.Guards());
    }
  }
}

// Once the fundamental is usable again, the pending request is served at
// the next boundary.
TEST(PrepareBuffers, DeferredRebuildRunsOnceTheFundamentalIsUsable) {
  testing::ScopedRegistryFile registry;
  Store(kAdcKey, u"FreqRef", "128");
  Store(kDacKey, u"Synhro", "1");
  Store(kDacKey, u"SignalF1", "0");
  Host host;
  host.Call(0);
  EXPECT_EQ(host.request[0], 1);
  Store(kDacKey, u"SignalF1", "4");  // period 16
  Store(kDacKey, u"SignalA1", "1000");
  EXPECT_EQ(host.Call(0), 4.0);
  EXPECT_EQ(host.request[0], 0);
  EXPECT_EQ(host.length[0], 16);
  EXPECT_EQ(host.out[0][0], 0.0);  // the sine starts at 0
  EXPECT_TRUE(SnapshotWritten());
  EXPECT_TRUE(host.Guards());
}

// A frequency above the output rate still defines its samples: the rebuild
// happens at the boundary and the new period plays, not the old one.
TEST(PrepareBuffers, APeriodUnderOneSampleIsRebuilt) {
  testing::ScopedRegistryFile registry;
  Store(kAdcKey, u"FreqRef", "128");  // 64 samples per second
  Store(kDacKey, u"SignalType1", "1");  // meander, L = 0.5: every sample high
  Store(kDacKey, u"SignalF1", "128");
  Store(kDacKey, u"SignalA1", "1000");
  Store(kDacKey, u"SignalP1", "180");
  Store(kDacKey, u"SignalType2", "2");  // saw at the fundamental: period length 2
  Store(kDacKey, u"SignalF2", "32");
  Store(kDacKey, u"SignalA2", "1000");
  Store(kDacKey, u"SignalP2", "180");
  Host host;
  EXPECT_EQ(host.Call(0), 32.0);
  EXPECT_EQ(host.request[0], 0);
  EXPECT_EQ(host.request[1], 0);
  EXPECT_EQ(host.length[0], 2);
  EXPECT_EQ(host.period[0][0], 1.0);
  EXPECT_EQ(host.period[0][1], 1.0);
  for (size_t i = 0; i < kOut; ++i) {
    EXPECT_EQ(host.out[0][i], 1.0) << i;
    EXPECT_EQ(host.out[1][i], i % 2 == 0 ? -1.0 : 1.0) << i;
  }
  EXPECT_TRUE(SnapshotWritten());
  EXPECT_TRUE(host.Guards());
}

}  // namespace
}  // namespace zelmor::generator
