/*
 * Runs the command as a child process in a private folder and hands back its exit status, captured
 * output and peak memory. Start spawns the child with a rewritten environment and redirected
 * descriptors, and Wait reaps it through WaitAndWatch, then collects and deletes the capture
 * files. Both derive those file names from the tag, so a Wait must get the tag its Start was
 * given, and children alive together in one sandbox need different tags. The free functions read
 * and write whole files and WAVs for the tests' comparisons.
 */
#include "tests/cli/cli_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <sndfile.h>

extern char** environ;

namespace zelmor::clitest {

namespace fs = std::filesystem;

namespace {

// A player on an unpaced file device that a failing test leaves running
// writes as fast as the disk takes it (tens of GB in a test's timeout). No
// file the tests or their children write may grow past the largest fixture
// (an hour of eight channels, 2.8 GB): the writer is stopped by SIGXFSZ.
[[maybe_unused]] const bool kFileSizeBounded = [] {
  // The cast comes before the shift because 4 << 30 overflows a 32-bit int; the result is
  // 4294967296 bytes.
  constexpr rlim_t kCap = rlim_t{4} << 30;
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  // A limit already at or below the cap stays as it is, so this can tighten the bound but not
  // loosen it.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= kCap) return true;
  // Lowering the soft limit here covers spawned children too, since they inherit it.
  limit.rlim_cur = kCap;
  return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}();

long PeakResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmHWM:   5120 kB" yields 5120: atol skips the blanks and stops at the unit. Without such a
    // line, as for a child that has exited but is not yet reaped, the result is 0 and the caller's
    // max ignores it.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace

int WaitAndWatch(pid_t pid, long* peak_rss_kib) {
  // The peak is read from /proc while the child lives (the kernel keeps it
  // as a high-water mark, so sampling misses nothing but the last moments),
  // and the kernel's own figure at exit covers those.
  int wstatus = 0;
  struct rusage usage {};
  std::chrono::microseconds pause(500);
  for (;;) {
    // WNOHANG returns 0 while the child runs, which leads to another sample; the call that reaps
    // it also fills usage.
    const pid_t done = wait4(pid, &wstatus, WNOHANG, &usage);
    if (done == pid || done < 0) break;
    *peak_rss_kib = std::max(*peak_rss_kib, PeakResidentKib(pid));
    std::this_thread::sleep_for(pause);
    // Pauses run 0.5, 1, 2, 4, 8, 16 and then 20 ms, so short runs return quickly and long ones
    // cost little polling.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
  *peak_rss_kib = std::max(*peak_rss_kib, usage.ru_maxrss);
  return wstatus;
}

Sandbox::Sandbox(const std::string& stem) {
  static std::atomic<int> counter{0};
  const char* base = getenv("ZELMOR_TEST_TMP");
  fs::path root = base && *base ? fs::path(base) : fs::temp_directory_path();
  // Process id and counter keep parallel test processes and several sandboxes in one process
  // apart, as in cli-stdin-4711-0.
  fs::path dir = root / ("cli-" + stem + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  dir_ = dir.string();
}

Sandbox::~Sandbox() {
  if (!::testing::Test::HasFailure()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

RunResult Sandbox::Zelmor(const std::vector<std::string>& args, Streams streams) const {
  return Wait(Start(args, "", streams), "");
}

int Sandbox::Start(const std::vector<std::string>& args, const std::string& tag, Streams streams) const {
  const std::string out_path = StdoutPath(tag), err_path = Path(".stderr" + tag);
  std::vector<std::string> argv_s = {command_.empty() ? std::string(ZELMOR_CLI) : command_};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, which must not grow or change from here until the spawn.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    // The inherited values are dropped before the sandbox's own are appended, so no duplicate name
    // can win; XDG_CONFIG_HOME gets no replacement.
    if (kv.rfind("ZELMOR_REGISTRY_FILE=", 0) == 0 || kv.rfind("XDG_CONFIG_HOME=", 0) == 0 ||
        kv.rfind("HOME=", 0) == 0)
      continue;
    env_s.push_back(kv);
  }
  env_s.push_back("ZELMOR_REGISTRY_FILE=" + registry());
  env_s.push_back("HOME=" + dir_);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate made by dup2 lacks close-on-exec, so a caller can open its descriptor with
  // O_CLOEXEC and the child still gets it as standard input.
  if (streams.in >= 0) posix_spawn_file_actions_adddup2(&actions, streams.in, 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (streams.out >= 0) posix_spawn_file_actions_adddup2(&actions, streams.out, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv_s[0]);
  return pid;
}

RunResult Sandbox::Wait(int pid, const std::string& tag) const {
  const std::string out_path = StdoutPath(tag), err_path = Path(".stderr" + tag);
  RunResult run;
  const int wstatus = WaitAndWatch(pid, &run.peak_rss_kib);
  // A child killed by signal 9 gives 137.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  // When the caller supplied its own output descriptor this file does not exist: ReadFile then
  // gives an empty string, and the removal below does nothing.
  run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  fs::remove(out_path);
  fs::remove(err_path);
  return run;
}

// Replaces the whole registry file, so a second call discards what a run stored in between.
void Sandbox::UseDemoSettings() const {
  WriteFile(registry(), ReadFile(SourcePath("cli/examples/demo.reg")));
}

std::vector<std::string> Sandbox::Listing() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    // Matches by prefix, which covers names that extend registry.reg. Capture files of a child not
    // yet waited for do appear.
    if (name.rfind("registry.reg", 0) != 0) names.push_back(name);
  }
  // Directory iteration has no defined order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The link itself is examined, so a dangling symlink counts as existing.
bool Exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

Wav ReadWav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) throw std::runtime_error("cannot read " + path);
  Wav w;
  w.channels = info.channels;
  w.rate = info.samplerate;
  w.format = info.format;
  // The readf call counts frames, not samples: 100 stereo frames need room for 200 floats.
  w.samples.resize(static_cast<size_t>(info.frames) * info.channels);
  sf_readf_float(f, w.samples.data(), info.frames);
  sf_close(f);
  return w;
}

void WriteWav(const std::string& path, int channels, int rate, int format, const std::vector<float>& samples) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
  // Channels must not be zero, and an incomplete last frame is dropped: 7 samples in 2 channels
  // write 3 frames.
  sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
  sf_close(f);
}

std::string SourcePath(const std::string& relative) { return std::string(ZELMOR_SOURCE_DIR) + "/" + relative; }

}  // namespace zelmor::clitest
