// play and monitor without a sound card: alsa-lib's own file plugin (over
// its null device) writes what is played to a raw file, and feeds a raw file
// to a capture. The devices are pinned (pinned_alsa.h): a machine's rate
// converters or sound server plugins change nothing. What play writes must be generate's stream sample for sample,
// settings changes and fades included, followed by the end fade.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "tests/cli/cli_driver.h"
#include "tests/cli/pinned_alsa.h"
#include "tests/cli/test_children.h"

namespace zelmor::clitest {
namespace {

constexpr int kRate = 51200;  // the demo settings' output rate
constexpr int kFade = kRate / 20;

// The rate plugin's converter is named: left to the defaults, an installed
// converter plugin widens the rates it takes.
PinnedAlsa WriteDevices(const Sandbox& box) {
  const std::string played = box.Path("played.raw");
  return PinnedAlsa(box,
            "pcm.tofile { type file; slave.pcm \"null\"; file \"" + played + "\"; format \"raw\" }\n"
            "pcm.int32 { type linear; slave { pcm \"tofile\"; format S32_LE } }\n"
            "pcm.limited { type rate; converter \"linear\"; slave { pcm \"tofile\"; rate 48000 } }\n"
            "pcm.fed { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" +
                box.Path("fed.raw") + "\"; format \"raw\" }\n"
            // Integers only: a file plugin over a null device that takes them.
            "pcm.intnull { type linear; slave { pcm \"null\"; format S16_LE } }\n"
            "pcm.fedint { type file; slave.pcm \"intnull\"; file \"/dev/null\"; infile \"" +
                box.Path("fed.raw") + "\"; format \"raw\" }\n"
            // Two channels exactly: a multi device binds that many.
            "pcm.two { type multi; slaves.a { pcm \"null\"; channels 2 } "
            "bindings.0 { slave a; channel 0 } bindings.1 { slave a; channel 1 } }\n");
}

template <typename T>
std::vector<T> ReadRaw(const std::string& path) {
  const std::string bytes = ReadFile(path);
  std::vector<T> v(bytes.size() / sizeof(T));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// A run held stopped and let go in bursts must not reach its end in one of
// them: an unpaced play covers hundreds of seconds in the moments a loaded
// machine takes to deliver the stop. Stopped between bursts, it writes
// little all the same.
constexpr const char* kHeldSeconds = "86400";

// Holds the children stopped at a moment none of them holds the settings'
// lock (a carry-back may be under way), so a write from the test neither
// waits for a stopped player nor is put back by a rename begun before it.
bool StopOutsideTheLock(std::initializer_list<const Child*> children, const std::string& registry) {
  return WaitFor([&] {
    for (const Child* c : children) StopNow(c->pid());
    const int fd = open((registry + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) close(fd);
    if (!free) {
      for (const Child* c : children) c->Signal(SIGCONT);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return free;
  });
}

// generate's stream for the demo settings, from a fresh copy of them.
Wav Generated(const Sandbox& box, int seconds, const std::vector<std::string>& extra) {
  box.UseDemoSettings();
  std::vector<std::string> args = {"generate", "--seconds", std::to_string(seconds), "--out", box.Path("g.wav")};
  args.insert(args.end(), extra.begin(), extra.end());
  const RunResult run = box.Zelmor(args);
  EXPECT_EQ(run.status, 0) << run.err;
  return ReadWav(box.Path("g.wav"));
}

// The end fade as play forms it, on generate's float32 frames.
float Faded(float sample, int k) {
  return static_cast<float>(static_cast<double>(sample) * (static_cast<double>(kFade - k) / kFade));
}

TEST(CliPlay, RefusesWhatTheDeviceCannotDo) {
  struct Case {
    const char* device;
    const char* freq_ref;  // the rate's numerator (the demo divides by 2); null: no settings
    const char* message;
  };
  const Case cases[] = {
      {"tofile", nullptr, "holds no generator settings; to start: zelmor settings import"},
      {"nosuch", "102400", "--device nosuch: cannot open it for playback"},
      // The rate plugin resamples only from 4000 to 768000.
      {"limited", "2000000", "--device limited: does not take 1000000 samples per second; it offers 4000 to 768000"},
  };
  for (const Case& c : cases) {
    Sandbox box("play-refused");
    const PinnedAlsa devices = WriteDevices(box);
    if (c.freq_ref) {
      box.UseDemoSettings();
      ASSERT_EQ(box.Zelmor({"settings", "set", std::string("FreqRef=") + c.freq_ref}).status, 0);
    }
    const RunResult run = box.Zelmor({"play", "--device", c.device, "--seconds", "1"});
    EXPECT_EQ(run.status, 1) << c.device;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // The command's own line, alone: alsa-lib's messages are not shown.
    EXPECT_EQ(run.err.rfind("zelmor: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(Exists(box.Path("played.raw"))) << c.device;
  }
}

// alsa-lib's own messages, asked for, come before the command's line.
TEST(CliPlay, ShowsAlsaMessagesWhenAsked) {
  Sandbox box("play-alsa-messages");
  box.UseDemoSettings();
  const PinnedAlsa devices = WriteDevices(box);
  setenv("ZELMOR_ALSA_MESSAGES", "1", 1);
  const RunResult run = box.Zelmor({"play", "--device", "nosuch", "--seconds", "1"});
  unsetenv("ZELMOR_ALSA_MESSAGES");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("alsa-lib ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("nosuch"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("zelmor: --device nosuch: cannot open it for playback"), std::string::npos) << run.err;
}

// play runs until interrupted; a setting is stored from outside part way.
// Whatever second play took the change up at, generate with --change-at at
// that second gives the same samples, up to where the end fade begins.
class PlayChange : public ::testing::TestWithParam<bool> {};

TEST_P(PlayChange, EqualsGenerateThenFadesOutOnInterrupt) {
  const bool ramp = GetParam();
  Sandbox box("play-change");
  box.UseDemoSettings();
  const PinnedAlsa devices = WriteDevices(box);
  const std::string played = box.Path("played.raw");
  // Held stopped and let go in bursts: the null device does not pace, so a
  // free play could reach any bound before a loaded machine sees the change.
  std::vector<std::string> args = {"play", "--device", "tofile", "--seconds", kHeldSeconds};
  if (ramp) args.push_back("--ramp");
  Child play(box, args, "play");
  play.Signal(SIGSTOP);
  const int64_t second_bytes = int64_t{kRate} * 2 * sizeof(float);
  ASSERT_TRUE(RunUntil(play, [&] { return FileSize(played) >= second_bytes; }));
  ASSERT_TRUE(StopOutsideTheLock({&play}, box.registry()));
  ASSERT_EQ(box.Zelmor({"settings", "set", "SignalA1=500"}).status, 0);
  // The change must be whole in the file: three passes of the ramp at most.
  const std::regex taken("at ([0-9]+) s: settings changed; changed: channel 1\n");
  std::smatch m;
  std::string out;
  ASSERT_TRUE(RunUntil(play, [&] {
    out = ReadFile(box.StdoutPath("play"));
    return std::regex_search(out, m, taken) && FileSize(played) >= (std::stoll(m[1]) + 4) * second_bytes;
  })) << out;
  const int at = std::stoi(m[1]);
  play.Signal(SIGCONT);
  play.Signal(SIGINT);
  const RunResult run = play.Wait();
  ASSERT_EQ(run.status, 128 + SIGINT) << run.err;
  EXPECT_NE(run.out.find("interrupted after"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("underruns: 0"), std::string::npos) << run.out;

  const std::vector<float> got = ReadRaw<float>(played);
  ASSERT_EQ(got.size() % 2, 0u);
  const int64_t frames = static_cast<int64_t>(got.size() / 2);
  const int64_t from = frames - kFade;
  ASSERT_GE(from, (at + 3) * int64_t{kRate});
  std::vector<std::string> change = {"--change-at", std::to_string(at), "SignalA1=500"};
  if (ramp) change.push_back("--ramp");
  const Wav want = Generated(box, static_cast<int>(frames / kRate) + 1, change);
  ASSERT_GE(static_cast<int64_t>(want.frames()), frames);
  for (int64_t i = 0; i < frames; ++i) {
    for (int c = 0; c < 2; ++c) {
      const float expect = i < from ? want.at(i, c) : Faded(want.at(i, c), static_cast<int>(i - from));
      ASSERT_EQ(got[2 * i + c], expect) << "frame " << i << " channel " << c << " (fade from " << from << ")";
    }
  }
  // The fade ends close to silence: no click at the end.
  EXPECT_LT(std::fabs(got[2 * (frames - 1)]), 1.0f / kFade * 1.01f);
}

INSTANTIATE_TEST_SUITE_P(Cli, PlayChange, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "ramp" : "immediate"); });

// Settings that cannot be played, stored while play runs, are refused with a
// line and play goes on with the settings it had: the stream stays
// generate's unchanged stream.
TEST(CliPlay, PlaysOnThroughSettingsItCannotTake) {
  struct Case {
    const char* name;
    std::vector<std::string> set;  // zelmor settings set ...; empty: the file is overwritten
    const char* message;
  };
  const Case cases[] = {
      {"unreadable file", {}, "registry.reg: line 1: "},
      {"another rate", {"FreqRef=48000"}, "the output rate would change to 24000"},
  };
  for (const Case& c : cases) {
    Sandbox box("play-refuse-change");
    box.UseDemoSettings();
    const PinnedAlsa devices = WriteDevices(box);
    const std::string played = box.Path("played.raw");
    Child play(box, {"play", "--device", "tofile", "--seconds", kHeldSeconds}, "play");
    play.Signal(SIGSTOP);
    ASSERT_TRUE(RunUntil(play, [&] { return FileSize(played) >= int64_t{kRate} * 8; })) << c.name;
    ASSERT_TRUE(StopOutsideTheLock({&play}, box.registry())) << c.name;
    if (c.set.empty()) {
      WriteFile(box.registry(), "not a settings file\n");
    } else {
      std::vector<std::string> args = {"settings", "set"};
      args.insert(args.end(), c.set.begin(), c.set.end());
      ASSERT_EQ(box.Zelmor(args).status, 0) << c.name;
    }
    ASSERT_TRUE(RunUntil(play, [&] { return ReadFile(box.StdoutPath("play")).find(c.message) != std::string::npos; }))
        << c.name << ": " << ReadFile(box.StdoutPath("play"));
    play.Signal(SIGCONT);
    play.Signal(SIGINT);
    const RunResult run = play.Wait();
    ASSERT_EQ(run.status, 128 + SIGINT) << run.err;
    EXPECT_NE(run.out.find("playing on with the settings before"), std::string::npos) << run.out;
    const std::vector<float> got = ReadRaw<float>(played);
    const int64_t from = static_cast<int64_t>(got.size() / 2) - kFade;
    const Wav want = Generated(box, static_cast<int>(from / kRate) + 2, {});
    for (int64_t i = 0; i < from; ++i) {
      ASSERT_EQ(got[2 * i], want.at(i, 0)) << c.name << " frame " << i;
      ASSERT_EQ(got[2 * i + 1], want.at(i, 1)) << c.name << " frame " << i;
    }
  }
}

// An editor saving the settings in place leaves a cut file for a moment
// (cut at a line boundary, so it parses): play never takes it, and takes a
// change written in place once it has stayed so for a while. The player is
// held stopped around each write, so the moments are the test's.
TEST(CliPlay, TakesNoFileCutMidSave) {
  Sandbox box("play-cut");
  box.UseDemoSettings();
  const PinnedAlsa devices = WriteDevices(box);
  const std::string demo = ReadFile(box.registry());
  const std::string played = box.Path("played.raw");
  // A run before carries its snapshot back, so the file already holds the
  // held run's: that run has nothing to write, and the file keeps its inode
  // until the change is taken. A carry-back's rename would be a replaced
  // file, which play takes whole at once, cut by a save after it or not.
  ASSERT_EQ(box.Zelmor({"play", "--device", "tofile", "--seconds", "1"}).status, 0);
  ASSERT_EQ(unlink(played.c_str()), 0);
  const std::string whole = ReadFile(box.registry());
  ASSERT_NE(whole, demo) << "no snapshot was carried back";
  // Cut in the comments above the keys: a cut taken is a file of no
  // settings, whose rate play refuses with a line.
  const size_t cut = whole.find('\n', demo.size() / 2) + 1;
  ASSERT_EQ(whole.substr(0, cut).find('['), std::string::npos);
  Child play(box, {"play", "--device", "tofile", "--seconds", kHeldSeconds}, "play");
  play.Signal(SIGSTOP);
  ASSERT_TRUE(RunUntil(play, [&] { return FileSize(played) >= int64_t{kRate} * 8; }));
  // The saves are made under the writers' lock: the carry-back of the first
  // snapshot, late on a loaded machine, would otherwise read a cut file and
  // rename it into place with the snapshot, or put back the file a save had
  // just changed. play's looks take no lock; its sound never waits for it.
  const int lock = open((box.registry() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_TRUE(RunUntil(play, [&] { return flock(lock, LOCK_EX | LOCK_NB) == 0; }));
  auto in_place = [&](const std::string& bytes, size_t from, bool truncate) {
    const int fd = open(box.registry().c_str(), O_WRONLY | (truncate ? O_TRUNC : 0));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data() + from, bytes.size() - from, static_cast<off_t>(from)),
              static_cast<ssize_t>(bytes.size() - from));
    close(fd);
  };
  for (int i = 0; i < 2; ++i) {
    in_place(whole.substr(0, cut), 0, true);
    // Seconds go by while the file is cut: without the settle time, play
    // would take it at the first of them. The save is under way throughout,
    // so the file is touched before every burst, as a writer's next piece
    // would: play is starved on a loaded machine, and bursts enough for two
    // seconds can outlast the settle time, which is counted on the clock.
    int64_t size = FileSize(played);
    ASSERT_TRUE(RunUntil(play, [&] {
      if (FileSize(played) >= size + 2 * int64_t{kRate} * 8) return true;
      EXPECT_EQ(utimensat(AT_FDCWD, box.registry().c_str(), nullptr, 0), 0);
      return false;
    }));
    in_place(whole, cut, false);
    size = FileSize(played);
    ASSERT_TRUE(RunUntil(play, [&] { return FileSize(played) >= size + 2 * int64_t{kRate} * 8; }));
  }
  // The generator's own value, not the snapshot's copy of it below.
  const std::string changed = std::regex_replace(whole, std::regex("\"SignalA1\"=\"1000\""), "\"SignalA1\"=\"500\"",
                                                 std::regex_constants::format_first_only);
  in_place(changed, 0, true);
  close(lock);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // longer than a save takes
  ASSERT_TRUE(RunUntil(play, [&] {
    return ReadFile(box.StdoutPath("play")).find("changed: channel 1") != std::string::npos;
  })) << ReadFile(box.StdoutPath("play"));
  play.Signal(SIGCONT);
  play.Signal(SIGINT);
  const RunResult run = play.Wait();
  ASSERT_EQ(run.status, 128 + SIGINT) << run.err;
  // The one change is the whole file's: the cut ones left no line.
  std::smatch m;
  EXPECT_EQ(
      std::regex_search(run.out, m, std::regex("settings changed.*\n(.|\n)*settings changed")),
      false)
      << run.out;
  EXPECT_EQ(run.out.find("with the settings before"), std::string::npos) << run.out;
}

// Two players on one settings file both take a change, whichever carries
// its snapshot back first: the second is held stopped until the first has
// put its snapshot of the change into the file.
TEST(CliPlay, TwoPlayersOnOneFileBothTakeAChange) {
  Sandbox box("play-two");
  box.UseDemoSettings();
  PinnedAlsa devices = WriteDevices(box);
  devices.Add("pcm.tofile2 { type file; slave.pcm \"null\"; file \"" + box.Path("played2.raw") +
              "\"; format \"raw\" }\n");
  Child first(box, {"play", "--device", "tofile", "--seconds", kHeldSeconds}, "first");
  Child second(box, {"play", "--device", "tofile2", "--seconds", kHeldSeconds}, "second");
  first.Signal(SIGSTOP);
  second.Signal(SIGSTOP);
  ASSERT_TRUE(
      RunUntil(first, [&] { return FileSize(box.Path("played.raw")) >= int64_t{kRate} * 8; }));
  ASSERT_TRUE(
      RunUntil(second, [&] { return FileSize(box.Path("played2.raw")) >= int64_t{kRate} * 8; }));
  ASSERT_TRUE(StopOutsideTheLock({&first, &second}, box.registry()));
  ASSERT_EQ(box.Zelmor({"settings", "set", "SignalA1=500"}).status, 0);
  const std::string taken = "settings changed; changed: channel 1";
  ASSERT_TRUE(RunUntil(first, [&] {
    const RunResult get = box.Zelmor({"settings", "get", "DAC\\Set\\SignalA1"});
    return ReadFile(box.StdoutPath("first")).find(taken) != std::string::npos && get.status == 0 &&
           get.out == "500\n";
  })) << ReadFile(box.StdoutPath("first"));
  EXPECT_TRUE(RunUntil(second, [&] {
    return ReadFile(box.StdoutPath("second")).find(taken) != std::string::npos;
  })) << ReadFile(box.StdoutPath("second"));
  first.Signal(SIGCONT);
  second.Signal(SIGCONT);
  for (Child* c : {&first, &second}) {
    c->Signal(SIGINT);
    const RunResult run = c->Wait();
    EXPECT_EQ(run.status, 128 + SIGINT) << run.err;
  }
}

// A settings file deleted while play runs is called deleted, and play goes
// on with what it had; the file is not made again.
TEST(CliPlay, CallsADeletedSettingsFileDeleted) {
  Sandbox box("play-deleted");
  box.UseDemoSettings();
  const PinnedAlsa devices = WriteDevices(box);
  Child play(box, {"play", "--device", "tofile", "--seconds", kHeldSeconds}, "play");
  play.Signal(SIGSTOP);
  ASSERT_TRUE(
      RunUntil(play, [&] { return FileSize(box.Path("played.raw")) >= int64_t{kRate} * 8; }));
  // Deleted between writes: a carry-back already under way when the file
  // goes would put it back by its rename, as any write begun before a
  // delete lands after it. Holding the writers' lock, no write is under way.
  const int lock = open((box.registry() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_TRUE(RunUntil(play, [&] { return flock(lock, LOCK_EX | LOCK_NB) == 0; }));
  ASSERT_EQ(unlink(box.registry().c_str()), 0);
  close(lock);
  const std::string said = box.registry() +
                           ": the settings file was deleted; playing on with the settings before";
  ASSERT_TRUE(RunUntil(play, [&] {
    return ReadFile(box.StdoutPath("play")).find(said) != std::string::npos;
  })) << ReadFile(box.StdoutPath("play"));
  play.Signal(SIGCONT);
  play.Signal(SIGINT);
  const RunResult run = play.Wait();
  EXPECT_EQ(run.status, 128 + SIGINT) << run.err;
  EXPECT_EQ(run.out.find("would change"), std::string::npos) << run.out;
  EXPECT_FALSE(Exists(box.registry()));
}

// SIGTERM and SIGHUP end play and monitor as Ctrl-C does (play after its
// fade, monitor after its last row), and then by the signal, as generate
// ends; play's working copy of the settings is gone by then.
TEST(CliLive, EndsByTheSignalAfterCleaningUp) {
  struct Case {
    const char* command;
    int sig;
  };
  const Case cases[] = {{"play", SIGTERM}, {"play", SIGHUP}, {"monitor", SIGTERM}, {"monitor", SIGHUP}};
  for (const Case& c : cases) {
    Sandbox box("live-signal");
    box.UseDemoSettings();
    const PinnedAlsa devices = WriteDevices(box);
    mkdir(box.Path("run").c_str(), 0700);
    const char* had = getenv("XDG_RUNTIME_DIR");
    const std::string before = had ? had : "";
    setenv("XDG_RUNTIME_DIR", box.Path("run").c_str(), 1);
    const bool play = std::string(c.command) == "play";
    WriteFile(box.Path("fed.raw"), std::string(size_t{kRate} * 8, '\0'));  // a second of silence, then more
    Child child(box,
                play ? std::vector<std::string>{"play", "--device", "tofile", "--seconds", kHeldSeconds}
                     : std::vector<std::string>{"monitor", "--device", "fed", "--rate", "51200", "--seconds",
                                                kHeldSeconds, "--json"},
                "run");
    if (had) setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    // Held stopped and let go in bursts: neither file device paces.
    child.Signal(SIGSTOP);
    ASSERT_TRUE(RunUntil(child, [&] {
      if (play) return FileSize(box.Path("played.raw")) >= int64_t{kRate} * 8;
      const std::string out = ReadFile(box.StdoutPath("run"));
      return std::count(out.begin(), out.end(), '\n') >= 1;
    })) << c.command;
    child.Signal(c.sig);
    child.Signal(SIGCONT);
    const RunResult run = child.Wait();
    EXPECT_EQ(run.status, 128 + c.sig) << c.command << " " << c.sig << ": " << run.err;
    if (play) EXPECT_NE(run.out.find("interrupted after"), std::string::npos) << run.out;
    else EXPECT_NE(run.err.find(" intervals, "), std::string::npos) << run.err;
    std::error_code ignored;
    EXPECT_TRUE(std::filesystem::is_empty(box.Path("run"), ignored)) << c.command << ": a working copy is left";
  }
}

// A run killed outright leaves its working copy of the settings behind; the
// next run removes it, wherever that run places its own copy.
TEST(CliPlay, NextRunRemovesTheCopyAKilledRunLeft) {
  Sandbox box("play-killed");
  box.UseDemoSettings();
  const PinnedAlsa devices = WriteDevices(box);
  const char* had = getenv("XDG_RUNTIME_DIR");
  const std::string before = had ? had : "";
  setenv("XDG_RUNTIME_DIR", "", 1);  // not a path: the copy goes to /dev/shm
  const int pid = box.Start({"play", "--device", "tofile", "--seconds", kHeldSeconds}, "killed");
  const std::string prefix = "zelmor-live-" + std::to_string(pid) + "-";
  auto left = [&] {
    DIR* dir = opendir("/dev/shm");
    bool found = false;
    while (dir && !found)
      if (const dirent* e = readdir(dir)) found = std::string(e->d_name).rfind(prefix, 0) == 0;
      else break;
    if (dir) closedir(dir);
    return found;
  };
  const bool placed = WaitFor(left);
  kill(pid, SIGKILL);
  box.Wait(pid, "killed");
  ASSERT_TRUE(placed) << "no working copy in /dev/shm";
  ASSERT_TRUE(left());
  mkdir(box.Path("run").c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", box.Path("run").c_str(), 1);
  const RunResult run = box.Zelmor({"play", "--device", "tofile", "--seconds", "1"});
  if (had) setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(left());
}

// A device that takes integers only gets int32 at full scale 1.0, clipped
// beyond it; --seconds ends the run with the fade after the last second.
TEST(CliPlay, IntegerDeviceGetsTheStreamAtFullScale) {
  Sandbox box("play-int");
  const PinnedAlsa devices = WriteDevices(box);
  // Channel 2's harmonics at 1000, 400 and 200 thousandths sum past 1.0;
  // the settings stay stored for play.
  const Wav want = Generated(box, 3, {"--change-at", "0", "Ch2A01=1000", "Ch2A02=400", "Ch2A03=200"});
  const RunResult run = box.Zelmor({"play", "--device", "int32", "--seconds", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("int32"), std::string::npos) << run.out;
  const std::vector<int32_t> got = ReadRaw<int32_t>(box.Path("played.raw"));
  ASSERT_EQ(got.size(), 2u * (2 * kRate + kFade));
  int64_t clipped = 0;
  for (size_t i = 0; i < got.size() / 2; ++i) {
    for (int c = 0; c < 2; ++c) {
      float v = want.at(i, c);
      if (i >= 2u * kRate) v = Faded(v, static_cast<int>(i - 2 * kRate));
      double d = v;
      if (d > 1.0 || d < -1.0) {
        ++clipped;
        d = d > 0 ? 1.0 : -1.0;
      }
      ASSERT_EQ(got[2 * i + c], static_cast<int32_t>(d * 2147483647.0)) << i << " " << c;
    }
  }
  // Channel 2's sum of harmonics peaks above 1.0.
  EXPECT_GT(clipped, 0);
  EXPECT_NE(run.out.find(std::to_string(clipped) + " samples clipped"), std::string::npos) << run.out;
}

// The WAV file's samples as a raw file of the given libsndfile subtype: what
// the capture device is fed. Integers go through as integers, so nothing is
// rescaled on the way.
void FeedRaw(const std::string& wav, const std::string& raw, int subtype) {
  SF_INFO in_info{};
  SNDFILE* in = sf_open(wav.c_str(), SFM_READ, &in_info);
  ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
  SF_INFO info{};
  info.channels = in_info.channels;
  info.samplerate = in_info.samplerate;
  info.format = SF_FORMAT_RAW | subtype;
  SNDFILE* out = sf_open(raw.c_str(), SFM_WRITE, &info);
  ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
  const size_t n = static_cast<size_t>(in_info.frames) * in_info.channels;
  if (subtype == SF_FORMAT_FLOAT) {
    std::vector<float> v(n);
    sf_readf_float(in, v.data(), in_info.frames);
    sf_writef_float(out, v.data(), in_info.frames);
  } else {
    std::vector<int> v(n);
    sf_readf_int(in, v.data(), in_info.frames);
    sf_writef_int(out, v.data(), in_info.frames);
  }
  sf_close(out);
  sf_close(in);
}

bool HaveSox() { return system("sox --version >/dev/null 2>&1") == 0; }

// monitor's rows for a capture fed from a file are analyze --every's rows
// for that file, to the last digit: the same readings and the same printer.
TEST(CliMonitor, RowsEqualAnalyzeEveryOnTheSameSamples) {
  struct Case {
    const char* name;
    const char* make;     // sox arguments after the output's format, or "" for generate
    const char* device;   // fed: float32; fedint: int32 (the device's best integer format)
    const char* every;
    const char* format;   // --json or --csv
  };
  const Case cases[] = {
      {"generated", "", "fed", "1", "--json"},
      {"sox sine and square", "synth 3 sine 997 square 70", "fed", "0.5", "--json"},
      {"sox int16, csv", "synth 3 sine 1000 sine 3000 gain -3", "fedint", "1", "--csv"},
  };
  for (const Case& c : cases) {
    Sandbox box("monitor");
    box.UseDemoSettings();
    const PinnedAlsa devices = WriteDevices(box);
    const std::string wav = box.Path("in.wav");
    std::string rate = "51200";
    const bool integers = std::string(c.device) == "fedint";
    if (*c.make == 0) {
      ASSERT_EQ(box.Zelmor({"generate", "--seconds", "3", "--out", wav}).status, 0);
    } else {
      if (!HaveSox()) GTEST_SKIP() << "sox is not installed";
      rate = "48000";
      const std::string cmd = std::string("sox -n -r 48000 -c 2 ") + (integers ? "-b 16 " : "-e floating-point -b 32 ") +
                              wav + " " + c.make + " 2>/dev/null";
      ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    FeedRaw(wav, box.Path("fed.raw"), integers ? SF_FORMAT_PCM_32 : SF_FORMAT_FLOAT);
    const RunResult mon = box.Zelmor({"monitor", "--device", c.device, "--rate", rate, "--seconds", "3", "--every",
                                      c.every, c.format, "--record", box.Path("rec.wav")});
    ASSERT_EQ(mon.status, 0) << c.name << ": " << mon.err;
    const RunResult ana = box.Zelmor({"analyze", wav, "--every", c.every, c.format});
    ASSERT_EQ(ana.status, 0) << ana.err;
    EXPECT_EQ(mon.out, ana.out) << c.name;
    const size_t rows = static_cast<size_t>(std::count(mon.out.begin(), mon.out.end(), '\n'));
    EXPECT_EQ(rows, std::string(c.every) == "1" ? 3u + (std::string(c.format) == "--csv") : 6u) << c.name;
    EXPECT_NE(mon.err.find("overruns: 0"), std::string::npos) << mon.err;
    EXPECT_NE(mon.err.find(integers ? ", int32," : ", float32,"), std::string::npos) << mon.err;
    // The recording holds the capture as the device gave it.
    const Wav rec = ReadWav(box.Path("rec.wav")), in = ReadWav(wav);
    EXPECT_EQ(rec.channels, 2);
    EXPECT_EQ(rec.samples, in.samples) << c.name;
  }
}

// Ctrl-C ends a monitor run between intervals: every row printed is whole
// and the recording holds the capture up to the interrupt.
TEST(CliMonitor, InterruptKeepsTheRowsAndTheRecording) {
  Sandbox box("monitor-interrupt");
  box.UseDemoSettings();
  const PinnedAlsa devices = WriteDevices(box);
  ASSERT_EQ(box.Zelmor({"generate", "--seconds", "2", "--out", box.Path("in.wav")}).status, 0);
  FeedRaw(box.Path("in.wav"), box.Path("fed.raw"), SF_FORMAT_FLOAT);
  // Past the fed file the capture reads silence. The file device does not
  // pace, so monitor covers minutes in a moment: held stopped and let go in
  // bursts, it cannot reach its end before the interrupt.
  Child mon(box, {"monitor", "--device", "fed", "--rate", "51200", "--seconds", kHeldSeconds, "--json", "--record",
                  box.Path("rec.wav")},
            "monitor");
  mon.Signal(SIGSTOP);
  ASSERT_TRUE(RunUntil(mon, [&] {
    const std::string out = ReadFile(box.StdoutPath("monitor"));
    return std::count(out.begin(), out.end(), '\n') >= 3;
  }));
  mon.Signal(SIGINT);
  mon.Signal(SIGCONT);
  const RunResult run = mon.Wait();
  ASSERT_EQ(run.status, 128 + SIGINT) << run.err;
  const std::regex summary("([0-9]+) intervals, ([0-9.]+) s captured");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.err, m, summary)) << run.err;
  EXPECT_EQ(std::to_string(std::count(run.out.begin(), run.out.end(), '\n')), m[1].str());
  EXPECT_EQ(run.out.back(), '\n');
  const Wav rec = ReadWav(box.Path("rec.wav")), in = ReadWav(box.Path("in.wav"));
  EXPECT_NEAR(static_cast<double>(rec.frames()) / kRate, std::stod(m[2]), 0.001);
  ASSERT_GE(rec.frames(), in.frames());
  EXPECT_TRUE(std::equal(in.samples.begin(), in.samples.end(), rec.samples.begin()));
}

// How far a running capture has read its fed file: the offset of the
// descriptor some process holds on it (-1 while none does).
int64_t FedOffset(const std::string& fed) {
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", ec)) {
      if (std::filesystem::read_symlink(fd.path(), ec) != fed) continue;
      const std::string info = ReadFile((proc.path() / "fdinfo" / fd.path().filename()).string());
      return std::stoll(info.substr(info.find("pos:") + 4));
    }
  }
  return -1;
}

// Ctrl-C part way through an interval: the recording still holds every frame
// captured before it, the cut interval's included. At 8000 frames per second
// the interval is ten minutes of capture and the fed file 64 s of it, so
// however long a burst runs on a loaded machine, the interrupt lands in the
// first interval.
TEST(CliMonitor, RecordingKeepsTheIntervalCutShort) {
  Sandbox box("monitor-cut");
  box.UseDemoSettings();
  const PinnedAlsa devices = WriteDevices(box);
  ASSERT_EQ(box.Zelmor({"generate", "--seconds", "10", "--out", box.Path("in.wav")}).status, 0);
  const std::string fed = box.Path("fed.raw");
  FeedRaw(box.Path("in.wav"), fed, SF_FORMAT_FLOAT);
  constexpr int64_t kCutRate = 8000, kInterval = 600 * kCutRate, kFrameBytes = 2 * sizeof(float);
  Child mon(box, {"monitor", "--device", "fed", "--rate", std::to_string(kCutRate), "--every", "600", "--seconds",
                  kHeldSeconds, "--json", "--record", box.Path("rec.wav")},
            "monitor");
  mon.Signal(SIGSTOP);
  int64_t read = -1;
  ASSERT_TRUE(RunUntil(mon, [&] { return (read = FedOffset(fed)) >= kCutRate * kFrameBytes; }));
  mon.Signal(SIGINT);
  mon.Signal(SIGCONT);
  const RunResult run = mon.Wait();
  ASSERT_EQ(run.status, 128 + SIGINT) << run.err;
  ASSERT_NE(run.err.find("1 intervals, "), std::string::npos) << run.err;
  const Wav rec = ReadWav(box.Path("rec.wav")), in = ReadWav(box.Path("in.wav"));
  EXPECT_GE(static_cast<int64_t>(rec.frames()), read / kFrameBytes);
  EXPECT_LT(static_cast<int64_t>(rec.frames()), kInterval);
  const size_t same = std::min(rec.samples.size(), in.samples.size());
  EXPECT_TRUE(std::equal(in.samples.begin(), in.samples.begin() + same, rec.samples.begin()));
}

TEST(CliMonitor, RefusesWhatItCannotDo) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
    int status = 1;
  };
  const Case cases[] = {
      {{"--device", "nosuch"}, "--device nosuch: cannot open it for capture"},
      // A live input has no window of its own: monitor does not offer one.
      {{"--device", "fed", "--window", "0", "1"}, "unknown option '--window'", 2},
      {{"--device", "fed", "--allow-truncated"}, "unknown option '--allow-truncated'", 2},
      {{"--device", "fed", "--every", "0.00001"}, "--every: an interval must hold 4 frames or more"},
      {{"--device", "fed", "--channels", "33"}, "--channels: must be 1 to 32"},
      {{"--device", "two", "--channels", "1"}, "--device two: does not take 1 channel (it offers 2)"},
  };
  for (const Case& c : cases) {
    Sandbox box("monitor-refused");
    const PinnedAlsa devices = WriteDevices(box);
    std::vector<std::string> args = {"monitor", "--seconds", "1", "--record", box.Path("rec.wav")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = box.Zelmor(args);
    EXPECT_EQ(run.status, c.status) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(Exists(box.Path("rec.wav"))) << c.message;
  }
}

}  // namespace
}  // namespace zelmor::clitest
