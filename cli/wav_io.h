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

#include "readings/recording.h"

namespace zelmor::cli {

constexpr int kMaxChannels = 32;

// The recording and its blocks are the readings layer's own plain data.
using readings::SampleBlock;
using readings::WavInfo;

// The most samples (frames times channels) read into memory at once: 512 MiB
// of float32. Longer recordings are read interval by interval.
constexpr int64_t kMaxBlockSamples = int64_t{1} << 27;
// A WAV file counts its data in 32 bits; the rest is room for the header.
constexpr double kMaxWavDataBytes = 4294967295.0 - 1024;

// Opens and checks the file (a regular file, readable, WAV, at most 32
// channels, a supported sample format, not empty); throws CliError naming the
// file. A file whose header declares more frames than it holds is refused,
// or with `allow_truncated` read as far as it goes after a warning.
WavInfo ProbeWav(const std::string& path, bool allow_truncated = false);

// Reads frames [start, end) of the file, scaled to sample units. Throws when
// the block would hold more than kMaxBlockSamples.
SampleBlock ReadWavBlock(const WavInfo& info, int64_t start, int64_t end, float scale);

// Reads a recording block after block through one open file; memory holds
// the block asked for, never the recording. A long block is read by several
// threads over disjoint frame ranges, each through a libsndfile handle of
// its own.
class WavReader {
 public:
  explicit WavReader(const WavInfo& info);
  WavReader(const WavReader&) = delete;
  WavReader& operator=(const WavReader&) = delete;
  ~WavReader();

  // Fills `block` with frames [start, end) in sample units, reusing its
  // storage. Reading on from where the last block ended does not seek.
  // `show_progress`: a bar on a terminal while a long block is read.
  void Read(int64_t start, int64_t end, float scale, SampleBlock& block, bool show_progress = false);

 private:
  // Frames [start, start + frames) into `out` by `threads` workers; false
  // when one could not open, seek or read (the block is then not whole).
  bool ReadSpread(int64_t start, int64_t frames, int threads, float* out, bool show_progress);

  WavInfo info_;
  SNDFILE* file_ = nullptr;
  int64_t position_ = 0;
};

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
