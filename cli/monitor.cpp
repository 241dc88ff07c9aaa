// `zelmor monitor`: analyze --every on a live input.
#include "monitor.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <sstream>

#include "alsa_device.h"
#include "analysis.h"
#include "cli_error.h"
#include "output_file.h"
#include "timeline.h"
#include "wav_io.h"

namespace zelmor::cli {
namespace {

// A WAV file counts its data in 32 bits.
constexpr double kMaxWavData = 4294967295.0 - 1024;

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

}  // namespace

int RunMonitor(const MonitorOptions& o) {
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
  const int64_t length = static_cast<int64_t>(interval);
  const AnalysisConfig cfg = BuildAnalysisConfig(o.analysis, o.channels);

  const bool table = !o.json && !o.csv && isatty(STDOUT_FILENO) == 1;
  const TimelineFormat format = o.csv ? TimelineFormat::kCsv : TimelineFormat::kJson;
  std::optional<OutputFile> record_file;
  std::optional<WavWriter> record;
  if (!o.record.empty()) record_file.emplace(o.record, "--record");
  SoundDevice dev({o.device, Direction::kCapture, o.rate, o.channels, std::max(2.0, 2.0 * o.every)});
  if (record_file) record.emplace(record_file->fd(), o.record, o.channels, o.rate, SF_FORMAT_FLOAT);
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
  double recorded_bytes = 0.0, work = 0.0, most = 0.0;
  int64_t frames = 0, index = 0;
  DeferInterrupts defer;
  while (frames < total && !PendingInterrupt()) {
    const int64_t want = std::min(length, total - frames);
    const int64_t got = dev.Read(captured.data(), want);
    const auto begin = std::chrono::steady_clock::now();
    if (record) {
      const double bytes = static_cast<double>(got) * o.channels * sizeof(float);
      if (recorded_bytes + bytes > kMaxWavData) {
        fprintf(stderr, "zelmor: --record %s: a WAV file holds no more; the recording ends here\n", o.record.c_str());
        record->Close();
        record_file->Commit();
        record.reset();
      } else {
        record->WriteFloat(captured.data(), got);
        recorded_bytes += bytes;
      }
    }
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
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    work += spent;
    most = std::max(most, spent);
  }
  live.Finish();
  if (record) {
    record->Close();
    record_file->Commit();
  }
  fprintf(stderr, "%lld intervals, %.3f s captured, overruns: %lld; work per interval: mean %.4f s, most %.4f s\n",
          static_cast<long long>(index), static_cast<double>(frames) / o.rate, static_cast<long long>(dev.xruns()),
          index ? work / static_cast<double>(index) : 0.0, most);
  return 0;
}

}  // namespace zelmor::cli
