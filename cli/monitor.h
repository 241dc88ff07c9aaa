// The acquisition on a live input: a sound device captured interval by
// interval, each interval analysed as `analyze --every` analyses an interval
// of a file and printed at once, as a table redrawn in place on a terminal,
// else as JSON Lines or CSV. What was captured can be kept as a WAV file.
#pragma once

#include <string>

#include "cli/channel_config.h"

namespace zelmor::cli {

struct MonitorOptions {
  std::string device = "default";
  int rate = 48000;
  int channels = 2;
  double every = 1.0;  // seconds per interval
  int seconds = 0;     // 0: until interrupted
  bool json = false, csv = false;
  std::string record;  // WAV file of the capture, float32
  AnalysisOptions analysis;
  bool list_devices = false;  // print the devices alsa-lib knows and capture nothing
  bool play = false;          // play the generator on the same device while capturing
  bool rate_given = false;    // --rate was given (else --play takes the generator's)
  double play_buffer = 0.0;   // seconds the playback queues with --play; 0: as the capture's
};

int RunMonitor(const MonitorOptions& options);

}  // namespace zelmor::cli
