// WAV files in and out, through libsndfile.
//
// Reading: the recording's channels are the acquired channels and its
// interleaved frames the sample block. One unit of the file (full scale for
// integer formats) is `scale` sample units; the default of 1000 makes a
// generator output of amplitude 1.0, stored as 1000 thousandths, read back as
// 1000.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <sndfile.h>

namespace zelmor::cli {

constexpr int kMaxChannels = 32;

struct WavInfo {
  std::string path;
  int channels = 0;
  int rate = 0;
  int64_t frames = 0;
  std::string format;  // e.g. "float32", "PCM 16-bit"
};

struct SampleBlock {
  WavInfo info;
  int64_t first_frame = 0;   // frame of the file at which the block starts
  int64_t frames = 0;        // frames in the block
  std::vector<float> samples;  // frames * channels, interleaved
};

// Opens and checks the file (exists, readable, WAV, at most 32 channels, a
// supported sample format, not empty); throws CliError naming the file.
WavInfo ProbeWav(const std::string& path);

// Reads frames [start, end) of the file, scaled to sample units. Throws when
// the block would not fit the library's int32 sample count.
SampleBlock ReadWavBlock(const WavInfo& info, int64_t start, int64_t end, float scale);

// Streams frames into a WAV file that is being written on `fd` (an
// OutputFile's descriptor). `subtype` is SF_FORMAT_FLOAT or SF_FORMAT_PCM_32.
class WavWriter {
 public:
  WavWriter(int fd, const std::string& path, int channels, int rate, int subtype);
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();

  void WriteFloat(const float* frames, int64_t count);
  void WriteInt(const int32_t* frames, int64_t count);
  // Finishes the header; the file descriptor stays open for the caller.
  void Close();

 private:
  SNDFILE* file_ = nullptr;
  std::string path_;
};

}  // namespace zelmor::cli
