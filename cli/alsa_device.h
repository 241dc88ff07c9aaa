// A sound device through alsa-lib, as `play` and `monitor` use it: opened at
// an exact rate (refused, with the rates the device offers, when it does not
// take it), interleaved frames of float32 samples in and out whatever sample
// format the device itself takes (float32 when it can, else the widest
// integer format; full scale is 1.0), and underruns or overruns counted.
// Every wait is a poll with a timeout: a device that goes away or stops
// moving ends the transfer with a failure() within about a second, and an
// interrupt is seen within a tenth of one, whatever the sound server does.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

typedef struct _snd_pcm snd_pcm_t;

namespace zelmor::cli {

enum class Direction { kPlayback, kCapture };

struct DeviceRequest {
  std::string name = "default";
  Direction direction = Direction::kPlayback;
  int rate = 0;
  int channels = 2;
  // Asked for; the device gives the nearest it can (buffer_frames() tells),
  // never less than its own least.
  double buffer_seconds = 2.0;
};

// alsa-lib's own messages go nowhere unless ZELMOR_ALSA_MESSAGES is set (to
// anything but 0): the command's line says what failed, in its words.
void QuietAlsaMessages();

class SoundDevice {
 public:
  // Throws CliError naming the device and what it refused.
  explicit SoundDevice(const DeviceRequest& request);
  ~SoundDevice();
  SoundDevice(const SoundDevice&) = delete;
  SoundDevice& operator=(const SoundDevice&) = delete;

  const std::string& format_name() const { return format_name_; }
  int64_t buffer_frames() const { return buffer_frames_; }
  // Underruns (playback) or overruns (capture) met and recovered from.
  int64_t xruns() const { return xruns_; }
  // Why the device can no longer be used (it went away, stopped moving or
  // failed); empty while it works. A transfer that fails returns what it
  // moved before.
  const std::string& failure() const { return failure_; }

  // Plays `count` frames; returns how many were queued before an interrupt
  // was noted (unless `through_interrupts`). An underrun is counted, the
  // device prepared again and the rest written.
  int64_t Write(const float* frames, int64_t count, bool through_interrupts = false);
  // Captures up to `count` frames; returns how many before an interrupt.
  int64_t Read(float* frames, int64_t count);

  // Takes back queued frames that have not been heard yet, as far as the
  // device allows, leaving at least `keep` of them and taking at most
  // `most`; returns how many it took back. A device that says it took
  // frames back but still holds them (its delay did not shrink: a sound
  // server that has the frames already) is put back where it was, and 0
  // returned: the frames will be heard, so what follows must follow them.
  int64_t Rewind(int64_t keep, int64_t most);
  // Plays out what is queued and stops; a device that stops moving ends
  // the wait (see failure()).
  void Drain();

 private:
  void Open(const DeviceRequest& request);
  void Recover(long error, const char* what);
  // Waits for the device to take or give frames, a tenth of a second at
  // most; notes a failure when it has moved nothing for too long.
  void Wait(const char* what);
  void Fail(const std::string& why);
  double StallLimit() const;
  bool Stalled() const;
  // Moves `count` frames in pieces of a period; `piece(done, n)` moves one
  // and returns what alsa-lib's transfer returned.
  template <typename Piece>
  int64_t Transfer(int64_t count, bool through_interrupts, const char* what, Piece piece);

  std::string name_;
  snd_pcm_t* pcm_ = nullptr;
  int format_ = 0;  // snd_pcm_format_t
  std::string format_name_;
  int channels_ = 0;
  int64_t buffer_frames_ = 0;
  int64_t period_frames_ = 0;
  int64_t xruns_ = 0;
  double period_seconds_ = 0.0;
  int64_t moved_at_ns_ = 0;  // steady clock at the last frame moved (or the open)
  bool waited_ = false;      // the device has been waited on
  bool flowing_ = false;     // frames moved after a wait: the device runs
  std::string failure_;
  std::vector<uint8_t> raw_;
};

}  // namespace zelmor::cli
