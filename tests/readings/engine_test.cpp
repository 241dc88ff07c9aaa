// The analysis engine on a block made in memory, no file behind it: the host's
// view runs the exports alone, the default adds the fit and the layer's counter.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <cmath>
#include <string>
#include <vector>

#include "readings/channel_threads.h"
#include "readings/engine.h"

namespace zelmor::readings {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 8000;
constexpr int kFrames = 8000;

// Channel 1 a 50.25 Hz tone of 1000 su; channels 2 (marker) and 3 (impeller)
// pulses of 1000 su, 20 frames high in every 400 from frame 100: 20 rising
// edges, 1200 a minute, none at either end of the block.
SampleBlock Block() {
  SampleBlock b;
  b.info.channels = 3;
  b.info.rate = kRate;
  b.info.frames = kFrames;
  b.info.format = "float32";
  b.frames = kFrames;
  b.samples.resize(3 * static_cast<size_t>(kFrames));
  for (int f = 0; f < kFrames; ++f) {
    const float pulse = f >= 100 && (f - 100) % 400 < 20 ? 1000.0f : 0.0f;
    b.samples[3 * f] = static_cast<float>(1000.0 * std::sin(2 * kPi * 50.25 * f / kRate + 0.3));
    b.samples[3 * f + 1] = pulse;
    b.samples[3 * f + 2] = pulse;
  }
  return b;
}

TEST(Engine, EachMethodComputesWhatItReports) {
  struct Case {
    Method method;
    int32_t fft_points;
    bool layer_readings;
  } cases[] = {{Method::kHost, 4096, false}, {Method::kRefined, 8192, true}};
  const SampleBlock block = Block();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method == Method::kHost ? "host" : "refined");
    AnalysisConfig cfg;
    cfg.channels.resize(3);
    cfg.channels[0].type = 5;
    cfg.channels[1].type = 3;
    cfg.channels[2].type = 12;
    cfg.method = c.method;
    cfg.library_levels = c.method == Method::kHost;  // as the host's screen counts
    const AnalysisResult r = Analyze(block, cfg);
    EXPECT_EQ(r.fft_points, c.fft_points);
    int64_t covered = 0;
    for (const BlockSpan& s : r.blocks) {
      EXPECT_EQ(s.first, covered);
      covered += s.frames;
    }
    EXPECT_EQ(covered, c.method == Method::kHost ? 4096 : kFrames);
    // The library's counts are reported by both methods.
    ASSERT_TRUE(r.marker.has_value());
    EXPECT_EQ(r.marker->status, 0);
    EXPECT_EQ(r.marker->mark_count, 20);
    ASSERT_TRUE(r.channels[2].crossings.has_value());
    EXPECT_EQ(*r.channels[2].crossings, 19);
    // The layer's own readings exist only where they are reported.
    for (const ChannelResult& ch : r.channels) EXPECT_EQ(ch.reading.has_value(), c.layer_readings) << ch.index;
    if (!c.layer_readings) continue;
    const ToneReading& t = r.channels[0].reading->tones;
    EXPECT_NEAR(t.frequency.value, 50.25, 50.25e-6);
    EXPECT_NEAR(t.amplitude.value, 1000.0, 1e-3);
    EXPECT_EQ(r.channels[1].reading->marker.count.count, 20);
    EXPECT_NEAR(r.channels[1].reading->marker.rpm.mean, 1200.0, 1e-6);
    EXPECT_EQ(r.channels[2].reading->impeller.count.count, 20);
  }
}

// A recording of `channels` channels at 48 kHz: tones of their own frequency,
// harmonic and level over a little noise, in types the spectrum scales
// differently, and where there is room a marker (slot 1) and an impeller
// (slot 2) among them.
struct Recording {
  SampleBlock block;
  AnalysisConfig config;
};

Recording MakeRecording(int channels, int64_t frames) {
  Recording r;
  SampleBlock& b = r.block;
  b.info.channels = channels;
  b.info.rate = 48000;
  b.info.frames = frames;
  b.info.format = "PCM 16-bit";
  b.frames = frames;
  b.samples.resize(static_cast<size_t>(frames) * channels);
  r.config.channels.resize(static_cast<size_t>(channels));
  const int32_t tone_types[] = {5, 0, 14, 2, 15, 1};
  uint32_t noise = 12345;
  for (int c = 0; c < channels; ++c) {
    ChannelConfig& ch = r.config.channels[static_cast<size_t>(c)];
    const bool marker = c == 1 && channels >= 3, impeller = c == 2 && channels >= 4;
    ch.type = marker ? 3 : impeller ? 12 : tone_types[c % 6];
    const double f = 50.0 + 37.3 * c, a = 1000.0 + 10.0 * c;
    for (int64_t n = 0; n < frames; ++n) {
      noise = noise * 1664525u + 1013904223u;
      const double t = static_cast<double>(n) / 48000.0;
      double v = a * std::sin(2 * kPi * f * t + 0.1 * c) + 0.05 * a * std::sin(2 * kPi * 3 * f * t) +
                 static_cast<double>(noise >> 20) / 4096.0 - 0.5 + 3.0 * c;
      if (marker) v = n % 1200 < 48 ? 2000.0 : 0.0;
      if (impeller) v = n % 960 < 480 ? 800.0 : -800.0;
      b.samples[static_cast<size_t>(n) * channels + c] = static_cast<float>(v);
    }
  }
  return r;
}

void PutBits(std::string& s, double v) {
  uint64_t u;
  memcpy(&u, &v, sizeof u);
  char text[24];
  snprintf(text, sizeof text, "%016llx ", static_cast<unsigned long long>(u));
  s += text;
}
template <typename T>
void PutOpt(std::string& s, const std::optional<T>& v) {
  if (v) {
    PutBits(s, static_cast<double>(*v));
  } else {
    s += "- ";
  }
}

// Every number a channel's result holds, to the last bit.
std::string Bits(const ChannelResult& r) {
  std::string s = std::to_string(r.index) + " " + std::to_string(r.stats_status) + " " +
                  std::to_string(r.spectrum_status) + " " + std::to_string(r.overload) + std::to_string(r.probed) +
                  std::to_string(r.fundamental_valid) + std::to_string(r.fundamental_amplitude_valid) + " ";
  for (double v : {double{r.first}, double{r.last}, double{r.max}, double{r.min}, double{r.peak}, double{r.mean},
                   double{r.rms}, double{r.dc_offset}, r.ac_rms, r.max_amplitude, r.dc_level, r.fundamental,
                   r.fundamental_amplitude})
    PutBits(s, v);
  PutOpt(s, r.peak_frequency);
  PutOpt(s, r.peak_phase);
  PutOpt(s, r.peak_phase_degrees);
  PutOpt(s, r.fundamental_phase);
  PutOpt(s, r.fundamental_phase_degrees);
  PutOpt(s, r.thd_percent);
  for (const RowResult& row : r.harmonics) {
    PutBits(s, row.expected);
    PutBits(s, row.amplitude);
    PutOpt(s, row.found);
    PutOpt(s, row.phase);
    PutOpt(s, row.phase_degrees);
    s += row.amplitude_valid ? "v " : "n ";
  }
  PutOpt(s, r.crossings);
  PutOpt(s, r.pulse_rate);
  PutOpt(s, r.impeller_value);
  PutOpt(s, r.arm_level);
  PutOpt(s, r.count_threshold);
  s += r.no_count_reason + " | ";
  if (r.reading) s += ChannelJson(*r.reading).dump();
  return s;
}

std::string Bits(const AnalysisResult& r) {
  std::string s;
  for (const ChannelResult& c : r.channels) s += Bits(c) + "\n";
  if (r.marker) {
    const MarkerResult& m = *r.marker;
    s += "marker " + std::to_string(m.status) + " " + std::to_string(m.mark_count) + " " + std::to_string(m.threshold) + " ";
    for (double v : {m.first_rate, m.last_rate}) PutBits(s, v);
    for (double v : m.interval_rates) PutBits(s, v);
  }
  PutOpt(s, r.impeller_status);
  return s;
}

// Restores the default channel setting however a test ends.
struct ChannelThreadsFor {
  explicit ChannelThreadsFor(int threads) { SetChannelThreads(threads); }
  ~ChannelThreadsFor() { SetChannelThreads(0); }
};

// Channels read side by side give what one after another gives, bit for
// bit, in both methods; the long rows take the fits' own path (channels
// readied ahead of fits in order), the short ones a worker per channel.
TEST(Engine, ChannelsSideBySideReadAsOneAfterAnother) {
  struct Row {
    int channels;
    int64_t frames;
  };
  for (const Row& row : {Row{1, 6000}, Row{2, (1 << 18) + 1000}, Row{4, (1 << 18) + 1000}, Row{32, 6000}}) {
    const Recording rec = MakeRecording(row.channels, row.frames);
    for (const Method method : {Method::kRefined, Method::kHost}) {
      SCOPED_TRACE(std::to_string(row.channels) + " channels of " + std::to_string(row.frames) + " frames, " +
                   (method == Method::kHost ? "host" : "refined"));
      AnalysisConfig cfg = rec.config;
      cfg.method = method;
      AnalysisResult alone;
      {
        const ChannelThreadsFor one(1);
        alone = Analyze(rec.block, cfg);
      }
      ASSERT_EQ(alone.channels.size(), static_cast<size_t>(row.channels));
      // Every kind of channel is read: tones, the marker, the impeller.
      for (const ChannelResult& c : alone.channels) {
        ASSERT_EQ(c.spectrum.size(), static_cast<size_t>(alone.line_count));
        if (c.probed && method == Method::kRefined) {
          ASSERT_EQ(c.reading->status, Status::kOk) << c.index;
          EXPECT_NEAR(c.fundamental, 50.0 + 37.3 * c.index, 0.01) << c.index;
        }
      }
      if (row.channels >= 3) {
        EXPECT_EQ(alone.marker->status, 0);
      }
      if (row.channels >= 4) {
        EXPECT_GT(alone.channels[2].crossings.value_or(0), 0);
      }
      for (int threads : {0, 3, 32}) {
        const ChannelThreadsFor many(threads);
        const AnalysisResult r = Analyze(rec.block, cfg);
        EXPECT_EQ(Bits(r), Bits(alone)) << threads << " threads";
        ASSERT_EQ(r.channels.size(), alone.channels.size());
        for (size_t c = 0; c < r.channels.size(); ++c) {
          ASSERT_EQ(r.channels[c].spectrum.size(), alone.channels[c].spectrum.size());
          EXPECT_EQ(memcmp(r.channels[c].spectrum.data(), alone.channels[c].spectrum.data(),
                           r.channels[c].spectrum.size() * sizeof(double)), 0)
              << "channel " << c << ", " << threads << " threads";
        }
      }
    }
  }
}

// The layer's own entry, interleaved and planar, short and long.
TEST(Engine, ReadBlockSideBySideReadsAsOneAfterAnother) {
  struct Row {
    int channels;
    int64_t frames;
  };
  for (const Row& row : {Row{1, 6000}, Row{4, (1 << 18) + 1000}, Row{32, 6000}}) {
    SCOPED_TRACE(std::to_string(row.channels) + " channels of " + std::to_string(row.frames) + " frames");
    const Recording rec = MakeRecording(row.channels, row.frames);
    std::vector<ChannelSetup> setups(static_cast<size_t>(row.channels));
    for (int c = 0; c < row.channels; ++c) setups[static_cast<size_t>(c)].type = rec.config.channels[static_cast<size_t>(c)].type;
    BlockOptions o;
    o.full_scale = *FullScaleOf("PCM 16-bit", 1000.0);
    std::vector<double> planar(rec.block.samples.size());
    for (int64_t n = 0; n < row.frames; ++n) {
      for (int c = 0; c < row.channels; ++c) {
        planar[static_cast<size_t>(c * row.frames + n)] = rec.block.samples[static_cast<size_t>(n * row.channels + c)];
      }
    }
    std::string interleaved_alone, planar_alone;
    {
      const ChannelThreadsFor one(1);
      interleaved_alone = ReadingsJson(ReadBlock(rec.block.samples.data(), row.frames, 48000, setups, o)).dump();
      planar_alone = ReadingsJson(ReadBlockPlanar(planar.data(), row.frames, 48000, setups, o)).dump();
    }
    for (int threads : {0, 2, 32}) {
      const ChannelThreadsFor many(threads);
      EXPECT_EQ(ReadingsJson(ReadBlock(rec.block.samples.data(), row.frames, 48000, setups, o)).dump(),
                interleaved_alone) << threads << " threads";
      EXPECT_EQ(ReadingsJson(ReadBlockPlanar(planar.data(), row.frames, 48000, setups, o)).dump(), planar_alone)
          << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace zelmor::readings
