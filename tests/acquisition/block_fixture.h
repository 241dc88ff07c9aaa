// Small interleaved sample blocks for the acquisition tests.
//
// The samples live in a vector of exactly BlockLength elements, so a read
// outside the block is caught by the address sanitizer build.
#pragma once

#include <stdint.h>

#include <array>
#include <functional>
#include <vector>

namespace acquisition_test {

using ChannelInts = std::array<int32_t, 32>;
using ChannelFloats = std::array<float, 32>;

inline ChannelInts Ints(int32_t v) {
  ChannelInts a;
  a.fill(v);
  return a;
}
inline ChannelFloats Floats(float v) {
  ChannelFloats a;
  a.fill(v);
  return a;
}

struct Block {
  ChannelInts on{};        // ChannelOn
  std::vector<int> slots;  // slot of each channel number, -1 when not acquired
  int32_t width = 0;       // FrameWidth
  int32_t frames = 0;
  std::vector<float> samples;

  int32_t length() const { return static_cast<int32_t>(samples.size()); }
  float& at(int channel, int frame) { return samples[frame * width + slots[channel]]; }
};

// Frame f holds signal(c, f) for every acquired channel c, in channel order;
// `extra` samples after the last whole frame make BlockLength no multiple of
// the frame width.
inline Block MakeBlock(const std::vector<int>& channels, int frames,
                       const std::function<float(int, int)>& signal, int extra = 0) {
  Block b;
  b.slots.assign(32, -1);
  for (int c : channels) b.on[c] = 1;
  int slot = 0;
  for (int c = 0; c < 32; ++c)
    if (b.on[c] == 1) b.slots[c] = slot++;
  b.width = slot;
  b.frames = frames;
  b.samples.assign(static_cast<size_t>(frames) * slot + extra, -99999.0f);
  for (int f = 0; f < frames; ++f)
    for (int c = 0; c < 32; ++c)
      if (b.on[c] == 1) b.samples[f * slot + b.slots[c]] = signal(c, f);
  return b;
}

// One channel carrying `values`, frame by frame, beside neighbours that carry
// values no test expects (so a wrong slot shows).
inline Block ChannelBlock(int channel, const std::vector<float>& values,
                          const std::vector<int>& neighbours = {}) {
  std::vector<int> channels = neighbours;
  channels.push_back(channel);
  return MakeBlock(channels, static_cast<int>(values.size()), [&](int c, int f) {
    return c == channel ? values[f] : 7000.0f + 100.0f * c + f;
  });
}

}  // namespace acquisition_test
