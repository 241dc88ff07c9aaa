// The entry points of the media module: the subcommands that need the sound,
// device and drawing libraries, which the command loads only when one runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/analysis.h"
#include "cli/generate.h"
#include "cli/monitor.h"
#include "cli/play.h"
#include "cli/plot.h"

namespace zelmor::cli {

struct AnalyzeRequest {
  std::vector<std::string> files;
  AnalysisOptions options;
  bool json = false;
  bool csv = false;
  std::optional<double> every;
  std::optional<int> jobs;
};

struct PlotRequest {
  std::string file;
  AnalysisOptions analysis;
  PlotOptions options;
};

// Raised whenever the table's layout or any request above changes, so that a
// module left over from another build is refused rather than misread.
constexpr int kMediaTableVersion = 1;

// Each returns the command's exit status; failures are thrown as in the
// command itself (CliError, Interrupted) and reach main's handler.
struct MediaEntries {
  int version;
  int (*generate)(const GenerateOptions&);
  int (*play)(const PlayOptions&);
  int (*monitor)(const MonitorOptions&);
  int (*analyze)(const AnalyzeRequest&);
  int (*plot)(const PlotRequest&);
};

// The module's one exported name: the loader looks it up by this string.
#define ZELMOR_MEDIA_ENTRY "zelmor_media_entries"

}  // namespace zelmor::cli

extern "C" const zelmor::cli::MediaEntries* zelmor_media_entries();
