// A recording as the engine sees it: what it is, and one block of its
// interleaved frames already in sample units.
//
// Where the frames came from (a WAV file, a sound device, an array) is the
// caller's business; `path` and `format` only name the source for reports,
// and `format` tells the engine where the source clips ("PCM 16-bit",
// "int32", "float32").
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "readings/buffers.h"

namespace zelmor::readings {

struct WavInfo {
  std::string path;
  int channels = 0;
  int rate = 0;
  int64_t frames = 0;           // frames the file holds
  int64_t declared_frames = 0;  // frames its header declares (more when it was cut short)
  std::string format;  // e.g. "float32", "PCM 16-bit"
};

struct SampleBlock {
  WavInfo info;
  int64_t first_frame = 0;   // frame of the file at which the block starts
  int64_t frames = 0;        // frames in the block
  // frames * channels, interleaved. Unset when sized: every reader of a
  // block writes all of it, spread over threads where it is long.
  std::vector<float, UnsetAllocator<float>> samples;
};

}  // namespace zelmor::readings
