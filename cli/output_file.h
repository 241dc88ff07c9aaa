// Output files appear whole or not at all: everything is written to an
// anonymous temporary file in the target's own folder (so the final rename
// cannot cross file systems), which is named and renamed over the target only
// once the writer is done. A failure, an exception, an interrupt or a kill
// leaves no partial file behind.
#pragma once

#include <string>

namespace zelmor::cli {

class OutputFile {
 public:
  // Creates the temporary file at once, so an unwritable folder is reported
  // before any work is done. `what` names the option or role in messages.
  OutputFile(std::string target, std::string what);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  int fd() const { return fd_; }
  const std::string& target() const { return target_; }

  // Flushes, closes and renames the temporary file over the target.
  void Commit();
  // Removes the temporary file; the target is left as it was.
  void Discard();

 private:
  std::string target_;
  std::string what_;
  bool LinkIn();

  std::string temp_;  // named temporary: only between naming and renaming, or where anonymous files are missing
  int fd_ = -1;
  bool done_ = false;
};

// Whether two paths name one file: the same device and inode when the first
// exists (links and other spellings included), else the same absolute path.
bool SameFile(const std::string& a, const std::string& b);

// Installs handlers so that SIGINT, SIGTERM and SIGHUP remove every pending
// temporary file before the process ends.
void InstallInterruptCleanup();

// While one of these lives, an interrupt is only noted: the settings file is
// being written (by this command or by the library), and stopping in the
// middle would leave that writer's temporary file behind. The owner checks
// PendingInterrupt() where stopping is safe.
class DeferInterrupts {
 public:
  DeferInterrupts();
  ~DeferInterrupts();
  DeferInterrupts(const DeferInterrupts&) = delete;
  DeferInterrupts& operator=(const DeferInterrupts&) = delete;
};

// The signal noted while interrupts were deferred, or 0.
int PendingInterrupt();

// Thrown where a deferred interrupt is taken; main() ends the process with
// the signal once every output file has been discarded.
class Interrupted {
 public:
  explicit Interrupted(int signal) : signal_(signal) {}
  int signal() const { return signal_; }

 private:
  int signal_;
};

[[noreturn]] void EndBySignal(int signal);

}  // namespace zelmor::cli
