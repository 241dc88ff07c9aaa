// Noise: the C runtime's generator sequence, per thread, never seeded.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "generator/noise.h"
#include "generator/synthesis.h"
#include "tests/support/testing.h"

namespace zelmor::generator {
namespace {

using testing::GuardedArray;
using testing::SameBits;

// The first draws of the Microsoft C runtime's rand without srand.
const std::vector<int32_t> kFirstDraws = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358};

std::vector<int32_t> FirstDrawsOnAFreshThread() {
  std::vector<int32_t> draws;
  std::thread([&] {
    for (size_t i = 0; i < kFirstDraws.size(); ++i) draws.push_back(NoiseDraw());
  }).join();
  return draws;
}

TEST(NoiseDraw, RuntimeSequenceFromItsDefaultStartPerThread) {
  EXPECT_EQ(FirstDrawsOnAFreshThread(), kFirstDraws);
  // A second thread starts afresh: positions are not shared.
  EXPECT_EQ(FirstDrawsOnAFreshThread(), kFirstDraws);
}

TEST(NoiseDraw, StaysInRange) {
  std::thread([] {
    int32_t low = 32767, high = 0;
    for (int i = 0; i < 200000; ++i) {
      const int32_t r = NoiseDraw();
      ASSERT_GE(r, 0);
      ASSERT_LE(r, 32767);
      low = r < low ? r : low;
      high = r > high ? r : high;
    }
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 32767);
  }).join();
}

TEST(Noise, SamplesFromTheDrawsInOrder) {
  std::thread([] {
    const WaveSettings w{50.0, 1.0, 0.5, 0.0};
    GuardedArray<double> buffer(1000, -7.0);
    SynthesizeNoise(1000, w, buffer.data());
    for (size_t i = 0; i < kFirstDraws.size(); ++i) {
      const double r = kFirstDraws[i];
      ASSERT_TRUE(SameBits(buffer[i], (r / 32767.0) * 2.0 - 1.0 + 0.5)) << i;
    }
    for (int i = 0; i < 1000; ++i) {
      ASSERT_GE(buffer[i], -0.5);
      ASSERT_LE(buffer[i], 1.5);
    }
    EXPECT_TRUE(buffer.GuardsIntact());
    // The sequence runs on: the next call makes other noise.
    GuardedArray<double> next(1000, -7.0);
    SynthesizeNoise(1000, w, next.data());
    int same = 0;
    for (int i = 0; i < 1000; ++i) same += SameBits(buffer[i], next[i]);
    EXPECT_LT(same, 10);
  }).join();
}

}  // namespace
}  // namespace zelmor::generator
