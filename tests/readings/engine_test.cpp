// The analysis engine on a block made in memory, no file behind it: the host's
// view runs the exports alone, the default adds the fit and the layer's counter.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace zelmor::readings
