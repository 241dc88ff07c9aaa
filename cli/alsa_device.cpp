// alsa-lib behind the small interface the live commands need.
#include "cli/alsa_device.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "cli/cli_error.h"
#include "library/numeric.h"
#include "cli/output_file.h"

namespace zelmor::cli {
namespace {

// Sample formats in the order they are preferred: float32 carries the
// library's values unchanged; then the integer formats, widest first.
// `bits` is the integer's width without its sign (0 for float).
struct FormatRow {
  snd_pcm_format_t format;
  const char* name;
  int bytes;
  int bits;
};
constexpr FormatRow kFormats[] = {
    {SND_PCM_FORMAT_FLOAT_LE, "float32", 4, 0},
    {SND_PCM_FORMAT_S32_LE, "int32", 4, 31},
    {SND_PCM_FORMAT_S24_LE, "int24 in 32 bits", 4, 23},
    {SND_PCM_FORMAT_S24_3LE, "int24", 3, 23},
    {SND_PCM_FORMAT_S16_LE, "int16", 2, 15},
};

constexpr int kCommonRates[] = {8000,  11025, 16000, 22050,  32000,  44100,  48000,  64000,
                                88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};

std::string AlsaText(int error) { return snd_strerror(error); }

// How long a device may move no frames at all, while the run waits on it,
// before it counts as gone: far longer than any period a sound server uses,
// short enough that a stopped server ends the run at once to a listener.
constexpr double kStallSeconds = 1.0;
// The same before the device has first moved frames after a wait: a server
// starting a stream on a loaded machine was seen to take up to 2 s to take
// the first frames from a full buffer (PulseAudio), which is no stop.
constexpr double kStartSeconds = 10.0;
// The longest single wait, so an interrupt noted on another thread is seen.
constexpr int kPollMillis = 100;

int64_t SteadyNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void Silent(const char*, int, const char*, int, const char*, ...) {}

void Spoken(const char* file, int line, const char* function, int error, const char* format, ...) {
  fprintf(stderr, "alsa-lib %s:%d %s: ", file, line, function);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  if (error) fprintf(stderr, " (%s)", snd_strerror(error));
  fputc('\n', stderr);
}

const FormatRow& RowOf(int format) {
  for (const FormatRow& r : kFormats) {
    if (r.format == format) return r;
  }
  return kFormats[0];
}

// The line that refuses a rate: which rates the device offers, as a range
// and as the common rates within it that it takes.
std::string RatesOfferedText(int min_rate, int max_rate, const std::vector<int>& common) {
  std::string text = min_rate == max_rate ? std::to_string(min_rate)
                                          : std::to_string(min_rate) + " to " + std::to_string(max_rate);
  if (min_rate != max_rate && !common.empty()) {
    text += " (of the usual rates:";
    for (size_t i = 0; i < common.size(); ++i) text += (i ? ", " : " ") + std::to_string(common[i]);
    text += ")";
  }
  return text;
}

// libjack, loaded by alsa-lib's jack plugin, prints its own lines when the
// server goes away; quieted with alsa-lib's, when the plugin has loaded it.
void SilentJack(const char*) {}

void QuietJack() {
  void* jack = dlopen("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD);
  if (!jack) return;
  using Setter = void (*)(void (*)(const char*));
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (void* set = dlsym(jack, name)) reinterpret_cast<Setter>(set)(SilentJack);
  }
  dlclose(jack);
}

bool AlsaMessagesAsked() {
  const char* asked = getenv("ZELMOR_ALSA_MESSAGES");
  return asked && *asked && strcmp(asked, "0") != 0;
}

// Libraries a plugin loads as it opens (libjack) write to standard error
// themselves, before any handler of theirs can be set: standard error is
// sent to /dev/null while the device opens and closes. No other thread of
// the command writes there at those moments.
class QuietStandardError {
 public:
  QuietStandardError() {
    if (AlsaMessagesAsked()) return;
    fflush(stderr);
    saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    if (null >= 0) close(null);
  }
  ~QuietStandardError() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace

void QuietAlsaMessages() {
  snd_lib_error_set_handler(AlsaMessagesAsked() ? Spoken : Silent);
}

SoundDevice::SoundDevice(const DeviceRequest& req) : name_(req.name) {
  try {
    Open(req);
  } catch (...) {
    // A refused device is closed again: the destructor does not run.
    if (pcm_) {
      QuietStandardError quiet;
      snd_pcm_close(pcm_);
      pcm_ = nullptr;
    }
    throw;
  }
}

void SoundDevice::Open(const DeviceRequest& req) {
  QuietAlsaMessages();
  const bool playback = req.direction == Direction::kPlayback;
  const std::string what = "--device " + name_;
  // Non-blocking: every wait is this class's own poll, with a timeout, so a
  // sound server that goes away cannot hold the run.
  int err = 0;
  {
    QuietStandardError quiet;
    err = snd_pcm_open(&pcm_, name_.c_str(), playback ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE,
                       SND_PCM_NO_AUTO_RESAMPLE | SND_PCM_NONBLOCK);
  }
  if (err < 0) {
    pcm_ = nullptr;
    throw CliError(what + ": cannot open it for " + (playback ? "playback" : "capture") + " (" + AlsaText(err) +
                   ")");
  }
  if (!AlsaMessagesAsked()) QuietJack();
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_hw_params_any(pcm_, hw);
  snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  // A rate the device does not take is refused rather than resampled: the
  // samples played must be the library's.
  snd_pcm_hw_params_set_rate_resample(pcm_, hw, 0);

  if (snd_pcm_hw_params_set_channels(pcm_, hw, req.channels) < 0) {
    unsigned lo = 0, hi = 0;
    snd_pcm_hw_params_get_channels_min(hw, &lo);
    snd_pcm_hw_params_get_channels_max(hw, &hi);
    throw CliError(what + ": does not take " + std::to_string(req.channels) +
                   (req.channels == 1 ? " channel" : " channels") + " (it offers " +
                   RatesOfferedText(static_cast<int>(lo), static_cast<int>(hi), {}) + ")");
  }
  if (req.rate <= 0 || snd_pcm_hw_params_test_rate(pcm_, hw, static_cast<unsigned>(req.rate), 0) != 0) {
    unsigned lo = 0, hi = 0;
    int dir = 0;
    snd_pcm_hw_params_get_rate_min(hw, &lo, &dir);
    snd_pcm_hw_params_get_rate_max(hw, &hi, &dir);
    std::vector<int> common;
    for (int r : kCommonRates) {
      if (snd_pcm_hw_params_test_rate(pcm_, hw, static_cast<unsigned>(r), 0) == 0) common.push_back(r);
    }
    throw CliError(what + ": does not take " + std::to_string(req.rate) + " samples per second; it offers " +
                   RatesOfferedText(static_cast<int>(lo), static_cast<int>(hi), common));
  }
  snd_pcm_hw_params_set_rate(pcm_, hw, static_cast<unsigned>(req.rate), 0);

  const FormatRow* chosen = nullptr;
  for (const FormatRow& r : kFormats) {
    if (snd_pcm_hw_params_test_format(pcm_, hw, r.format) == 0) {
      chosen = &r;
      break;
    }
  }
  if (!chosen) throw CliError(what + ": takes none of float32, int32, int24 or int16 samples");
  snd_pcm_hw_params_set_format(pcm_, hw, chosen->format);

  // The period first, then the buffer as a whole number of them: servers
  // such as JACK take only multiples of their own period, and a buffer
  // fixed first can leave no period that divides it.
  const double asked = std::isfinite(req.buffer_seconds) && req.buffer_seconds > 0 ? req.buffer_seconds : 2.0;
  snd_pcm_uframes_t buffer =
      static_cast<snd_pcm_uframes_t>(std::max(1.0, std::ceil(std::min(asked, 3600.0) * req.rate)));
  snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(1, std::min<snd_pcm_uframes_t>(req.rate / 10, buffer / 4));
  int dir = 0;
  snd_pcm_hw_params_set_periods_integer(pcm_, hw);
  snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, &dir);
  snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer);
  err = snd_pcm_hw_params(pcm_, hw);
  if (err < 0) throw CliError(what + ": refused the settings (" + AlsaText(err) + ")");
  snd_pcm_hw_params_get_buffer_size(hw, &buffer);
  snd_pcm_hw_params_get_period_size(hw, &period, &dir);

  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_sw_params_current(pcm_, sw);
  // Playback starts once a whole second (or the whole buffer) is queued, so
  // the second computed next has that long to be ready.
  if (playback) {
    snd_pcm_sw_params_set_start_threshold(pcm_, sw, std::min<snd_pcm_uframes_t>(buffer, req.rate));
  }
  snd_pcm_sw_params(pcm_, sw);

  format_ = chosen->format;
  format_name_ = chosen->name;
  channels_ = req.channels;
  buffer_frames_ = static_cast<int64_t>(buffer);
  period_frames_ = static_cast<int64_t>(period);
  period_seconds_ = static_cast<double>(period) / req.rate;
  moved_at_ns_ = SteadyNs();
}

SoundDevice::~SoundDevice() {
  if (!pcm_) return;
  QuietStandardError quiet;
  snd_pcm_close(pcm_);
}

void SoundDevice::Fail(const std::string& why) {
  if (failure_.empty()) failure_ = "--device " + name_ + ": " + why;
}

double SoundDevice::StallLimit() const {
  return std::max(flowing_ ? kStallSeconds : kStartSeconds, 4 * period_seconds_);
}

bool SoundDevice::Stalled() const { return static_cast<double>(SteadyNs() - moved_at_ns_) * 1e-9 > StallLimit(); }

void SoundDevice::Recover(long error, const char* what) {
  if (error == -EPIPE) {
    ++xruns_;
    if (snd_pcm_prepare(pcm_) < 0) Fail(std::string(what) + " failed after an underrun or overrun");
    return;
  }
  if (error == -ESTRPIPE) {
    // Suspended (the machine slept): resumed, or prepared again once the
    // device says it cannot resume; the stall clock bounds the wait.
    const int r = snd_pcm_resume(pcm_);
    if (r == -EAGAIN) return Wait(what);
    if (r < 0 && snd_pcm_prepare(pcm_) < 0) Fail(std::string(what) + " failed after a suspend");
    return;
  }
  if (error == -EAGAIN || error == -EINTR) return Wait(what);
  if (error == -ENODEV || error == -EBADFD || error == -ENOTTY || error == -EIO ||
      snd_pcm_state(pcm_) == SND_PCM_STATE_DISCONNECTED) {
    return Fail("the device went away while " + std::string(what) + " (" + AlsaText(static_cast<int>(error)) + ")");
  }
  Fail(std::string(what) + " failed (" + AlsaText(static_cast<int>(error)) + ")");
}

void SoundDevice::Wait(const char* what) {
  if (Stalled()) {
    const std::string seconds = std::to_string(static_cast<int>(std::ceil(StallLimit())));
    if (std::string(what) == "playing")
      Fail("took no frames for " + seconds + " s; the sound server may have stopped");
    else
      Fail("gave no frames for " + seconds + " s; the sound server may have stopped, or the source is idle");
    return;
  }
  waited_ = true;
  // A stream left prepared with a full buffer (below its start threshold)
  // would never make room.
  if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm_);
  pollfd fds[16];
  const int n = snd_pcm_poll_descriptors(pcm_, fds, 16);
  if (n <= 0) {
    usleep(kPollMillis * 1000 / 10);
    return;
  }
  if (poll(fds, static_cast<nfds_t>(n), kPollMillis) > 0) {
    unsigned short events = 0;
    snd_pcm_poll_descriptors_revents(pcm_, fds, static_cast<unsigned>(n), &events);
    // A hang-up or error on the device's descriptors: its state says which.
    if ((events & (POLLERR | POLLHUP | POLLNVAL)) && snd_pcm_state(pcm_) == SND_PCM_STATE_DISCONNECTED)
      Fail("the device went away while " + std::string(what));
  }
}

template <typename Piece>
int64_t SoundDevice::Transfer(int64_t count, bool through_interrupts, const char* what, Piece piece) {
  int64_t done = 0;
  // The time spent away from the device (computing, analysing) is not the
  // device's stall.
  moved_at_ns_ = SteadyNs();
  while (done < count && failure_.empty()) {
    if (PendingInterrupt() && !through_interrupts) break;
    switch (snd_pcm_state(pcm_)) {
      case SND_PCM_STATE_DISCONNECTED: Fail("the device went away while " + std::string(what)); continue;
      case SND_PCM_STATE_XRUN: Recover(-EPIPE, what); continue;
      case SND_PCM_STATE_SUSPENDED: Recover(-ESTRPIPE, what); continue;
      default: break;
    }
    const int64_t n = std::min(count - done, std::max<int64_t>(period_frames_, 1));
    const long moved = piece(done, n);
    if (moved < 0) {
      Recover(moved, what);
      continue;
    }
    if (moved == 0) {
      Wait(what);
      continue;
    }
    moved_at_ns_ = SteadyNs();
    flowing_ = flowing_ || waited_;
    done += moved;
  }
  return done;
}

int64_t SoundDevice::Write(const float* frames, int64_t count, bool through_interrupts) {
  const FormatRow& row = RowOf(format_);
  const double full = row.bits ? std::ldexp(1.0, row.bits) - 1.0 : 1.0;
  return Transfer(count, through_interrupts, "playing", [&](int64_t done, int64_t n) -> long {
    const size_t samples = static_cast<size_t>(n) * channels_;
    const float* src = frames + static_cast<size_t>(done) * channels_;
    const void* data = src;
    if (row.bits) {
      raw_.resize(samples * row.bytes);
      for (size_t i = 0; i < samples; ++i) {
        double v = src[i];
        // Clipping is counted before the device by the caller; NaN reads as
        // negative full scale.
        if (!(v >= -1.0 && v <= 1.0)) v = v > 0 ? 1.0 : -1.0;
        const uint32_t s = static_cast<uint32_t>(TruncToInt32(v * full));
        // Little-endian bytes of the sample, low bytes first.
        for (int b = 0; b < row.bytes; ++b) raw_[i * row.bytes + b] = static_cast<uint8_t>(s >> (8 * b));
      }
      data = raw_.data();
    }
    return snd_pcm_writei(pcm_, data, static_cast<snd_pcm_uframes_t>(n));
  });
}

int64_t SoundDevice::Read(float* frames, int64_t count) {
  const FormatRow& row = RowOf(format_);
  const double full = row.bits ? std::ldexp(1.0, row.bits) : 1.0;
  return Transfer(count, false, "capturing", [&](int64_t done, int64_t n) -> long {
    float* dst = frames + static_cast<size_t>(done) * channels_;
    if (row.bits) raw_.resize(static_cast<size_t>(n) * channels_ * row.bytes);
    const snd_pcm_sframes_t r = snd_pcm_readi(pcm_, row.bits ? static_cast<void*>(raw_.data()) : dst,
                                              static_cast<snd_pcm_uframes_t>(n));
    if (r > 0 && row.bits) {
      const size_t got = static_cast<size_t>(r) * channels_;
      for (size_t i = 0; i < got; ++i) {
        uint32_t s = 0;
        for (int b = 0; b < row.bytes; ++b) s |= static_cast<uint32_t>(raw_[i * row.bytes + b]) << (8 * b);
        // Sign-extend from the format's width (24-bit samples in 32-bit
        // containers carry their sign in bit 23).
        const int shift = 31 - row.bits;
        const int32_t v = static_cast<int32_t>(s << shift) >> shift;
        dst[i] = static_cast<float>(v / full);
      }
    }
    return r;
  });
}

int64_t SoundDevice::Rewind(int64_t keep, int64_t most) {
  if (!failure_.empty()) return 0;
  snd_pcm_sframes_t before = 0, after = 0;
  if (snd_pcm_delay(pcm_, &before) < 0) return 0;
  const int64_t can = std::min<int64_t>(std::min<int64_t>(snd_pcm_rewindable(pcm_), before) - keep, most);
  // A few periods are not worth the doubt: what is queued is played out.
  if (can <= 2 * period_frames_) return 0;
  const snd_pcm_sframes_t took = snd_pcm_rewind(pcm_, static_cast<snd_pcm_uframes_t>(can));
  if (took <= 0) return 0;
  // Frames truly taken back shorten the delay by as many (and the device
  // plays on meanwhile, shortening it more); a server that keeps them
  // reports the delay it had.
  if (snd_pcm_delay(pcm_, &after) == 0 && 2 * (before - after) >= took) return took;
  snd_pcm_forward(pcm_, static_cast<snd_pcm_uframes_t>(took));
  return 0;
}

void SoundDevice::Drain() {
  if (!failure_.empty()) return;
  // The queue may not have reached the start threshold yet.
  if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm_);
  // Waited out here, where a device that stops moving is noticed; the
  // drain that follows finds nothing left to wait for (and lets plugins
  // that hold frames back, such as the file plugin, write them).
  snd_pcm_sframes_t left = 0, last = -1;
  moved_at_ns_ = SteadyNs();
  while (snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING && snd_pcm_delay(pcm_, &left) == 0 && left > 0) {
    if (left != last) moved_at_ns_ = SteadyNs();
    last = left;
    if (Stalled()) {
      Fail("took no frames while playing out; the sound server may have stopped");
      snd_pcm_drop(pcm_);
      return;
    }
    usleep(static_cast<useconds_t>(std::clamp(1e6 * static_cast<double>(left) / (period_frames_ / period_seconds_),
                                              1000.0, 1e3 * kPollMillis)));
  }
  // On a sound server's plugin a delay of 0 means the last frames are in
  // the server's buffer, not yet heard: a server that mixes clients
  // asynchronously (JACK) plays a client's last buffer again if the client
  // leaves before its next cycle, which would repeat the fade's end as a
  // click. Staying two periods lets the server take silence from us first.
  // Hardware and the file plugin stop where the frames end.
  if (snd_pcm_type(pcm_) == SND_PCM_TYPE_IOPLUG && period_seconds_ > 0)
    usleep(static_cast<useconds_t>(1e6 * std::min(2 * period_seconds_, 0.25)));
  snd_pcm_nonblock(pcm_, 0);
  snd_pcm_drain(pcm_);
}

}  // namespace zelmor::cli
