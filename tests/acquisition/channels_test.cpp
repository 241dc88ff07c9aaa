// The shared block reading: frame order, the single wrap of the ring, and
// runs long enough for the read-ahead.
#include <gtest/gtest.h>

#include <vector>

#include "acquisition/channels.h"

using zelmor::acquisition::BlockReader;

namespace {

TEST(BlockReader, ForEachVisitsTheWrappedIndicesInFrameOrder) {
  struct Case {
    int64_t length, first, count, stride, ringStart;
  };
  const Case cases[] = {
      {40, 2, 10, 4, 0},      // as stored
      {40, 2, 10, 4, 28},     // wraps after three samples
      {40, 3, 10, 4, 37},     // wraps at once
      {40, 0, 1, 4, 39},      // one sample, the block's last
      {1000, 1, 500, 2, 0},   // long runs: read-ahead on every segment
      {1000, 1, 500, 2, 998}, // wraps after one sample, then a long run
      {1000, 1, 500, 2, 500}, // two long runs
      {999, 0, 333, 3, 2},    // the last sample read is the block's last
  };
  for (const Case& c : cases) {
    std::vector<float> block(c.length);
    for (int64_t i = 0; i < c.length; ++i) block[i] = static_cast<float>(i);
    const BlockReader reader{block.data(), c.length, c.ringStart};
    std::vector<float> seen;
    reader.ForEach(c.first, c.count, c.stride, [&](float x) { seen.push_back(x); });
    std::vector<float> expected;
    for (int64_t k = 0; k < c.count; ++k) {
      int64_t i = c.first + k * c.stride + c.ringStart;
      if (i >= c.length) i -= c.length;
      expected.push_back(static_cast<float>(i));
      EXPECT_EQ(reader.At(c.first + k * c.stride), static_cast<float>(i));
    }
    EXPECT_EQ(seen, expected) << c.length << " " << c.ringStart;
  }
}

}  // namespace
