// Output files appear whole or not at all: everything is written to an
// anonymous temporary file in the target's own folder (so the final rename
// cannot cross file systems), which is named and renamed over the target only
// once the writer is done. A failure, an exception, an interrupt or a kill
// leaves no partial file behind.
//
// "-" names standard output: the output is written to an anonymous
// temporary file as any other (a WAV header is only whole once its sizes are
// known, which needs a file that seeks) and copied out when it is done. The
// command's own text then goes to standard error, so that the data arrives
// alone.
#pragma once

#include <ostream>
#include <string>

namespace zelmor::cli {

class OutputFile {
 public:
  // Creates the temporary file at once, so an unwritable folder is reported
  // before any work is done. `what` names the option or role in messages.
  // The settings file in use is never a target (RefuseSettingsFile).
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
  bool to_stdout_ = false;  // the target is "-"
  void CopyToStandardOutput();
};

// The name that means standard input or output where a file is expected.
inline bool IsStandardStream(const std::string& path) { return path == "-"; }

// Standard output is checked like any output file: a full disk, a closed
// pipe or a closed descriptor is a failure with one line and exit status 1,
// never a silent loss. Call first in main(): SIGPIPE is ignored (a closed
// pipe becomes EPIPE on the write that meets it) and printf and std::cout
// go through one stream that keeps the first write failure.
void GuardStandardOutput();
// Flushes standard output and throws CliError ("standard output: writing
// failed (reason)") once any write to it has failed. Long runs call it
// after each row, so that a reader that went away ends them.
void CheckStandardOutput();
// The same for a stream that may be std::cout or another.
void CheckOutput(std::ostream& out);
// At the end of a run: flushes, checks and closes standard output, so that
// a failure only the close reports is caught too.
void FinishStandardOutput();

// Refuses, with one line naming `what` and the path, an output that is the
// settings file in use or would land on it: the file itself under any
// spelling (symbolic links, to it or to a folder on the way, `.`, `..`, a
// hard link, a settings file not yet written), its lock file, or one of the
// names its writer gives the new version before renaming it in place.
// OutputFile calls it first; commands call it themselves where they must
// refuse before other work.
void RefuseSettingsFile(const std::string& target, const std::string& what);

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
