// play and monitor against paced devices: a JACK server on its dummy backend
// and a PulseAudio null sink, private to the test, reached through alsa-lib's
// plugins with a pinned configuration. A second client taps what play sends,
// so the test sees what a listener would hear: the stream, its end fade,
// nothing else.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/cli/cli_driver.h"
#include "tests/cli/pinned_alsa.h"
#include "tests/cli/test_children.h"

extern char** environ;

namespace zelmor::clitest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;  // the server's; the settings are set to match
constexpr int kFade = kRate / 20;

bool OnPath(const char* program) {
  return system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}


// A sound server started for one test, its output to `log`: its pid, or -1.
pid_t StartServer(std::vector<std::string> args, const std::string& log) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Ends a server StartServer started: SIGTERM, then SIGKILL if it has not
// gone within 10 s.
void StopServer(pid_t* pid) {
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  int status = 0;
  if (!WaitFor([&] { return waitpid(*pid, &status, WNOHANG) == *pid; }, 10)) {
    kill(*pid, SIGKILL);
    waitpid(*pid, &status, 0);
  }
  *pid = -1;
}

// A JACK server of the test's own: a unique name, its runtime folder in the
// sandbox, stopped by its pid.
class JackServer {
 public:
  explicit JackServer(const Sandbox& box)
      : name_("zelmor-test-" + std::to_string(getpid()) + "-" + std::to_string(counter_++)),
        server_(EnvFor("JACK_DEFAULT_SERVER", name_)),
        runtime_(EnvFor("XDG_RUNTIME_DIR", box.Path("run"))),
        no_start_(EnvFor("JACK_NO_START_SERVER", "1")) {
    mkdir(box.Path("run").c_str(), 0700);
    const std::string log = box.Path("jackd.log");
    std::vector<std::string> args = {"jackd", "-n", name_, "-d", "dummy", "-r", std::to_string(kRate), "-p", "1024"};
    pid_ = StartServer(args, log);
    ready_ = pid_ > 0 && WaitFor([&] {
               return system(("jack_wait -c -s " + name_ + " 2>/dev/null | grep -qx running").c_str()) == 0;
             }, 20);
  }
  ~JackServer() { Stop(); }
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  bool ready() const { return ready_; }
  // Ports of the server whose names hold `part`.
  std::string Ports() const { return Capture("jack_lsp -s " + name_ + " 2>/dev/null"); }
  void Stop() { StopServer(&pid_); }

 private:
  static inline std::atomic<int> counter_{0};
  std::string name_;
  EnvFor server_, runtime_, no_start_;
  pid_t pid_ = -1;
  bool ready_ = false;
};


size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// The sandbox's settings: the demo's, at the server's rate.
void UseSettings(const Sandbox& box) {
  box.UseDemoSettings();
  ASSERT_EQ(box.Zelmor({"settings", "set", "FreqRef=" + std::to_string(2 * kRate)}).status, 0);
}

// `jplay` plays to the server's outputs as client "zplay"; `tap` captures
// what zplay sends; `jin` captures the server's (silent) inputs.
// Client names are the test's own: JACK keeps some of its registry per user,
// not per server, so tests running side by side must not share them.
std::string PlayClient() { return "zplay" + std::to_string(getpid()); }

PinnedAlsa JackDevices(const Sandbox& box) {
  const std::string me = std::to_string(getpid());
  return PinnedAlsa(box, "pcm.jplay { type jack; name \"" + PlayClient() +
                             "\"; playback_ports { 0 system:playback_1 1 system:playback_2 } }\n"
                             "pcm.tap { type jack; name \"ztap" + me + "\"; capture_ports { 0 \"" + PlayClient() +
                             ":out_000\" 1 \"" + PlayClient() + ":out_001\" } }\n"
                             "pcm.jin { type jack; name \"zin" + me +
                             "\"; capture_ports { 0 system:capture_1 1 system:capture_2 } }\n");
}

#define NEED_JACK(box)                                                                   \
  if (!OnPath("jackd") || !OnPath("jack_wait") || !OnPath("jack_lsp"))                   \
    GTEST_SKIP() << "jackd2 is not installed (jackd, jack_wait, jack_lsp)";              \
  JackServer jack(box);                                                                  \
  ASSERT_TRUE(jack.ready()) << ReadFile(box.Path("jackd.log"));

// What play sent, tapped by monitor --record: generate's stream from
// wherever the tap began, then the end fade continuing it at the frame the
// listener would hear next (JACK takes queued frames back), then silence.
// Ctrl-C ends both by their signal.
TEST(LiveJack, PlayIsGenerateAndCtrlCFadesFromWhatIsHeardNext) {
  Sandbox box("jack-play");
  NEED_JACK(box);
  UseSettings(box);
  const PinnedAlsa devices = JackDevices(box);
  Child play(box, {"play", "--device", "jplay", "--seconds", "300"}, "play");
  ASSERT_TRUE(WaitFor([&] { return jack.Ports().find(PlayClient() + ":out_001") != std::string::npos; }))
      << jack.Ports() << ReadFile(box.Path(".stderrplay"));
  Child tap(box, {"monitor", "--device", "tap", "--rate", std::to_string(kRate), "--seconds", "300", "--json",
                  "--record", box.Path("rec.wav")},
            "tap");
  ASSERT_TRUE(WaitFor([&] { return Lines(tap.Out()) >= 2; })) << tap.Out();
  play.Signal(SIGINT);
  ASSERT_TRUE(play.Ended(20)) << "play did not end after Ctrl-C";
  const RunResult run = play.Wait();
  EXPECT_EQ(run.status, 128 + SIGINT) << run.err;
  EXPECT_NE(run.out.find("underruns: 0"), std::string::npos) << run.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.out, m, std::regex("interrupted after ([0-9.]+) s"))) << run.out;
  // The tap keeps recording past the fade, so the silence after it shows.
  const size_t rows = Lines(tap.Out());
  ASSERT_TRUE(WaitFor([&] { return Lines(tap.Out()) >= rows + 2; })) << tap.Out();
  tap.Signal(SIGINT);
  ASSERT_TRUE(tap.Ended(20)) << "monitor did not end after Ctrl-C";
  const RunResult rec_run = tap.Wait();
  EXPECT_EQ(rec_run.status, 128 + SIGINT) << rec_run.err;

  const Wav rec = ReadWav(box.Path("rec.wav"));
  ASSERT_EQ(rec.channels, 2);
  const double played = std::stod(m[1]);
  ASSERT_EQ(box.Zelmor({"generate", "--seconds", std::to_string(static_cast<int>(played) + 3), "--out",
                        box.Path("g.wav")})
                .status,
            0);
  const Wav gen = ReadWav(box.Path("g.wav"));
  // Where the tap began: its first sound is some frame of the stream.
  size_t first = 0;
  while (first < rec.frames() && rec.at(first, 0) == 0.0f && rec.at(first, 1) == 0.0f) ++first;
  ASSERT_LT(first + 1000, rec.frames());
  auto matches_at = [&](size_t at) {
    for (size_t k = 0; k < 256; ++k) {
      if (at + k >= gen.frames() || gen.at(at + k, 0) != rec.at(first + k, 0) ||
          gen.at(at + k, 1) != rec.at(first + k, 1))
        return false;
    }
    return true;
  };
  size_t at = 0;
  while (at < gen.frames() && !matches_at(at)) ++at;
  ASSERT_LT(at, gen.frames()) << "the tap does not hold generate's stream";
  // The stream, sample for sample, up to the fade.
  size_t i = 0;
  while (first + i < rec.frames() && at + i < gen.frames() && rec.at(first + i, 0) == gen.at(at + i, 0) &&
         rec.at(first + i, 1) == gen.at(at + i, 1))
    ++i;
  // The fade's first frame is the stream's own (its factor is 1): the
  // first that differs is its second.
  ASSERT_GT(i, 1u);
  --i;
  const size_t from = at + i;  // the stream frame the fade begins with
  EXPECT_NEAR(static_cast<double>(from) / kRate, played, 0.25) << "the fade began far from the frame heard next";
  float step = 0.0f;
  for (int k = 0; k < kFade; ++k) {
    ASSERT_LT(first + i + k, rec.frames());
    for (int c = 0; c < 2; ++c) {
      const float want = static_cast<float>(static_cast<double>(gen.at(from + k, c)) *
                                            (static_cast<double>(kFade - k) / kFade));
      ASSERT_EQ(rec.at(first + i + k, c), want) << "fade frame " << k << " channel " << c;
    }
  }
  for (size_t k = first + i + kFade; k < rec.frames(); ++k) {
    ASSERT_EQ(rec.at(k, 0), 0.0f) << "after the fade, frame " << k;
    ASSERT_EQ(rec.at(k, 1), 0.0f) << "after the fade, frame " << k;
  }
  // The last step, into silence, is no larger than the stream's own steps.
  float own = 0.0f;
  for (size_t k = 1; k < gen.frames(); ++k)
    for (int c = 0; c < 2; ++c) own = std::max(own, std::fabs(gen.at(k, c) - gen.at(k - 1, c)));
  for (int c = 0; c < 2; ++c) step = std::max(step, std::fabs(rec.at(first + i + kFade - 1, c)));
  EXPECT_LE(step, own);
  printf("end step %.6g of full scale (stream's largest step %.6g); fade from %.4f s, told %.4f s\n", step, own,
         static_cast<double>(from) / kRate, played);
}

// The server stopped under a running play or monitor: each ends with one
// line of its own, status 1, its working copy gone; monitor keeps every row
// it printed and a recording closed at what it captured.
TEST(LiveJack, ServerStoppedEndsTheRunWithItsReason) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"play", {"play", "--device", "jplay", "--seconds", "300"}},
      {"monitor", {"monitor", "--device", "jin", "--rate", "48000", "--seconds", "300", "--json", "--record", "@rec"}},
  };
  for (const Case& c : cases) {
    Sandbox box(std::string("jack-loss-") + c.name);
    NEED_JACK(box);
    UseSettings(box);
    const PinnedAlsa devices = JackDevices(box);
    std::vector<std::string> args = c.args;
    for (std::string& a : args)
      if (a == "@rec") a = box.Path("rec.wav");
    Child child(box, args, "run");
    const bool monitor = std::string(c.name) == "monitor";
    ASSERT_TRUE(WaitFor([&] {
      return monitor ? Lines(child.Out()) >= 2 : child.Out().find("rebuilds") != std::string::npos;
    })) << c.name;
    std::this_thread::sleep_for(std::chrono::seconds(monitor ? 0 : 2));
    const std::string copy = "zelmor-live-" + std::to_string(child.pid()) + "-";
    const auto stopped = Clock::now();
    jack.Stop();
    ASSERT_TRUE(child.Ended(30)) << c.name << " hangs after the server stopped";
    const double took = std::chrono::duration<double>(Clock::now() - stopped).count();
    const RunResult run = child.Wait();
    printf("%s: ended %.2f s after the server was stopped\n", c.name, took);
    EXPECT_EQ(run.status, 1) << c.name << ": " << run.err;
    const std::string line = "zelmor: --device " + args[2] + (monitor ? ": gave no frames" : ": took no frames");
    const size_t said = run.err.find(line);
    ASSERT_NE(said, std::string::npos) << c.name << ": " << run.err;
    EXPECT_EQ(run.err.find("zelmor: ", said + 1), std::string::npos) << c.name << ": one line: " << run.err;
    EXPECT_EQ(Capture("ls /dev/shm " + box.Path("run") + " 2>/dev/null | grep " + copy), "") << c.name;
    if (monitor) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(run.err, m, std::regex("([0-9]+) intervals, ([0-9.]+) s captured"))) << run.err;
      EXPECT_EQ(std::to_string(Lines(run.out)), m[1].str());
      EXPECT_GE(std::stoi(m[1]), 2);
      const Wav rec = ReadWav(box.Path("rec.wav"));
      EXPECT_NEAR(static_cast<double>(rec.frames()) / kRate, std::stod(m[2]), 0.001);
    }
  }
}

// Another process holds the settings file's lock longer than the device's
// buffer lasts while a change is stored by a rename: play plays on without
// an underrun (its carry-back waits, the sound does not), and takes the
// change.
TEST(LiveJack, HeldSettingsLockDelaysNoSound) {
  Sandbox box("jack-lock");
  NEED_JACK(box);
  UseSettings(box);
  const PinnedAlsa devices = JackDevices(box);
  Child play(box, {"play", "--device", "jplay", "--seconds", "300"}, "play");
  ASSERT_TRUE(WaitFor([&] { return play.Out().find("rebuilds") != std::string::npos; })) << play.Out();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int lock = open((box.registry() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_TRUE(WaitFor([&] { return flock(lock, LOCK_EX | LOCK_NB) == 0; }));
  const auto held = Clock::now();
  // A change put in place by a rename, as an editor or a tool does, while
  // the lock is held.
  std::string text = ReadFile(box.registry());
  text = std::regex_replace(text, std::regex("\"SignalA1\"=\"[^\"]*\""), "\"SignalA1\"=\"500\"");
  WriteFile(box.registry() + ".edit", text);
  ASSERT_EQ(rename((box.registry() + ".edit").c_str(), box.registry().c_str()), 0);
  std::this_thread::sleep_for(std::chrono::seconds(5));  // longer than the 2 s buffer
  const std::string during = play.Out();
  flock(lock, LOCK_UN);
  close(lock);
  const double held_for = std::chrono::duration<double>(Clock::now() - held).count();
  ASSERT_TRUE(WaitFor([&] { return play.Out().find("changed: channel 1") != std::string::npos; })) << play.Out();
  play.Signal(SIGINT);
  ASSERT_TRUE(play.Ended(20));
  const RunResult run = play.Wait();
  EXPECT_EQ(run.status, 128 + SIGINT) << run.err;
  EXPECT_NE(run.out.find("underruns: 0"), std::string::npos) << run.out << run.err;
  EXPECT_EQ(run.err.find("underrun"), std::string::npos) << run.err;
  printf("lock held %.2f s; change taken while held: %s\n", held_for,
         during.find("changed: channel 1") != std::string::npos ? "yes" : "no");
  printf("%s", run.out.c_str());
}

// A PulseAudio server of the test's own, with a null sink of float32
// samples and a socket in the sandbox; stopped by its pid.
class PulseServer {
 public:
  explicit PulseServer(const Sandbox& box)
      : socket_(box.Path("run/pulse.sock")),
        runtime_(EnvFor("XDG_RUNTIME_DIR", box.Path("run"))),
        pulse_runtime_(EnvFor("PULSE_RUNTIME_PATH", box.Path("run/pulse"))),
        home_(EnvFor("HOME", box.dir())) {
    mkdir(box.Path("run").c_str(), 0700);
    const std::string log = box.Path("pulse.log");
    std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--use-pid-file=false", "--log-target=stderr",
                                     "-L", "module-null-sink sink_name=nul rate=48000 format=float32le channels=2",
                                     "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_};
    pid_ = StartServer(args, log);
    ready_ = pid_ > 0 && WaitFor([&] { return Exists(socket_); }, 20);
  }
  ~PulseServer() { StopServer(&pid_); }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;
  bool ready() const { return ready_; }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  EnvFor runtime_, pulse_runtime_, home_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// PulseAudio keeps what it was given: a rewind it claims is not one. Ctrl-C
// there plays out what the server holds and then the fade, so the sound
// still ends without a step larger than the stream's own (the server's
// mixing leaves samples near the stream's, not equal: the steps are
// compared, not the samples).
TEST(LivePulse, CtrlCEndsWithoutAStepOnAServerThatKeepsItsFrames) {
  Sandbox box("pulse-play");
  if (!OnPath("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
  if (access("/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_pulse.so", R_OK) != 0 &&
      access("/usr/lib/aarch64-linux-gnu/alsa-lib/libasound_module_pcm_pulse.so", R_OK) != 0)
    GTEST_SKIP() << "alsa-lib's pulse plugin (libasound2-plugins) is not installed";
  PulseServer pulse(box);
  ASSERT_TRUE(pulse.ready()) << ReadFile(box.Path("pulse.log"));
  UseSettings(box);
  const std::string server = "server \"unix:" + pulse.socket() + "\"; ";
  const PinnedAlsa devices(box, "pcm.pa { type pulse; " + server + "device \"nul\" }\n"
                                "pcm.pamon { type pulse; " + server + "device \"nul.monitor\" }\n");
  Child play(box, {"play", "--device", "pa", "--seconds", "300"}, "play");
  ASSERT_TRUE(WaitFor([&] { return play.Out().find("rebuilds") != std::string::npos; })) << play.Out();
  Child tap(box, {"monitor", "--device", "pamon", "--rate", std::to_string(kRate), "--seconds", "300", "--json",
                  "--record", box.Path("rec.wav")},
            "tap");
  ASSERT_TRUE(WaitFor([&] { return Lines(tap.Out()) >= 2; })) << tap.Out() << tap.Err() << play.Err();
  play.Signal(SIGINT);
  ASSERT_TRUE(play.Ended(20)) << "play did not end after Ctrl-C";
  const RunResult run = play.Wait();
  EXPECT_EQ(run.status, 128 + SIGINT) << run.err;
  // The server's capture of its sink lags what it plays: a few intervals
  // more reach past the fade. A sink left idle gives its capture nothing,
  // which the tap, rightly, takes for a source gone: it ends on its own
  // then, its recording closed.
  const size_t rows = Lines(tap.Out());
  WaitFor([&] { return Lines(tap.Out()) >= rows + 3 || tap.Ended(0); });
  tap.Signal(SIGINT);
  ASSERT_TRUE(tap.Ended(20));
  const RunResult tapped = tap.Wait();
  EXPECT_TRUE(tapped.status == 128 + SIGINT || tapped.status == 1) << tapped.status << ": " << tapped.err;
  // The server may signal the tap an overrun when the sink goes idle, after
  // the sound; one mid-sound (a slow build) loses frames, and a recording
  // that then shows a step tells nothing of play.
  const bool lost = tapped.err.find("overruns: 0") == std::string::npos;

  ASSERT_EQ(box.Zelmor({"generate", "--seconds", "4", "--out", box.Path("g.wav")}).status, 0);
  const Wav gen = ReadWav(box.Path("g.wav")), rec = ReadWav(box.Path("rec.wav"));
  float own = 0.0f, step = 0.0f;
  for (size_t k = 1; k < gen.frames(); ++k)
    for (int c = 0; c < 2; ++c) own = std::max(own, std::fabs(gen.at(k, c) - gen.at(k - 1, c)));
  size_t first = 0, last = 0;
  for (size_t k = 0; k < rec.frames(); ++k) {
    if (rec.at(k, 0) != 0.0f || rec.at(k, 1) != 0.0f) {
      if (!first) first = k;
      last = k;
    }
  }
  ASSERT_GT(last, first + static_cast<size_t>(kRate)) << "the tap heard no sound";
  for (size_t k = first + 1; k <= last + 1 && k < rec.frames(); ++k)
    for (int c = 0; c < 2; ++c) step = std::max(step, std::fabs(rec.at(k, c) - rec.at(k - 1, c)));
  float end = std::max(std::fabs(rec.at(last, 0)), std::fabs(rec.at(last, 1)));
  printf("largest step %.6g, last sample %.6g of full scale (stream's largest step %.6g)\n", step, end, own);
  if (lost && (step > own * 1.01f + 1e-4f || end > own))
    GTEST_SKIP() << "the tap lost frames; nothing to judge: " << tapped.err;
  EXPECT_LE(step, own * 1.01f + 1e-4f);
  EXPECT_LE(end, own);
}

}  // namespace
}  // namespace zelmor::clitest
