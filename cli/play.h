// The generator on a sound device: the host's loop, one PrepareBuffers call
// per second computed while the device plays the seconds queued before it,
// settings changes picked up between calls, and a short fade-out at the end
// (after --seconds, or on Ctrl-C) so that the sound never stops with a click.
#pragma once

#include <string>

#include "cli/signal_args.h"

namespace zelmor::cli {

struct PlayOptions {
  std::string device = "default";
  bool ramp = false;
  int seconds = 0;  // 0: until interrupted
  double buffer = 2.0;  // seconds of the device's buffer asked for
  bool list_devices = false;  // print the devices alsa-lib knows and play nothing
  SignalRequest signal;       // a channel's signal to store before playing
};

// Stores the signal the options give into the settings file in use, as
// `settings set` would, and says so; throws CliError for what the settings
// cannot hold.
void StoreSignal(const SignalRequest& signal, bool ramp);

int RunPlay(const PlayOptions& options);

// The fade that ends every run: this many frames at `rate`, each frame k of
// them scaled by (count - k) / count.
int32_t EndFadeFrames(int32_t rate);

}  // namespace zelmor::cli
