// `zelmor monitor`: analyze --every on a live input.
#include "cli/monitor.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <sstream>

#include "cli/alsa_device.h"
#include "cli/analysis.h"
#include "cli/cli_error.h"
#include "cli/device_list.h"
#include "cli/duplex.h"
#include "cli/output_file.h"
#include "cli/progress.h"
#include "cli/timeline.h"
#include "cli/wav_io.h"

namespace zelmor::cli {
namespace {

// On a terminal the table's last interval is drawn over at every interval;
// the legend and the header above it stay.
class LiveView {
 public:
  LiveView() : table_(std::cout, TerminalColumns(STDOUT_FILENO)) {}
  void Row(const AnalysisResult& res) {
    std::vector<std::string> legend;
    for (const ChannelResult& ch : res.channels) {
      legend.push_back(std::to_string(ch.index + 1) + ": " + DisplayText(ch.config.name) + " (type " +
                       std::to_string(ch.config.type) + ", " + DisplayText(ChannelUnit(ch.config)) + ")");
    }
    std::vector<LiveCell> cells;
    for (const TimelineCell& c : TimelineRow(res)) {
      if (!c.in_table) continue;
      const int group = c.channel >= 0 ? c.channel : c.group == "marker" ? -2 : -1;
      cells.push_back({group, TableQuantity(c.quantity), c.value ? TableNumber(*c.value) : "-"});
    }
    table_.Row(legend, cells);
  }

 private:
  LiveTable table_;
};

// Frames per interval, once the options are checked.
int64_t IntervalFrames(const MonitorOptions& o) {
  if (o.json && o.csv) throw CliError("--json and --csv cannot go together: choose one format");
  if (!o.analysis.window.empty()) throw CliError("--window: monitor analyses each interval whole; use --every");
  if (o.rate < 1 || o.rate > 1000000) throw CliError("--rate: must be 1 to 1000000");
  if (o.channels < 1 || o.channels > kMaxChannels) throw CliError("--channels: must be 1 to " + std::to_string(kMaxChannels));
  if (o.seconds < 0) throw CliError("--seconds: must be 0 (until Ctrl-C) or more");
  // Whole frames: 0.5 s at 48000 gives 24000. The test below is written negated so that NaN fails
  // it too, and it multiplies in double, so a huge interval is refused before the cast to an
  // integer.
  const double interval = std::round(o.every * o.rate);
  if (!(interval >= 4) || interval * o.channels > static_cast<double>(kMaxBlockSamples)) {
    throw CliError("--every: an interval must hold 4 frames or more and at most " + std::to_string(kMaxBlockSamples) +
                   " samples");
  }
  return static_cast<int64_t>(interval);
}

// --record: the capture as it came, float32, kept whole up to the size a
// WAV file can count.
class Recording {
 public:
  explicit Recording(const MonitorOptions& o)
      : path_(o.record), channels_(o.channels), file_(o.record, "--record"),
        wav_(std::in_place, file_.fd(), "--record " + o.record, o.channels, o.rate, SF_FORMAT_FLOAT) {}
  void Add(const float* frames, int64_t count) {
    if (!wav_) return;
    const double more = static_cast<double>(count) * channels_ * sizeof(float);
    if (bytes_ + more > kMaxWavDataBytes) {
      fprintf(stderr, "zelmor: --record %s: a WAV file holds no more; the recording ends here\n", path_.c_str());
      Finish();
      return;
    }
    wav_->WriteFloat(frames, count);
    bytes_ += more;
  }
  void Finish() {
    if (!wav_) return;
    wav_->Close();
    wav_.reset();
    file_.Commit();
  }

 private:
  std::string path_;
  int channels_;
  double bytes_ = 0.0;
  OutputFile file_;
  std::optional<WavWriter> wav_;
};

}  // namespace

int RunMonitor(const MonitorOptions& given) {
  if (given.list_devices) return ListDevices(stdout);
  // --play: the playback opens first, at the generator's rate, and the
  // capture shares it.
  MonitorOptions o = given;
  std::optional<DuplexPlayer> player;
  if (o.play) {
    IntervalFrames(o);  // refuse bad options before the settings are read
    if (o.play_buffer != 0.0 && !(o.play_buffer >= 0.05 && o.play_buffer <= 10.0))
      throw CliError("--buffer: must be 0.05 to 10 seconds");
    player.emplace(o.device, o.play_buffer != 0.0 ? o.play_buffer : std::max(2.0, 2.0 * o.every));
    if (o.rate_given && o.rate != player->rate()) {
      throw CliError("--rate: the generator plays " + std::to_string(player->rate()) +
                     " samples per second, and --play captures at that rate");
    }
    o.rate = player->rate();
  }
  const int64_t length = IntervalFrames(o);
  const AnalysisConfig cfg = BuildAnalysisConfig(o.analysis, o.channels);

  const bool table = !o.json && !o.csv && isatty(STDOUT_FILENO) == 1;
  const TimelineFormat format = o.csv ? TimelineFormat::kCsv : TimelineFormat::kJson;
  // The file first: an unwritable folder is told before the device opens.
  std::optional<Recording> record;
  if (!o.record.empty()) record.emplace(o);
  SoundDevice dev({o.device, Direction::kCapture, o.rate, o.channels, std::max(2.0, 2.0 * o.every)});
  fprintf(stderr, "monitoring %s: %d channels, %s, %d samples per second, an interval of %lld frames; %s\n",
          o.device.c_str(), o.channels, dev.format_name().c_str(), o.rate, static_cast<long long>(length),
          o.seconds ? ("for " + std::to_string(o.seconds) + " s").c_str() : "Ctrl-C ends");

  const int64_t total = o.seconds ? static_cast<int64_t>(o.seconds) * o.rate : INT64_MAX;
  SampleBlock block;
  block.info.path = o.device;
  block.info.channels = o.channels;
  block.info.rate = o.rate;
  block.info.format = dev.format_name();
  std::vector<float> captured(static_cast<size_t>(length) * o.channels);
  std::optional<LiveView> live;
  if (table) live.emplace();
  double work = 0.0, most = 0.0;
  int64_t frames = 0, index = 0;
  DeferInterrupts defer;
  if (player) player->Start();
  while (frames < total && !PendingInterrupt()) {
    const int64_t want = std::min(length, total - frames);
    const int64_t got = dev.Read(captured.data(), want);
    if (player) player->Follow(got);
    const auto begin = std::chrono::steady_clock::now();
    if (record) record->Add(captured.data(), got);
    // An interval cut short by Ctrl-C is analysed when it can give a spectrum,
    // as a file's shorter last interval is.
    if (got >= 4) {
      block.first_frame = frames;
      block.frames = got;
      block.info.frames = frames + got;
      block.samples.assign(captured.begin(), captured.begin() + got * o.channels);
      for (float& s : block.samples) s *= cfg.input_scale;
      const AnalysisResult res = Analyze(block, cfg);
      if (live) {
        live->Row(res);
      } else {
        PrintTimelineRow(format, index, res, std::cout);
        CheckStandardOutput();  // a reader that went away ends the run
      }
      ++index;
    }
    frames += got;
    // A device gone or stuck: what came before it is kept, rows and
    // recording, and the run ends with the reason below.
    if (!dev.failure().empty()) break;
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    work += spent;
    most = std::max(most, spent);
  }
  if (record) record->Finish();
  if (player) fprintf(stderr, "%s\n", player->Finish().c_str());
  fprintf(stderr, "%lld intervals, %.3f s captured, overruns: %lld; work per interval: mean %.4f s, most %.4f s\n",
          static_cast<long long>(index), static_cast<double>(frames) / o.rate, static_cast<long long>(dev.xruns()),
          index ? work / static_cast<double>(index) : 0.0, most);
  if (!dev.failure().empty()) throw CliError(dev.failure());
  // Ended by a signal: the caller ends the process by it, as `generate` does.
  if (const int sig = PendingInterrupt()) throw Interrupted(sig);
  return 0;
}

}  // namespace zelmor::cli
