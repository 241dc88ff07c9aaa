// The command's WAV reader against libsndfile's reading through one handle: the same floats, bit for bit, for every layout and thread count.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sndfile.h>

#include "cli/cli_error.h"
#include "cli/wav_io.h"
#include "readings/channel_threads.h"

namespace zelmor::cli {
namespace {

// A WAV file written byte by byte, so that the test chooses its layout.
struct Layout {
  const char* name;
  uint16_t tag;            // 1 PCM, 3 float, 0xFFFE extensible
  uint16_t container_bits;  // bits a sample takes in the file
  uint16_t valid_bits;      // bits that carry the sample (extensible only)
  bool float_samples;
  bool odd_chunk_first;  // an odd-sized LIST chunk, padded, before the data
};

void Put16(std::string& s, unsigned v) { s.append({char(v & 0xFF), char(v >> 8 & 0xFF)}); }
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}

// Every byte of the samples from a fixed generator: all codes of an integer
// format turn up, and float32 words include NaNs with payloads, infinities
// and subnormals.
std::string Samples(int64_t bytes) {
  std::string data(static_cast<size_t>(bytes), '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

std::string WavBytes(const Layout& l, int channels, int64_t frames) {
  const unsigned bytes = l.container_bits / 8;
  std::string fmt;
  Put16(fmt, l.tag);
  Put16(fmt, static_cast<unsigned>(channels));
  Put32(fmt, 48000);
  Put32(fmt, 48000u * bytes * static_cast<unsigned>(channels));
  Put16(fmt, bytes * static_cast<unsigned>(channels));
  Put16(fmt, l.container_bits);
  if (l.tag == 0xFFFE) {
    Put16(fmt, 22);
    Put16(fmt, l.valid_bits);
    Put32(fmt, 0);  // no channel mask
    // The sub-format's GUID: PCM (1) or IEEE float (3), then the common tail.
    Put32(fmt, l.float_samples ? 3 : 1);
    fmt += std::string("\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 12);
  }
  std::string body = "WAVE";
  auto chunk = [&](const char* id, const std::string& content) {
    body += id;
    Put32(body, static_cast<uint32_t>(content.size()));
    body += content;
    if (content.size() % 2) body += '\0';
  };
  chunk("fmt ", fmt);
  if (l.odd_chunk_first) chunk("LIST", "INFOabc");
  chunk("data", Samples(frames * channels * bytes));
  std::string file = "RIFF";
  Put32(file, static_cast<uint32_t>(body.size()));
  return file + body;
}

class WavRead : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("ZELMOR_TEST_TMP");
    dir_ = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
           ("wav-read-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    readings::SetChannelThreads(0);
    std::filesystem::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
  }
  std::filesystem::path dir_;
};

// What libsndfile reads for frames [start, end), times the scale.
std::vector<float> Reference(const std::string& path, int channels, int64_t start, int64_t end, float scale) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<float> out(static_cast<size_t>((end - start) * channels));
  if (!f) return out;
  EXPECT_EQ(sf_seek(f, start, SEEK_SET), start);
  EXPECT_EQ(sf_readf_float(f, out.data(), end - start), end - start);
  sf_close(f);
  if (scale != 1.0f) {
    for (float& s : out) s = s * scale;
  }
  return out;
}

const Layout kLayouts[] = {
    {"u8", 1, 8, 8, false, false},
    {"pcm16", 1, 16, 16, false, false},
    {"pcm24", 1, 24, 24, false, true},
    {"pcm32", 1, 32, 32, false, false},
    {"float32", 3, 32, 32, true, true},
    {"extensible pcm16", 0xFFFE, 16, 16, false, false},
    {"extensible float32", 0xFFFE, 32, 32, true, false},
    // Read by libsndfile alone: 24 bits in 32-bit containers, and doubles.
    {"extensible 24 in 32", 0xFFFE, 32, 24, false, false},
    {"float64", 3, 64, 64, true, false},
};

// A window long enough to be spread over threads (4M samples or more), one
// that starts and ends inside pieces, one read on from the last through the
// same reader and block, on one thread and on several: every float as
// libsndfile gives it through one handle.
TEST_F(WavRead, GivesLibsndfilesValuesForEveryLayout) {
  constexpr int kChannels = 3;
  constexpr int64_t kFrames = (int64_t{1} << 22) / kChannels + 40003;
  struct Window {
    int64_t start, end;
    float scale;
  };
  const Window windows[] = {{0, kFrames, 1.0f}, {12345, 87654, 1000.0f}, {87654, kFrames, 3.7f}, {100, kFrames - 100, 1000.0f}, {7, 11, 1000.0f}};
  for (const Layout& l : kLayouts) {
    const std::string path = Write("in.wav", WavBytes(l, kChannels, kFrames));
    const WavInfo info = ProbeWav(path);
    ASSERT_EQ(info.frames, kFrames) << l.name;
    for (const int threads : {1, 5}) {
      readings::SetChannelThreads(threads);
      WavReader reader(info);
      SampleBlock block;
      for (const Window& w : windows) {
        reader.Read(w.start, w.end, w.scale, block);
        const std::vector<float> want = Reference(path, kChannels, w.start, w.end, w.scale);
        ASSERT_EQ(block.samples.size(), want.size()) << l.name;
        EXPECT_EQ(block.first_frame, w.start);
        EXPECT_EQ(block.frames, w.end - w.start);
        EXPECT_EQ(std::memcmp(block.samples.data(), want.data(), want.size() * sizeof(float)), 0)
            << l.name << ", " << threads << " threads, frames " << w.start << " to " << w.end;
      }
    }
  }
}

// A file shorter than the frames compared at open, and one channel.
TEST_F(WavRead, ShortFileReadWhole) {
  for (const Layout& l : {kLayouts[1], kLayouts[4]}) {
    const std::string path = Write("short.wav", WavBytes(l, 1, 10));
    const WavInfo info = ProbeWav(path);
    const SampleBlock block = ReadWavBlock(info, 0, 10, 1000.0f);
    const std::vector<float> want = Reference(path, 1, 0, 10, 1000.0f);
    ASSERT_EQ(block.samples.size(), want.size());
    EXPECT_EQ(std::memcmp(block.samples.data(), want.data(), want.size() * sizeof(float)), 0) << l.name;
  }
}

// A file cut after it was opened, in a block long enough to be spread: the
// frame where its data now ends is named.
TEST_F(WavRead, FileCutAfterOpenNamesWhereItEnds) {
  constexpr int64_t kFrames = int64_t{1} << 21, kLeft = 1500001;
  const Layout& l = kLayouts[1];
  const std::string bytes = WavBytes(l, 2, kFrames);
  const std::string path = Write("cut.wav", bytes);
  const WavInfo info = ProbeWav(path);
  readings::SetChannelThreads(4);
  WavReader reader(info);
  const int64_t data_end = static_cast<int64_t>(bytes.size()) - (kFrames - kLeft) * 4;
  ASSERT_EQ(truncate(path.c_str(), data_end), 0);
  SampleBlock block;
  try {
    reader.Read(0, kFrames, 1.0f, block);
    FAIL() << "read past the cut";
  } catch (const CliError& e) {
    EXPECT_EQ(std::string(e.what()), path + ": the file ends early, at frame " + std::to_string(kLeft));
  }
}

}  // namespace
}  // namespace zelmor::cli
