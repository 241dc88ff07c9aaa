// Running the built zelmor command from tests, and reading what it wrote.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zelmor::clitest {

struct RunResult {
  int status = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
  long peak_rss_kib = 0;  // the child's peak resident size (VmHWM), read while it ran
};

// Descriptors the child takes as its standard input and output instead of
// the defaults (/dev/null, and a file read back into RunResult::out).
struct Streams {
  int in = -1;
  int out = -1;
};

// A fresh folder per test; the registry file for the child lives in it, so a
// test never reaches the user's own settings.
class Sandbox {
 public:
  explicit Sandbox(const std::string& stem);
  // Removes the folder unless the test failed, so a failure can be looked at.
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string registry() const { return Path("registry.reg"); }

  // Runs zelmor with the arguments; standard output and error go to files,
  // never through a pipe the child could block on.
  RunResult Zelmor(const std::vector<std::string>& args, Streams streams = {}) const;
  // The same in two steps, for a child that runs while the test acts on it.
  // Its standard output goes to StdoutPath(tag), readable while it runs.
  int Start(const std::vector<std::string>& args, const std::string& tag, Streams streams = {}) const;
  RunResult Wait(int pid, const std::string& tag) const;
  std::string StdoutPath(const std::string& tag) const { return Path(".stdout" + tag); }

  // Runs another copy of the command (a moved or linked one) from here on.
  void UseCommand(const std::string& path) { command_ = path; }

  // Copies the shipped demo settings into the sandbox's registry file.
  void UseDemoSettings() const;

  // Names in the folder (temporary files of an interrupted writer show
  // here), leaving out the registry file and its lock.
  std::vector<std::string> Listing() const;

 private:
  std::string dir_;
  std::string command_;  // empty: the built command
};

// Waits for the child and reads its peak resident size on the way (KiB).
int WaitAndWatch(pid_t pid, long* peak_rss_kib);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);

struct Wav {
  int channels = 0, rate = 0, format = 0;
  std::vector<float> samples;  // interleaved
  size_t frames() const { return channels ? samples.size() / channels : 0; }
  float at(size_t frame, int channel) const { return samples[frame * channels + channel]; }
};
Wav ReadWav(const std::string& path);
// format: libsndfile major | subtype; samples interleaved.
void WriteWav(const std::string& path, int channels, int rate, int format, const std::vector<float>& samples);

std::string SourcePath(const std::string& relative);

}  // namespace zelmor::clitest
