// A sound device through alsa-lib, as `play` and `monitor` use it: opened at
// an exact rate (refused, with the rates the device offers, when it does not
// take it), interleaved frames of float32 samples in and out whatever sample
// format the device itself takes (float32 when it can, else the widest
// integer format; full scale is 1.0), and underruns or overruns counted.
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
  double buffer_seconds = 2.0;  // asked for; the device may give less
};

class SoundDevice {
 public:
  // Throws CliError naming the device and what it refused.
  explicit SoundDevice(const DeviceRequest& request);
  ~SoundDevice();
  SoundDevice(const SoundDevice&) = delete;
  SoundDevice& operator=(const SoundDevice&) = delete;

  const std::string& format_name() const { return format_name_; }
  int64_t buffer_frames() const { return buffer_frames_; }
  // Playback: samples beyond full scale that an integer format clipped.
  int64_t clipped() const { return clipped_; }
  // Underruns (playback) or overruns (capture) met and recovered from.
  int64_t xruns() const { return xruns_; }

  // Plays `count` frames; returns how many were queued before an interrupt
  // was noted (unless `through_interrupts`). An underrun is counted, the
  // device prepared again and the rest written.
  int64_t Write(const float* frames, int64_t count, bool through_interrupts = false);
  // Captures up to `count` frames; returns how many before an interrupt.
  int64_t Read(float* frames, int64_t count);

  // Takes back queued frames that have not been played yet, as far as the
  // device allows, leaving at least `keep` of them and taking at most
  // `most`; returns how many it took back.
  int64_t Rewind(int64_t keep, int64_t most);
  // Plays out what is queued and stops.
  void Drain();

 private:
  void Recover(long error, const char* what);
  void Progressed(int64_t frames, const char* what);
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
  int64_t clipped_ = 0;
  int64_t xruns_ = 0;
  int stalls_ = 0;  // transfers in a row that moved nothing
  std::vector<uint8_t> raw_;
};

}  // namespace zelmor::cli
