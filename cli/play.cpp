// `zelmor play`: the host's loop against an output device.
#include "cli/play.h"

#include <stdint.h>
#include <stdio.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/alsa_device.h"
#include "cli/cli_error.h"
#include "cli/clip_report.h"
#include "cli/device_list.h"
#include "hostloop/host_loop.h"
#include "hostloop/live_settings.h"
#include "cli/output_file.h"
#include "cli/progress.h"
#include "hostloop/registry_access.h"

namespace zelmor::cli {
namespace {

// The stream as queued: every second computed so far, the last `kept` of
// them kept (enough to cover the device's buffer and one more), so that a
// fade can be written over queued frames the device lets us take back.
// Frames are addressed by number from the start of the run.
class Stream {
 public:
  Stream(HostLoop& loop, int64_t buffer_frames)
      : loop_(loop), rate_(loop.rate()), kept_(static_cast<size_t>(buffer_frames / rate_ + 2)) {}

  int64_t computed() const { return seconds_ * static_cast<int64_t>(rate_); }
  int64_t oldest() const { return std::max<int64_t>(0, seconds_ - Kept()) * rate_; }

  // Computes the next second; returns its frames.
  const std::vector<float>& Next() {
    loop_.NextSecond();
    std::vector<float>& frames = kept_[static_cast<size_t>(seconds_ % Kept())];
    loop_.Interleave(frames);
    ++seconds_;
    return frames;
  }
  // Frame `frame` of the stream (oldest() <= frame < computed()), channel c.
  float At(int64_t frame, int c) const {
    return kept_[static_cast<size_t>((frame / rate_) % Kept())][2 * static_cast<size_t>(frame % rate_) + c];
  }

 private:
  int64_t Kept() const { return static_cast<int64_t>(kept_.size()); }

  HostLoop& loop_;
  int32_t rate_;
  int64_t seconds_ = 0;
  std::vector<std::vector<float>> kept_;
};

std::string Seconds(double s) {
  char text[32];
  snprintf(text, sizeof text, "%.4f", s);
  return text;
}

// Time spent computing seconds, apart for seconds that rebuilt a channel
// (synthesis and the snapshot's writes) and steady ones.
struct Work {
  double total[2] = {0.0, 0.0}, most[2] = {0.0, 0.0};
  int64_t count[2] = {0, 0};
  void Add(bool rebuild, double seconds) {
    total[rebuild] += seconds;
    most[rebuild] = std::max(most[rebuild], seconds);
    ++count[rebuild];
  }
  std::string Text(bool rebuild) const {
    if (!count[rebuild]) return "";
    return std::string(rebuild ? "; with a rebuild" : "steady") + " mean " + Seconds(total[rebuild] / count[rebuild]) +
           " s, most " + Seconds(most[rebuild]) + " s (" + std::to_string(count[rebuild]) + " s)";
  }
};

// Picks up a change of the settings file between calls: the new settings
// must keep the output rate and give a usable period, or the copy goes back
// to what it held and the run plays on. Returns the note to print, if any.
std::string TakeChanges(LiveSettings& live, const LiveSettings::Look& look, HostLoop& loop, bool ramp,
                        int64_t second) {
  std::string note;
  if (!live.Refresh(look, &note)) return note;
  Rates rates;
  try {
    rates = ReadRates(ramp);
    if (rates.output_rate != loop.rate()) {
      throw CliError("settings: the output rate would change to " + std::to_string(rates.output_rate) +
                     " samples per second; restart play for that");
    }
  } catch (const CliError& e) {
    live.Revert();
    return std::string(e.what()) + "; playing on with the settings before";
  }
  const std::string which = loop.Detect();
  loop.UseRates(rates);
  if (which == "no channel") return "";
  return "at " + std::to_string(second) + " s: settings changed; changed: " + which;
}

// Looks at the user's settings file on a thread of its own, so that the loop
// that feeds the device never waits on that file (a slow or stuck file
// system, a file in use): each second the loop takes the look asked for
// before, if it is done, and asks for the next. A change is taken a second
// later than a look on the loop would take it; the sound never waits more
// than a few milliseconds of its queued seconds.
class SettingsReader {
 public:
  explicit SettingsReader(const LiveSettings& live) : state_(std::make_shared<State>()) {
    // The thread owns what it uses, so a read stuck in the file system can
    // be left behind at the end without holding the run.
    std::thread([state = state_, user = live.user(), settle = live.settle()] {
      std::unique_lock<std::mutex> hold(state->mutex);
      for (;;) {
        state->wake.wait(hold, [&] { return state->stop || state->asked; });
        if (state->stop) break;
        state->asked = false;
        hold.unlock();
        LiveSettings::Look look = LiveSettings::LookAt(user, settle);
        hold.lock();
        state->latest = std::move(look);
        state->in_flight = false;
        state->wake.notify_all();
      }
    }).detach();
  }
  ~SettingsReader() {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->stop = true;
    state_->wake.notify_all();
  }
  SettingsReader(const SettingsReader&) = delete;
  SettingsReader& operator=(const SettingsReader&) = delete;

  // The look asked for last time, if it is done within a few
  // milliseconds (a look takes microseconds: the wait matters only to a
  // device that takes a second in less time than that, and a stuck file
  // costs no more than the wait); the next one is asked for.
  std::optional<LiveSettings::Look> Take() {
    std::unique_lock<std::mutex> hold(state_->mutex);
    if (state_->in_flight) state_->wake.wait_for(hold, kLongestWait, [&] { return !state_->in_flight; });
    std::optional<LiveSettings::Look> look = std::move(state_->latest);
    state_->latest.reset();
    state_->asked = true;
    state_->in_flight = true;
    state_->wake.notify_all();
    return look;
  }

 private:
  static constexpr std::chrono::milliseconds kLongestWait{10};
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::optional<LiveSettings::Look> latest;
    bool stop = false, asked = false, in_flight = false;
  };
  std::shared_ptr<State> state_;
};

// Carries the snapshots back into the user's file on a thread of its own: a
// wait for another process's lock on that file must not stop the sound.
// Only the latest snapshot matters, so a newer one replaces one not yet
// carried.
class SnapshotCarrier {
 public:
  explicit SnapshotCarrier(const LiveSettings& live) : live_(live), thread_([this] { Run(); }) {}
  ~SnapshotCarrier() { Finish(); }
  SnapshotCarrier(const SnapshotCarrier&) = delete;
  SnapshotCarrier& operator=(const SnapshotCarrier&) = delete;

  void Post(std::vector<regfile::Value> values) {
    std::lock_guard<std::mutex> hold(mutex_);
    pending_ = std::move(values);
    wake_.notify_all();
  }
  // The failure of a carry-back, once per run; empty otherwise.
  std::string TakeFailure() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (failure_.empty() || told_) return "";
    told_ = true;
    return failure_;
  }
  bool Failed() {
    std::lock_guard<std::mutex> hold(mutex_);
    return !failure_.empty();
  }
  // Lets the last snapshot land. An interrupt ends a wait for the lock: the
  // signal may have reached the other thread, so it is sent on to the
  // carrier's until the wait gives up.
  void Finish() {
    std::unique_lock<std::mutex> hold(mutex_);
    stop_ = true;
    wake_.notify_all();
    while (!done_) {
      wake_.wait_for(hold, std::chrono::milliseconds(20));
      if (const int sig = PendingInterrupt(); sig && !done_)
        pthread_kill(thread_.native_handle(), sig);
    }
    hold.unlock();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      wake_.wait(hold, [&] { return pending_ || stop_; });
      if (!pending_ || PendingInterrupt()) break;
      const std::vector<regfile::Value> values = std::move(*pending_);
      pending_.reset();
      hold.unlock();
      std::string error;
      const bool stored = live_.CarryBack(values, &error);
      hold.lock();
      if (!stored && !PendingInterrupt() && failure_.empty()) failure_ = error;
    }
    done_ = true;
    wake_.notify_all();
  }

  const LiveSettings& live_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::vector<regfile::Value>> pending_;
  std::string failure_;
  bool told_ = false, stop_ = false, done_ = false;
  std::thread thread_;  // last: it starts once the rest is in place
};

void Announce(const PlayOptions& o, const Rates& rates, const SoundDevice& dev) {
  const int32_t rate = rates.output_rate;
  printf("playing on %s: 2 channels, %s, %d samples per second, %s s of buffer; %s\n", o.device.c_str(),
         dev.format_name().c_str(), rate, Seconds(static_cast<double>(dev.buffer_frames()) / rate).c_str(),
         o.seconds ? ("for " + std::to_string(o.seconds) + " s").c_str() : "Ctrl-C ends");
  printf("fundamental %g Hz, period %d samples, %s rebuilds\n", rates.fundamental, rates.period,
         o.ramp ? "ramp" : "immediate");
  if (dev.buffer_frames() < rate) {
    fprintf(stderr, "zelmor: the device buffer holds less than a second; a slow rebuild may underrun\n");
  }
  fflush(stdout);
}

// The end of every run: the stream from frame `from` on, faded out over
// `fade` frames, then played out.
void FadeOut(SoundDevice& dev, Stream& stream, int64_t from, int32_t fade, ClipMeter& meter) {
  while (stream.computed() < from + fade) stream.Next();
  std::vector<float> tail(2 * static_cast<size_t>(fade));
  for (int32_t k = 0; k < fade; ++k) {
    const double factor = static_cast<double>(fade - k) / static_cast<double>(fade);
    for (int c = 0; c < 2; ++c) {
      tail[2 * static_cast<size_t>(k) + c] = static_cast<float>(static_cast<double>(stream.At(from + k, c)) * factor);
    }
  }
  meter.Add(tail.data(), fade);
  dev.Write(tail.data(), fade, true);
  dev.Drain();
}

}  // namespace

int32_t EndFadeFrames(int32_t rate) { return std::max(1, rate / 20); }

void StoreSignal(const SignalRequest& signal, bool ramp) {
  const regfile::Document doc = LoadRegistry();
  const int32_t synhro = ReadInt(doc, kDacKeyPath, u"Synhro", u"0");
  // The output rate bounds the frequency; settings that give none yet are
  // refused by play itself, after the signal is stored.
  int32_t rate = 0;
  try {
    rate = ReadRates(ramp).output_rate;
  } catch (const CliError&) {
  }
  const std::vector<SignalSetting> settings = SignalSettings(signal, rate, synhro);
  std::vector<Assignment> assignments;
  for (const SignalSetting& s : settings) assignments.push_back(ParseAssignment(s.name + "=" + s.text, "--channel"));
  StoreAssignments(assignments);
  printf("%s; stored in %s\n", SignalSummary(signal, settings).c_str(), RegistryPath().c_str());
}

int RunPlay(const PlayOptions& o) {
  if (o.list_devices) return ListDevices(stdout);
  if (o.signal.given()) StoreSignal(o.signal, o.ramp);
  if (o.seconds < 0 || o.seconds > 86400 * 366) throw CliError("--seconds: must be 0 (until Ctrl-C) to 31622400");
  if (!(o.buffer >= 0.05 && o.buffer <= 10.0)) throw CliError("--buffer: must be 0.05 to 10 seconds");
  const std::string user = RegistryPath();
  LiveSettings live("playing on");
  RefuseSilence(LoadRegistry(), user);
  if (!live.folder_note().empty()) fprintf(stderr, "zelmor: %s\n", live.folder_note().c_str());
  Rates rates = ReadRates(o.ramp);
  const int32_t rate = rates.output_rate;
  HostLoop loop(rates, o.ramp, {0.0});
  SoundDevice dev({o.device, Direction::kPlayback, rate, 2, o.buffer});
  Announce(o, rates, dev);

  Stream stream(loop, dev.buffer_frames());
  ClipMeter meter(2);
  Work work;
  int64_t queued = 0;  // frames handed to the device
  int64_t xruns_told = 0;
  std::string last_note;
  std::optional<Progress> progress;
  if (o.seconds) progress.emplace("play", o.seconds, "s");
  // Interrupts are only noted: the run ends with a fade at a point of its
  // choosing, and the settings copy is never left half written.
  DeferInterrupts defer;
  SnapshotCarrier carrier(live);
  SettingsReader reader(live);
  bool failed = false;
  auto fail_once = [&](const std::string& text) {
    if (!failed) fprintf(stderr, "zelmor: %s; playing on\n", text.c_str());
    failed = true;
  };
  for (int64_t second = 0; !o.seconds || second < o.seconds; ++second) {
    if (PendingInterrupt()) break;
    const auto begin = std::chrono::steady_clock::now();
    const std::optional<LiveSettings::Look> look = reader.Take();
    const std::string note = look ? TakeChanges(live, *look, loop, o.ramp, second) : last_note;
    const bool snapshot = loop.Rebuilding() || second == 0;
    const std::vector<float>& frames = stream.Next();
    if (snapshot && !loop.Rebuilding()) {
      if (!loop.CheckSnapshot())
        fail_once(live.copy() + ": the library could not store its snapshot of the settings");
      carrier.Post(live.Snapshot());
    }
    if (const std::string f = carrier.TakeFailure(); !f.empty())
      fail_once(f + "; the snapshot of the settings was not stored");
    work.Add(snapshot, std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (!note.empty() && note != last_note) {
      if (progress) progress->Done();
      printf("%s\n", note.c_str());
      fflush(stdout);
    }
    last_note = note;
    const int64_t written = dev.Write(frames.data(), rate);
    // Measured before the device converts it: a converting device clips
    // what lies beyond full scale and says nothing.
    meter.Add(frames.data(), written);
    if (const std::string clip = meter.TakeSpan("at " + std::to_string(second) + " to " +
                                                std::to_string(second + 1) + " s");
        !clip.empty()) {
      if (progress) progress->Done();
      fprintf(stderr, "zelmor: %s\n", clip.c_str());
    }
    queued += written;
    if (!dev.failure().empty()) break;
    if (dev.xruns() != xruns_told) {
      xruns_told = dev.xruns();
      fprintf(stderr, "zelmor: underrun at %s s (%lld so far)\n", Seconds(static_cast<double>(queued) / rate).c_str(),
              static_cast<long long>(xruns_told));
    }
    if (progress) progress->Update(second + 1);
  }
  if (progress) progress->Done();

  // A device gone or stuck takes no fade: the run ends with its reason,
  // once the last snapshot has landed and the working copy is removed.
  if (!dev.failure().empty()) {
    carrier.Finish();
    if (progress) progress->Done();
    printf("stopped after %s s: the device failed; underruns: %lld\n",
           Seconds(static_cast<double>(queued) / rate).c_str(), static_cast<long long>(dev.xruns()));
    fflush(stdout);
    throw CliError(dev.failure());
  }

  // The end: take back what the device allows (and truly gives back), then
  // fade the stream out from the frame the listener would hear next.
  const bool interrupted = PendingInterrupt() != 0;
  const int64_t back = interrupted ? dev.Rewind(EndFadeFrames(rate), queued - stream.oldest()) : 0;
  const int64_t from = queued - back;
  const int32_t fade = EndFadeFrames(rate);
  FadeOut(dev, stream, from, fade, meter);
  carrier.Finish();
  if (const std::string f = carrier.TakeFailure(); !f.empty()) {
    if (!failed)
      fprintf(stderr, "zelmor: %s; the snapshot of the settings was not stored\n", f.c_str());
    failed = true;
  }

  const double played = static_cast<double>(from) / rate;
  printf("%s %s s, then a fade-out over %d samples; underruns: %lld", interrupted ? "interrupted after" : "played",
         Seconds(played).c_str(), fade, static_cast<long long>(dev.xruns()));
  if (back) printf("; %lld queued frames taken back for the fade", static_cast<long long>(back));
  if (meter.total()) printf("; %s", meter.Summary().c_str());
  printf("\n");
  if (work.count[0] + work.count[1]) printf("work per second: %s%s\n", work.Text(false).c_str(), work.Text(true).c_str());
  fflush(stdout);
  if (!dev.failure().empty()) throw CliError(dev.failure());
  // Ended by a signal: the caller ends the process by it, as the shell
  // expects of an interrupted command, once the working copy is gone.
  if (const int sig = PendingInterrupt()) throw Interrupted(sig);
  // Played to the end; the settings file does not hold what it should.
  return failed ? kExitFailure : 0;
}

}  // namespace zelmor::cli
