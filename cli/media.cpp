// The media module's table: generate, play, monitor, analyze and plot, the
// subcommands that read and write sound, open devices or draw.
#include "cli/media.h"

#include <stdio.h>

#include <iostream>

#include "cli/batch.h"
#include "cli/channel_config.h"
#include "cli/cli_error.h"
#include "cli/report.h"
#include "cli/timeline.h"
#include "cli/wav_io.h"

namespace zelmor::cli {
namespace {

struct Loaded {
  SampleBlock block;
  AnalysisConfig config;
};

// The configuration comes first because the window is computed from it and the read takes its
// input scale. The caller passes a header it has already probed, so RunPlot can check its options
// before any samples are read.
Loaded Load(const WavInfo& info, const AnalysisOptions& options) {
  Loaded l;
  l.config = BuildAnalysisConfig(options, info.channels);
  const auto [start, end] = WindowFrames(info, l.config);
  l.block = ReadWavBlock(info, start, end, l.config.input_scale);
  return l;
}

int RunAnalyze(const AnalyzeRequest& r) {
  if (r.files.size() > 1) {
    if (r.every) throw CliError("--every reads one recording interval by interval: give it one file");
    BatchOptions batch{r.files, r.options, r.jobs.value_or(0), r.json};
    return RunBatch(batch, std::cout, std::cerr);
  }
  // The test above lets an empty list through, so the caller must supply at least one file.
  const std::string& file = r.files.front();
  if (r.every) {
    const WavInfo info = ProbeWav(file, r.options.allow_truncated);
    const AnalysisConfig config = BuildAnalysisConfig(r.options, info.channels);
    // JSON wins when both json and csv are set; with neither, the timeline is a table. An unset
    // jobs is passed as 0, as for a batch.
    RunTimeline(info, config, *r.every,
                r.json ? TimelineFormat::kJson : r.csv ? TimelineFormat::kCsv : TimelineFormat::kTable, std::cout,
                r.jobs.value_or(0));
    return 0;
  }
  const Loaded l = Load(ProbeWav(file, r.options.allow_truncated), r.options);
  const AnalysisResult result = Analyze(l.block, l.config);
  if (r.json) PrintJson(result, std::cout);
  else PrintTable(result, std::cout);
  return 0;
}

int RunPlot(const PlotRequest& r) {
  PlotOptions options = r.options;
  const WavInfo info = ProbeWav(r.file, r.analysis.allow_truncated);
  // Checked against the probed channel count before Load, so a refused option costs no sample read
  // or analysis.
  ValidatePlotOptions(options, info.channels);
  const Loaded l = Load(info, r.analysis);
  const AnalysisResult result = Analyze(l.block, l.config);
  WritePlot(l.block, result, options);
  printf("%s: %d x %d\n", options.out.c_str(), options.width, options.height);
  return 0;
}

// Filled by position, so the order must follow the fields of MediaEntries, version first.
constexpr MediaEntries kEntries{kMediaTableVersion, RunGenerate, RunPlay, RunMonitor, RunAnalyze, RunPlot};

}  // namespace
}  // namespace zelmor::cli

// C linkage keeps the name unmangled, so dlsym finds it by the ZELMOR_MEDIA_ENTRY string, and
// default visibility exports it even from a build that hides symbols.
extern "C" __attribute__((visibility("default"))) const zelmor::cli::MediaEntries* zelmor_media_entries() {
  return &zelmor::cli::kEntries;
}
