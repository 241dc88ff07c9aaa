// The generator's stream fed to a playback device in step with a capture.
#include "cli/duplex.h"

#include <stdio.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "cli/alsa_device.h"
#include "cli/cli_error.h"
#include "cli/clip_report.h"
#include "cli/output_file.h"
#include "cli/play.h"
#include "hostloop/host_loop.h"
#include "hostloop/live_settings.h"
#include "hostloop/registry_access.h"

namespace zelmor::cli {

// Plays the generator's stream in slices cut from a buffer of one computed second. Start, Follow
// and Finish, called in that order, all go through Play, which asks NextSecond for more when
// position reaches the rate. NextSecond takes up changed settings before it computes, and on a
// refusal keeps the old rates. Notes, failures and clipping go to stderr along the way; Finish
// returns the closing line.
struct DuplexPlayer::State {
  State(const std::string& device, double buffer)
      : live("measuring on"),
        rates((RefuseSilence(LoadRegistry(), live.user()), ReadRates(false))),
        loop(rates, false, {0.0}),
        dev({device, Direction::kPlayback, rates.output_rate, 2, buffer}),
        meter(2) {}

  // The next second of the stream, with a change of the settings taken up
  // first (refused, with the settings before kept, when the rate would
  // change or the period is unusable).
  void NextSecond() {
    // The constructor has just read the settings, so the first second skips the refresh.
    if (second > 0) {
      std::string note;
      if (live.Refresh(&note)) {
        try {
          Rates now = ReadRates(false);
          if (now.output_rate != rates.output_rate) {
            throw CliError("settings: the output rate would change to " + std::to_string(now.output_rate) +
                           " samples per second; restart monitor --play for that");
          }
          // Assigned after the rate check, so a refusal leaves the rates the open device runs at.
          rates = now;
          const std::string which = loop.Detect();
          loop.UseRates(rates);
          if (which != "no channel") note = "at " + std::to_string(second) + " s: settings changed; changed: " + which;
        } catch (const CliError& e) {
          live.Revert();
          note = std::string(e.what()) + "; measuring on with the settings before";
        }
      }
      // A refusal that comes back in the same words is printed once.
      if (!note.empty() && note != last_note) fprintf(stderr, "zelmor: %s\n", note.c_str());
      if (!note.empty()) last_note = note;
    }
    const bool rebuilding = loop.Rebuilding() || second == 0;
    loop.NextSecond();
    // True in the second that ends a rebuild, also one that lasted several; the snapshot is
    // checked and carried back then.
    if (rebuilding && !loop.Rebuilding()) {
      std::string error;
      if (!loop.CheckSnapshot() || !live.CarrySnapshotBack(&error)) {
        if (!told_failure) fprintf(stderr, "zelmor: %s; the snapshot of the settings was not stored\n",
                                   error.empty() ? live.copy().c_str() : error.c_str());
        told_failure = true;
      }
    }
    loop.Interleave(frames);
    position = 0;
    ++second;
  }

  // Plays `count` frames of the stream, scaled by `fade` (or not).
  void Play(int64_t count, bool fading) {
    const int32_t rate = rates.output_rate;
    const int32_t fade = EndFadeFrames(rate);
    while (count > 0) {
      if (position == rate) NextSecond();
      const int64_t n = std::min<int64_t>(count, rate - position);
      const float* from = frames.data() + 2 * position;
      std::vector<float> faded;
      if (fading) {
        faded.assign(from, from + 2 * n);
        for (int64_t k = 0; k < n; ++k) {
          // Runs from 1 down to 1/fade: with fade 4 the factors are 1, 0.75, 0.5 and 0.25.
          // faded_so_far carries the ramp over a second's boundary and is not reset, so a player
          // can fade out once.
          const double factor = static_cast<double>(fade - (faded_so_far + k)) / fade;
          for (int c = 0; c < 2; ++c) faded[2 * k + c] = static_cast<float>(static_cast<double>(faded[2 * k + c]) * factor);
        }
        from = faded.data();
        faded_so_far += n;
      }
      meter.Add(from, n);
      const int64_t done = dev.Write(from, n, fading);
      played += done;
      position += done;
      count -= n;
      if (done < n) break;  // interrupted: the end fade follows
    }
    if (const std::string clip = meter.TakeSpan("playing, by " + std::to_string(second) + " s"); !clip.empty())
      fprintf(stderr, "zelmor: %s\n", clip.c_str());
  }

  // Members are initialised in this order: the rates are read once live is set up, and loop and
  // dev need the rates.
  LiveSettings live;
  Rates rates;
  HostLoop loop;
  SoundDevice dev;
  ClipMeter meter;
  std::vector<float> frames;
  int64_t second = 0, position = 0, played = 0, faded_so_far = 0;
  std::string last_note;
  bool told_failure = false;
};

DuplexPlayer::DuplexPlayer(const std::string& device, double buffer_seconds)
    : s_(std::make_unique<State>(device, buffer_seconds)) {
  // A position at the end of the second makes the first Play compute one before it reads the still
  // empty frames.
  s_->position = s_->rates.output_rate;  // nothing computed yet
}

DuplexPlayer::~DuplexPlayer() = default;

int32_t DuplexPlayer::rate() const { return s_->rates.output_rate; }

void DuplexPlayer::Start() { s_->Play(s_->rates.output_rate, false); }

void DuplexPlayer::Follow(int64_t frames) { s_->Play(frames, false); }

std::string DuplexPlayer::Finish() {
  const int32_t fade = EndFadeFrames(s_->rates.output_rate);
  s_->Play(fade, true);
  s_->dev.Drain();
  char text[200];
  // played counts the fade too, so it is taken off: at 48000 per second, 96480 frames with a fade
  // of 480 read 2.0000 s.
  snprintf(text, sizeof text, "played %.4f s of the generator, then a fade-out over %d samples; underruns: %lld",
           static_cast<double>(s_->played - fade) / s_->rates.output_rate, fade,
           static_cast<long long>(s_->dev.xruns()));
  std::string line = text;
  if (s_->meter.total()) line += "; " + s_->meter.Summary();
  return line;
}

}  // namespace zelmor::cli
