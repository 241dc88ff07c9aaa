#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli_error.h"

namespace zelmor::cli {
namespace {

// Pending temporary paths, reachable from a signal handler: fixed slots of
// plain characters, no allocation after registration.
constexpr int kSlots = 8;
constexpr size_t kPathMax = 4096;
char g_pending[kSlots][kPathMax];
volatile sig_atomic_t g_used[kSlots];

int Register(const std::string& path) {
  if (path.size() >= kPathMax) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (!g_used[i]) {
      std::memcpy(g_pending[i], path.c_str(), path.size() + 1);
      g_used[i] = 1;
      return i;
    }
  }
  return -1;
}

void Unregister(int slot) {
  if (slot >= 0) g_used[slot] = 0;
}

volatile sig_atomic_t g_defer = 0;
volatile sig_atomic_t g_pending_signal = 0;

void OnSignal(int sig) {
  if (g_defer) {
    g_pending_signal = sig;
    return;
  }
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i]) unlink(g_pending[i]);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int SlotOf(const std::string& temp) {
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i] && temp == g_pending[i]) return i;
  }
  return -1;
}

}  // namespace

OutputFile::OutputFile(std::string target, std::string what)
    : target_(std::move(target)), what_(std::move(what)) {
  if (target_.empty()) throw CliError(what_ + ": the output path is empty");
  if (target_.back() == '/') throw CliError(what_ + " " + target_ + ": names a folder, not a file");
  struct stat st;
  if (stat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw CliError(what_ + " " + target_ + ": is a folder");
  }
  std::string pattern = FolderOf(target_) + "/." + BaseOf(target_) + ".tmp-XXXXXX";
  fd_ = mkstemp(pattern.data());
  if (fd_ < 0) {
    throw CliError(what_ + " " + target_ + ": cannot write here (" + std::strerror(errno) + ")");
  }
  temp_ = pattern;
  Register(temp_);
  // mkstemp creates the file for its owner only; give the finished file the
  // permissions any other new file of this user would get.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Commit() {
  if (done_) return;
  const int slot = SlotOf(temp_);
  if (fsync(fd_) != 0 || close(fd_) != 0) {
    const std::string reason = std::strerror(errno);
    fd_ = -1;
    Discard();
    throw CliError(what_ + " " + target_ + ": writing failed (" + reason + ")");
  }
  fd_ = -1;
  if (rename(temp_.c_str(), target_.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    Discard();
    throw CliError(what_ + " " + target_ + ": cannot replace the file (" + reason + ")");
  }
  Unregister(slot);
  done_ = true;
}

void OutputFile::Discard() {
  if (done_) return;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temp_.empty()) {
    const int slot = SlotOf(temp_);
    unlink(temp_.c_str());
    Unregister(slot);
  }
  done_ = true;
}

void InstallInterruptCleanup() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

DeferInterrupts::DeferInterrupts() { g_defer = 1; }
DeferInterrupts::~DeferInterrupts() { g_defer = 0; }

int PendingInterrupt() { return g_pending_signal; }

void EndBySignal(int sig) {
  signal(sig, SIG_DFL);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace zelmor::cli
