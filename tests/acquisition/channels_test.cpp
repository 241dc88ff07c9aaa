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

// The percent window both the trace and the statistics read: 31 samples in
// frames of 3 are 10 whole frames, and a percent counts samples before it is
// turned into frames.
TEST(ChannelPercentWindow, FramesOfAPercentWindow) {
  struct Case {
    double start, end;
    int64_t slot, first, last, frames;
  };
  const Case cases[] = {
      {0, 100, 1, 1, 28, 10},     // the whole block: frames 0 to 9
      {0, 100, 0, 0, 27, 10},
      {29.5, 97, 2, 11, 29, 7},   // 29.5 % of 31 samples is frame 3.05, 97 % frame 10.02
      {50, 50, 1, 16, 13, 0},     // empty: no frame
      {50, 40, 1, 16, 10, -1},    // inverted
  };
  for (const Case& c : cases) {
    const zelmor::acquisition::PercentWindow w =
        zelmor::acquisition::ChannelPercentWindow(31, 3, c.slot, c.start, c.end);
    EXPECT_EQ(w.first, c.first) << c.start << ".." << c.end;
    EXPECT_EQ(w.last, c.last) << c.start << ".." << c.end;
    EXPECT_EQ(w.frames, c.frames) << c.start << ".." << c.end;
  }
}
