// Driving the generator live: the clipping play reports whatever the device,
// the live table within the terminal's width, and the signal set from the
// command line.
#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/clip_report.h"
#include "cli/progress.h"
#include "cli/signal_args.h"
#include "tests/cli/cli_driver.h"
#include "tests/cli/pinned_alsa.h"

namespace zelmor::clitest {
namespace {

using cli::ClipMeter;
using cli::LiveCell;
using cli::LiveTable;

// The lines a terminal would show, escapes and carriage returns taken out.
std::vector<std::string> Lines(const std::string& drawn) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < drawn.size(); ++i) {
    if (drawn[i] == '\033') {
      while (i < drawn.size() && !std::isalpha(static_cast<unsigned char>(drawn[i]))) ++i;
    } else if (drawn[i] == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (drawn[i] != '\r') {
      line += drawn[i];
    }
  }
  return lines;
}

// Two tone channels as monitor shows them: the 119-character row of old.
std::vector<LiveCell> TwoChannels(double t) {
  std::vector<LiveCell> cells = {{-1, "start s", std::to_string(t)}, {-1, "end s", std::to_string(t + 1)}};
  for (int ch = 0; ch < 2; ++ch) {
    for (const char* q : {"peak", "rms-dc", "f1 Hz", "THD %"}) cells.push_back({ch, q, "-1.234e+07"});
  }
  return cells;
}

constexpr int kRate = 51200;  // the demo settings' output rate
constexpr int kFade = kRate / 20;

// Devices over alsa-lib's file plugin: float32 taken as it is, an integer
// device, and a plug device that converts float32 to int16 for its slave,
// as `default` and `plughw:` do.
PinnedAlsa WriteDevices(const Sandbox& box) {
  return PinnedAlsa(box,
            "pcm.tofile { type file; slave.pcm \"null\"; file \"" + box.Path("played.raw") + "\"; format \"raw\" }\n"
            "pcm.int32 { type linear; slave { pcm \"tofile\"; format S32_LE } }\n"
            "pcm.plug16 { type plug; slave { pcm \"tofile\"; format S16_LE } }\n");
}

std::string ClipText(int64_t count, double peak, int channel) {
  char text[120];
  snprintf(text, sizeof text, "%lld samples clipped at full scale, peak %.3f on channel %d",
           static_cast<long long>(count), peak, channel);
  return text;
}

// play tells the clipping of each second, and of the run, whatever the
// device makes of the samples; the demo itself plays within full scale.
TEST(CliPlayClipping, IsToldOnEveryDevice) {
  struct Case {
    const char* device;
    std::vector<std::string> settings;  // over the demo's
  };
  const std::vector<std::string> loud = {"Ch2A01=1000", "Ch2A02=400", "Ch2A03=200"};
  const Case cases[] = {{"tofile", loud}, {"int32", loud}, {"plug16", loud}, {"plug16", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + (c.settings.empty() ? ", demo" : ", loud"));
    Sandbox box("play-clip");
    const PinnedAlsa devices = WriteDevices(box);
    box.UseDemoSettings();
    std::vector<std::string> generate = {"generate", "--seconds", "3", "--out", box.Path("g.wav")};
    if (!c.settings.empty()) {
      generate.insert(generate.end(), {"--change-at", "0"});
      generate.insert(generate.end(), c.settings.begin(), c.settings.end());
    }
    ASSERT_EQ(box.Zelmor(generate).status, 0);
    const Wav want = ReadWav(box.Path("g.wav"));
    // Reference: samples past 1.0 in each second played, then in the fade.
    int64_t per_second[2] = {0, 0}, total = 0;
    double peak = 0.0;
    int peak_channel = 0;
    for (int64_t i = 0; i < 2 * kRate + kFade; ++i) {
      for (int ch = 0; ch < 2; ++ch) {
        double v = want.at(static_cast<size_t>(i), ch);
        if (i >= 2 * kRate) v = static_cast<float>(v * (static_cast<double>(kFade - (i - 2 * kRate)) / kFade));
        if (std::fabs(v) > 1.0) {
          ++total;
          if (i < 2 * kRate) ++per_second[i / kRate];
        }
        if (std::fabs(v) > peak) {
          peak = std::fabs(v);
          peak_channel = ch + 1;
        }
      }
    }
    const RunResult run = box.Zelmor({"play", "--device", c.device, "--seconds", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    if (c.settings.empty()) {
      EXPECT_LE(peak, 1.0);  // channel 1 reaches full scale, no more
      EXPECT_EQ(run.out.find("clipped"), std::string::npos) << run.out;
      EXPECT_EQ(run.err.find("clipped"), std::string::npos) << run.err;
      continue;
    }
    ASSERT_GT(per_second[0], 0);
    for (int s = 0; s < 2; ++s) {
      const std::string line = "zelmor: at " + std::to_string(s) + " to " + std::to_string(s + 1) +
                               " s: " + ClipText(per_second[s], peak, peak_channel) + "\n";
      EXPECT_NE(run.err.find(line), std::string::npos) << line << run.err;
    }
    EXPECT_NE(run.out.find("; " + ClipText(total, peak, peak_channel) + "\n"), std::string::npos) << run.out;
  }
}

// --buffer is what the device is asked to queue; the device says what it
// gave, and play tells it.
TEST(CliPlayBuffer, IsAskedOfTheDevice) {
  struct Case {
    const char* seconds;
    int status;
    const char* said;
  };
  const Case cases[] = {
      {"0.5", 0, "0.5000 s of buffer"},
      {"3.3", 0, "3.3000 s of buffer"},
      {"0.01", 1, "--buffer: must be 0.05 to 10 seconds"},
      {"11", 1, "--buffer: must be 0.05 to 10 seconds"},
  };
  for (const Case& c : cases) {
    Sandbox box("play-buffer");
    const PinnedAlsa devices = WriteDevices(box);
    box.UseDemoSettings();
    const RunResult run = box.Zelmor({"play", "--device", "tofile", "--seconds", "1", "--buffer", c.seconds});
    EXPECT_EQ(run.status, c.status) << c.seconds << run.err;
    EXPECT_NE((run.out + run.err).find(c.said), std::string::npos) << run.out << run.err;
  }
}

// The devices are alsa-lib's hints, the user's own definitions among them.
TEST(CliListDevices, NamesTheConfiguredDevices) {
  Sandbox box("list-devices");
  const PinnedAlsa devices(box, "pcm.benchout { type null; hint { show on; description \"Bench output\" } }\n");
  for (const char* command : {"play", "monitor"}) {
    const RunResult run = box.Zelmor({command, "--list-devices"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("benchout\n    playback and capture: Bench output\n"), std::string::npos) << run.out;
  }
}

// The settings a signal from the command line becomes, and what is refused.
TEST(CliSignalSettings, HoldTheSignalAsTheGeneratorReadsIt) {
  struct Case {
    const char* name;
    cli::SignalRequest request;
    int32_t synhro;
    std::vector<std::string> settings;  // NAME=TEXT in order; empty: refused
    const char* refusal;
  };
  auto req = [](int channel, auto set) {
    cli::SignalRequest r;
    r.channel = channel;
    set(r);
    return r;
  };
  const std::string a6 = "501.18723362727224";  // 1000 x 10^(-6/20), read back exactly
  const Case cases[] = {
      {"sine_dbfs", req(1, [](auto& r) { r.sine = 1000; r.level = "-6dBFS"; }), 0,
       {"SignalType1=0", "SignalF1=1000", "SignalA1=" + a6, "SignalS1=0", "SignalP1=0"}, ""},
      {"sine_phase", req(2, [](auto& r) { r.sine = 50.5; r.level = "0 dBFS"; r.phase = 90; }), 2,
       {"SignalType2=0", "SignalF2=50.5", "SignalA2=1000", "SignalS2=0", "SignalP2=90"}, ""},
      {"square_volts", req(1, [](auto& r) { r.square = 100; r.level = "2V"; r.full_scale = "10V"; r.offset = "-1V"; r.duty = 25; }), 0,
       {"SignalType1=1", "SignalF1=100", "SignalA1=200", "SignalS1=-100", "SignalP1=90"}, ""},
      {"saw_default_duty", req(1, [](auto& r) { r.saw = 7; r.level = "-20dBFS"; }), 0,
       {"SignalType1=2", "SignalF1=7", "SignalA1=100", "SignalS1=0", "SignalP1=180"}, ""},
      {"unit_differs", req(2, [](auto& r) { r.noise = true; r.level = "500mV"; r.full_scale = "1 V"; }), 0, {},
       "--level 500mV: give it in dBFS"},
      {"noise_ok", req(2, [](auto& r) { r.noise = true; r.level = "0.5mV"; r.full_scale = "1 mV"; }), 0,
       {"SignalType2=3", "SignalA2=500", "SignalS2=0", "SignalP2=0"}, ""},
      {"synhro", req(2, [](auto& r) { r.sine = 50; r.level = "-6dBFS"; }), 1, {}, "with Synhro 1 channel 2 plays channel 1's"},
      {"clips", req(1, [](auto& r) { r.sine = 50; r.level = "0.5dBFS"; }), 0, {}, "would pass full scale"},
      {"clips_offset", req(1, [](auto& r) { r.sine = 50; r.level = "6V"; r.offset = "5V"; r.full_scale = "10V"; }), 0, {},
       "would pass full scale"},
      {"nyquist", req(1, [](auto& r) { r.sine = 25601; r.level = "-6dBFS"; }), 0, {}, "above half the output rate"},
      {"zero_hz", req(1, [](auto& r) { r.square = 0; r.level = "-6dBFS"; }), 0, {}, "must be above 0 Hz"},
      {"too_quiet", req(1, [](auto& r) { r.sine = 50; r.level = "-130dBFS"; }), 0, {}, "at least -120 dBFS"},
      {"two_waves", req(1, [](auto& r) { r.sine = 50; r.saw = 50; r.level = "-6dBFS"; }), 0, {}, "not several"},
      {"no_level", req(1, [](auto& r) { r.sine = 50; }), 0, {}, "--level: give the peak level"},
      {"no_channel", req(0, [](auto& r) { r.sine = 50; r.level = "-6dBFS"; }), 0, {}, "say which channel"},
      {"phase_of_square", req(1, [](auto& r) { r.square = 50; r.level = "-6dBFS"; r.phase = 10; }), 0, {},
       "--phase: a sine's starting phase"},
      {"duty_range", req(1, [](auto& r) { r.square = 50; r.level = "-6dBFS"; r.duty = 101; }), 0, {}, "0 to 100 percent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.settings.empty()) {
      try {
        cli::SignalSettings(c.request, 51200, c.synhro);
        ADD_FAILURE() << "not refused";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
      }
      continue;
    }
    std::vector<std::string> got;
    for (const cli::SignalSetting& s : cli::SignalSettings(c.request, 51200, c.synhro)) got.push_back(s.name + "=" + s.text);
    EXPECT_EQ(got, c.settings);
  }
  EXPECT_EQ(std::stod(a6), 1000 * std::pow(10.0, -6 / 20.0));
}

// The signal options store through the settings file in use, where the
// host's library reads them, and play plays what they say.
TEST(CliPlaySignal, IsStoredThenPlayed) {
  Sandbox box("play-signal");
  const PinnedAlsa devices = WriteDevices(box);
  box.UseDemoSettings();
  const RunResult run = box.Zelmor({"play", "--device", "tofile", "--seconds", "1", "--channel", "1", "--sine", "1000",
                                    "--level", "-6dBFS"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("channel 1: sine 1000 Hz, peak -6.00 dBFS; stored in " + box.registry()), std::string::npos)
      << run.out;
  const RunResult got = box.Zelmor({"settings", "get", "SignalType1", "SignalF1", "SignalA1"});
  EXPECT_EQ(got.out, "0\n1000\n501.18723362727224\n");
  // Channel 1 as played: a sine at half full scale's -6 dB (before the end fade).
  const std::string raw = ReadFile(box.Path("played.raw"));
  std::vector<float> played(raw.size() / sizeof(float));
  std::memcpy(played.data(), raw.data(), played.size() * sizeof(float));
  ASSERT_GE(played.size(), 2u * kRate);
  float peak = 0;
  for (size_t i = 0; i < static_cast<size_t>(kRate); ++i) peak = std::max(peak, std::fabs(played[2 * i]));
  EXPECT_NEAR(peak, 0.501187, 1e-5);
  // 51.2 samples a cycle: the sine is sample n x 2 pi x 1000 / 51200.
  EXPECT_NEAR(played[2 * 13], 0.501187 * std::sin(6.28318530716 * 13 * 1000 / 51200), 1e-5);
}

// monitor --play on a loopback built from alsa-lib's file plugin: the
// device plays into a file that its capture side reads back. Captured from
// the same loop that plays, the recording is the generator's stream sample
// for sample, one second behind what is played.
TEST(CliMonitorPlay, CapturesWhatItPlays) {
  Sandbox box("monitor-play");
  const std::string loop = box.Path("loop.raw");
  const PinnedAlsa devices(box,
            "pcm.loop { type asym\n"
            "  playback.pcm { type file; slave.pcm \"null\"; file \"" + loop + "\"; format \"raw\" }\n"
            "  capture.pcm { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" + loop +
                "\"; format \"raw\" } }\n");
  box.UseDemoSettings();
  ASSERT_EQ(box.Zelmor({"generate", "--seconds", "4", "--out", box.Path("g.wav")}).status, 0);
  const Wav want = ReadWav(box.Path("g.wav"));

  // The file plugin writes its file a buffer at a time: a short buffer,
  // and intervals shorter than the second played ahead, keep every read
  // within what is written.
  const RunResult run = box.Zelmor({"monitor", "--device", "loop", "--play", "--buffer", "0.1", "--every", "0.5",
                                    "--seconds", "3", "--json", "--record", box.Path("rec.wav")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("51200 samples per second"), std::string::npos) << run.err;  // the generator's rate
  EXPECT_NE(run.err.find("played 4.0000 s of the generator, then a fade-out over 2560 samples; underruns: 0"),
            std::string::npos) << run.err;
  const Wav rec = ReadWav(box.Path("rec.wav"));
  ASSERT_EQ(rec.frames(), 3u * kRate);
  for (size_t i = 0; i < rec.frames(); ++i) {
    for (int c = 0; c < 2; ++c) ASSERT_EQ(rec.at(i, c), want.at(i, c)) << "frame " << i << " channel " << c;
  }
  // Every interval was measured: channel 2's harmonics read as they play.
  const std::string first = run.out.substr(0, run.out.find('\n'));
  EXPECT_NE(first.find("\"fundamental\":50.0"), std::string::npos) << first;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 6);

  // The capture shares the generator's rate; another is refused.
  const RunResult other = box.Zelmor({"monitor", "--device", "loop", "--play", "--seconds", "1", "--rate", "48000"});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("--rate: the generator plays 51200 samples per second"), std::string::npos) << other.err;
}

TEST(CliLiveTable, RedrawsWithinTheTerminalsWidth) {
  struct Case {
    int columns;
    size_t lines_per_interval;  // 1: the wide row; 2: a line per channel
  };
  for (const Case& c : {Case{80, 2}, Case{200, 1}, Case{40, 2}}) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns");
    std::ostringstream out;
    LiveTable table(out, c.columns);
    const std::vector<std::string> legend = {"1: Channel 1 (type 5, V)", "2: Channel 2 (type 5, V)"};
    table.Row(legend, TwoChannels(0));
    const std::string first = out.str();
    out.str("");
    table.Row(legend, TwoChannels(1));
    const std::string second = out.str();
    // The first interval: legend, header, rows; the next goes back over
    // exactly the rows before it.
    EXPECT_EQ(Lines(first).size(), 2 + 1 + c.lines_per_interval) << first;
    EXPECT_EQ(second.rfind("\033[" + std::to_string(c.lines_per_interval) + "A", 0), 0u) << second;
    ASSERT_EQ(Lines(second).size(), c.lines_per_interval);
    for (const std::string& l : Lines(first + second)) {
      EXPECT_LT(l.size(), static_cast<size_t>(c.columns)) << l;  // never the last column: no wrap
    }
    if (c.columns >= 80) {
      // Nothing is cut: every value of both channels is on screen.
      std::string all;
      for (const std::string& l : Lines(second)) all += l;
      size_t values = 0;
      for (size_t at = all.find("-1.234e+07"); at != std::string::npos; at = all.find("-1.234e+07", at + 1)) ++values;
      EXPECT_EQ(values, 8u) << all;
    }
  }
}

TEST(CliClipMeter, CountsBeyondFullScaleAndNamesThePeaksChannel) {
  // Two channels; the last frame is a guard the meter is not given.
  const std::vector<float> frames = {0.5f, -0.99f, 1.0f, -1.0f, 0.25f, -1.319f, NAN, 0.0f, 1.5f, 0.0f, 9.0f, 9.0f};
  struct Case {
    int64_t count;
    const char* span;  // the line for those frames
  };
  const Case cases[] = {
      {2, ""},  // full scale itself is not beyond it
      {3, "s: 1 sample clipped at full scale, peak 1.319 on channel 2"},
      {5, "s: 3 samples clipped at full scale, peak inf on channel 1"},  // NaN counts, as the worst
  };
  for (const Case& c : cases) {
    ClipMeter m(2);
    m.Add(frames.data(), c.count);
    EXPECT_EQ(m.TakeSpan("s"), c.span) << c.count;
    EXPECT_EQ(m.TakeSpan("s"), "");  // a span is told once
    EXPECT_EQ(m.Summary(), std::string(c.span).empty() ? "" : std::string(c.span).substr(3));
  }
}

}  // namespace
}  // namespace zelmor::clitest
