// The host commands against a settings file other processes change, lock or
// refuse: generate under a flipping writer, every waiting command ended by
// SIGTERM while another process holds the lock, and writes of the settings
// that cannot land reported once with a failing status.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/cli/cli_driver.h"
#include "tests/cli/pinned_alsa.h"
#include "tests/cli/test_children.h"

namespace zelmor::clitest {
namespace {

using Clock = std::chrono::steady_clock;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Puts `bytes` in place of `path` whole, as the project's writers do.
void ReplaceFile(const std::string& path, const std::string& bytes) {
  WriteFile(path + ".flip", bytes);
  ASSERT_EQ(rename((path + ".flip").c_str(), path.c_str()), 0);
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool Sanitizer(const std::string& err) {
  return err.find("AddressSanitizer") != std::string::npos ||
         err.find("runtime error") != std::string::npos ||
         err.find("LeakSanitizer") != std::string::npos;
}

// Another process switches the settings between versions that change the
// period (a 50 Hz or a 1 Hz fundamental, another fade, a channel off) and
// the output rate, while short generate runs go on. Each run must end
// normally with a stream of its one rate, and say of every change it met
// that it took it or why not.
TEST(CliHosts, GenerateSurvivesAWriterChangingTheSettings) {
  Sandbox box("hosts-flip");
  box.UseDemoSettings();
  const std::string demo = ReadFile(box.registry());
  const std::vector<std::string> versions = {
      demo,
      Replace(demo, "\"SignalF1\"=\"50\"", "\"SignalF1\"=\"1\""),
      Replace(Replace(demo, "\"SignalF1\"=\"50\"", "\"SignalF1\"=\"1\""), "\"TimeUpDown\"=\"200\"",
              "\"TimeUpDown\"=\"3000\""),
      Replace(demo, "\"SignalA1\"=\"1000\"", "\"SignalA1\"=\"400\""),
      Replace(demo, "\"out_freq_div\"=\"2\"", "\"out_freq_div\"=\"4\""),
  };
  std::atomic<bool> stop{false};
  std::atomic<int> flips{0};
  // Stopped and joined however the test leaves.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread thread;
    ~Joiner() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } flipper{stop, std::thread([&] {
              // Bounded: a few thousand versions at most, whatever the runs do.
              for (int i = 0; i < 4000 && !stop; ++i) {
                ReplaceFile(box.registry(), versions[static_cast<size_t>(i) % versions.size()]);
                flips = i + 1;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
            })};
  const std::regex note(
      "at [0-9]+ s: (settings changed; changed: channel [12](, channel 2)?|"
      ".*(the output rate would change to [0-9]+ samples per second, and a WAV file has one rate|"
      "line [0-9]+: .*); going on with the settings before)");
  int taken = 0, refused = 0;
  const auto until = Clock::now() + std::chrono::seconds(6);
  int runs = 0;
  for (; runs < 40 && (runs < 3 || (taken == 0 && Clock::now() < until)); ++runs) {
    const RunResult run = box.Zelmor(
        {"generate", "--seconds", "10", "--out", box.Path("g.wav"), "--ramp"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_FALSE(Sanitizer(run.err)) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    std::getline(lines, line);
    const int rate = std::stoi(line.substr(line.find("float32, ") + 9));
    std::getline(lines, line);  // fundamental, period
    while (std::getline(lines, line)) {
      ASSERT_TRUE(std::regex_match(line, note)) << line;
      taken += line.find("settings changed") != std::string::npos;
      refused += line.find("going on with") != std::string::npos;
    }
    const Wav wav = ReadWav(box.Path("g.wav"));
    ASSERT_EQ(wav.rate, rate);
    ASSERT_EQ(wav.frames(), static_cast<size_t>(10) * rate);
  }
  stop = true;
  flipper.thread.join();
  // The writer was busy throughout: runs met changes, and some were taken.
  EXPECT_GT(flips.load(), runs);
  EXPECT_GT(taken, 0) << runs << " runs, " << refused << " refused";
}

// A process holding the settings' lock until it is killed (by its process
// group: flock runs the command that holds the lock as its child). Its
// sleep only bounds a holder whose test was killed before its end.
class LockHolder {
 public:
  explicit LockHolder(const std::string& settings) : lock_(settings + ".lock") {
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      execlp("flock", "flock", lock_.c_str(), "sleep", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (!WaitFor([&] { return Held(); }, 60))
      ADD_FAILURE() << "the lock was never taken (is flock from util-linux installed?)";
  }
  ~LockHolder() {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Held while a try of our own is refused.
  bool Held() const {
    const int fd = open(lock_.c_str(), O_RDWR | O_CLOEXEC);
    const bool held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) close(fd);
    return held;
  }

 private:
  std::string lock_;
  pid_t pid_ = -1;
};

// Whether the process is blocked taking a file lock, as the kernel's table
// of locks shows its waiters ("1: -> FLOCK ADVISORY WRITE <pid> ...").
bool WaitsForALock(int pid) {
  std::istringstream table(ReadFile("/proc/locks"));
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, arrow, kind, mode, access, holder;
    if (fields >> number >> arrow >> kind >> mode >> access >> holder && arrow == "->" &&
        holder == std::to_string(pid))
      return true;
  }
  return false;
}

// Every command that waits for the lock ends by SIGTERM while the lock is
// still held, with the signal's status, leaving the settings file as it
// was. play plays on through the wait and ends as an interrupted play does.
TEST(CliHosts, SigtermEndsAWaitForTheLock) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out;  // expected in standard output
  };
  const Case cases[] = {
      {"settings set", {"settings", "set", "SignalF1=7"}, 128 + SIGTERM, ""},
      {"settings import", {"settings", "import", "@/other.reg"}, 128 + SIGTERM, ""},
      {"generate, its snapshot",
       {"generate", "--seconds", "3", "--out", "@/g.wav"},
       128 + SIGTERM,
       ""},
      {"generate --change-at",
       {"generate", "--seconds", "3", "--out", "@/g.wav", "--change-at", "1", "SignalA1=500"},
       128 + SIGTERM,
       ""},
      {"play", {"play", "--device", "tofile", "--seconds", "20"}, 128 + SIGTERM, "played 20.0000 s"},
  };
  for (const Case& c : cases) {
    Sandbox box("hosts-lock");
    box.UseDemoSettings();
    const PinnedAlsa devices(box, "pcm.tofile { type file; slave.pcm \"null\"; file \"" + box.Path("played.raw") +
                                      "\"; format \"raw\" }\n");
    WriteFile(box.Path("other.reg"),
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_CURRENT_USER\\Software\\Zelmor\\Set\\DAC]\n\"SignalF1\"=\"9\"\n");
    const std::string before = ReadFile(box.registry());
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a.rfind("@/", 0) == 0) a = box.Path(a.substr(2));
    }
    LockHolder lock(box.registry());
    Child cmd(box, args, "cmd");
    // SIGTERM once the command is blocked on the lock, and play once it has
    // played its seconds and its fade: a slow start on a loaded machine must
    // not have the signal land before the wait it is meant to end.
    const bool is_play = args[0] == "play";
    constexpr int64_t kRate = 51200;  // the demo settings' output rate
    const int64_t played_bytes = (20 * kRate + kRate / 20) * 2 * static_cast<int64_t>(sizeof(float));
    ASSERT_TRUE(WaitFor([&] {
      struct stat st;
      return WaitsForALock(cmd.pid()) &&
             (!is_play || (stat(box.Path("played.raw").c_str(), &st) == 0 && st.st_size >= played_bytes));
    }, 60))
        << c.name << ": never came to wait for the lock";
    cmd.Signal(SIGTERM);
    // Ended by the signal, not by the lock's release: the holder holds it
    // until the test ends.
    ASSERT_TRUE(cmd.Ended(60)) << c.name << ": SIGTERM did not end the wait";
    EXPECT_TRUE(lock.Held()) << c.name;
    const RunResult run = cmd.Wait();
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    EXPECT_EQ(ReadFile(box.registry()), before) << c.name;
    EXPECT_EQ(run.err.find("interrupted while waiting"), std::string::npos)
        << c.name << ": " << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << c.name << ": " << run.out;
    EXPECT_FALSE(Exists(box.Path("g.wav"))) << c.name;
  }
}

// A read-only view of a folder, for as long as it lives; root ignores file
// modes, so a bind mount is what refuses its writes. Empty when this
// machine does not allow it.
class ReadOnlyView {
 public:
  explicit ReadOnlyView(const std::string& dir) : dir_(dir) {
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    if (mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      umount2(dir.c_str(), MNT_DETACH);
      return;
    }
    ok_ = true;
  }
  ~ReadOnlyView() {
    if (ok_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// A small memory file system, for a folder that fills up.
class SmallFolder {
 public:
  SmallFolder(const std::string& dir, const char* size) : dir_(dir) {
    mkdir(dir.c_str(), 0700);
    ok_ = mount("tmpfs", dir.c_str(), "tmpfs", 0,
                (std::string("size=") + size + ",mode=0700").c_str()) == 0;
  }
  ~SmallFolder() {
    if (ok_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};


// A write of the settings that cannot land is said once per run, with its
// reason, and the command exits 1; the stream is still whole (play plays on).
TEST(CliHosts, ASnapshotThatCannotBeStoredIsReportedOnce) {
  struct Case {
    const char* name;
    bool play;
    bool user_read_only;  // else the working copy's folder is too small for the library's writes
    const char* reason;
  };
  const Case cases[] = {
      {"generate, settings folder read-only", false, true, "Read-only file system"},
      {"play, settings folder read-only", true, true, "Read-only file system"},
      {"generate, copy's folder full", false, false, "the library could not store its snapshot"},
      {"play, copy's folder full", true, false, "the library could not store its snapshot"},
  };
  for (const Case& c : cases) {
    Sandbox box("hosts-refused"), out("hosts-refused-out");
    box.UseDemoSettings();
    const PinnedAlsa devices(box, "pcm.tofile { type file; slave.pcm \"null\"; file \"" + out.Path("played.raw") +
                                      "\"; format \"raw\" }\n");
    // Two changes, so that a failure repeated at each rebuild would show twice.
    std::vector<std::string> args = c.play ? std::vector<std::string>{"play", "--device", "tofile",
                                                                      "--seconds", "4"}
                                           : std::vector<std::string>{
                                                 "generate", "--seconds",       "4",
                                                 "--out",    out.Path("g.wav"), "--change-at",
                                                 "1",        "SignalA1=500",    "--change-at",
                                                 "2",        "SignalA1=600"};
    std::optional<ReadOnlyView> view;
    std::optional<SmallFolder> small;
    std::optional<EnvFor> runtime;
    if (c.user_read_only) {
      if (!c.play) {
        // --change-at stores into the user's file, which a read-only one refuses before any
        // snapshot.
        args.resize(5);
      }
      // The settings file is a link into the read-only folder: the sandbox
      // itself stays writable for the command's own output.
      mkdir(out.Path("ro").c_str(), 0700);
      ASSERT_EQ(rename(box.registry().c_str(), out.Path("ro/registry.reg").c_str()), 0);
      ASSERT_EQ(symlink(out.Path("ro/registry.reg").c_str(), box.registry().c_str()), 0);
      view.emplace(out.Path("ro"));
      if (!view->ok())
        GTEST_SKIP() << "cannot mount a read-only view here (needs root and bind mounts)";
    } else {
      // One page: the copy fits, a second version of it does not.
      small.emplace(out.Path("runtime"), "4k");
      if (!small->ok()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
      runtime.emplace("XDG_RUNTIME_DIR", out.Path("runtime"));
    }
    const RunResult run = box.Zelmor(args);
    EXPECT_EQ(run.status, 1) << c.name << ": " << run.out << run.err;
    EXPECT_FALSE(Sanitizer(run.err)) << run.err;
    EXPECT_EQ(Count(run.err, c.reason), 1) << c.name << ": " << run.err;
    EXPECT_EQ(Count(run.err, "snapshot of the settings"), 1) << c.name << ": " << run.err;
    if (c.play) {
      EXPECT_NE(run.out.find("played 4.0000 s"), std::string::npos) << c.name << ": " << run.out;
    } else {
      EXPECT_EQ(ReadWav(out.Path("g.wav")).frames(), 4u * 51200) << c.name;
    }
  }
}

// A runtime folder that is missing or full is passed over with its reason,
// the copy goes to the next place, and its folder is gone after the run.
TEST(CliHosts, TheWorkingCopyFallsBackFromAnUnusableFolder) {
  struct Case {
    const char* name;
    bool full;  // else missing
    const char* reason;
  };
  const Case cases[] = {
      {"missing", false, "No such file or directory"},
      {"full", true, "No space left on device"},
  };
  for (const Case& c : cases) {
    Sandbox box("hosts-folder");
    box.UseDemoSettings();
    const std::string runtime = box.Path("runtime");
    std::optional<SmallFolder> small;
    if (c.full) {
      small.emplace(runtime, "4k");
      if (!small->ok()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
      WriteFile(runtime + "/filler", std::string(4096, 'x'));
    }
    EnvFor env("XDG_RUNTIME_DIR", runtime);
    const RunResult run = box.Zelmor({"generate", "--seconds", "1", "--out", box.Path("g.wav")});
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    const std::string want = "zelmor: working copy of the settings: " + runtime + ": " + c.reason +
                             "; using ";
    ASSERT_EQ(run.err.rfind(want, 0), 0u) << c.name << ": " << run.err;
    const std::string used = run.err.substr(want.size(), run.err.find('\n') - want.size());
    EXPECT_EQ(used.rfind("/dev/shm/zelmor-live-", 0) == 0 ||
                  used.find("/zelmor-live-") != std::string::npos,
              true)
        << used;
    EXPECT_FALSE(Exists(used)) << c.name << ": " << used;
    EXPECT_EQ(Count(run.err, "\n"), 1) << c.name << ": " << run.err;
  }
}

// A folder left by a run that was killed outright is removed by the next
// run; one of a live process, a link and other names are left alone.
TEST(CliHosts, RemovesTheFolderOfAKilledRun) {
  Sandbox box("hosts-left");
  box.UseDemoSettings();
  const std::string runtime = box.Path("runtime");
  mkdir(runtime.c_str(), 0700);
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string dead = runtime + "/zelmor-live-" + std::to_string(gone) + "-abcdef";
  const std::string live = runtime + "/zelmor-live-" + std::to_string(getpid()) + "-abcdef";
  const std::string link = runtime + "/zelmor-live-" + std::to_string(gone) + "-linked";
  const std::string other = runtime + "/zelmor-live-" + std::to_string(gone) + "-abcdef-mine";
  for (const std::string& dir : {dead, live, other}) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    WriteFile(dir + "/registry.reg", "left");
  }
  ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
  EnvFor env("XDG_RUNTIME_DIR", runtime);
  const RunResult run = box.Zelmor({"generate", "--seconds", "1", "--out", box.Path("g.wav")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(Exists(dead));
  for (const std::string& kept : {live, other, link + "/registry.reg"})
    EXPECT_TRUE(Exists(kept)) << kept;
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(runtime))
    entries += e.path().string() != "";
  EXPECT_EQ(entries, 3);  // the run's own folder is gone too
}

}  // namespace
}  // namespace zelmor::clitest
