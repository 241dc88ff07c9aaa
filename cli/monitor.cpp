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
#include "cli/output_file.h"
#include "cli/timeline.h"
#include "cli/wav_io.h"

namespace zelmor::cli {
namespace {

// On a terminal the table's last line is the live row, drawn over at every
// interval; the header above it stays.
class LiveTable {
 public:
  void Row(int64_t index, const AnalysisResult& res) {
    std::ostringstream text;
    PrintTimelineRow(TimelineFormat::kTable, index, res, text);
    std::string s = text.str();
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (index == 0) {
      std::cout << s;
    } else {
      const size_t last = s.rfind('\n');
      std::cout << "\r\033[K" << (last == std::string::npos ? s : s.substr(last + 1));
    }
    std::cout.flush();
    drawn_ = true;
  }
  // Leaves the last row drawn, on a line of its own.
  void Finish() {
    if (drawn_) std::cout << "\n";
    drawn_ = false;
  }

 private:
  bool drawn_ = false;
};

// Frames per interval, once the options are checked.
int64_t IntervalFrames(const MonitorOptions& o) {
  if (o.json && o.csv) throw CliError("--json and --csv cannot go together: choose one format");
  if (!o.analysis.window.empty()) throw CliError("--window: monitor analyses each interval whole; use --every");
  if (o.rate < 1 || o.rate > 1000000) throw CliError("--rate: must be 1 to 1000000");
  if (o.channels < 1 || o.channels > kMaxChannels) throw CliError("--channels: must be 1 to " + std::to_string(kMaxChannels));
  if (o.seconds < 0) throw CliError("--seconds: must be 0 (until Ctrl-C) or more");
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
        wav_(std::in_place, file_.fd(), o.record, o.channels, o.rate, SF_FORMAT_FLOAT) {}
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

int RunMonitor(const MonitorOptions& o) {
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
  LiveTable live;
  double work = 0.0, most = 0.0;
  int64_t frames = 0, index = 0;
  DeferInterrupts defer;
  while (frames < total && !PendingInterrupt()) {
    const int64_t want = std::min(length, total - frames);
    const int64_t got = dev.Read(captured.data(), want);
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
      if (table) {
        live.Row(index, res);
      } else {
        PrintTimelineRow(format, index, res, std::cout);
        std::cout.flush();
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
  live.Finish();
  if (record) record->Finish();
  fprintf(stderr, "%lld intervals, %.3f s captured, overruns: %lld; work per interval: mean %.4f s, most %.4f s\n",
          static_cast<long long>(index), static_cast<double>(frames) / o.rate, static_cast<long long>(dev.xruns()),
          index ? work / static_cast<double>(index) : 0.0, most);
  if (!dev.failure().empty()) throw CliError(dev.failure());
  // Ended by a signal: the caller ends the process by it, as `generate` does.
  if (const int sig = PendingInterrupt()) throw Interrupted(sig);
  return 0;
}

}  // namespace zelmor::cli
